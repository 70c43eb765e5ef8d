// document.cc - one document of a database: take it up and guard it, report
// an encrypted one, walk its attachments (each one that is to be scanned
// gets a file on disk and is scanned; a damaged one is reported instead),
// act on each finding as the configuration says, and finish: the
// administrators' report, the pending detaches, the save, the count on the
// document copy and the finish line.
//
// An attachment that is to be scanned but cannot be (no temporary name
// left, a file that cannot be extracted) is a finding of its own, dealt
// with as one that cannot be cleaned: nothing that is to be scanned stays
// in a document unscanned and unreported.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/attach.h"
#include "common/catalog.h"
#include "common/inflight.h"
#include "common/notify.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "dbsweep.h"
#include "ovshare/ovshare.h"
#include "platform/unid.h"
#include "scanbridge/scanbridge.h"

namespace kd::db {
namespace {

// The action text of a finding nothing was done about.
constexpr char kPassedText[] = "Passed;";

std::string Msg(int number) { return kd::catalog::Lookup(number); }

struct Item {
  BLOCKID item{};
  WORD type = 0;
  BLOCKID value{};
  DWORD len = 0;
};

// Per-document state, reset when a document is taken up.
struct Doc {
  DBHANDLE db = NULLHANDLE;
  NOTEHANDLE note = NULLHANDLE;
  NOTEID id = 0;
  UNID unid{};                 // names it in the record of what the engine scans
  bool registered = false;
  bool embedded = false;       // the embedded-object scan ran
  bool infected = false;       // a finding in this document
  bool changed = false;        // the document must be saved
  unsigned finding_count = 0;
  unsigned unscanned = 0;      // of those, attachments that could not be scanned
  std::vector<BLOCKID> pending;  // detached when the document is finished
};

Doc& D() {
  thread_local Doc d;  // each worker scans a document of its own
  return d;
}

std::string NoteIdText(NOTEID id) {
  char text[16];
  std::snprintf(text, sizeof text, "NT%8.8X", static_cast<unsigned>(id));
  return text;
}

std::string Where() {
  return NoteIdText(D().id) + " of " + kd::scan::VisibleText(TheRun().db.display.c_str());
}

void Register() {
  Doc& d = D();
  if (ovs_db_register(static_cast<int32_t>(d.id), TheRun().db.net_path) != 1) {
    ServerLog("DBsweep: the document " + Where() +
              " could not be registered as the one being scanned; its deletion is not refused "
              "meanwhile");
  }
  d.registered = true;
  // The first document of a database shows at once; later ones as the
  // status line's pace allows.
  TheRun().note = d.id;
  ShowProgress(TheRun().db_done == 0);
}

// Closes the note and clears the registration.
void Close() {
  Doc& d = D();
  kd::scan::ScanState& s = kd::scan::State();
  if (d.note != NULLHANDLE) {
    const STATUS status = NSFNoteClose(d.note);
    if (status != NOERROR) Console(StatusText(status));
  }
  d.note = NULLHANDLE;
  s.note = NULLHANDLE;
  if (d.registered) {
    // Clearing answers 0 only when the shared segment is gone, and then no
    // registration is left to clear.
    (void)ovs_db_register(-1, " ");
  }
  d.registered = false;
  TheRun().note = 0;
}

void Cleanup() {
  Doc& d = D();
  kd::scan::RemoveTempFiles();
  if (d.embedded) kd::scan::EmbeddedCleanup();
  d.embedded = false;
  kd::scan::ReleaseFindings();
}

// ---------------------------------------------------------------- reports

void LogDocument(const char* file_text, const std::string& third, const std::string& action) {
  kd::scan::ScanState& s = kd::scan::State();
  kd::scan::CopyText(s.action, sizeof s.action, action.c_str());
  char second[MAXPATH];
  kd::scan::CopyText(second, sizeof second, TheRun().db.net_path);
  // A log document that cannot be written is reported by the virus log on
  // the console; the scan goes on.
  (void)kd::scan::LogEvent(file_text, second, third.c_str(), s.action, D().note);
}

void ReportEncrypted() {
  Doc& d = D();
  Run& run = TheRun();
  ++run.totals.not_scanned;
  // The system's own text, as sites know it.
  ServerLog("An encryted document is found in database " +
            kd::scan::VisibleText(run.db.net_path) + " at noteid " + NoteIdText(d.id));
  if (kd::scan::State().settings.log_encrypted) {
    kd::scan::ReleaseFindings();
    LogDocument("Encrypted Document", "Encryted", "Not scanned, Note ID is " + NoteIdText(d.id));
  }
}

void ReportDamaged() {
  Doc& d = D();
  Run& run = TheRun();
  kd::scan::ScanState& s = kd::scan::State();
  ++run.totals.not_scanned;
  ServerLog("A corrupted attachement was found in database " +
            kd::scan::VisibleText(run.db.net_path) + " at noteid " + NoteIdText(d.id));
  kd::scan::ReleaseFindings();
  const std::string name = s.attach_name;
  LogDocument(name.c_str(), "Corrupted",
              "Not scanned,Attachement is corrupted, Note ID is " + NoteIdText(d.id));
}

void AdminReport() {
  Doc& d = D();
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
      kd::db::AdminReport(Cfg().MessagesAdmin, labels, ReportDate(t),
                          kd::scan::VisibleText(TheRun().db.display.c_str()), s.rows, count, kRows);
  kd::scan::NotifyAdministrators(Msg(kd::scan::kMsgNotifySubject).c_str(), body.c_str());
}

// ---------------------------------------------------------------- the loop

struct Loop {
  Item current;
  Item previous;
  char path[kd::scan::kFileNameSize] = {};
  bool infected = false;  // a finding is pending for `current`
};

// Whether the attachment is a part of an embedded object: the object was
// rebuilt from its parts and scanned as a whole.
bool PartOfObject(const char* name) {
  char safe[kd::scan::kFileNameSize];
  kd::scan::SafeFileName(name, safe, sizeof safe);
  for (const kd::scan::ExtractEntry& e : kd::scan::State().extracts) {
    if (e.mark != 0 && e.mark != kTakenMark && std::strcmp(e.name, safe) == 0) return true;
  }
  return false;
}

// An attachment not scanned, its finding set: counted as such.
void CountUnscanned(Loop& loop) {
  loop.infected = true;
  ++D().unscanned;
  ++TheRun().totals.not_scanned;
}

void Unscanned(Loop& loop, const char* name, const char* detail) {
  kd::scan::SetUnscannedFinding(name, detail);
  CountUnscanned(loop);
}

// Takes the current attachment up: its name, the damaged test, its file on
// disk, the file-type filter and the scan.
void Prepare(Loop& loop, bool first) {
  Doc& d = D();
  kd::scan::ScanState& s = kd::scan::State();
  ++s.attachment_count;
  const Item& c = loop.current;
  const STATUS info = kd::scan::AttachmentInfo(d.note, c.item, c.type, c.value, c.len);
  if (info != NOERROR) {
    // The size test could not be made: the file is extracted and scanned,
    // and the engine decides.
    ServerLog("DBsweep: the stored size of '" + kd::scan::VisibleText(s.attach_name) + "' of " +
              Where() + " cannot be read (" + StatusText(info) + "); it is not tested for damage");
  }
  loop.path[0] = '\0';
  if (s.damaged) {
    ReportDamaged();
    return;
  }
  bool covered = false;
  if (d.embedded) {
    // The attachment's own file from the embedded-object scan, by its exact
    // name; the entry is marked taken, so a second attachment of the same
    // name finds its own.
    if (kd::scan::ExtractEntry* e = kd::scan::ExtractEntryFor(s.attach_name)) {
      kd::scan::CopyText(loop.path, sizeof loop.path, e->path);
      e->mark = kTakenMark;
    } else {
      covered = PartOfObject(s.attach_name);
    }
  } else {
    char name[kd::scan::kFileNameSize];
    if (kd::scan::TempName(s.temp_dir, static_cast<int>(s.attachment_count), name, sizeof name))
      kd::scan::CopyText(loop.path, sizeof loop.path, name);
  }
  const bool wanted = s.settings.file_type == FileType::kAll ||
                      kd::scan::ExtensionListed(s.attach_name, Cfg().FileExtensions);
  if (!wanted || covered) return;
  if (!loop.path[0]) {
    Unscanned(loop, "Unscanned.NoFile", "not scanned: no temporary file could be named for it");
    return;
  }
  if (!first || !d.embedded) {
    const STATUS status = NSFNoteExtractFile(d.note, c.item, loop.path, nullptr);
    if (status != NOERROR) {
      const std::string text = StatusText(status);
      std::printf("%s %s \n", Msg(msg::kExtractFailed).c_str(), text.c_str());
      if (!first) std::printf("%s %s\n", Msg(msg::kStopsHere).c_str(), text.c_str());
      std::fflush(stdout);
      Unscanned(loop, "Unscanned.Extract", "not scanned: the attachment could not be extracted");
      return;
    }
  }
  const int number = static_cast<int>(s.attachment_count);
  switch (kd::scan::InflightScanAttachment(d.unid, number, loop.path)) {
    case kd::scan::AttachmentScan::kNotScanned:
      CountUnscanned(loop);
      return;
    case kd::scan::AttachmentScan::kFinding:
      loop.infected = true;
      break;
    case kd::scan::AttachmentScan::kClean:
      break;
  }
  ++TheRun().totals.scanned;
}

// A quarantine copy that could not be made: the attachment goes all the
// same (it is infected), and the log says it was deleted, not quarantined.
void QuarantineFailed(int deleted_msg) {
  kd::scan::ScanState& s = kd::scan::State();
  ServerLog("DBsweep: the quarantine copy of '" + kd::scan::VisibleText(s.attach_name) + "' of " +
            Where() + " could not be made; the attachment is deleted instead");
  kd::scan::CopyText(s.action, sizeof s.action, Msg(deleted_msg).c_str());
}

// The quarantine copy of the attachment acted on. One that could not be
// scanned has no file that could be copied: that is a failed copy.
STATUS QuarantineCopy(const Item& p) {
  kd::scan::ScanState& s = kd::scan::State();
  if (s.damaged) return ERR_IO;
  return kd::scan::QuarantineCopy(D().note, p.item, p.type, p.value, p.len);
}

void DetachNow(BLOCKID item) {
  Doc& d = D();
  const STATUS status = NSFNoteDetachFile(d.note, item);
  if (status != NOERROR) {
    ServerLog("DBsweep: an attachment of " + Where() + " could not be removed (" +
              StatusText(status) + ")");
  }
  d.changed = true;
}

// Replaces the infected attachment with its cleaned file, under the
// attachment's own name: the file is moved to the temporary directory
// (ScanDirectory when set) under that name and attached from there. A
// cleaned file that cannot be attached again is kept in the quarantine
// directory, and the log line says where; the document then carries
// neither, and its log document says the attachment was deleted. Answers
// the action text's message.
int Reattach(const Loop& loop) {
  Doc& d = D();
  kd::scan::ScanState& s = kd::scan::State();
  const Item& p = loop.previous;
  const std::string name = s.attach_name;
  char native[1024];
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, s.attach_name, MAXWORD, native, sizeof native);
  char safe[kd::scan::kFileNameSize];
  // A name made safe still names the attachment's own file.
  (void)kd::scan::SafeFileName(native, safe, sizeof safe);
  char new_path[kd::scan::kFileNameSize];
  const char* file = loop.path;
  if (kd::scan::JoinPath(s.temp_dir, safe, new_path, sizeof new_path) &&
      (std::strcmp(new_path, loop.path) == 0 || std::rename(loop.path, new_path) == 0)) {
    file = new_path;
  }
  DetachNow(p.item);
  char platform_path[1024];
  char platform_name[1024];
  OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, file, MAXWORD, platform_path, sizeof platform_path);
  OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, file == new_path ? new_path : safe, MAXWORD,
              platform_name, sizeof platform_name);
  const STATUS status =
      NSFNoteAttachFile(d.note, ATTACH_ITEM_NAME, 5, platform_path, platform_name, COMPRESS_NONE);
  int action = kd::scan::kMsgCleaned;
  if (status != NOERROR) {
    const std::string text = StatusText(status);
    std::printf("%s %s.\n", Msg(msg::kReattachFailed).c_str(), text.c_str());
    std::fflush(stdout);
    std::string kept;
    if (kd::scan::QuarantineFile(file, name.c_str(), &kept) == NOERROR) {
      ServerLog("DBsweep: the cleaned file of '" + kd::scan::VisibleText(name.c_str()) + "' of " +
                Where() + " could not be attached again (" + text + "); it is kept as " +
                kd::scan::VisibleText(kept.c_str()));
    } else {
      ServerLog("DBsweep: the cleaned file of '" + kd::scan::VisibleText(name.c_str()) + "' of " +
                Where() + " could not be attached again (" + text +
                ") nor kept in the quarantine directory; it is lost");
    }
    action = kd::scan::kMsgDeleted;
  }
  std::remove(file);
  return action;
}

