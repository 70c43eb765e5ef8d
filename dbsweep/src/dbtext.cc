// dbtext.cc - lists, entries, names and the report (see dbtext.h).
#include "dbtext.h"

#include <strings.h>

#include <cstdio>

namespace kd::db {
using kd::scan::AppendBelow;

// Works on strings alone and keeps no state between calls. A list is cut into entries and an entry
// into server and path; both log database tests go through the base name, so directory and
// extension do not affect them. The report is one string grown line by line, and each limit counts
// the text already in it.
std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> out;
  const std::string text = list != nullptr ? list : "";
  std::size_t pos = 0;
  // An empty piece has end == pos and adds nothing: "a;;b" is read at 0, 2 and 3 and gives a and
  // b, then pos 5 ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

Entry SplitEntry(const std::string& text) {
  const std::size_t at = text.find("::");
  if (at == std::string::npos) return {"", text};
  return {text.substr(0, at), text.substr(at + 2)};
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Searched after the directory is cut off, so a dot in a directory name does not shorten the
  // path.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return base;
}

bool IsLogDatabase(const std::string& path) {
  return strcasecmp(BaseName(path).c_str(), "KDVLOG") == 0;
}

bool IsLogDatabaseArgument(const std::string& path) {
  return BaseName(path).find("KDVLOG") != std::string::npos;
}

std::string FirstOfArgument(const std::string& arg) { return arg.substr(0, arg.find(';')); }


std::string AdminReport(const std::string& head, const ReportLabels& labels,
                        const std::string& date, const std::string& database,
                        const kd::scan::FindingRow* rows, int count, int table_rows) {
  // The finding count can exceed the rows the table holds; the loops must not read past them.
  const int listed = count < table_rows ? count : table_rows;
  std::string r = head + "\r \r";
  r += labels.date + ":" + std::string(21, ' ') + date + "\r";
  r += labels.database + ":" + std::string(11, ' ') + database + "\r";
  r += labels.virus + ":" + std::string(21, ' ');
  for (int i = 0; i < listed; ++i)
    AppendBelow(r, std::string(rows[i].virus_names) + " ", kVirusLineLimit);
  r += "\r";
  r += labels.file + ":" + std::string(24, ' ');
  for (int i = 0; i < listed; ++i)
    AppendBelow(r, std::string(rows[i].file_name) + " ", kFileLineLimit);
  r += "\r";
  r += labels.action + ":" + std::string(19, ' ');
  for (int i = 0; i < listed; ++i)
    AppendBelow(r, std::string(rows[i].action) + " ", kActionLineLimit);
  r += "\r";
  return r;
}

}  // namespace kd::db
