"""The virus log pages over real HTTP: newest first, fifty to a page, and
the filters by time, virus name, file name, action and database, on log
documents written into kdvlog.nsf as the scan tasks write them."""

import re
import unittest

from harness import Client, ConsoleServer

# (day of December 2026, time, file, virus, action, database)
ENTRIES = []
for i in range(120):
    day = 10 + i // 40          # 40 entries on each of the 10th, 11th and 12th
    clock = "%02d:%02d:%02d" % (8 + (i % 40) // 6, (i % 6) * 10, i % 60)
    if i % 3 == 0:
        ENTRIES.append((day, clock, "invoice%d.com" % i, "Test.EICAR.HDB ", "Quarantined and removed", ""))
    elif i % 3 == 1:
        ENTRIES.append((day, clock, "report%d.zip" % i, "Win.Worm.Other ", "Cleaned", ""))
    else:
        ENTRIES.append((day, clock, "sheet%d.xls" % i, "Doc.Macro.Any ", "Deleted",
                        "finance\\budget.nsf"))


class VirusLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ConsoleServer("console-log", tasks="")
        cls.addClassCleanup(cls.server.stop)  # also when the set-up fails
        s = cls.server.start()
        s.set_password()
        for day, clock, name, virus, action, db in ENTRIES:
            s.nsf(["put", "kdvlog.nsf", "--form", "Events", "I_Zeit=" + clock,
                   "I_Infectfilename=" + name, "I_VirusName=" + virus, "I_Aktion=" + action,
                   "I_DbName=" + db, "I_UserName=Sam Sender/Org", "I_Empfaenger=Jane Doe/Org",
                   "--number", "I_Tag=%d" % day, "--number", "I_Monat=12",
                   "--number", "I_Jahr=2026"])
        cls.client = Client(s.url)
        assert cls.client.login()[0] == 303


    def page(self, query):
        status, _, body = self.client.get("/log?" + query.replace(" ", "%20"))
        files = re.findall(r'<td class="file">([^<]*)</td>', body)
        times = re.findall(r'<a href="/log/entry\?id=NT[0-9A-F]+">([^<]*)</a>', body)
        summary = re.search(r"(\d+) entries(?: match)?; page (\d+) of (\d+)", body)
        return status, files, times, summary.groups() if summary else None, body

    def test_newest_first_fifty_to_a_page(self):
        status, files, times, summary, _ = self.page("")
        self.assertEqual(status, 200)
        self.assertEqual(summary, ("120", "1", "3"))
        self.assertEqual(len(files), 50)
        self.assertEqual(times, sorted(times, reverse=True))
        self.assertEqual(files[0], ENTRIES[-1][2])
        _, files3, times3, summary3, _ = self.page("page=3")
        self.assertEqual(summary3, ("120", "3", "3"))
        self.assertEqual(len(files3), 20)
        self.assertEqual(files3[-1], ENTRIES[0][2])
        self.assertLess(times3[0], times[-1])
        # Beyond the last page: the last page; nonsense: the first.
        self.assertEqual(self.page("page=99")[3], ("120", "3", "3"))
        self.assertEqual(self.page("page=-1")[3], ("120", "1", "3"))

    def test_filters(self):
        cases = [
            ("from=2026-12-11&to=2026-12-11", 40),
            ("from=2026-12-12 08:00", 40),
            ("to=2026-12-10 08:59", 6),
            ("from=2026-12-13", 0),
            ("virus=eicar", 40),
            ("virus=EICAR&from=2026-12-12", 13),
            ("action=cleaned", 40),
            ("action=deleted", 40),
            ("action=quarantined", 40),
            ("action=notscanned", 0),
            ("db=budget", 40),
            ("db=budget&action=cleaned", 0),
        ]
        for query, expected in cases:
            status, files, _, summary, body = self.page(query)
            self.assertEqual(status, 200, query)
            self.assertEqual(int(summary[0]), expected, (query, files))
        # The file filter matches anywhere in the name, without regard to case.
        want = [e[2] for e in ENTRIES if "report1" in e[2]]
        self.assertEqual(int(self.page("file=REPORT1")[3][0]), len(want))
        status, _, _, _, body = self.page("from=yesterday")
        self.assertEqual(status, 400)
        self.assertIn("From is not a date", body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
