// finish.cc - the end of a scanned document: the administrators' report,
// the pending detaches, the save and the finding count on the document copy.
#include <cstdio>
#include <ctime>
#include <string>

#include "common/catalog.h"
#include "common/notify.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "document.h"
#include "repsweep.h"
#include "reptext.h"

namespace kd::rep {
namespace {

const char* Msg(int number) { return kd::catalog::Lookup(number); }

void Report() {
  DocState& d = Doc();
  kd::scan::ScanState& s = kd::scan::State();
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Each label is copied at once: the text of a number the catalogue lacks
  // lasts only until the next such lookup.
  ReportLabels labels;
  labels.date = Msg(kd::scan::kMsgLabelDate);
  labels.database = Msg(msg::kDatabaseLabel);
  labels.virus = Msg(kd::scan::kMsgLabelVirus);
  labels.file = Msg(kd::scan::kMsgLabelFile);
  labels.action = Msg(kd::scan::kMsgLabelAction);
  const int count = s.embedded_count + static_cast<int>(d.finding_count);
  const std::string body =
      InfectionReport(Cfg().MessagesAdmin, labels, ReportDate(t),
                      kd::scan::VisibleText(s.db_path), s.rows, count, kRows);
  kd::scan::NotifyAdministrators(Msg(kd::scan::kMsgNotifySubject), body.c_str());
}

}  // namespace

ScanResult FinishDocument() {
  DocState& d = Doc();
  kd::scan::ScanState& s = kd::scan::State();
  if ((d.infected || s.embedded_count != 0) && s.settings.notify_admins) {
    // An event handled again after a crash sends its report no second time.
    if (!d.entry->reported) {
      Report();
      d.journal->MarkReported(d.entry);
    }
  }
  SaveWhatWasDone();
  CloseDocument(true);
  const unsigned total = d.finding_count + static_cast<unsigned>(s.embedded_count);
  if (total != 0) kd::scan::UpdateCount(total);
  Console(Msg(msg::kFinished));
  return ScanResult::kDone;
}

}  // namespace kd::rep
