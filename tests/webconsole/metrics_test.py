"""/metrics of the web console, read by the Prometheus text parser of
prometheus_client, and its counts checked against the mail sent through a
running server: mails held while the mail task is away are counted when it
comes back and releases them, with their hold times; findings by action,
held mail, queue depths and the pattern set as they are."""

import os
import re
import time
import unittest
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

import harness
from harness import ConsoleServer, wait_for


def scrape(url):
    with urllib.request.urlopen(url + "/metrics", timeout=30) as r:
        assert r.status == 200
        assert r.headers["Content-Type"].startswith("text/plain")
        text = r.read().decode()
    samples = {}
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = family.type
        for s in family.samples:
            key = s.name + "".join('{%s="%s"}' % kv for kv in sorted(s.labels.items()))
            samples[key] = s.value
    return families, samples


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ConsoleServer("console-metrics", extra=["ConsoleMetricsOpen=1"])
        cls.addClassCleanup(cls.server.stop)  # also when the set-up fails
        s = cls.server.start()
        s.add_person(harness.RECIPIENT, "jdoe")
        s.nsf(["config", "set", "MailConfiguration", "ActionOnVirus=Q", "FileType=0"])


    def test_counts_match_what_was_sent(self):
        s = self.server
        families, before = scrape(s.url)
        self.assertEqual(families["keldor_mails_scanned"], "counter")
        self.assertEqual(families["keldor_findings"], "counter")
        self.assertEqual(families["keldor_mail_hold_seconds"], "histogram")
        self.assertEqual(families["keldor_held_mail"], "gauge")
        self.assertEqual(before["keldor_mails_scanned_total"], 0)
        self.assertEqual(before['keldor_event_queue_depth{queue="MAIL_EVENT_QUEUE"}'], 0)

        # With the mail task away, sent mail waits held in mail.box.
        s.nsf(["server", "tell", "mailsweep", "quit"])
        self.assertTrue(wait_for(lambda: not re.search(
            r"^mailsweep\s", s.nsf(["server", "status"]).stdout, re.M), 20))
        eicar = s.write_file("eicar.com", harness.EICAR)
        clean = s.write_file("notes.txt", b"Minutes of the meeting.\n")
        s.send("infected one", [(eicar, "one.com")])
        s.send("infected two", [(eicar, "two.com"), (clean, "notes.txt")])
        s.send("clean three", [(clean, "notes.txt")])
        self.assertTrue(wait_for(lambda: scrape(s.url)[1]["keldor_held_mail"] == 3, 10),
                        s.report())
        _, held = scrape(s.url)
        self.assertEqual(held["keldor_mailbox_mail"], 3)
        self.assertEqual(held["keldor_mails_scanned_total"], 0)
        time.sleep(1.2)  # every hold lasts longer than a second
        s.nsf(["server", "load", "mailsweep"])
        for subject in ["infected one", "infected two", "clean three"]:
            self.assertIsNotNone(s.delivered("mail/jdoe.nsf", subject, 40), s.report())
        self.assertTrue(wait_for(lambda: scrape(s.url)[1]["keldor_mails_scanned_total"] == 3, 10))

        _, after = scrape(s.url)
        self.assertEqual(after["keldor_mails_scanned_total"], 3)
        self.assertEqual(after["keldor_held_mail"], 0)
        self.assertEqual(after['keldor_findings_total{action="quarantined"}'], 2)
        for action in ["cleaned", "deleted", "left", "not_scanned", "other"]:
            self.assertEqual(after['keldor_findings_total{action="%s"}' % action], 0, action)
        self.assertEqual(len(s.quarantine_files()), 2)
        # The histogram: three holds, each above a second, cumulative buckets.
        self.assertEqual(after["keldor_mail_hold_seconds_count"], 3)
        self.assertEqual(after['keldor_mail_hold_seconds_bucket{le="+Inf"}'], 3)
        self.assertEqual(after['keldor_mail_hold_seconds_bucket{le="1"}'], 0)
        self.assertEqual(after['keldor_mail_hold_seconds_bucket{le="0.5"}'], 0)
        self.assertGreaterEqual(after["keldor_mail_hold_seconds_sum"], 3 * 1.2)
        self.assertLess(after["keldor_mail_hold_seconds_sum"], 3 * 60)
        bounds = sorted((float(k.split('"')[1]), v) for k, v in after.items()
                        if k.startswith("keldor_mail_hold_seconds_bucket") and "+Inf" not in k)
        counts = [v for _, v in bounds]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(after['keldor_event_queue_depth{queue="MAIL_EVENT_QUEUE"}'], 0)
        self.assertGreater(after['keldor_event_queue_capacity{queue="MAIL_EVENT_QUEUE"}'], 0)
        # The pattern set: the newest sgt$pkg file of the data directory.
        versions = [int(n.split(".")[1]) for n in os.listdir(s.data) if n.startswith("sgt$pkg.")]
        self.assertEqual(after["keldor_pattern_version"], max(versions))
        path = os.path.join(s.data, "sgt$pkg.%03d" % max(versions))
        age = time.time() - os.stat(path).st_mtime
        self.assertAlmostEqual(after["keldor_pattern_age_seconds"], age, delta=5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
