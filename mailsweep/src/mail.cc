// mail.cc - one held mail: open it by its universal ID, guard it, and take
// the encrypted, pass-all or no-attachment way, or hand it to the
// attachment way.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/attach.h"
#include "common/catalog.h"
#include "common/inflight.h"
#include "common/config.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "mailsweep.h"
#include "ovshare/ovshare.h"
#include "platform/toolkit.h"
#include "platform/unid.h"

namespace kd::mail {
namespace {

const char* Msg(int number) { return kd::catalog::Lookup(number); }

void Announce(NOTEID id) { ovs_mail_register(static_cast<int32_t>(id), kMailBox); }
void Withdraw() { ovs_mail_register(-1, kMailBox); }

// Seconds between readiness checks; notes.ini may shorten it (tests do).
unsigned ReadyWaitSeconds() {
  char value[32];
  if (OSGetEnvironmentString("MailsweepReadyWait", value, sizeof value) && value[0]) {
    long v = std::strtol(value, nullptr, 10);
    if (v >= 0 && v <= 600) return static_cast<unsigned>(v);
  }
  return 10;
}

// Marks the subject: a Subject item's text, a blank (with
// `blank_only_after_text`, only after a text that is not empty) and the
// mark; without a Subject item the mark alone. A failed write is reported.
void MarkSubject(NOTEHANDLE note, const char* mark, bool blank_only_after_text) {
  std::string subject;
  if (HasItem(note, "Subject")) {
    char text[kSubjectSize] = {};
    NSFItemGetText(note, "Subject", text, sizeof text);
    subject = MarkedSubject(text, mark, true, blank_only_after_text);
  } else {
    subject = MarkedSubject("", mark, false, false);
  }
  STATUS status = NSFItemSetText(note, "Subject", subject.c_str(), MAXWORD);
  if (status != NOERROR) PlatformError(status);
}

int EncryptedWay() {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  ReadPeople();
  kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgEncrypted));
  if (s.settings.log_encrypted) {
    NSFNoteGetInfo(m.note, _NOTE_ID, &m.note_id);
    kd::scan::CopyDocument(m.db, m.note_id, s.sender, m.note);
    s.encrypted_mark = true;
    kd::scan::LogEvent("", s.sender, s.recipients, s.action, m.note);
    s.encrypted_mark = false;
  }
  if (s.settings.encrypted_mark && Cfg().MessagesEncrypt[0]) {
    MarkSubject(m.note, Cfg().MessagesEncrypt, true);
  }
  if (HasItem(m.note, kHoldItem)) {
    STATUS status = NSFItemDelete(m.note, kHoldItem, std::strlen(kHoldItem));
    if (status != NOERROR) PlatformError(status);
  }
  DropItem(m.note, kRoutingState);
  STATUS status = NSFNoteUpdate(m.note, UPDATE_NOREVISION);
  if (status != NOERROR) PlatformError(status);
  CloseMail(false);
  return 0;
}

// The hold item goes on every way that releases a mail, so a released mail
// that stays in mail.box (made dead by the router, say) is never taken up
// again by a sweep.
void DropHoldItem(NOTEHANDLE note) { DropItem(note, kHoldItem); }

int PassAllWay() {
  MailState& m = Mail();
  // Released as it stands: the routing state may be missing, and a failed
  // save leaves the mail held for the sweep.
  (void)NSFItemDelete(m.note, kRoutingState, std::strlen(kRoutingState));
  DropHoldItem(m.note);
  (void)NSFNoteUpdate(m.note, UPDATE_NOREVISION);
  CloseMail(false);
  return 0;
}

int NoAttachmentWay() {
  MailState& m = Mail();
  DropItem(m.note, kRoutingState);
  DropHoldItem(m.note);
  BOOL is_signed = FALSE;
  NSFNoteIsSignedOrSealed(m.note, &is_signed, nullptr);
  if (!is_signed) {
    if (HasSecondSealData(m.note)) {
      // An encrypted mail goes as it is; a failed save leaves it held.
      (void)NSFNoteUpdate(m.note, UPDATE_NOREVISION);
      CloseMail(true);
      return 0;
    }
    if (kd::scan::State().settings.subject_marks && Cfg().MessageString[0]) {
      MarkSubject(m.note, Cfg().MessageString, false);
    }
  }
  STATUS status = NSFNoteUpdate(m.note, UPDATE_NOREVISION);
  if (status != NOERROR) PlatformError(status);
  CloseMail(true);
  return 0;
}

}  // namespace

