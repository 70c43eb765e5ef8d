// schedule.cc - the checks of a Program document and its start times.
#include "server/schedule.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/toolkit.h"

namespace kd::server {
namespace {

// Leaves *value alone on failure. The length is tested before s[at] is read, and the cast is there
// because isdigit is undefined for a negative char.
bool TwoDigits(std::string_view s, size_t at, int* value) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  *value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Whether an item is there, and its type.
bool ItemType(NOTEHANDLE note, const char* name, WORD* type) {
  return NSFItemInfo(note, name, static_cast<WORD>(std::strlen(name)), nullptr, type, nullptr,
                     nullptr) == NOERROR;
}

// A text or text list item's entries; false (with the reason) when it has
// another type or an entry is longer than `longest`.
bool ReadTexts(NOTEHANDLE note, const char* name, size_t longest, std::vector<std::string>* out,
               std::string* why) {
  out->clear();
  WORD type = 0;
  // A missing item is an empty list, not an error: BuildSchedule then refuses a document without
  // times or days but accepts one without arguments.
  if (!ItemType(note, name, &type)) return true;
  if (type != TYPE_TEXT && type != TYPE_TEXT_LIST) {
    *why = std::string(name) + " is not text";
    return false;
  }
  // Room for one byte more than `longest` and a closing NUL, so an overlong entry comes back with
  // a length above the limit instead of being cut to one that passes.
  std::vector<char> buf(longest + 2);
  WORD n = NSFItemGetTextListEntries(note, name);
  for (WORD i = 0; i < n; ++i) {
    WORD len = NSFItemGetTextListEntry(note, name, i, buf.data(), static_cast<WORD>(buf.size()));
    if (len > longest) {
      *why = std::string(name) + " entry " + std::to_string(i + 1) + " is longer than " +
             std::to_string(longest) + " bytes";
      return false;
    }
    out->emplace_back(buf.data(), len);
  }
  return true;
}

}  // namespace

// Like the other checks here, returns the reason for refusal, or "" when the value is good. With
// '/' and a leading '.' refused, the name stays a single path component: neither "../x" nor ".."
// passes.
std::string CheckProgramName(std::string_view name) {
  if (name.empty()) return "no program name";
  if (name.size() > 63) return "program name " + Quoted(name) + " is longer than 63 characters";
  if (name[0] == '.') return "program name " + Quoted(name) + " starts with '.'";
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return "program name " + Quoted(name) +
             " is not a plain program name (letters, digits, '_', '-', '.')";
  }
  return "";
}

std::string CheckArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() > kMaxArguments)
    return "more than " + std::to_string(kMaxArguments) + " arguments";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].size() > kMaxArgument)
      return "argument " + std::to_string(i + 1) + " is longer than " +
             std::to_string(kMaxArgument) + " bytes";
    // A C string ends at its first NUL, so such an argument would lose its tail wherever it is
    // handed on as one.
    if (arguments[i].find('\0') != std::string::npos)
      return "argument " + std::to_string(i + 1) + " holds a NUL byte";
  }
  return "";
}

// Writes *second, counted from midnight, only on success: "07:30:15" gives 7 * 3600 + 30 * 60 + 15
// = 27015. The size test comes first, so text[2] and text[5] exist when they are read; it also
// refuses "7:30". "24:00" has the right shape but fails the range test.
std::string ParseTimeOfDay(std::string_view text, int* second) {
  int h = 0, m = 0, s = 0;
  bool shape = (text.size() == 5 || text.size() == 8) && TwoDigits(text, 0, &h) &&
               text[2] == ':' && TwoDigits(text, 3, &m) &&
               (text.size() == 5 || (text[5] == ':' && TwoDigits(text, 6, &s)));
  if (!shape) return "time " + Quoted(text) + " is not HH:MM or HH:MM:SS";
  if (h > 23 || m > 59 || s > 59) return "time " + Quoted(text) + " is not a time of day";
  *second = h * 3600 + m * 60 + s;
  return "";
}

// The index counts from Monday = 0, the numbering that Schedule::days and NextStartAfter use.
std::string ParseDay(std::string_view text, int* day) {
  for (int i = 0; i < 7; ++i) {
    if (tk::EqualNoCase(text, kDayNames[i])) {
      *day = i;
      return "";
    }
  }
  return "day " + Quoted(text) + " is not one of Mon Tue Wed Thu Fri Sat Sun";
}

