"""What the web console's suites share: a real notesd on a fresh data
directory with the console task listening on a free loopback port, the nsf
tool as the way into the data, and an HTTP client that keeps its cookies
and reads the form token of a page.

Programs come from $KELDOR_BIN (the build's bin directory). The data
directory is removed afterwards unless KELDOR_KEEP_TEST_DATA is set.
"""

import http.cookiejar
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

BIN = os.environ.get("KELDOR_BIN", "")
PASSWORD = "correct horse battery"
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-"
         b"TEST-FILE!$H+H*")
SENDER = "Sam Sender/Org"
RECIPIENT = "Jane Doe/Org"


def wait_for(check, limit=20.0, step=0.05):
    """Polls check() until it answers something true, or the limit passes."""
    end = time.monotonic() + limit
    while True:
        got = check()
        if got or time.monotonic() > end:
            return got
        time.sleep(step)


class ConsoleServer:
    """notesd with the mail task and the web console on a new directory."""

    def __init__(self, tag, tasks="mailsweep", extra=()):
        self.root = tempfile.mkdtemp(prefix=tag + "-")
        self.data = os.path.join(self.root, "data")
        self.files = os.path.join(self.root, "files")
        os.makedirs(self.data)
        os.makedirs(self.files)
        ini = ["ServerName=Keldor/Server", "Domain=Keldor", "NSF_HOOKS=notehook",
               "ServerTasks=" + tasks, "ConsoleListen=127.0.0.1:0"]
        ini.extend(extra)
        with open(os.path.join(self.data, "notes.ini"), "w") as f:
            f.write("\n".join(ini) + "\n")
        self.proc = None
        self.url = None

    def start(self):
        out = open(os.path.join(self.root, "notesd.out"), "ab")
        self.proc = subprocess.Popen([os.path.join(BIN, "notesd"), "--data", self.data],
                                     stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        out.close()

        def ready():
            r = self.nsf(["server", "status"], check=False)
            if r.returncode != 0:
                return None
            m = re.search(r"^webconsole\s+\d+\s+\S+\s+Ready: (http://\S+)", r.stdout, re.M)
            if m is None:
                return None
            if "mailsweep" in self.tasks() and not re.search(r"^mailsweep\s.*Ready", r.stdout, re.M):
                return None
            return m.group(1).rstrip("/")

        self.url = wait_for(ready, 30)
        if not self.url:
            raise RuntimeError("the console did not come up:\n" + self.report())
        return self

    def tasks(self):
        with open(os.path.join(self.data, "notes.ini")) as f:
            for line in f:
                if line.startswith("ServerTasks="):
                    return line.strip().split("=", 1)[1]
        return ""

    def stop(self):
        if self.root is None:
            return  # stopped already
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if os.environ.get("KELDOR_KEEP_TEST_DATA"):
            print("test data kept in", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        self.root = None

    def log(self):
        """The whole server log so far."""
        try:
            with open(os.path.join(self.data, "keldor.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def output(self):
        """Everything the server wrote on its console so far."""
        try:
            with open(os.path.join(self.root, "notesd.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def report(self):
        text = ""
        for name in ("notesd.out", "data/keldor.log"):
            try:
                with open(os.path.join(self.root, name), errors="replace") as f:
                    text += "--- %s\n%s" % (name, f.read()[-6000:])
            except OSError:
                pass
        return text

    # ---- the data, through nsf ------------------------------------------

    def nsf(self, args, user=None, stdin=None, check=True):
        cmd = [os.path.join(BIN, "nsf"), "--data", self.data]
        if user:
            cmd += ["--user", user]
        r = subprocess.run(cmd + args, input=stdin, capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise RuntimeError("nsf %s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def json(self, args):
        return json.loads(self.nsf(args).stdout or "null")

    def documents(self, db):
        return self.json(["ls", db, "--json"]) or []

    def show(self, db, noteid):
        return self.json(["show", db, noteid, "--json"])

    def add_person(self, name, short):
        self.nsf(["create", "mail/%s.nsf" % short])
        self.nsf(["person", "add", name, "--short", short, "--mailfile", "mail/%s.nsf" % short])

    def set_password(self, password=PASSWORD):
        return self.nsf(["console", "password"], stdin=password + "\n")

    def write_file(self, name, data):
        path = os.path.join(self.files, name.replace("/", "_"))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def send(self, subject, attachments=(), to=RECIPIENT):
        """Mails the files [(path, name)] from SENDER; answers nothing."""
        args = ["mail", "send", "--to", to, "--subject", subject, "--body", "See the attachment."]
        for path, name in attachments:
            args += ["--attach", "%s:%s" % (path, name)]
        self.nsf(args, user=SENDER)

    def delivered(self, db, subject_prefix, limit=20.0):
        """The first document of db whose subject starts with the prefix."""
        def find():
            for doc in self.documents(db):
                if doc.get("subject", "").startswith(subject_prefix):
                    return doc
            return None
        return wait_for(find, limit, 0.1)

    def quarantine_files(self):
        q = os.path.join(self.data, "DIRTY")
        return sorted(os.listdir(q)) if os.path.isdir(q) else []


class Client:
    """An HTTP client of the console with its own cookies; never follows a
    redirect on its own, so every answer can be looked at."""

    class _NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(self.jar), Client._NoRedirect)

    def request(self, method, path, form=None, headers=None):
        data = None
        hdrs = dict(headers or {})
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=hdrs)
        try:
            with self.opener.open(req, timeout=30) as r:
                return r.status, dict(r.headers), r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode("utf-8", "replace")

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, form):
        return self.request("POST", path, form)

    @staticmethod
    def token_of(page):
        m = re.search(r'name="token" value="([0-9a-f]+)"', page)
        return m.group(1) if m else None

    def login(self, user="admin", password=PASSWORD):
        status, _, page = self.get("/login")
        assert status == 200, page
        return self.post("/login", {"token": self.token_of(page), "user": user,
                                    "password": password})

    def token(self):
        """The form token of this client's session (from the overview)."""
        status, _, page = self.get("/")
        assert status == 200, (status, page)
        return self.token_of(page)