MailState& Mail() {
  thread_local MailState state;
  return state;
}

bool HasItem(NOTEHANDLE note, const char* name) {
  return NSFItemInfo(note, name, static_cast<WORD>(std::strlen(name)), nullptr, nullptr, nullptr,
                     nullptr) == NOERROR;
}

void DropItem(NOTEHANDLE note, const char* name) {
  if (HasItem(note, name)) (void)NSFItemDelete(note, name, static_cast<WORD>(std::strlen(name)));
}

void DetachFound(NOTEHANDLE note, BLOCKID item) { (void)NSFNoteDetachFile(note, item); }

bool HasSecondSealData(NOTEHANDLE note) {
  BLOCKID first;
  if (NSFItemInfo(note, "$SealData", 9, &first, nullptr, nullptr, nullptr) != NOERROR) return false;
  BLOCKID second;
  return NSFItemInfoNext(note, first, "$SealData", 9, &second, nullptr, nullptr, nullptr) == NOERROR;
}

void ReadPeople() {
  kd::scan::ScanState& s = kd::scan::State();
  NOTEHANDLE note = Mail().note;
  if (HasItem(note, "From")) NSFItemGetText(note, "From", s.sender, sizeof s.sender);
  if (HasItem(note, "Recipients")) NSFItemGetText(note, "Recipients", s.recipients, sizeof s.recipients);
}

bool CloseMail(bool cleanup) {
  MailState& m = Mail();
  if (m.note) kd::tk::CloseNoteQuietly(m.note);
  m.note = NULLHANDLE;
  kd::scan::State().note = NULLHANDLE;
  Withdraw();
  bool closed = true;
  if (m.db) closed = NSFDbClose(m.db) == NOERROR;
  m.db = NULLHANDLE;
  if (cleanup && m.embedded) kd::scan::EmbeddedCleanup();
  return closed;
}

namespace {

// Stops before the mail is taken up: mail.box closes, the mail (if open)
// too, and the announcement (if made) is withdrawn. The mail keeps its hold.
int LeaveHeld() {
  MailState& m = Mail();
  if (m.note) kd::tk::CloseNoteQuietly(m.note);
  m.note = NULLHANDLE;
  if (m.announced) Withdraw();
  m.announced = false;
  if (m.db) kd::tk::CloseDbQuietly(m.db);
  m.db = NULLHANDLE;
  return 0;
}

// Opens mail.box; reports when it cannot.
bool OpenMailBox() {
  MailState& m = Mail();
  if (NSFDbOpen(kMailBox, &m.db) == NOERROR) return true;
  m.db = NULLHANDLE;
  char line[1024];
  std::snprintf(line, sizeof line, "%s %s \n", Msg(msg::kMailBoxOpen), Cfg().MailDBFile);
  std::fputs(line, stdout);
  std::fflush(stdout);
  std::snprintf(line, sizeof line, "%s %s ", Msg(msg::kMailBoxOpen), Cfg().MailDBFile);
  ServerLog(line);
  return false;
}

// Opens the mail by its universal ID. The hook posts the event before the
// mail's store has committed, so a fresh mail may not be visible yet: its
// store gets a short moment. A mail still missing is tried again by the
// event loop later (and found by the sweep once it is there), so an event
// for a mail that never arrives costs one short wait only.
bool OpenMail(Lookup lookup) {
  MailState& m = Mail();
  STATUS status = NSFNoteOpenByUNID(m.db, &m.unid, 0, &m.note);
  const int tries = lookup == Lookup::kFresh ? kFreshTries : 0;
  for (int t = 0; ERR(status) == ERR_NOTE_NOT_FOUND && t < tries; ++t) {
    usleep(250);
    status = NSFNoteOpenByUNID(m.db, &m.unid, 0, &m.note);
  }
  if (status == NOERROR) return true;
  m.note = NULLHANDLE;
  if (ERR(status) == ERR_NOTE_NOT_FOUND && lookup != Lookup::kLast) {
    m.not_found = true;
  } else {
    PlatformError(status);
  }
  return false;
}

void AnnounceMail() {
  MailState& m = Mail();
  NSFNoteGetInfo(m.note, _NOTE_ID, &m.note_id);
  // The hold began when the hook gave the mail its originator ID; the
  // task's own saves stamp it anew, so it is taken before any of them.
  ORIGINATORID oid{};
  NSFNoteGetInfo(m.note, _NOTE_OID, &oid);
  if (m.held_since == 0) m.held_since = static_cast<double>(kd::tk::TimedateTicks(oid.SequenceTime)) / 100.0;
  Announce(m.note_id);
  m.announced = true;
}

// Readiness: a note another process still holds is tried again, at most 20
// checks apart by the wait. False when it never became ready or left
// mail.box meanwhile (the note is then closed).
bool WaitUntilReady() {
  MailState& m = Mail();
  const unsigned wait = ReadyWaitSeconds();
  for (int check = 1; NSFNoteCheck(m.note) != NOERROR; ++check) {
    kd::tk::CloseNoteQuietly(m.note);
    m.note = NULLHANDLE;
    if (check == 20) return false;
    sleep(wait);
    if (NSFNoteOpenByUNID(m.db, &m.unid, 0, &m.note) != NOERROR) {
      m.note = NULLHANDLE;
      return false;
    }
    AnnounceMail();
  }
  return true;
}

// The key of a hold's log documents: the mail's universal ID, or for a
// hold named by the hook ("2beescanned <ID>", a mail held again after a
// change), one derived from it and the name.
UNID HoldKey(NOTEHANDLE note, const UNID& unid) {
  char text[128] = {};
  const WORD len = NSFItemGetText(note, kHoldItem, text, sizeof text);
  const std::string value(text, len);
  const std::string named = std::string(kHoldItem) + " ";
  if (value.size() <= named.size() || value.compare(0, named.size(), named) != 0) return unid;
  return kd::scan::DerivedUnid(unid, "hold\n" + value.substr(named.size()));
}

}  // namespace