// The finite test keeps out NaN and infinity, and the floor test fractions, so BuildSchedule's
// cast to int drops nothing. 0 means no repeats between the listed times.
std::string CheckInterval(double minutes) {
  if (!std::isfinite(minutes) || minutes != std::floor(minutes) || minutes < 0 ||
      minutes > kMaxInterval)
    return "interval must be a whole number of minutes from 0 to " + std::to_string(kMaxInterval);
  return "";
}

// Stops at the first fault and returns it. The schedule is built in a local, so *out changes only
// when every check has passed.
std::string BuildSchedule(const ScheduleTexts& t, Schedule* out) {
  Schedule s;
  if (std::string why = CheckProgramName(t.program); !why.empty()) return why;
  s.program = t.program;
  if (std::string why = CheckArguments(t.arguments); !why.empty()) return why;
  s.arguments = t.arguments;
  if (t.enabled == "1") {
    s.enabled = true;
  } else if (t.enabled == "0") {
    s.enabled = false;
  } else {
    return "enabled must be 1 or 0, not " + Quoted(t.enabled);
  }
  if (t.times.empty()) return "no times of day";
  for (const std::string& text : t.times) {
    int second = 0;
    if (std::string why = ParseTimeOfDay(text, &second); !why.empty()) return why;
    s.times.push_back(second);
  }
  // StartsOfDay ends each time's repeats at the next entry and so needs ascending order. "08:00"
  // and "08:00:00" are both 28800; kept twice, they would give two starts at one second.
  std::sort(s.times.begin(), s.times.end());
  s.times.erase(std::unique(s.times.begin(), s.times.end()), s.times.end());
  if (t.days.empty()) return "no days of the week";
  for (const std::string& text : t.days) {
    int day = 0;
    if (std::string why = ParseDay(text, &day); !why.empty()) return why;
    // One bit per day, so a day named twice counts once: Mon and Wed give 1 | 4 = 5.
    s.days |= 1u << day;
  }
  if (std::string why = CheckInterval(t.interval); !why.empty()) return why;
  s.interval = static_cast<int>(t.interval);
  *out = std::move(s);
  return "";
}

std::string ReadSchedule(NOTEHANDLE note, Schedule* out) {
  ScheduleTexts t;
  std::string why;
  std::vector<std::string> one;
  WORD type = 0;
  if (!ItemType(note, kProgramNameItem, &type)) return "no ProgramName item";
  if (type != TYPE_TEXT) return "ProgramName is not a text";
  // The limit is wider than the 63 characters CheckProgramName allows, so a name of 64 to 255
  // bytes is refused there, with a message that quotes it.
  if (!ReadTexts(note, kProgramNameItem, 255, &one, &why)) return why;
  t.program = one.empty() ? "" : one.front();
  if (!ReadTexts(note, kArgumentsItem, kMaxArgument, &t.arguments, &why)) return why;
  if (ItemType(note, kEnabledItem, &type)) {
    if (type != TYPE_TEXT) return "Enabled is not a text";
    if (!ReadTexts(note, kEnabledItem, 16, &one, &why)) return why;
    t.enabled = one.empty() ? "" : one.front();
  }
  if (!ReadTexts(note, kTimesItem, 16, &t.times, &why)) return why;
  if (!ReadTexts(note, kDaysItem, 16, &t.days, &why)) return why;
  if (ItemType(note, kIntervalItem, &type)) {
    NUMBER n = 0;
    if (type != TYPE_NUMBER || !NSFItemGetNumber(note, kIntervalItem, &n))
      return "Interval is not a number";
    t.interval = n;
  }
  return BuildSchedule(t, out);
}

// *ids is emptied first and ends in ascending note ID order. When the search fails it may hold
// part of the matches, so the status must be looked at before the list is used.
STATUS FindPrograms(DBHANDLE names, std::vector<NOTEID>* ids) {
  ids->clear();
  std::string formula = std::string("Form = \"") + kProgramForm + "\"";
  FORMULAHANDLE h = NULLHANDLE;
  WORD len = 0;
  STATUS compileError = NOERROR;
  if (STATUS s = ERR(NSFFormulaCompile(nullptr, 0, formula.c_str(),
                                       static_cast<WORD>(formula.size()), &h, &len,
                                       &compileError, nullptr, nullptr, nullptr, nullptr));
      s != NOERROR)
    return s;
  auto collect = [](void* param, SEARCH_MATCH* match, ITEM_TABLE*) -> STATUS {
    if (match->SERetFlags & SE_FMATCH)
      static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
    return NOERROR;
  };
  STATUS s = ERR(NSFSearch(names, h, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collect, ids,
                           nullptr));
  // Freeing a compiled formula cannot fail in a way that changes the answer.
  (void)OSMemFree(h);
  std::sort(ids->begin(), ids->end());
  return s;
}