// What is done about an attachment that cannot be cleaned, by
// ActionOnNonClean.
void NotCleanable(const Item& p) {
  Doc& d = D();
  kd::scan::ScanState& s = kd::scan::State();
  switch (s.settings.on_non_clean) {
    case Action::kDelete:
      DetachNow(p.item);
      kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgNotCleaned).c_str());
      break;
    case Action::kQuarantine:
      d.pending.push_back(p.item);
      if (QuarantineCopy(p) == NOERROR) {
        kd::scan::CopyText(s.action, sizeof s.action,
                           Msg(kd::scan::kMsgNotCleanedQuarantined).c_str());
      } else {
        QuarantineFailed(kd::scan::kMsgNotCleaned);
      }
      break;
    case Action::kPass:
      kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgPassed).c_str());
      break;
    default:
      break;
  }
}

void ActOnFindings(Loop& loop) {
  Doc& d = D();
  Run& run = TheRun();
  kd::scan::ScanState& s = kd::scan::State();
  d.infected = true;
  loop.infected = false;
  // Before anything in the document changes; a copy that fails is reported
  // by the virus log and does not stop the scan.
  if (!s.copy_made) (void)kd::scan::CopyDocument(d.db, d.id, nullptr, d.note);
  kd::scan::CopyText(s.action, sizeof s.action, kPassedText);
  const Item& p = loop.previous;
  // The same item as when it was taken up: the answer was looked at then.
  (void)kd::scan::AttachmentInfo(d.note, p.item, p.type, p.value, p.len);
  ++d.finding_count;

  switch (s.settings.on_virus) {
    case Action::kDelete:
      d.pending.push_back(p.item);
      d.changed = true;
      kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgDeleted).c_str());
      break;
    case Action::kQuarantine:
      d.pending.push_back(p.item);
      d.changed = true;
      if (QuarantineCopy(p) == NOERROR) {
        kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgQuarantined).c_str());
      } else {
        QuarantineFailed(kd::scan::kMsgDeleted);
      }
      break;
    case Action::kClean: {
      d.changed = true;
      const bool cleanable = !(s.findings && s.findings->engineCode3 == VI_NOT_CLEANABLE);
      if (cleanable && clean_file(loop.path) != -1) {
        if (s.settings.tell_cleaned) Console(Msg(msg::kCleaned));
        int action = kd::scan::kMsgCleaned;
        if (kd::scan::SideFileRule(loop.path) == 1 || kd::scan::CleanedFileGone(loop.path)) {
          // Nothing cleaned is left to put back: the infected attachment
          // goes rather than stay under a log line that says it was cleaned.
          DetachNow(p.item);
          action = kd::scan::kMsgDeleted;
        } else {
          action = Reattach(loop);
        }
        (void)kd::scan::AttachmentInfo(d.note, p.item, p.type, p.value, p.len);
        kd::scan::CopyText(s.action, sizeof s.action, Msg(action).c_str());
      } else {
        NotCleanable(p);
      }
      break;
    }
    default:
      break;
  }

  const bool unscanned = s.findings && s.findings->engineCode1 == VI_KIND_UNSCANNED &&
                         s.findings == &s.own_finding;
  if (!unscanned) ++run.totals.findings;
  kd::scan::BuildVirusNames(s.findings, s.virus_names, sizeof s.virus_names);
  Console(Msg(msg::kRule));
  Console(Msg(msg::kVirusFound));
  Console(Msg(msg::kRecorded));
  Console(Msg(msg::kRule));
  const int row = s.embedded_count + static_cast<int>(d.finding_count) - 1;
  if (row >= 0 && row < kRows) {
    kd::scan::FindingRow& r = s.rows[row];
    kd::scan::CopyVisible(r.file_name, sizeof r.file_name, s.attach_name);
    kd::scan::CopyText(r.virus_names, sizeof r.virus_names, s.virus_names);
    kd::scan::CopyText(r.action, sizeof r.action, s.action);
  }
  // Every finding gets its log document, also beyond the report's rows.
  char second[kd::scan::kDirSize];
  kd::scan::CopyText(second, sizeof second, run.db.display.c_str());
  // A log document that cannot be written is reported by the virus log.
  (void)kd::scan::LogEvent(s.attach_name, second, "Error -->", s.action, d.note);
  kd::scan::ReleaseFindings();
}

