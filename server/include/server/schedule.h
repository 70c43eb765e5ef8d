// schedule.h - the schedule of programs: the Program documents of names.nsf
// (Form "Program"), their checks, and the rule that says when each one
// starts. The server runs them (programs.h); `nsf program` writes and lists
// them with the same checks.
//
// A Program document's items:
//   ProgramName  text       the program file, a plain name: letters, digits,
//                           '_', '-' and '.', not starting with '.', at most
//                           63 characters (no '/', so never a path); looked
//                           for in lower case where the server finds its
//                           tasks
//   Arguments    text list  the program's arguments, one entry each, passed
//                           as they are (no shell); optional; at most
//                           kMaxArguments entries of at most kMaxArgument bytes
//   Enabled      text       "1" (runs) or "0" (kept, not run); missing: "1"
//   Times        text list  times of day, local time, "HH:MM" or "HH:MM:SS"
//                           (24-hour clock, two digits each); at least one
//   Days         text list  days of the week: Mon Tue Wed Thu Fri Sat Sun
//                           (any case); at least one
//   Interval     number     minutes, a whole number 0..1440; missing: 0
//
// When a document's program starts: on each of its days, at each of its
// times; with an Interval of N > 0 also every N minutes after each time,
// up to (not including) the next of its times that day, or the day's end
// after the last one. Times 08:00 and 12:00 with Interval 90 start at 08:00,
// 09:30, 11:00, 12:00, 13:30 ... 23:30. The repeats of the day's last time
// stop at midnight: the next day starts again at its first time, when it is
// one of the days.
//
// A document that breaks any rule is not used at all; Check* answer why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notes.h"

namespace kd::server {

inline constexpr char kProgramForm[] = "Program";
inline constexpr char kProgramNameItem[] = "ProgramName";
inline constexpr char kArgumentsItem[] = "Arguments";
inline constexpr char kEnabledItem[] = "Enabled";
inline constexpr char kTimesItem[] = "Times";
inline constexpr char kDaysItem[] = "Days";
inline constexpr char kIntervalItem[] = "Interval";

inline constexpr size_t kMaxArguments = 64;
inline constexpr size_t kMaxArgument = 1024;
inline constexpr int kMaxInterval = 1440;  // minutes: one day
inline constexpr int kSecondsPerDay = 86400;

// The day names, Monday first: the bit of day i in Schedule::days is 1 << i.
inline constexpr const char* kDayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

struct Schedule {
  std::string program;                 // as stored
  std::vector<std::string> arguments;
  bool enabled = true;
  std::vector<int> times;              // seconds after midnight, ascending, distinct
  unsigned days = 0;                   // bit 0 Monday ... bit 6 Sunday
  int interval = 0;                    // minutes, 0: only at the times
};

// Each check answers "" when the value is good, else the reason.
std::string CheckProgramName(std::string_view name);
std::string CheckArguments(const std::vector<std::string>& arguments);
// "HH:MM" or "HH:MM:SS" into seconds after midnight.
std::string ParseTimeOfDay(std::string_view text, int* second);
// "Mon".."Sun", any case, into 0..6.
std::string ParseDay(std::string_view text, int* day);
std::string CheckInterval(double minutes);

// The whole document's values from texts (what `nsf program add` is given
// and what a document holds): checks each and fills *out; the first reason
// found, or "".
struct ScheduleTexts {
  std::string program;
  std::vector<std::string> arguments;
  std::string enabled = "1";
  std::vector<std::string> times;
  std::vector<std::string> days;
  double interval = 0;
};
std::string BuildSchedule(const ScheduleTexts& texts, Schedule* out);

// Reads a Program document; "" and *out filled, or why it cannot be used.
std::string ReadSchedule(NOTEHANDLE note, Schedule* out);

// The note IDs of the Program documents of an open names.nsf, ascending.
[[nodiscard]] STATUS FindPrograms(DBHANDLE names, std::vector<NOTEID>* ids);

// "HH:MM" or, when the seconds are not 0, "HH:MM:SS".
std::string TimeOfDayText(int second);
// The day names of a bit set, Monday first.
std::vector<std::string> DayTexts(unsigned days);

// The starts of one of the schedule's days, seconds after midnight,
// ascending (the same for each day it names).
std::vector<int> StartsOfDay(const Schedule& s);

// The first start strictly after `second` (0..86399) of a day `weekday`
// (0 Monday .. 6 Sunday): how many days ahead (0..7) and at which second.
// None when the schedule names no day or no time.
struct NextStart {
  int daysAhead = 0;
  int second = 0;
  bool operator==(const NextStart&) const = default;
};
std::optional<NextStart> NextStartAfter(const Schedule& s, int weekday, int second);

// The same on the local clock: the first start strictly after `after`;
// -1 when there is none.
int64_t NextStartTime(const Schedule& s, int64_t after);

// "2026-12-18 14:20:05", local time.
std::string LocalTimeText(int64_t t);

}  // namespace kd::server