int ProcessMail(const UNID* unid, Lookup lookup) {
  MailState& m = Mail();
  m = MailState{};
  m.unid = *unid;
  LoadSettings();
  // Without a configuration that ever loaded, the defaults would pass every
  // finding: the mail stays held (the loader has said why in the log) and a
  // sweep takes it once the configuration loads.
  if (!kd::config::ConfigurationUsable()) return 0;
  kd::scan::ScanState& s = kd::scan::State();
  s.log_db = "kdvlog.nsf";

  if (!OpenMailBox()) return 0;
  WORD build = 0;
  // A version that cannot be read stays 0: the damaged-attachment test is
  // made, as for an old file.
  (void)NSFDbGetBuildVersion(m.db, &build);
  if (!OpenMail(lookup)) return LeaveHeld();
  AnnounceMail();
  if (!WaitUntilReady()) return LeaveHeld();
  // A mail without the hold item was processed already (or was never
  // held): it is not processed a second time.
  if (!HasItem(m.note, kHoldItem)) return LeaveHeld();

  kd::scan::BeginDocument(m.db, m.note, m.note_id);
  s.build_version = build;
  // A mail processed again after a crash logs nothing twice; a mail held
  // again after a later change logs its findings afresh.
  s.log_once = true;
  s.log_key = HoldKey(m.note, m.unid);

  BOOL sealed = FALSE;
  NSFNoteIsSignedOrSealed(m.note, nullptr, &sealed);
  if (sealed) return EncryptedWay();
  if (s.settings.file_type == FileType::kNone) return PassAllWay();

  if (kd::scan::InflightFailed(m.unid, 0)) {
    // Its embedded objects made the engine fail when the task last ended:
    // they are not scanned again, and every attachment is taken as a finding.
    if (NSFItemInfo(m.note, "$File", 5, nullptr, nullptr, nullptr, nullptr) != NOERROR) {
      // Said once per run: every sweep finds the mail again.
      static std::mutex said_mu;
      static std::set<std::string> said;
      const std::string id = kd::UnidHexText(m.unid);
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(said_mu);
        first = said.insert(id).second;
      }
      if (first) {
        ServerLog(("Mailsweep: the mail " + id +
                   " stays held: scanning its embedded objects made the engine fail").c_str());
      }
      return LeaveHeld();
    }
    m.embedded = false;
  } else {
    m.embedded = kd::scan::InflightEmbeddedScan(m.unid, m.note);
  }

  BLOCKID item;
  WORD type = 0;
  BLOCKID value;
  DWORD value_len = 0;
  if (NSFItemInfo(m.note, "$File", 5, &item, &type, &value, &value_len) != NOERROR) {
    return NoAttachmentWay();
  }
  const int released = AttachmentWay(item, type, value, value_len);
  if (released == 1) kd::scan::InflightForget(m.unid);
  return released;
}

}  // namespace kd::mail
