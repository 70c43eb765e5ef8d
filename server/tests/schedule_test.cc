// The rules of the schedule: which Program values are refused and why, and
// when a schedule starts next.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/schedule.h"

namespace kd::server {
namespace {

using Strings = std::vector<std::string>;

// Seconds after midnight: H(12, 30, 15) is 43200 + 1800 + 15 = 45015. Nothing is range checked.
constexpr int H(int h, int m = 0, int s = 0) { return h * 3600 + m * 60 + s; }

// With the defaults this is a good document, so a case changes just the value it is about. The
// interval is a double so that a fraction such as 1.5 reaches BuildSchedule uncut.
ScheduleTexts Texts(Strings times, Strings days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"},
                    double interval = 0) {
  ScheduleTexts t;
  t.program = "plansweep";
  t.times = std::move(times);
  t.days = std::move(days);
  t.interval = interval;
  return t;
}

// For texts that must be accepted. An ASSERT cannot stand in a function that returns a value, so
// after a refusal the test is marked failed but runs on with whatever s holds.
Schedule Make(Strings times, Strings days, int interval) {
  Schedule s;
  EXPECT_EQ(BuildSchedule(Texts(std::move(times), std::move(days), interval), &s), "");
  return s;
}

TEST(Schedule, RefusesBadValuesWithTheirReason) {
  struct Case {
    const char* what;
    ScheduleTexts texts;
    const char* reason;  // a part of the reason; "" for a good document
  };
  // Texts has no parameter for program, enabled or arguments, so these documents start good and
  // get one bad or unusual field by hand.
  ScheduleTexts path = Texts({"10:00"});
  path.program = "../bin/nsf";
  ScheduleTexts slash = Texts({"10:00"});
  slash.program = "bin/nsf";
  ScheduleTexts dot = Texts({"10:00"});
  dot.program = "..";
  ScheduleTexts empty = Texts({"10:00"});
  empty.program = "";
  ScheduleTexts blank = Texts({"10:00"});
  blank.program = "plan sweep";
  ScheduleTexts longName = Texts({"10:00"});
  longName.program = std::string(64, 'a');
  ScheduleTexts enabled = Texts({"10:00"});
  enabled.enabled = "yes";
  ScheduleTexts disabled = Texts({"10:00"});
  disabled.enabled = "0";
  ScheduleTexts manyArgs = Texts({"10:00"});
  manyArgs.arguments.assign(kMaxArguments + 1, "x");
  ScheduleTexts longArg = Texts({"10:00"});
  // The long argument stands second because the expected reason names argument 2, counted from 1.
  longArg.arguments = {"a", std::string(kMaxArgument + 1, 'x')};
  ScheduleTexts args = Texts({"10:00"});
  // A blank, a slash and an empty string are accepted in arguments, although each of them is
  // refused in the program name.
  args.arguments = {"--all", "mail/a b.nsf", ""};
  // Ranges are tried with the first value beyond them: hour 24, minute 60, second 60, and an
  // interval of 1441 minutes, one more than a day has. Times with a wrong shape, such as "8:00",
  // get another reason than times out of range.
  const Case cases[] = {
      {"good", Texts({"08:00", "12:30:15"}, {"mon", "FRI"}, 30), ""},
      {"disabled is good", disabled, ""},
      {"arguments as they are", args, ""},
      {"a path", path, "starts with '.'"},
      {"a slash", slash, "not a plain program name"},
      {"dot dot", dot, "starts with '.'"},
      {"no name", empty, "no program name"},
      {"a blank", blank, "not a plain program name"},
      {"long name", longName, "longer than 63"},
      {"enabled word", enabled, "enabled must be 1 or 0"},
      {"too many arguments", manyArgs, "more than 64 arguments"},
      {"long argument", longArg, "argument 2 is longer"},
      {"no times", Texts({}), "no times of day"},
      {"hour 24", Texts({"24:00"}), "'24:00' is not a time of day"},
      {"minute 60", Texts({"10:60"}), "is not a time of day"},
      {"second 60", Texts({"10:00:60"}), "is not a time of day"},
      {"one digit", Texts({"8:00"}), "'8:00' is not HH:MM or HH:MM:SS"},
      {"no colon", Texts({"0800"}), "is not HH:MM"},
      {"trailing", Texts({"08:00 "}), "is not HH:MM"},
      {"sign", Texts({"-1:00"}), "is not HH:MM"},
      {"no days", Texts({"10:00"}, {}), "no days of the week"},
      {"day number", Texts({"10:00"}, {"1"}), "day '1' is not one of Mon"},
      {"day word", Texts({"10:00"}, {"Monday"}), "day 'Monday' is not one of"},
      {"negative interval", Texts({"10:00"}, {"Mon"}, -5), "interval must be"},
      {"fraction", Texts({"10:00"}, {"Mon"}, 1.5), "interval must be"},
      {"over a day", Texts({"10:00"}, {"Mon"}, 1441), "interval must be"},
  };
  for (const Case& c : cases) {
    // The cases share the same check lines, so a failure is told apart by this name in its
    // message.
    SCOPED_TRACE(c.what);
    Schedule s;
    std::string why = BuildSchedule(c.texts, &s);
    // Good documents need their own check: find("") succeeds at position 0 of any text, so a
    // refusal would pass the test for a part of the reason.
    if (*c.reason == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
  Schedule s;
  // Times out of order and doubled, days out of order and in mixed case, to see all of it put
  // straight. ASSERT, because the lines below index s.times.
  ASSERT_EQ(BuildSchedule(Texts({"12:30:15", "08:00", "08:00"}, {"Fri", "mon"}, 30), &s), "");
  EXPECT_EQ(s.times, (std::vector<int>{H(8), H(12, 30, 15)}));  // ordered, once each
  EXPECT_EQ(DayTexts(s.days), (Strings{"Mon", "Fri"}));
  // Seconds are left out of the text when they are 0, and shown otherwise.
  EXPECT_EQ(TimeOfDayText(s.times[0]), "08:00");
  EXPECT_EQ(TimeOfDayText(s.times[1]), "12:30:15");
}

TEST(Schedule, RepeatsRunFromEachTimeToTheNextOrTheEndOfTheDay) {
  // From 22:00 every 45 minutes: 22:45 and 23:30 fit, while 24:15 is past the end of the day and
  // is dropped.
  EXPECT_EQ(StartsOfDay(Make({"22:00"}, {"Mon"}, 45)),
            (std::vector<int>{H(22), H(22, 45), H(23, 30)}));
  // A named time starts the count anew: 08:50 + 25 would be 09:15, but 09:00 comes first and the
  // repeats go on from there. The last is 23:35, since 23:35 + 25 is 24:00, which no longer
  // belongs to this day.
  EXPECT_EQ(StartsOfDay(Make({"08:00", "09:00"}, {"Mon"}, 25)),
            (std::vector<int>{H(8), H(8, 25), H(8, 50), H(9), H(9, 25), H(9, 50), H(10, 15),
                              H(10, 40), H(11, 5), H(11, 30), H(11, 55), H(12, 20), H(12, 45),
                              H(13, 10), H(13, 35), H(14), H(14, 25), H(14, 50), H(15, 15),
                              H(15, 40), H(16, 5), H(16, 30), H(16, 55), H(17, 20), H(17, 45),
                              H(18, 10), H(18, 35), H(19), H(19, 25), H(19, 50), H(20, 15),
                              H(20, 40), H(21, 5), H(21, 30), H(21, 55), H(22, 20), H(22, 45),
                              H(23, 10), H(23, 35)}));
  // An interval longer than the gap: 08:00 gets no repeat before 08:10, and the hourly starts then
  // run from 08:10, not from 08:00.
  EXPECT_EQ(StartsOfDay(Make({"08:00", "08:10"}, {"Mon"}, 60)),
            (std::vector<int>{H(8), H(8, 10), H(9, 10), H(10, 10), H(11, 10), H(12, 10),
                              H(13, 10), H(14, 10), H(15, 10), H(16, 10), H(17, 10), H(18, 10),
                              H(19, 10), H(20, 10), H(21, 10), H(22, 10), H(23, 10)}));
  // The longest interval adds nothing even to 00:00, whose first repeat would fall on 24:00.
  EXPECT_EQ(StartsOfDay(Make({"00:00", "23:59:59"}, {"Mon"}, 1440)),
            (std::vector<int>{H(0), H(23, 59, 59)}));
}

// The search is strictly after the given moment: Monday 10:00 asked at exactly 10:00 gives the
// Monday 7 days ahead. Repeats do not cross midnight: with 23:50 every 15 minutes, Tuesday 23:55
// leads to Wednesday 23:50, not to 00:05.
TEST(Schedule, NextStart) {
  // Weekdays: 0 Monday ... 6 Sunday.
  struct Case {
    const char* what;
    Strings times, days;
    int interval;
    int weekday, second;
    // The expected start: 0 days ahead is the same day, 7 the same weekday one week on; at counts
    // seconds from that day's midnight.
    int daysAhead, at;
  } cases[] = {
      {"later today", {"10:00"}, {"Mon"}, 0, 0, H(9, 59, 59), 0, H(10)},
      {"strictly after", {"10:00"}, {"Mon"}, 0, 0, H(10), 7, H(10)},
      {"next week", {"10:00"}, {"Mon"}, 0, 0, H(10, 0, 1), 7, H(10)},
      {"next named day", {"10:00"}, {"Mon", "Thu"}, 0, 0, H(11), 3, H(10)},
      {"over the weekend", {"06:00"}, {"Mon"}, 0, 5, H(23), 2, H(6)},
      {"sunday to monday", {"00:00"}, {"Mon"}, 0, 6, H(23, 59, 59), 1, H(0)},
      {"second time", {"08:00", "17:30:30"}, {"Wed"}, 0, 2, H(12), 0, H(17, 30, 30)},
      {"first time tomorrow", {"08:00", "17:30"}, {"Wed", "Thu"}, 0, 2, H(18), 1, H(8)},
      {"a repeat", {"08:00"}, {"Tue"}, 15, 1, H(8, 7), 0, H(8, 15)},
      {"repeat on the dot", {"08:00"}, {"Tue"}, 15, 1, H(8, 15), 0, H(8, 30)},
      {"before the first", {"08:00"}, {"Tue"}, 15, 1, H(3), 0, H(8)},
      {"repeats end at midnight", {"23:50"}, {"Tue", "Wed"}, 15, 1, H(23, 55), 1, H(23, 50)},
      {"repeats stop at the next time", {"08:00", "08:20"}, {"Fri"}, 15, 4, H(8, 16), 0, H(8, 20)},
      {"repeats go on after it", {"08:00", "08:20"}, {"Fri"}, 15, 4, H(8, 21), 0, H(8, 35)},
      {"every day", {"00:00:30"}, {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}, 0, 3,
       H(0, 0, 30), 1, H(0, 0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s = Make(c.times, c.days, c.interval);
    std::optional<NextStart> next = NextStartAfter(s, c.weekday, c.second);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, (NextStart{c.daysAhead, c.at}));
  }
  // A schedule without times and days has no next start, and the answer is an empty optional.
  EXPECT_FALSE(NextStartAfter(Schedule{}, 0, 0).has_value());
}

// The local clock: a time named is the local time of that day, also where
// the clock changes for summer time.
class LocalClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied, because the pointer from getenv may no longer hold once setenv changes TZ.
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  // Runs after a failed or skipped test too, so a zone set here does not leak into later tests of
  // the process. An unset TZ is unset again, as an empty TZ is not the same as none.
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; without it conversions may go on using the former
    // zone.
    tzset();
  }
  // Seconds since 1970 of a local time.
  static int64_t Local(int y, int mon, int d, int h, int m, int s, int isdst = -1) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    // With -1 mktime decides on summer time itself. In an hour that comes twice, 1 asks for the
    // summer time pass and 0 for the standard time pass.
    t.tm_isdst = isdst;
    return static_cast<int64_t>(mktime(&t));
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalClock, NextStartTimeOnTheLocalClock) {
  Zone("UTC");
  Schedule s = Make({"02:30"}, {"Sun"}, 0);
  // 2026-03-28 is a Saturday.
  EXPECT_EQ(NextStartTime(s, Local(2026, 3, 28, 12, 0, 0)), Local(2026, 3, 29, 2, 30, 0));
  // Asked at the very moment of a start, the answer is the start a week later.
  EXPECT_EQ(LocalTimeText(NextStartTime(s, Local(2026, 3, 29, 2, 30, 0))), "2026-04-05 02:30:00");
  EXPECT_EQ(NextStartTime(Schedule{}, 0), -1);

  // Checked after the UTC part, so a machine without zone data still runs that half.
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no tzdata";
  Zone("Europe/Berlin");
  // 2026-03-29 02:00 does not exist there (02:00 -> 03:00): the 02:30 start
  // comes just after the gap, at 03:30 summer time, once.
  int64_t spring = NextStartTime(s, Local(2026, 3, 28, 12, 0, 0));
  EXPECT_EQ(LocalTimeText(spring), "2026-03-29 03:30:00");
  // The moved start counts as that Sunday's start: the next one is a week on, back at 02:30.
  EXPECT_EQ(LocalTimeText(NextStartTime(s, spring)), "2026-04-05 02:30:00");
  // 2026-10-25 02:00-03:00 comes twice: a 02:30 start is made once.
  Schedule autumn = Make({"02:30"}, {"Sun"}, 0);
  int64_t first = NextStartTime(autumn, Local(2026, 10, 24, 12, 0, 0));
  EXPECT_EQ(LocalTimeText(first), "2026-10-25 02:30:00");
  // Asked from the first 02:30, the second 02:30 an hour later is passed over.
  int64_t after = NextStartTime(autumn, first);
  EXPECT_EQ(LocalTimeText(after), "2026-11-01 02:30:00");
  // A schedule read within the repeated hour, after the first 02:30, has
  // its start at the second 02:30, never one that has passed.
  int64_t repeated = Local(2026, 10, 25, 2, 10, 0, 0);  // the second 02:10
  // Makes sure mktime chose the second 02:10, which is 40 minutes after the first 02:30. The first
  // 02:10 would lie 20 minutes before it and test another case.
  ASSERT_GT(repeated, first);
  // The clock goes back one hour, so the second 02:30 is 3600 seconds after the first.
  EXPECT_EQ(NextStartTime(autumn, repeated), first + 3600);
}

}  // namespace
}  // namespace kd::server