// Writes the form ParseTimeOfDay reads, leaving out zero seconds: 27000 gives "07:30", 27015 gives
// "07:30:15".
std::string TimeOfDayText(int second) {
  char buf[16];
  if (second % 60 == 0)
    std::snprintf(buf, sizeof buf, "%02d:%02d", second / 3600, second / 60 % 60);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
  return buf;
}

std::vector<std::string> DayTexts(unsigned days) {
  std::vector<std::string> out;
  for (int i = 0; i < 7; ++i)
    if (days & (1u << i)) out.emplace_back(kDayNames[i]);
  return out;
}

// Repeats count afresh from each listed time and stop before the next one, or before midnight.
// Times 08:00 and 09:00 with interval 25 give 08:00, 08:25, 08:50, then 09:00, 09:25 and so on to
// 23:35. The result is ascending, which NextStartAfter relies on.
std::vector<int> StartsOfDay(const Schedule& s) {
  std::vector<int> out;
  for (size_t i = 0; i < s.times.size(); ++i) {
    int until = i + 1 < s.times.size() ? s.times[i + 1] : kSecondsPerDay;
    out.push_back(s.times[i]);
    // Without this an interval of 0 would never advance t, and the loop below would not end.
    if (s.interval <= 0) continue;
    for (int t = s.times[i] + s.interval * 60; t < until; t += s.interval * 60) out.push_back(t);
  }
  return out;
}

// Strictly after `second` on the day itself; on a later day the first start counts.
std::optional<NextStart> NextStartAfter(const Schedule& s, int weekday, int second) {
  std::vector<int> starts = StartsOfDay(s);
  if (starts.empty() || (s.days & 0x7F) == 0) return std::nullopt;
  // Reaches 7 so that today's weekday is tried again a week on: a Monday-only 08:00 schedule asked
  // on Monday at 09:00 gives 7 days ahead.
  for (int ahead = 0; ahead <= 7; ++ahead) {
    if (!(s.days & (1u << ((weekday + ahead) % 7)))) continue;
    for (int t : starts)
      if (ahead > 0 || t > second) return NextStart{ahead, t};
  }
  return std::nullopt;
}

// Returns -1 when no start is found.
int64_t NextStartTime(const Schedule& s, int64_t after) {
  // A start is a time on the local clock. A time the clock skips (the start
  // of summer time) comes as mktime places it, just after the gap; a time
  // of an hour the clock repeats (its end) is the first of the two that is
  // after `after`, so such a start is made once.
  time_t from = static_cast<time_t>(after);
  tm day{};
  if (!localtime_r(&from, &day)) return -1;
  // tm_wday counts from Sunday = 0; this makes Monday 0 and Sunday 6.
  int weekday = (day.tm_wday + 6) % 7;
  // A leap second 60 would count as the next minute's second 0, and a start at that minute would
  // be passed over.
  int second = day.tm_hour * 3600 + day.tm_min * 60 + std::min(day.tm_sec, 59);
  for (int guard = 0; guard < 64; ++guard) {
    std::optional<NextStart> next = NextStartAfter(s, weekday, second);
    if (!next) return -1;
    tm at = day;
    // May run past the end of the month; mktime carries it into the next.
    at.tm_mday += next->daysAhead;
    at.tm_hour = next->second / 3600;
    at.tm_min = next->second / 60 % 60;
    at.tm_sec = next->second % 60;
    // mktime chooses first; summer and standard time are forced only when its choice is not after
    // `from`. Each try needs a fresh copy, as mktime rewrites its argument.
    for (int isdst : {-1, 1, 0}) {
      tm one = at;
      one.tm_isdst = isdst;
      time_t t = mktime(&one);
      if (t != static_cast<time_t>(-1) && t > from) return t;
    }
    // That start is over on this clock: look past it on its day.
    tm date = at;
    date.tm_isdst = -1;
    // Called for its side effect: it turns a day past the month's end into a real date and sets
    // tm_wday, from which the next turn counts.
    if (mktime(&date) == static_cast<time_t>(-1)) return -1;
    day = date;
    weekday = (date.tm_wday + 6) % 7;
    // The next search is strictly after this start, so each turn moves on; the guard bounds the
    // number of turns.
    second = next->second;
  }
  return -1;
}

std::string LocalTimeText(int64_t t) {
  time_t when = static_cast<time_t>(t);
  tm local{};
  if (!localtime_r(&when, &local)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace kd::server
