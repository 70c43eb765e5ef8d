"""The web console in a real browser: headless Chromium driven through
Selenium against a running server with the mail and replication tasks.
The administrator logs in, an infected mail comes in and shows on the
overview and in the virus log, its file is released from the quarantine and
the memo found in the recipient's mail file, a setting changed on the
settings page decides how the next mail is handled, and a file named like
markup is shown as text. A screenshot of each page goes into the test
output directory ($KELDOR_TEST_OUTPUT)."""

import os
import shutil
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        WebDriverException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import harness
from harness import ConsoleServer, wait_for

MARKUP_NAME = "<img src=x onerror=alert(1)>.com"
OUTPUT = os.environ.get("KELDOR_TEST_OUTPUT", os.path.join(os.getcwd(), "test-output"))


def browser():
    options = webdriver.ChromeOptions()
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1800", "--no-first-run", "--disable-extensions"]:
        options.add_argument(arg)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUTPUT, exist_ok=True)
        tasks = "mailsweep"
        if os.path.exists(os.path.join(harness.BIN, "repsweep")):
            tasks += ",repsweep"
        cls.server = ConsoleServer("console-browser", tasks=tasks)
        cls.addClassCleanup(cls.server.stop)  # also when the set-up fails
        s = cls.server.start()
        s.set_password()
        s.add_person(harness.RECIPIENT, "jdoe")
        s.nsf(["config", "set", "MailConfiguration", "ActionOnVirus=Q", "ActionOnInfectedFile=K",
               "FileType=0"])
        cls.eicar = s.write_file("eicar.com", harness.EICAR)
        cls.driver = browser()
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.set_page_load_timeout(30)

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(OUTPUT, name + ".png"))

    def open(self, path):
        self.driver.get(self.server.url + path)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def follow(self, element):
        """Clicks a link or button that leads to another page and waits
        until the browser is on it."""
        old = self.driver.find_element(By.TAG_NAME, "html")
        element.click()

        def left(_):
            try:
                old.is_enabled()
                return False
            except StaleElementReferenceException:
                return True
            except WebDriverException as e:
                # Chromium may answer so for a node of the page being left.
                if "does not belong to the document" in str(e):
                    return True
                raise

        WebDriverWait(self.driver, 20).until(left)
        WebDriverWait(self.driver, 20).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def assert_no_alert(self):
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def log_in(self):
        self.open("/login")
        self.shot("01-login")
        self.by_id("user").send_keys("admin")
        self.by_id("password").send_keys(harness.PASSWORD)
        self.follow(self.by_id("login"))
        self.assertEqual(self.driver.title, "Overview - Keldor console")
        cookie = self.driver.get_cookie("kdsession")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie.get("sameSite"), "Strict")

    def test_the_administrators_day(self):
        s = self.server
        d = self.driver
        self.log_in()
        self.assertEqual(self.by_id("today-findings").text, "0")

        # An infected mail comes in; its file is quarantined.
        s.send("quarterly figures", [(self.eicar, MARKUP_NAME)])
        self.assertIsNotNone(s.delivered("mail/jdoe.nsf", "quarterly figures"), s.report())
        self.assertEqual(s.quarantine_files(), [MARKUP_NAME])

        self.open("/")
        self.assertEqual(self.by_id("today-findings").text, "1")
        self.assertEqual(self.by_id("today-quarantined").text, "1")
        self.assertEqual(self.by_id("week-quarantined").text, "1")
        self.assertEqual(self.by_id("today-deleted").text, "0")
        bars = d.find_elements(By.CSS_SELECTOR, "#chart rect.bar")
        self.assertEqual([b.get_attribute("data-count") for b in bars], ["1"])
        self.assertIn("Pattern version", self.by_id("pattern").text)
        tasks = self.by_id("tasks").text
        self.assertIn("mailsweep", tasks)
        self.assertIn("webconsole", tasks)
        self.shot("02-overview")

        # The virus log shows the finding, its file name as text.
        self.follow(self.by_id("nav-log"))
        rows = d.find_elements(By.CSS_SELECTOR, "#log tr")
        self.assertEqual(len(rows), 2)  # the heading and the finding
        self.assertEqual(rows[1].find_element(By.CSS_SELECTOR, "td.file").text, MARKUP_NAME)
        self.assertIn("Quarantined", rows[1].text)
        self.assertEqual(d.find_elements(By.TAG_NAME, "img"), [])
        self.assert_no_alert()
        self.shot("03-virus-log")
        # Filters: a virus name that matches, and one that does not.
        self.open("/log?virus=eicar")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#log tr")), 2)
        self.open("/log?virus=nothing-like-it")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#log tr")), 1)
        self.open("/log?file=onerror&action=quarantined")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#log tr")), 2)

        # The finding's page, with the copy of the infected document.
        self.follow(d.find_element(By.CSS_SELECTOR, "#log tr td a"))
        self.assertIn(MARKUP_NAME, self.by_id("entry").text)
        self.assertIn("quarterly figures", self.by_id("copy").text)
        self.assertEqual(d.find_elements(By.TAG_NAME, "img"), [])
        self.assert_no_alert()
        self.shot("04-finding")

        # The quarantine: release after the confirmation.
        self.follow(self.by_id("nav-quarantine"))
        self.assertIn(MARKUP_NAME, self.by_id("quarantine").text)
        self.assertEqual(d.find_elements(By.TAG_NAME, "img"), [])
        self.shot("05-quarantine")
        self.follow(d.find_element(By.CSS_SELECTOR, "#quarantine a.release"))
        self.assertEqual(self.by_id("release-file").text, MARKUP_NAME)
        self.assertEqual(self.by_id("release-to").text, harness.RECIPIENT)
        self.assertEqual(s.quarantine_files(), [MARKUP_NAME])  # nothing yet
        self.shot("06-release-confirm")
        self.follow(self.by_id("confirm-release"))
        self.assertIn("released", self.by_id("notice").text)
        self.shot("07-released")
        self.assertEqual(s.quarantine_files(), [])
        memo = s.delivered("mail/jdoe.nsf", "Released from the quarantine: ")
        self.assertIsNotNone(memo)
        doc = s.show("mail/jdoe.nsf", memo["noteid"])
        self.assertEqual(harness_attachments(doc), [(MARKUP_NAME, len(harness.EICAR))])
        # It stays delivered as it is: no task takes it for a new finding.
        time.sleep(2)
        self.assertEqual(s.quarantine_files(), [])
        doc = s.show("mail/jdoe.nsf", memo["noteid"])
        self.assertEqual(harness_attachments(doc), [(MARKUP_NAME, len(harness.EICAR))])
        self.open("/log?action=released")
        rows = d.find_elements(By.CSS_SELECTOR, "#log tr")
        self.assertEqual(len(rows), 2)
        self.assertIn("Released from the quarantine", rows[1].text)

        # A setting changed here decides the next mail: delete, not quarantine.
        self.follow(self.by_id("nav-settings"))
        field = self.by_id("MailConfiguration-ActionOnVirus")
        self.assertEqual(field.get_attribute("value"), "Q")
        field.clear()
        field.send_keys("D")
        self.shot("08-settings")
        self.follow(self.by_id("save-MailConfiguration"))
        self.assertIn("stored", self.by_id("notice").text)
        self.assertEqual(self.by_id("MailConfiguration-ActionOnVirus").get_attribute("value"), "D")
        shown = s.json(["config", "show", "MailConfiguration", "--effective", "--json"])
        self.assertEqual(shown["ActionOnVirus"], "D")
        s.send("second attempt", [(self.eicar, "again.com")])
        second = s.delivered("mail/jdoe.nsf", "second attempt")
        self.assertIsNotNone(second, s.report())
        self.assertEqual(harness_attachments(s.show("mail/jdoe.nsf", second["noteid"])), [])
        self.assertEqual(s.quarantine_files(), [])
        self.open("/log?action=deleted")
        rows = d.find_elements(By.CSS_SELECTOR, "#log tr")
        self.assertEqual(len(rows), 2)
        self.assertIn("again.com", rows[1].text)
        self.shot("09-virus-log-deleted")
        self.open("/")
        self.assertEqual(self.by_id("today-findings").text, "2")
        self.assertEqual(self.by_id("today-deleted").text, "1")
        self.shot("10-overview-after")

        # A value the tasks would not read is refused, with the reason.
        self.follow(self.by_id("nav-settings"))
        field = self.by_id("MailConfiguration-FileType")
        field.clear()
        field.send_keys("9")
        self.follow(self.by_id("save-MailConfiguration"))
        self.assertIn("FileType", self.by_id("error").text)
        self.shot("11-settings-refused")
        self.assertEqual(s.json(["config", "show", "MailConfiguration", "--effective",
                                 "--json"])["FileType"], "0")

        # The buttons that start a program now go through the server.
        self.follow(self.by_id("run-dbscan"))
        self.assertIn("started", self.by_id("notice").text)
        self.assertTrue(wait_for(lambda: "Task dbsweep started" in s.log() + s.output(), 10),
                        s.report())
        self.assertIn("Web console: admin started dbsweep", s.log())
        self.follow(self.by_id("run-update"))
        self.assertIn("started", self.by_id("notice").text)
        self.assertTrue(wait_for(lambda: "Task sigfetch started" in s.log() + s.output(), 10),
                        s.report())
        self.shot("12-settings-run")

        self.follow(self.by_id("logout"))
        self.assertEqual(self.driver.title, "Log in - Keldor console")
        self.open("/")
        self.assertEqual(self.driver.title, "Log in - Keldor console")


def harness_attachments(doc):
    return [(a["name"], a["size"]) for a in (doc or {}).get("attachments", [])]


if __name__ == "__main__":
    unittest.main(verbosity=2)
