// reptext.cc - the administrators' report (see reptext.h).
#include "reptext.h"

#include <cstdio>

namespace kd::rep {
using kd::scan::AppendBelow;

std::string InfectionReport(const std::string& head, const ReportLabels& labels,
                            const std::string& date, const std::string& database,
                            const kd::scan::FindingRow* rows, int count, int table_rows) {
  const int listed = count < table_rows ? count : table_rows;
  std::string r = head + "\r \r";
  r += labels.date + ":" + std::string(21, ' ') + date + "\r";
  r += labels.database + ":" + std::string(11, ' ') + database + "\r";
  r += labels.virus + ":" + std::string(21, ' ');
  for (int i = 0; i < listed; ++i) AppendBelow(r, std::string(rows[i].virus_names) + " ", kVirusLineLimit);
  r += "\r";
  // Room is kept for what follows, so the report never reaches kReportLimit
  // and the note of rows beyond the table always fits.
  const std::string action_head = labels.action + ":" + std::string(18, ' ');
  const std::string end = "\r \r";
  const std::string more =
      count > listed ? "(and " + std::to_string(count - listed) + " more) " : "";
  const std::size_t files_limit = kReportLimit - more.size() - 1 - action_head.size() - end.size();
  r += labels.file + ":" + std::string(23, ' ');
  for (int i = 0; i < listed; ++i) AppendBelow(r, std::string(rows[i].file_name) + " ", files_limit);
  r += more + "\r" + action_head;
  for (int i = 0; i < listed; ++i)
    AppendBelow(r, std::string(rows[i].action) + " ", kReportLimit - end.size());
  r += end;
  return r;
}

}  // namespace kd::rep