void DetachPending(bool skip_empty) {
  Doc& d = D();
  for (const BLOCKID& item : d.pending) {
    if (skip_empty && ISNULLBLOCKID(item)) continue;
    if (!ISNULLBLOCKID(item)) DetachNow(item);
  }
  d.pending.clear();
}

bool HasSecondSealData(NOTEHANDLE note) {
  BLOCKID first;
  if (NSFItemInfo(note, "$SealData", 9, &first, nullptr, nullptr, nullptr) != NOERROR) return false;
  BLOCKID second;
  return NSFItemInfoNext(note, first, "$SealData", 9, &second, nullptr, nullptr, nullptr) ==
         NOERROR;
}

void Save() {
  Doc& d = D();
  if (!d.changed) return;
  const STATUS status = NSFNoteUpdate(d.note, UPDATE_NOREVISION);
  if (status != NOERROR) {
    ServerLog("DBsweep: the document " + Where() + " could not be saved (" + StatusText(status) +
              "); what its log documents say was removed or cleaned is still in it");
  }
  d.changed = false;
}

void FinishLine() {
  kd::scan::ScanState& s = kd::scan::State();
  char native[1024];
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, s.attach_name, MAXWORD, native, sizeof native);
  std::printf("%s %s from noteid %s\n\n", Msg(msg::kFinished).c_str(),
              kd::scan::VisibleText(native).c_str(), NoteIdText(D().id).c_str());
  std::fflush(stdout);
}

