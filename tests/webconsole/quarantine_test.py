"""Releases from the quarantine over real HTTP against a running server:
files of the same name from different mails go back to their own mail's
recipients only, and a file that cannot be told apart from another is not
released at all."""

import time
import unittest

import harness
from harness import Client, ConsoleServer

BOB = "Bob Roe/Org"


class Quarantine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ConsoleServer("console-quarantine")
        cls.addClassCleanup(cls.server.stop)  # also when the set-up fails
        s = cls.server.start()
        s.set_password()
        s.add_person(harness.RECIPIENT, "jdoe")
        s.add_person(BOB, "broe")
        s.nsf(["config", "set", "MailConfiguration", "ActionOnVirus=Q", "FileType=0"])
        cls.eicar = s.write_file("eicar.com", harness.EICAR)


    def client(self):
        c = Client(self.server.url)
        self.assertEqual(c.login()[0], 303)
        return c

    def release(self, c, name):
        return c.post("/quarantine/release", {"token": c.token(), "dir": "0", "name": name,
                                              "confirm": "yes"})

    def same(self):
        return [f for f in self.server.quarantine_files() if f.startswith("same")]

    def memos(self, db):
        return [d for d in self.server.documents(db)
                if d.get("subject", "").startswith("Released from the quarantine")]

    def test_files_of_one_name_go_back_to_their_own_recipients(self):
        s = self.server
        s.send("to jane", [(self.eicar, "same.com")], to=harness.RECIPIENT)
        self.assertIsNotNone(s.delivered("mail/jdoe.nsf", "to jane"), s.report())
        time.sleep(3.2)  # the two findings are told apart by their times
        s.send("to bob", [(self.eicar, "same.com")], to=BOB)
        self.assertIsNotNone(s.delivered("mail/broe.nsf", "to bob"), s.report())
        self.assertEqual(self.same(), ["same-1.com", "same.com"])
        c = self.client()
        # Without the confirmation nothing happens.
        status, _, _ = c.post("/quarantine/release", {"token": c.token(), "dir": "0",
                                                      "name": "same-1.com"})
        self.assertEqual(status, 400)
        _, _, page = c.get("/quarantine/release?dir=0&name=same-1.com")
        self.assertIn('id="release-to">%s<' % BOB, page)
        status, _, body = self.release(c, "same-1.com")
        self.assertEqual(status, 303, body)
        self.assertEqual(self.same(), ["same.com"])
        self.assertTrue(harness.wait_for(lambda: self.memos("mail/broe.nsf"), 5))
        self.assertEqual(self.memos("mail/jdoe.nsf"), [])
        status, _, body = self.release(c, "same.com")
        self.assertEqual(status, 303, body)
        self.assertEqual(len(self.memos("mail/jdoe.nsf")), 1)
        self.assertEqual(len(self.memos("mail/broe.nsf")), 1)
        self.assertEqual(self.same(), [])
        # Released once: the file is gone, a second release finds nothing.
        status, _, _ = self.release(c, "same.com")
        self.assertEqual(status, 404)
        released = [d for d in s.documents("kdvlog.nsf") if d.get("form") == "Events"]
        actions = [s.show("kdvlog.nsf", d["noteid"]) for d in released]
        texts = [harness_item(a, "I_Aktion") for a in actions]
        self.assertEqual(texts.count("Released from the quarantine"), 2)

    def test_a_file_that_cannot_be_told_apart_stays(self):
        s = self.server
        s.send("both one", [(self.eicar, "twin.com")], to=harness.RECIPIENT)
        s.send("both two", [(self.eicar, "twin.com")], to=BOB)
        self.assertIsNotNone(s.delivered("mail/jdoe.nsf", "both one"), s.report())
        self.assertIsNotNone(s.delivered("mail/broe.nsf", "both two"), s.report())
        twins = [f for f in s.quarantine_files() if f.startswith("twin")]
        self.assertEqual(twins, ["twin-1.com", "twin.com"])
        c = self.client()
        before = len(self.memos("mail/jdoe.nsf")) + len(self.memos("mail/broe.nsf"))
        for name in twins:
            _, _, page = c.get("/quarantine/release?dir=0&name=" + name)
            self.assertIn('id="no-release"', page)
            self.assertNotIn('id="confirm-release"', page)
            status, _, body = self.release(c, name)
            self.assertEqual(status, 409, body)
            self.assertIn("cannot be told", body)
        self.assertEqual([f for f in s.quarantine_files() if f.startswith("twin")], twins)
        after = len(self.memos("mail/jdoe.nsf")) + len(self.memos("mail/broe.nsf"))
        self.assertEqual(before, after)
        # Deleting is still possible.
        status, _, _ = c.post("/quarantine/delete", {"token": c.token(), "dir": "0",
                                                     "name": "twin.com"})
        self.assertEqual(status, 303)
        self.assertNotIn("twin.com", s.quarantine_files())


def harness_item(doc, name):
    for item in doc.get("items", []):
        if item["name"] == name:
            return item["value"]
    return None


if __name__ == "__main__":
    unittest.main(verbosity=2)
