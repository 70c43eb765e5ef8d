// report.cc - the end of a held mail's attachment way: the infection report
// and its notifications, the routing hold lifted, the subject marked, the
// deferred detaches made, and the mail saved for the router.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/attach.h"
#include "common/catalog.h"
#include "common/mailstats.h"
#include "common/notify.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "mailsweep.h"
#include "ovshare/ovshare.h"
#include "platform/toolkit.h"

namespace kd::mail {
namespace {

const char* Msg(int number) { return kd::catalog::Lookup(number); }

std::string BuildReport(const char* sender) {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Each label is copied at once: the text of a number the catalogue lacks
  // lasts only until the next such lookup.
  ReportLabels labels;
  labels.date = Msg(kd::scan::kMsgLabelDate);
  labels.virus = Msg(kd::scan::kMsgLabelVirus);
  labels.file = Msg(kd::scan::kMsgLabelFile);
  labels.sender = Msg(kd::scan::kMsgLabelSender);
  labels.recipients = Msg(kd::scan::kMsgLabelRecipients);
  labels.action = Msg(kd::scan::kMsgLabelAction);
  const int rows = s.embedded_count + static_cast<int>(m.finding_count);
  // The rows hold their names made visible already; the people texts come
  // from the mail as they stand.
  return InfectionReport(labels, ReportDate(t), s.rows, rows, kMailRows,
                         kd::scan::VisibleText(sender).c_str(),
                         kd::scan::VisibleText(s.recipients).c_str());
}

// One notification to one name: head text, "\r \r", the report, translated.
void Notify(const char* name, const char* head, const std::string& report) {
  std::string body = std::string(head) + "\r \r" + report;
  std::vector<char> converted(kReportSize);
  WORD len = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, body.c_str(),
                         static_cast<WORD>(body.size() < MAXWORD ? body.size() : MAXWORD - 1),
                         converted.data(), static_cast<WORD>(converted.size()));
  const char* names[1] = {name};
  kd::scan::SendMemo(names, 1, converted.data(), len, Msg(kd::scan::kMsgNotifySubject));
}

void ReportAndNotify() {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  char sender[kd::scan::kPeopleSize] = {};
  NSFItemGetText(m.note, "From", sender, sizeof sender);
  if (HasItem(m.note, "Recipients"))
    NSFItemGetText(m.note, "Recipients", s.recipients, sizeof s.recipients);
  std::string report = BuildReport(sender);

  if (s.settings.notify_recipients && HasItem(m.note, "Recipients")) {
    char recipients[kd::scan::kPeopleSize] = {};
    NSFItemGetText(m.note, "Recipients", recipients, sizeof recipients);
    for (const std::string& name : SplitRecipients(recipients, kMaxNotifiedRecipients))
      Notify(name.c_str(), Cfg().MessagesRecepient, report);
  }
  if (s.settings.notify_sender && kd::scan::SenderNoticeAllowed(m.note, sender))
    Notify(sender, Cfg().MessagesSender, report);
  if (s.settings.notify_admins) {
    std::string body = std::string(Cfg().MessagesAdmin) + "\r \r" + report;
    kd::scan::NotifyAdministrators(Msg(kd::scan::kMsgNotifySubject), body.c_str());
  }
}

void DetachRecorded(bool skip_empty) {
  MailState& m = Mail();
  for (int i = 0; i < m.recorded_count; ++i) {
    if (skip_empty && ISNULLBLOCKID(m.recorded[i])) continue;
    if (!ISNULLBLOCKID(m.recorded[i])) DetachFound(m.note, m.recorded[i]);
  }
  m.recorded_count = 0;
}

// The deferred detaches of a quarantined or undeletable-but-infected mail.
void DeferredActions() {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  if (!m.virus_found) return;
  const Action action = s.settings.on_virus;
  const Action non_clean = s.settings.on_non_clean;
  if (action == Action::kQuarantine) {
    if (!s.copy_made) kd::scan::CopyDocument(m.db, m.note_id, s.sender, m.note);
    DetachRecorded(false);
  } else if (action == Action::kClean && non_clean == Action::kQuarantine) {
    if (!s.copy_made) kd::scan::CopyDocument(m.db, m.note_id, s.sender, m.note);
    DetachRecorded(true);
  } else if (action == Action::kClean && non_clean == Action::kDelete) {
    DetachRecorded(true);
  }
}

// Said once per run: the counts file cannot be written.
std::atomic<bool>& CountsFailedSaid() {
  static std::atomic<bool> said{false};
  return said;
}

// Saves and closes the mail, withdraws the announcement, removes the
// temporary files and closes mail.box. True when mail.box closed.
bool Release(bool count_update) {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  // The release is committed without waiting for the disk: a machine crash
  // can only take it back together with what came after it in mail.box,
  // the router's removal of the mail. The mail is then held again and is
  // processed again: its log documents are there once, and the router finds
  // a copy it delivered by the mail's universal ID.
  const bool released = NSFNoteUpdate(m.note, UPDATE_NOREVISION | UPDATE_NOCOMMIT) == NOERROR;
  if (!released) ServerLog("Error NSFNoteUpdate");
  if (released) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double t = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    if (!kd::mailstats::Record(m.held_since > 0 ? t - m.held_since : 0, t) && !CountsFailedSaid().exchange(true)) {
      ServerLog((std::string("Mailsweep: the mail counts cannot be written into ") + kd::mailstats::kFileName +
                 "; the console's counts of handled mail stay behind")
                    .c_str());
    }
  }
  if (NSFNoteClose(m.note) != NOERROR) ServerLog("Error NSFNoteClose");
  m.note = NULLHANDLE;
  s.note = NULLHANDLE;
  ovs_mail_register(-1, kMailBox);
  kd::scan::RemoveTempFiles();
  unsigned total = static_cast<unsigned>(s.embedded_count) + m.finding_count;
  if (count_update && total) kd::scan::UpdateCount(total);
  Console(Msg(msg::kReleased));
  bool closed = NSFDbClose(m.db) == NOERROR;
  if (!closed) Console(Msg(msg::kMailBoxClose));
  m.db = NULLHANDLE;
  if (m.embedded) kd::scan::EmbeddedCleanup();
  return closed;
}

}  // namespace