STATUS Finish() {
  Doc& d = D();
  kd::scan::ScanState& s = kd::scan::State();
  const bool infected = d.infected || s.embedded_count != 0;
  if (infected) d.infected = true;
  if (infected && s.settings.notify_admins) AdminReport();
  const Action action = s.settings.on_virus;
  if (d.infected) {
    // Every attachment logged as deleted or quarantined leaves the document,
    // on the way of an unsigned document with two $SealData items as well.
    if (action == Action::kDelete || action == Action::kQuarantine) {
      DetachPending(false);
    } else if (action == Action::kClean) {
      DetachPending(true);
    }
  }
  // The way of an unsigned document with two $SealData items asks for no
  // document copy; the others do, once, when the action keeps a copy.
  BOOL is_signed = FALSE;
  NSFNoteIsSignedOrSealed(d.note, &is_signed, nullptr);
  const bool seal_way = !is_signed && HasSecondSealData(d.note);
  const bool keeps_copy = action == Action::kQuarantine ||
                          (action == Action::kClean && s.settings.on_non_clean == Action::kQuarantine);
  if (!seal_way && d.infected && keeps_copy && !s.copy_made) {
    (void)kd::scan::CopyDocument(d.db, d.id, nullptr, d.note);  // reported by the virus log
  }
  Save();
  Close();
  kd::scan::RemoveTempFiles();
  const unsigned total = d.finding_count + static_cast<unsigned>(s.embedded_count);
  if (total != 0) kd::scan::UpdateCount(total);
  TheRun().totals.findings += static_cast<unsigned long>(s.embedded_count);
  FinishLine();
  Cleanup();
  return NOERROR;
}

