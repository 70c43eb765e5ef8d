// reporttext.h - pieces every task's infection report is made of.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace kd::scan {

// The date text of a report: "%d/%d/%d %d:%d:%d", month, day, four-digit
// year, hour, minute, second, without leading zeros.
inline std::string ReportDate(const std::tm& t) {
  char text[96];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Appends `part` while the report stays below `limit` characters; a part
// that does not fit is left out whole.
inline void AppendBelow(std::string& report, const std::string& part, std::size_t limit) {
  if (report.size() + part.size() < limit) report += part;
}

}  // namespace kd::scan
