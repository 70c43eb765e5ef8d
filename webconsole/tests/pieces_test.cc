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
  log[1].when = 104;
  EXPECT_EQ(FindingOf(log, File("a-1.com", 104), &ambiguous)->id, 2u);
  EXPECT_FALSE(ambiguous);
}

TEST(MailStats, ReleasesCountedOnceWithTheirHoldTimes) {
  MailStats s;
  const double t0 = 1'800'000'000.0;  // an hour boundary is not needed
  s.Observe({{"A", t0}, {"B", t0 + 0.2}}, t0 + 0.3);
  EXPECT_EQ(s.released(), 0u);
  EXPECT_EQ(s.watched(), 2u);
  // A is released; B is still held; C arrives with a time ahead of ours.
  s.Observe({{"B", t0 + 0.2}, {"C", t0 + 99}}, t0 + 0.7);
  EXPECT_EQ(s.released(), 1u);
  s.Observe({}, t0 + 40);
  EXPECT_EQ(s.released(), 3u);
  s.Observe({}, t0 + 41);  // nothing new
  EXPECT_EQ(s.released(), 3u);
  const auto b = s.buckets();
  // Holds: A 0.7 s, B 39.8 s, C counted from when it was seen: 39.3 s.
  EXPECT_EQ(b[0], 0u);  // <= 0.5
  EXPECT_EQ(b[1], 1u);  // <= 1
  EXPECT_EQ(b[5], 1u);  // <= 30
  EXPECT_EQ(b[6], 3u);  // <= 60
  EXPECT_EQ(b[MailStats::kBounds.size()], 3u);
  EXPECT_NEAR(s.held_seconds_sum(), 0.7 + 39.8 + 39.3, 1e-6);
  EXPECT_EQ(s.ReleasedSince(static_cast<std::time_t>(t0)), 3u);
  EXPECT_EQ(s.ReleasedSince(static_cast<std::time_t>(t0) + 7200), 0u);
}

}  // namespace
}  // namespace kd::console

namespace kd::console {
namespace {

TEST(Sessions, VisitorsNeverPushALoggedInSessionOut) {
  Sessions sessions;
  const Session admin = sessions.Create(true, "admin");
  std::string first_visitor;
  for (size_t i = 0; i < Sessions::kMaxSessions + 10; ++i) {
    const Session v = sessions.Create(false, "");
    if (i == 0) first_visitor = v.id;
  }
  ASSERT_TRUE(sessions.Find(admin.id).has_value());
  EXPECT_TRUE(sessions.Find(admin.id)->logged_in);
  EXPECT_FALSE(sessions.Find(first_visitor).has_value());
  EXPECT_FALSE(sessions.Find("").has_value());
  EXPECT_NE(admin.id, admin.token);
  EXPECT_EQ(admin.id.size(), 64u);
}

}  // namespace
}  // namespace kd::console