STATUS AttachmentWay(const Item& first) {
  Doc& d = D();
  Loop loop;
  loop.current = first;
  Prepare(loop, true);
  for (;;) {
    loop.previous = loop.current;
    const STATUS status = NSFItemInfoNext(d.note, loop.previous.item, ATTACH_ITEM_NAME, 5,
                                          &loop.current.item, &loop.current.type,
                                          &loop.current.value, &loop.current.len);
    if (loop.infected) ActOnFindings(loop);
    if (ERR(status) == ERR_ITEM_NOT_FOUND) return Finish();
    if (status != NOERROR) {
      ServerLog("DBsweep: the attachments of " + Where() + " cannot be walked (" +
                StatusText(status) + "); those after the " +
                std::to_string(kd::scan::State().attachment_count) + ". are not scanned");
      ++TheRun().totals.not_scanned;
      // What the log already says was removed is removed and saved.
      return Finish();
    }
    Prepare(loop, false);
  }
}

}  // namespace

STATUS ScanDocument(DBHANDLE db, NOTEID id) {
  Doc& d = D();
  d = Doc{};
  d.db = db;
  d.id = id;
  Run& run = TheRun();
  kd::scan::ScanState& s = kd::scan::State();
  kd::scan::BeginDocument(db, NULLHANDLE, id);
  const STATUS status = NSFNoteOpen(db, id, 0, &d.note);
  if (status != NOERROR) {
    d.note = NULLHANDLE;
    // Deleted since the search: nothing is left to scan.
    if (ERR(status) == ERR_NOTE_NOT_FOUND) return NOERROR;
    Console(Msg(msg::kNoDocument));
    ServerLog("DBsweep: the document " + Where() + " cannot be opened (" + StatusText(status) +
              "); it is not scanned");
    ++run.totals.not_scanned;
    return NOERROR;
  }
  ++run.totals.documents;
  kd::scan::BeginDocument(db, d.note, id);
  s.build_version = run.db.build_version;
  Register();

  BOOL sealed = FALSE;
  NSFNoteIsSignedOrSealed(d.note, nullptr, &sealed);
  if (sealed) {
    ReportEncrypted();
    Close();
    return NOERROR;
  }

  ORIGINATORID oid{};
  NSFNoteGetInfo(d.note, _NOTE_OID, &oid);
  d.unid = kd::UnidOfOid(oid);
  if (kd::scan::InflightFailed(d.unid, 0)) {
    // Its embedded objects made the engine fail when the task last ended:
    // they are not scanned again, and every attachment is taken as a finding.
    if (NSFItemInfo(d.note, ATTACH_ITEM_NAME, 5, nullptr, nullptr, nullptr, nullptr) != NOERROR) {
      ServerLog("DBsweep: the embedded objects of the document " + Where() +
                " are not scanned: scanning them made the engine fail");
      ++run.totals.not_scanned;
      Close();
      Cleanup();
      return NOERROR;
    }
  } else {
    d.embedded = kd::scan::InflightEmbeddedScan(d.unid, d.note);
  }

  Item first;
  const STATUS found =
      NSFItemInfo(d.note, ATTACH_ITEM_NAME, 5, &first.item, &first.type, &first.value, &first.len);
  if (found != NOERROR) {
    if (ERR(found) != ERR_ITEM_NOT_FOUND) {
      ServerLog("DBsweep: the attachments of " + Where() + " cannot be read (" +
                StatusText(found) + "); they are not scanned");
      ++run.totals.not_scanned;
    }
    // The embedded-object scan may have acted (and saved) already; its
    // findings are reported as any others.
    if (s.embedded_count != 0) return Finish();
    Close();
    Cleanup();
    return NOERROR;
  }
  const UNID unid = d.unid;
  const STATUS done = AttachmentWay(first);
  kd::scan::InflightForget(unid);
  return done;
}

}  // namespace kd::db