int FinishMail() {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  if (s.embedded_count) m.virus_found = true;
  if (m.virus_found && HasItem(m.note, "From") && !HasItem(m.note, kNotifiedItem)) {
    ReportAndNotify();
    // Saved at once, still held: a mail processed again after a crash
    // sends its notifications no second time.
    // A mark that is not stored only lets the notifications go again after
    // a crash; the release below reports a save that fails.
    (void)NSFItemSetText(m.note, kNotifiedItem, "1", 1);
    (void)NSFNoteUpdate(m.note, UPDATE_NOREVISION);
  }
  DropItem(m.note, kNotifiedItem);

  DropItem(m.note, kRoutingState);
  if (s.settings.on_virus == Action::kDelete && m.virus_found) DetachRecorded(false);

  BOOL is_signed = FALSE;
  NSFNoteIsSignedOrSealed(m.note, &is_signed, nullptr);

  if (HasItem(m.note, "Subject")) {
    NSFItemGetText(m.note, "Subject", m.subject, sizeof m.subject);
    std::string subject = m.subject;
    const char* not_infected = Cfg().MessagesNotInfected;
    if (m.virus_found) {
      subject = MarkedSubject(m.subject, Msg(kd::scan::kMsgVirusMark), false, false);
    } else if (s.settings.subject_marks && not_infected[0]) {
      subject = MarkedSubject(m.subject, not_infected, true, false);
    }

    if (!is_signed && HasSecondSealData(m.note)) {
      // Released with its subject unchanged; what was logged as removed is
      // still removed, so no quarantined attachment reaches the recipients.
      DeferredActions();
      DropItem(m.note, kHoldItem);
      return Release(false) ? 1 : 0;
    }
    if (!is_signed) {
      if (!HasItem(m.note, kScannedItem)) {
        STATUS status = NSFItemAppend(m.note, 0, kScannedItem, 7, TYPE_TEXT, kScannedItem, 7);
        if (status != NOERROR) PlatformError(status);
        bool write = subject.find(not_infected) != std::string::npos ||
                     (m.virus_found && subject.find(Msg(kd::scan::kMsgVirusMark)) != std::string::npos);
        if (write) {
          status = NSFItemSetText(m.note, "Subject", subject.c_str(), MAXWORD);
          if (status != NOERROR) PlatformError(status);
        }
      }
      if (HasItem(m.note, kHoldItem)) {
        STATUS status = NSFItemDelete(m.note, kHoldItem, std::strlen(kHoldItem));
        if (status != NOERROR) PlatformError(status);
      }
    } else if (m.virus_found) {
      // A subject that cannot be written stays as it was; the mail goes on.
      (void)NSFItemSetText(m.note, "Subject", subject.c_str(), MAXWORD);
    }
  }
  if (!is_signed && !HasItem(m.note, kScannedItem)) {
    // As above: the mail keeps the subject it has when this write fails.
    (void)NSFItemSetText(m.note, "Subject", m.subject, MAXWORD);
  }
  // A released mail carries no hold item, signed or not, so no sweep takes
  // it up again while it stays in mail.box.
  DropItem(m.note, kHoldItem);
  DeferredActions();
  return Release(true) ? 1 : 0;
}

}  // namespace kd::mail
