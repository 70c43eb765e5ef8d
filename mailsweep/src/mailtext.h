// mailtext.h - the mail task's pieces that work on text and files alone:
// the idle count that paces the held-mail sweep, subject marks, the
// recipient split and the infection report. Nothing here touches a note or
// the platform's state, so each piece can be checked on its own. (The event
// and its text are the hook's contract, notehook/event.h.)
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "common/reporttext.h"
#include "common/scanstate.h"
#include "platform/notes.h"

namespace kd::mail {

inline constexpr std::size_t kSubjectLimit = 511;   // characters of a subject
inline constexpr std::size_t kReportLimit = 26576;  // characters of an infection report
inline constexpr int kMaxNotifiedRecipients = 503;

// Consecutive idle passes of the event loop: every 32nd pass in a row runs
// the held-mail sweep. An event starts the count again.
class IdleCount {
 public:
  // One idle pass; true when this pass is the one that sweeps.
  bool Pass() {
    if (count_ <= 30) {
      ++count_;
      return false;
    }
    count_ = 0;
    return true;
  }
  void Reset() { count_ = 0; }
  unsigned value() const { return count_; }

 private:
  unsigned count_ = 0;
};


// `subject` with `mark` appended, cut to kSubjectLimit characters (never
// inside a UTF-8 character). `blank` puts one ' ' between them; with
// `blank_only_after_text` only when the subject is not empty. The mark is
// copied as it stands.
std::string MarkedSubject(const char* subject, const char* mark, bool blank,
                          bool blank_only_after_text);

// The names of a recipients text split at ';', empty pieces skipped, at most
// `max` of them.
std::vector<std::string> SplitRecipients(const char* text, int max);

using kd::scan::ReportDate;  // the date text of a report

// The six labels of the report (messages 107 to 112), in line order.
struct ReportLabels {
  std::string date, virus, file, sender, recipients, action;
};

// The infection report: six lines, each beginning with "\r". Lines 2, 3 and
// 6 list the rows' virus names, file names and action texts, each followed
// by a blank, while the report stays below 6858, 15716 and 26576 characters;
// when `count` exceeds `table_rows` the first `table_rows` are listed and
// line 3 says how many more there were. Never longer than kReportLimit.
std::string InfectionReport(const ReportLabels& labels, const std::string& date,
                            const kd::scan::FindingRow* rows, int count, int table_rows,
                            const char* sender, const char* recipients);


}  // namespace kd::mail
