// The console's pure pieces: which finding a quarantined file belongs to,
// and the count and hold times of released mail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data.h"
#include "session.h"
#include "stats.h"

namespace kd::console {
namespace {

// Checks, without a server, how a quarantined file is matched to its log entry, how the recorded
// mail counts are read, and which session gives way when the table is full. The two helpers build
// a log entry and a file from just the values the matching depends on; tests change the other
// fields afterwards. Times are small plain numbers, so the distance between a file and a finding
// can be read off directly.
LogEntry Quarantined(const std::string& file, std::time_t when, const std::string& to,
                     NOTEID id) {
  LogEntry e;
  e.id = id;
  e.file = file;
  e.when = when;
  e.recipients = to;
  e.kind = ActionKind::kQuarantined;
  return e;
}

QuarantineFile File(const std::string& name, std::time_t modified) {
  return QuarantineFile{"/q", name, 68, modified};
}

TEST(FindingOf, NameNumberedBesideAnEarlierFileAndNearestTime) {
  std::vector<LogEntry> log = {
      Quarantined("eicar.com", 1000, "Jane", 1),
      Quarantined("eicar.com", 2000, "Bob", 2),
      Quarantined("other.com", 2000, "Ann", 3),
  };
  LogEntry cleaned = Quarantined("eicar.com", 1500, "Eve", 4);
  cleaned.kind = ActionKind::kCleaned;  // nothing of it went into the quarantine
  log.push_back(cleaned);
  LogEntry released = Quarantined("eicar.com", 1501, "Eve", 5);
  released.released = true;
  log.push_back(released);

  // At 1490 the cleaned and the already released entries (1500, 1501) are nearest but do not
  // count; of the rest, entry 1 is 490 seconds away and entry 2 is 510. A suffix is accepted only
  // as a dash with digits before the extension, so "-x" and a bare "-" find nothing.
  struct Case {
    const char* name;
    std::time_t modified;
    NOTEID want;  // 0: none
  } cases[] = {
      {"eicar.com", 1000, 1},   {"eicar-1.com", 1999, 2}, {"eicar-17.com", 1001, 1},
      {"eicar.com", 1490, 1},   {"other.com", 0, 3},      {"other-x.com", 2000, 0},
      {"eicar-.com", 2000, 0},  {"ei.car.com", 1000, 0},  {"missing.com", 1000, 0},
  };
  for (const Case& c : cases) {
    // Starts as true so that the check below proves FindingOf clears it, even when it finds
    // nothing.
    bool ambiguous = true;
    const LogEntry* e = FindingOf(log, File(c.name, c.modified), &ambiguous);
    EXPECT_EQ(e ? e->id : 0u, c.want) << c.name << " " << c.modified;
    EXPECT_FALSE(ambiguous) << c.name;
  }
}

TEST(FindingOf, NamesFromStrangersAreMatchedAsTheyWereStored) {
  // The quarantine stores a name made safe: separators become '_'.
  std::vector<LogEntry> log = {Quarantined("../evil/x.com", 10, "Jane", 7),
                               Quarantined("<img src=x onerror=alert(1)>.com", 10, "Jane", 8)};
  EXPECT_EQ(FindingOf(log, File(".._evil_x.com", 10))->id, 7u);
  EXPECT_EQ(FindingOf(log, File("<img src=x onerror=alert(1)>.com", 10))->id, 8u);
  EXPECT_EQ(UrlEncode("<img src=x onerror=alert(1)>.com"),
            "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.com");
}

TEST(FindingOf, FindingsTooCloseToTellApartForOtherRecipients) {
  std::vector<LogEntry> log = {Quarantined("a.com", 100, "Jane", 1),
                               Quarantined("a.com", 101, "Bob", 2)};
  bool ambiguous = false;
  ASSERT_NE(FindingOf(log, File("a.com", 100), &ambiguous), nullptr);
  EXPECT_TRUE(ambiguous);
  // The same recipients: whichever it is, the release goes to the same people.
  log[1].recipients = "Jane";
  FindingOf(log, File("a.com", 100), &ambiguous);
  EXPECT_FALSE(ambiguous);
  // Far enough apart.
  log[1].recipients = "Bob";
  // Four seconds apart is enough to tell them apart, where one second was not; the file's time
  // equals the second finding's.
  log[1].when = 104;
  EXPECT_EQ(FindingOf(log, File("a-1.com", 104), &ambiguous)->id, 2u);
  EXPECT_FALSE(ambiguous);
}

TEST(MailStats, TheTasksCountsAreShownAsRecorded) {
  kd::mailstats::Counts c;
  c.handled = 3;
  c.buckets = {0, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3};
  c.hold_sum = 79.8;
  const std::time_t hour = 1'800'000'000 - 1'800'000'000 % 3600;
  c.hours = {{hour - 7200, 1}, {hour, 2}};
  MailStats s;
  s.Load(c);
  EXPECT_EQ(s.released(), 3u);
  // Buckets are cumulative, so the last one, without an upper bound, must equal the number
  // handled.
  EXPECT_EQ(s.buckets()[MailStats::kBounds.size()], 3u);
  EXPECT_DOUBLE_EQ(s.held_seconds_sum(), 79.8);
  EXPECT_EQ(s.ReleasedSince(hour + 10), 2u);  // from the start of its hour
  EXPECT_EQ(s.ReleasedSince(hour - 7200), 3u);
  EXPECT_EQ(s.ReleasedSince(hour + 3600), 0u);
}

}  // namespace
}  // namespace kd::console

namespace kd::console {
namespace {

TEST(Sessions, VisitorsNeverPushALoggedInSessionOut) {
  Sessions sessions;
  const Session admin = sessions.Create(true, "admin");
  std::string first_visitor;
  // With the administrator's session, 4107 are created for 4096 places, so eleven visitors are
  // dropped, the first among them. The administrator's is the oldest of all and would go first if
  // age alone decided.
  for (size_t i = 0; i < Sessions::kMaxSessions + 10; ++i) {
    const Session v = sessions.Create(false, "");
    if (i == 0) first_visitor = v.id;
  }
  // Must stop the test on failure, since the next line reads the session without checking.
  ASSERT_TRUE(sessions.Find(admin.id).has_value());
  EXPECT_TRUE(sessions.Find(admin.id)->logged_in);
  EXPECT_FALSE(sessions.Find(first_visitor).has_value());
  EXPECT_FALSE(sessions.Find("").has_value());
  EXPECT_NE(admin.id, admin.token);
  EXPECT_EQ(admin.id.size(), 64u);
}

}  // namespace
}  // namespace kd::console
