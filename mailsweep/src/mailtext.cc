// mailtext.cc - the mail task's text and file pieces (see mailtext.h).
#include "mailtext.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/reporttext.h"
#include "platform/toolkit.h"

namespace kd::mail {
using kd::scan::AppendBelow;
namespace {

// Cuts `s` to at most `limit` bytes without splitting a UTF-8 character.
void CutText(std::string& s, std::size_t limit) { kd::tk::Utf8Cut(s, limit); }


}  // namespace

std::string MarkedSubject(const char* subject, const char* mark, bool blank,
                          bool blank_only_after_text) {
  std::string s = subject;
  if (blank && !(blank_only_after_text && s.empty())) s += ' ';
  s += mark;
  CutText(s, kSubjectLimit);
  return s;
}

std::vector<std::string> SplitRecipients(const char* text, int max) {
  std::vector<std::string> names;
  std::string all = text;
  std::size_t pos = 0;
  while (pos <= all.size() && static_cast<int>(names.size()) < max) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    if (end > pos) names.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}


std::string InfectionReport(const ReportLabels& labels, const std::string& date,
                            const kd::scan::FindingRow* rows, int count, int table_rows,
                            const char* sender, const char* recipients) {
  // The rows the table holds are listed; findings beyond it are counted,
  // so a report never hides that there were more.
  const int shown = count <= table_rows ? count : table_rows;
  std::string more;
  if (count > shown) more = "(" + std::to_string(count - shown) + " more not listed) ";
  std::string report;
  report += "\r" + labels.date + ":      " + date;
  report += "\r" + labels.virus + ":      ";
  for (int i = 0; i < shown; ++i) AppendBelow(report, std::string(rows[i].virus_names) + " ", 6858);
  report += "\r" + labels.file + ":        ";
  for (int i = 0; i < shown; ++i) AppendBelow(report, std::string(rows[i].file_name) + " ", 15716);
  if (!more.empty()) report += more;
  report += "\r" + labels.sender + ":     " + sender;
  report += "\r" + labels.recipients + ":          " + recipients;
  report += "\r" + labels.action + ":   ";
  for (int i = 0; i < shown; ++i) AppendBelow(report, std::string(rows[i].action) + " ", kReportLimit);
  CutText(report, kReportLimit);
  return report;
}

}  // namespace kd::mail
