// The administrators' report of a document: its lines in order and the
// limits that keep it within what a memo body holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/scanstate.h"
#include "reptext.h"

namespace {

using kd::rep::InfectionReport;
using kd::rep::ReportLabels;
using kd::scan::FindingRow;

const ReportLabels kLabels{"Date", "Database", "Virus", "File", "Action"};

std::vector<FindingRow> Rows(int n, const std::string& virus, const std::string& file,
                             const std::string& action) {
  std::vector<FindingRow> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    kd::scan::CopyText(rows[i].virus_names, sizeof rows[i].virus_names, virus.c_str());
    kd::scan::CopyText(rows[i].file_name, sizeof rows[i].file_name,
                       (file + std::to_string(i)).c_str());
    kd::scan::CopyText(rows[i].action, sizeof rows[i].action, action.c_str());
  }
  return rows;
}

TEST(RepReport, LinesInOrder) {
  std::vector<FindingRow> rows = Rows(2, "Eicar-Test ", "a.com", "Deleted");
  std::string r = InfectionReport("Look at this.\r", kLabels, "7/4/1998 9:5:3", "apps\\my db.nsf",
                                  rows.data(), 2, 200);
  EXPECT_EQ(r,
            "Look at this.\r\r \r"
            "Date:" + std::string(21, ' ') + "7/4/1998 9:5:3\r"
            "Database:" + std::string(11, ' ') + "apps\\my db.nsf\r"
            "Virus:" + std::string(21, ' ') + "Eicar-Test  Eicar-Test  \r"
            "File:" + std::string(23, ' ') + "a.com0 a.com1 \r"
            "Action:" + std::string(18, ' ') + "Deleted Deleted \r \r");
}

TEST(RepReport, LimitsAndRowsBeyondTheTable) {
  // 200 rows of long names: the virus line stops below 6858 characters, the
  // files and actions below 26576; the 50 findings beyond the table are
  // counted on the file line.
  std::vector<FindingRow> rows = Rows(200, std::string(100, 'V'), std::string(200, 'f'), "Deleted");
  std::string r = InfectionReport("", kLabels, "d", "db.nsf", rows.data(), 250, 200);
  const std::size_t virus_end = r.find('\r', r.find("Virus:"));
  EXPECT_LT(virus_end, kd::rep::kVirusLineLimit);
  EXPECT_GT(virus_end + 102, kd::rep::kVirusLineLimit);  // no room for one more name
  EXPECT_LT(r.size(), kd::rep::kReportLimit);
  EXPECT_NE(r.find(" (and 50 more) \rAction:"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 3), "\r \r");
  std::string small = InfectionReport("", kLabels, "d", "db.nsf", Rows(3, "V", "f", "D").data(), 5, 3);
  EXPECT_NE(small.find("f0 f1 f2 (and 2 more) \r"), std::string::npos);
}

}  // namespace
