// reptext.h - the task's pieces that work on text alone: the date text and
// the administrators' infection report.
#pragma once

#include "common/reporttext.h"

#include <ctime>
#include <string>

#include "common/scanstate.h"

namespace kd::rep {

inline constexpr std::size_t kVirusLineLimit = 6858;  // report stays below, while names are added
inline constexpr std::size_t kReportLimit = 26576;    // and below this, while files and actions are

using kd::scan::ReportDate;  // the date text of a report

// The labels of the report lines (messages 107, 118, 108, 109, 112).
struct ReportLabels {
  std::string date, database, virus, file, action;
};

// The administrators' report: `head` (MessagesAdmin), "\r \r", then the
// date, database, virus-name, file and action lines, "\r \r" at the end.
// Virus names are added while the report stays below kVirusLineLimit
// characters, file names and action texts while it stays below
// kReportLimit with room for what follows, so it is never longer. Of
// `count` findings the first `table_rows` are in the table; when there
// were more, the file line says how many more.
std::string InfectionReport(const std::string& head, const ReportLabels& labels,
                            const std::string& date, const std::string& database,
                            const kd::scan::FindingRow* rows, int count, int table_rows);

}  // namespace kd::rep
