"""The web console refuses what it must, over real HTTP against a running
notesd: every page and form without a login, a wrong password (and attempts
right after it), a missing or wrong form token, files outside the
quarantine directory, and values the tasks would not read as written."""

import os
import re
import time
import unittest

import harness
from harness import Client, ConsoleServer


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ConsoleServer("console-refusals", tasks="")
        cls.addClassCleanup(cls.server.stop)  # also when the set-up fails
        cls.server.start()
        cls.server.set_password()
        os.makedirs(os.path.join(cls.server.data, "DIRTY"), exist_ok=True)


    def logged_in(self):
        c = Client(self.server.url)
        status, headers, body = c.login()
        self.assertEqual(status, 303, body)
        return c

    def quarantine(self, name, data=b"quarantined bytes"):
        path = os.path.join(self.server.data, "DIRTY", name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_password_is_stored_only_as_a_slow_salted_hash(self):
        docs = [d for d in self.server.documents("kdconf.nsf") if d.get("form") == "ConsoleAccount"]
        self.assertEqual(len(docs), 1)
        doc = self.server.show("kdconf.nsf", docs[0]["noteid"])
        text = repr(doc)
        self.assertNotIn(harness.PASSWORD, text)
        hashes = [i for i in doc["items"] if i["name"] == "PasswordHash"]
        self.assertTrue(str(hashes[0]["value"]).startswith("$argon2id$"), hashes)
        # Too short a password is refused and nothing changes.
        r = self.server.nsf(["console", "password"], stdin="short\n", check=False)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("shorter than", r.stderr)
        self.assertEqual(self.logged_in().get("/")[0], 200)

    def test_nothing_without_a_login(self):
        c = Client(self.server.url)
        for path in ["/", "/log", "/log/entry?id=NT00000001", "/quarantine",
                     "/quarantine/release?dir=0&name=x", "/settings"]:
            status, headers, _ = c.get(path)
            self.assertEqual(status, 303, path)
            self.assertEqual(headers.get("Location"), "/login", path)
        status, _, _ = c.get("/metrics")
        self.assertEqual(status, 401)
        # A visitor's session (from the login page) and its token do not
        # count as a login either.
        _, _, page = c.get("/login")
        token = Client.token_of(page)
        path = self.quarantine("kept.bin")
        for url, form in [("/settings", {"form": "MailConfiguration", "f.ActionOnVirus": "P"}),
                          ("/settings/run", {"what": "dbscan"}),
                          ("/quarantine/delete", {"dir": "0", "name": "kept.bin"}),
                          ("/quarantine/release", {"dir": "0", "name": "kept.bin", "confirm": "yes"}),
                          ("/logout", {})]:
            form = dict(form, token=token)
            status, _, body = c.post(url, form)
            self.assertEqual(status, 403, (url, body))
        self.assertTrue(os.path.exists(path))

    def test_wrong_password_then_attempts_are_slowed(self):
        c = Client(self.server.url)
        # The slowing is per client address, and every case here comes from
        # loopback: this case runs last (cases run in name order) and ends
        # with a good login, which lifts it.
        status, _, body = c.login(password="not the password")
        self.assertEqual(status, 403)
        self.assertIn("Wrong name or password", body)
        status, headers, body = c.login()  # right, but too soon
        self.assertEqual(status, 429, body)
        wait = int(headers.get("Retry-After", "0"))
        self.assertGreaterEqual(wait, 1)
        status, _, body = c.login(user="someone", password=harness.PASSWORD)
        self.assertIn(status, (403, 429))
        time.sleep(4.2)
        status, headers, body = c.login()
        self.assertEqual(status, 303, body)
        cookie = headers.get("Set-Cookie", "")
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        status, _, _ = c.get("/")
        self.assertEqual(status, 200)

    def test_login_form_needs_its_token(self):
        c = Client(self.server.url)
        c.get("/login")
        for token in [None, "0" * 64, "abc"]:
            form = {"user": "admin", "password": harness.PASSWORD}
            if token is not None:
                form["token"] = token
            status, _, _ = c.post("/login", form)
            self.assertEqual(status, 403, token)
        # A token from another visitor's session is wrong for this one.
        other = Client(self.server.url)
        _, _, page = other.get("/login")
        status, _, _ = c.post("/login", {"token": Client.token_of(page), "user": "admin",
                                         "password": harness.PASSWORD})
        self.assertEqual(status, 403)

    def test_a_session_from_before_the_login_is_worth_nothing_after(self):
        c = Client(self.server.url)
        c.get("/login")
        before = {k.name: k.value for k in c.jar}["kdsession"]
        self.assertEqual(c.login()[0], 303)
        after = {k.name: k.value for k in c.jar}["kdsession"]
        self.assertNotEqual(before, after)
        stale = Client(self.server.url)
        status, _, _ = stale.request("GET", "/", headers={"Cookie": "kdsession=" + before})
        self.assertEqual(status, 303)

    def test_changing_forms_need_the_right_token(self):
        c = self.logged_in()
        good = c.token()
        path = self.quarantine("victim.bin")
        before = self.server.nsf(["config", "show", "MailConfiguration", "--effective", "--json"]).stdout
        for token in [None, "", "f" * 64, good[:-1]]:
            for url, form in [("/settings", {"form": "MailConfiguration", "f.ActionOnVirus": "P"}),
                              ("/settings/run", {"what": "dbscan"}),
                              ("/quarantine/delete", {"dir": "0", "name": "victim.bin"}),
                              ("/quarantine/release", {"dir": "0", "name": "victim.bin", "confirm": "yes"}),
                              ("/logout", {})]:
                form = dict(form)
                if token is not None:
                    form["token"] = token
                status, _, body = c.post(url, form)
                self.assertEqual(status, 403, (url, token, body))
                self.assertIn("token", body)
        # A token in the address instead of the form does not count.
        status, _, _ = c.request("POST", "/quarantine/delete?token=" + good,
                                 {"dir": "0", "name": "victim.bin"})
        self.assertEqual(status, 403)
        self.assertTrue(os.path.exists(path))
        after = self.server.nsf(["config", "show", "MailConfiguration", "--effective", "--json"]).stdout
        self.assertEqual(before, after)
        self.assertEqual(c.get("/")[0], 200)  # the session still stands

    def test_no_file_outside_the_quarantine_directory(self):
        c = self.logged_in()
        token = c.token()
        outside = os.path.join(self.server.data, "outside.txt")
        with open(outside, "w") as f:
            f.write("not quarantined\n")
        link = os.path.join(self.server.data, "DIRTY", "link.com")
        if not os.path.lexists(link):
            os.symlink(outside, link)
        os.makedirs(os.path.join(self.server.data, "DIRTY", "sub"), exist_ok=True)
        names = ["../outside.txt", "..", ".", "", "/etc/passwd", "../notes.ini",
                 "sub", "sub/../../outside.txt", "link.com", "outside.txt\0", "DIRTY/../outside.txt"]
        for name in names:
            for dir_index in ["0", "1", "-1", "99", "x"]:
                status, _, _ = c.get("/quarantine/release?dir=%s&name=%s" % (
                    dir_index, harness.urllib.parse.quote(name)))
                self.assertEqual(status, 404, (dir_index, name))
                for url in ["/quarantine/delete", "/quarantine/release"]:
                    status, _, body = c.post(url, {"token": token, "dir": dir_index, "name": name,
                                                   "confirm": "yes"})
                    self.assertEqual(status, 404, (url, dir_index, name, body))
        self.assertTrue(os.path.exists(outside))
        self.assertTrue(os.path.lexists(link))
        with open(os.path.join(self.server.data, "notes.ini")) as f:
            self.assertIn("ConsoleListen", f.read())
        # The symbolic link is not listed as a quarantined file either.
        _, _, page = c.get("/quarantine")
        self.assertNotIn("link.com", page)

    def test_settings_refused_as_nsf_config_set_refuses_them(self):
        c = self.logged_in()
        token = c.token()
        cases = [("ActionOnVirus", "X"), ("FileType", "7"), ("AdminYN", "yes"),
                 ("MessagesLogFindVirus", "D" * 600)]
        for name, value in cases:
            r = self.server.nsf(["config", "set", "MailConfiguration", "%s=%s" % (name, value)],
                                check=False)
            self.assertEqual(r.returncode, 2, r.stderr)
            reason = r.stderr.strip().split("nsf: ", 1)[1]
            status, _, page = c.post("/settings", {"token": token, "form": "MailConfiguration",
                                                   "f." + name: value})
            self.assertEqual(status, 400, name)
            shown = re.search(r'<p class="error" id="error">(.*?)</p>', page, re.S).group(1)
            self.assertIn(harness_escape(reason), shown, name)
        # A setting the form does not have, and a form that does not exist.
        status, _, page = c.post("/settings", {"token": token, "form": "MailConfiguration",
                                               "f.NoSuchSetting": "1"})
        self.assertEqual(status, 400)
        self.assertIn("NoSuchSetting is not a setting of MailConfiguration", page)
        status, _, _ = c.post("/settings", {"token": token, "form": "Nope", "f.FileType": "0"})
        self.assertEqual(status, 400)
        shown = self.server.json(["config", "show", "MailConfiguration", "--effective", "--json"])
        self.assertNotEqual(shown["ActionOnVirus"], "X")

    def test_schedule_switch_needs_the_token_and_a_program_document(self):
        s = self.server
        s.nsf(["program", "add", "dbsweep", "--at", "03:00"])
        s.nsf(["person", "add", "Pat Person/Org", "--short", "pat"])
        programs = s.json(["program", "ls", "--json"])
        self.assertEqual(len(programs), 1)
        pid = programs[0]["noteid"]
        person = [d["noteid"] for d in s.documents("names.nsf") if d.get("form") == "Person"][0]
        c = self.logged_in()
        token = c.token()
        _, _, page = c.get("/settings")
        self.assertIn('id="program-%s"' % pid, page)
        status, _, _ = c.post("/settings/program", {"id": pid, "enabled": "0"})
        self.assertEqual(status, 403)
        for bad_id, enabled, want in [(person, "0", 404), ("NT7FFFFFFF", "0", 404), ("x", "0", 400),
                                      (pid, "2", 400), (pid, "", 400)]:
            status, _, body = c.post("/settings/program", {"token": token, "id": bad_id,
                                                           "enabled": enabled})
            self.assertEqual(status, want, (bad_id, enabled, body))
        self.assertTrue(s.json(["program", "ls", "--json"])[0]["enabled"])
        status, _, _ = c.post("/settings/program", {"token": token, "id": pid, "enabled": "0"})
        self.assertEqual(status, 303)
        self.assertFalse(s.json(["program", "ls", "--json"])[0]["enabled"])
        person_doc = s.show("names.nsf", person)
        self.assertNotIn("Enabled", [i["name"] for i in person_doc["items"]])

    def test_pages_forbid_outside_scripts_and_framing(self):
        c = self.logged_in()
        _, headers, _ = c.get("/")
        csp = headers.get("Content-Security-Policy", "")
        self.assertIn("default-src 'none'", csp)
        self.assertIn("frame-ancestors 'none'", csp)
        self.assertNotIn("script-src", csp)
        self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")


def harness_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
