// document.cc - one document of a replication event: open it by its
// universal ID, guard it, wait until it is ready, and take the sealed or
// no-attachment way or walk its attachments: each one that is to be
// scanned gets a file on disk and is scanned, and a finding is cleaned,
// deleted, quarantined or left as the configuration says, recorded for the
// report and logged.
//
// An attachment that is to be scanned but cannot be (no temporary name
// left, damaged, a name that does not fit, an extraction that fails) is a
// finding of its own, dealt with as one that cannot be cleaned: nothing
// that is to be scanned stays in a document unscanned and unreported.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/attach.h"
#include "common/catalog.h"
#include "common/inflight.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "document.h"
#include "ovshare/ovshare.h"
#include "platform/toolkit.h"
#include "platform/unid.h"
#include "repsweep.h"
#include "savesync.h"
#include "scanbridge/scanbridge.h"

namespace kd::rep {
namespace {

const char* Msg(int number) { return kd::catalog::Lookup(number); }

void Register(NOTEID id) {
  ovs_rep_register(static_cast<int32_t>(id), kd::scan::State().db_path);
  Doc().registered = true;
}

// Where the document is, for server log lines.
std::string Where() {
  return kd::UnidHexText(Doc().unid) + " in " + kd::scan::VisibleText(kd::scan::State().db_path);
}

// Opens the document by its universal ID. A document whose store has not
// committed yet gets a short moment (kFresh); one still missing is reported
// only on the last try.
bool OpenDocument(Lookup lookup, bool* not_found) {
  DocState& d = Doc();
  STATUS status = NSFNoteOpenByUNID(d.db, &d.unid, 0, &d.note);
  const int tries = lookup == Lookup::kFresh ? kFreshTries : 0;
  for (int t = 0; ERR(status) == ERR_NOTE_NOT_FOUND && t < tries; ++t) {
    usleep(2 * 1000);
    status = NSFNoteOpenByUNID(d.db, &d.unid, 0, &d.note);
  }
  if (status == NOERROR) return true;
  d.note = NULLHANDLE;
  if (ERR(status) == ERR_NOTE_NOT_FOUND && lookup != Lookup::kLast) {
    *not_found = true;
    return false;
  }
  Console(Msg(msg::kNoDocument));
  ServerLog("Repsweep: the document " + Where() + " cannot be opened (" + StatusText(status) +
            "); it is not scanned");
  return false;
}

// Reads the registered document afresh. False when it cannot be (it is
// then closed and its registration cleared).
bool OpenAgain() {
  DocState& d = Doc();
  // Opened for reading: closing it loses nothing.
  kd::tk::CloseNoteQuietly(d.note);
  d.note = NULLHANDLE;
  const STATUS status = NSFNoteOpen(d.db, d.note_id, 0, &d.note);
  if (status == NOERROR) return true;
  d.note = NULLHANDLE;
  Console(Msg(msg::kNoDocument));
  ServerLog(ERR(status) == ERR_NOTE_NOT_FOUND
                ? "Repsweep: the document " + Where() + " was deleted before it was scanned"
                : "Repsweep: the document " + Where() + " cannot be opened again (" + StatusText(status) +
                      "); it is not scanned");
  CloseDocument(false);
  return false;
}

// Readiness: a document another process still holds is tried again, the
// wait apart, at most 20 checks. False when it never became ready or could
// not be opened again (it is then closed and its registration cleared).
bool WaitUntilReady() {
  DocState& d = Doc();
  const unsigned wait = ReadyWaitSeconds();
  for (int check = 1; NSFNoteCheck(d.note) != NOERROR; ++check) {
    // Opened for reading: closing it loses nothing; it is opened afresh.
    kd::tk::CloseNoteQuietly(d.note);
    d.note = NULLHANDLE;
    if (check == 20) {
      ServerLog("Repsweep: the document " + Where() +
                " stayed in use by another process for 20 checks; it is not scanned");
      CloseDocument(false);
      return false;
    }
    sleep(wait);
    STATUS status = NSFNoteOpenByUNID(d.db, &d.unid, 0, &d.note);
    if (status != NOERROR) {
      d.note = NULLHANDLE;
      Console(Msg(msg::kNoDocument));
      ServerLog("Repsweep: the document " + Where() + " cannot be opened again (" +
                StatusText(status) + "); it is not scanned");
      CloseDocument(false);
      return false;
    }
    NSFNoteGetInfo(d.note, _NOTE_ID, &d.note_id);
    Register(d.note_id);
  }
  return true;
}

ScanResult SealedWay() {
  DocState& d = Doc();
  kd::scan::ScanState& s = kd::scan::State();
  kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgEncrypted));
  if (s.settings.log_encrypted) kd::scan::LogEvent("", s.db_path, "Error -->", s.action, d.note);
  CloseDocument(false);
  return ScanResult::kDone;
}

// ---------------------------------------------------------------- the loop

struct Loop {
  Item current;
  Item previous;
  char path[kd::scan::kFileNameSize] = {};
  bool infected = false;  // a finding is pending for `current`
};

// Gives the current attachment a file and scans it when it is to be
// scanned.
void Prepare(Loop& loop, bool first) {
  DocState& d = Doc();
  kd::scan::ScanState& s = kd::scan::State();
  ++s.attachment_count;
  const Item& c = loop.current;
  kd::scan::AttachmentInfo(d.note, c.item, c.type, c.value, c.len);
  loop.path[0] = '\0';
  if (d.embedded) {
    // The attachment's own file from the embedded-object scan, by its exact
    // name; the entry is marked taken, so a second attachment of the same
    // name finds its own.
    if (kd::scan::ExtractEntry* e = kd::scan::ExtractEntryFor(s.attach_name)) {
      kd::scan::CopyText(loop.path, sizeof loop.path, e->path);
      e->mark = kTakenMark;
    }
  } else {
    char name[kd::scan::kFileNameSize];
    if (kd::scan::TempName(s.temp_dir, static_cast<int>(s.attachment_count), name, sizeof name))
      kd::scan::CopyText(loop.path, sizeof loop.path, name);
  }
  const bool wanted = s.settings.file_type == FileType::kAll ||
                      kd::scan::ExtensionListed(s.attach_name, Cfg().FileExtensions);
  if (!wanted) return;
  if (s.damaged) {
    kd::scan::SetUnscannedFinding("Unscanned.Damaged", "not scanned: the attachment is damaged");
    loop.infected = true;
    return;
  }
  if (!loop.path[0]) {
    kd::scan::SetUnscannedFinding("Unscanned.NoFile",
                                  "not scanned: no temporary file could be named for it");
    loop.infected = true;
    return;
  }
  if (!first || !d.embedded) {
    STATUS status = NSFNoteExtractFile(d.note, c.item, loop.path, nullptr);
    if (status != NOERROR) {
      const std::string text = StatusText(status);
      if (first) {
        std::printf("%s %s \n", Msg(msg::kExtractFailed), text.c_str());
      } else {
        std::printf("%s\n", text.c_str());
      }
      std::fflush(stdout);
      kd::scan::SetUnscannedFinding("Unscanned.Extract",
                                    "not scanned: the attachment could not be extracted");
      loop.infected = true;
      return;
    }
  }
  const int number = static_cast<int>(s.attachment_count);
  if (kd::scan::InflightScanAttachment(d.unid, number, loop.path) != kd::scan::AttachmentScan::kClean)
    loop.infected = true;
}

// A quarantine copy that could not be made: the attachment goes all the
// same (it is infected), and the log says it was deleted, not quarantined.
void QuarantineFailed(int deleted_msg) {
  kd::scan::ScanState& s = kd::scan::State();
  ServerLog("Repsweep: the quarantine copy of '" + kd::scan::VisibleText(s.attach_name) + "' of " +
            Where() + " could not be made; the attachment is deleted instead");
  kd::scan::CopyText(s.action, sizeof s.action, Msg(deleted_msg));
}

// The quarantine copy of the attachment acted on. A damaged one has nothing
// that could be copied: that is a failed copy, not a made one.
STATUS QuarantineCopy(const Item& p) {
  if (kd::scan::State().damaged) return ERR_IO;
  return kd::scan::QuarantineCopy(Doc().note, p.item, p.type, p.value, p.len);
}

// An attachment that cannot be taken off stays in the document, and the
// server log says so next to the finding's line.
void DetachOrSay(BLOCKID item) {
  const STATUS status = NSFNoteDetachFile(Doc().note, item);
  if (status != NOERROR) {
    ServerLog("Repsweep: an attachment of the document " + Where() + " could not be removed (" +
              StatusText(status) + "); it stays in the document");
  }
}

void DetachNow(BLOCKID item) {
  DetachOrSay(item);
  Doc().changed = true;
}

// Replaces the infected attachment with its cleaned file, under the
// attachment's own name. A cleaned file that cannot be attached again is
// kept in the quarantine directory, and the log line says where; the
// document then carries neither, and its log document says the attachment
// was deleted. Answers the action text's message.
int Reattach(const Loop& loop) {
  DocState& d = Doc();
  kd::scan::ScanState& s = kd::scan::State();
  const Item& p = loop.previous;
  kd::scan::AttachmentInfo(d.note, p.item, p.type, p.value, p.len);
  const std::string name = s.attach_name;
  char native[1024];
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, s.attach_name, MAXWORD, native, sizeof native);
  char safe[kd::scan::kFileNameSize];
  kd::scan::SafeFileName(native, safe, sizeof safe);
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
  STATUS status = NSFNoteAttachFile(d.note, "$File", 5, platform_path, platform_name, 0);
  int action = kd::scan::kMsgCleaned;
  if (status != NOERROR) {
    const std::string text = StatusText(status);
    std::printf("%s %s.\n", Msg(msg::kReattachFailed), text.c_str());
    std::fflush(stdout);
    std::string kept;
    if (kd::scan::QuarantineFile(file, name.c_str(), &kept) == NOERROR) {
      ServerLog("Repsweep: the cleaned file of '" + kd::scan::VisibleText(name.c_str()) + "' of " +
                Where() + " could not be attached again (" + text + "); it is kept as " +
                kd::scan::VisibleText(kept.c_str()));
    } else {
      ServerLog("Repsweep: the cleaned file of '" + kd::scan::VisibleText(name.c_str()) + "' of " +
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
  kd::scan::ScanState& s = kd::scan::State();
  switch (s.settings.on_non_clean) {
    case Action::kDelete:
      DetachNow(p.item);
      kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgNotCleaned));
      break;
    case Action::kQuarantine:
      Doc().pending.push_back(p.item);
      if (QuarantineCopy(p) == NOERROR) {
        kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgNotCleanedQuarantined));
      } else {
        QuarantineFailed(kd::scan::kMsgNotCleaned);
      }
      break;
    case Action::kPass:
      kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgPassed));
      break;
    default:
      break;
  }
}

void ActOnFindings(Loop& loop) {
  DocState& d = Doc();
  kd::scan::ScanState& s = kd::scan::State();
  d.infected = true;
  loop.infected = false;
  if (!s.copy_made) kd::scan::CopyDocument(d.db, d.note_id, s.db_path, d.note);
  kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgInfected));
  const Item& p = loop.previous;
  kd::scan::AttachmentInfo(d.note, p.item, p.type, p.value, p.len);
  ++d.finding_count;

  switch (s.settings.on_virus) {
    case Action::kDelete:
      d.pending.push_back(p.item);
      d.changed = true;
      kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgDeleted));
      break;
    case Action::kQuarantine:
      d.pending.push_back(p.item);
      d.changed = true;
      if (QuarantineCopy(p) == NOERROR) {
        kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgQuarantined));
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
        kd::scan::AttachmentInfo(d.note, p.item, p.type, p.value, p.len);
        kd::scan::CopyText(s.action, sizeof s.action, Msg(action));
      } else {
        NotCleanable(p);
      }
      break;
    }
    default:
      break;
  }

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
  if (s.attach_name[0]) kd::scan::LogEvent(s.attach_name, s.db_path, "Error -->", s.action, d.note);
  kd::scan::ReleaseFindings();
}

ScanResult AttachmentWay(Item first) {
  DocState& d = Doc();
  Loop loop;
  loop.current = first;
  Prepare(loop, true);
  for (;;) {
    loop.previous = loop.current;
    STATUS status = NSFItemInfoNext(d.note, loop.previous.item, "$File", 5, &loop.current.item,
                                    &loop.current.type, &loop.current.value, &loop.current.len);
    if (loop.infected) ActOnFindings(loop);
    if (ERR(status) == ERR_ITEM_NOT_FOUND) return FinishDocument();
    if (status != NOERROR) {
      Console(Msg(msg::kNoAttachmentWalk));
      ServerLog("Repsweep: the attachments of " + Where() + " cannot be walked (" +
                StatusText(status) + "); those after the " +
                std::to_string(kd::scan::State().attachment_count) + ". are not scanned");
      // What the log already says was removed is removed and saved.
      SaveWhatWasDone();
      CloseDocument(true);
      return ScanResult::kDone;
    }
    Prepare(loop, false);
  }
}

}  // namespace

DocState& Doc() {
  thread_local DocState state;  // each worker works on a document of its own
  return state;
}

void CloseDocument(bool cleanup) {
  DocState& d = Doc();
  kd::scan::ScanState& s = kd::scan::State();
  // What was to be kept is saved before; closing loses nothing more.
  if (d.note) kd::tk::CloseNoteQuietly(d.note);
  d.note = NULLHANDLE;
  s.note = NULLHANDLE;
  if (d.registered) ovs_rep_register(-1, s.db_path);
  d.registered = false;
  if (cleanup) {
    kd::scan::RemoveTempFiles();
    if (d.embedded) kd::scan::EmbeddedCleanup();
    d.embedded = false;
  }
  kd::scan::ReleaseFindings();
}

void SaveWhatWasDone() {
  DocState& d = Doc();
  for (const BLOCKID& item : d.pending) {
    if (!ISNULLBLOCKID(item)) DetachOrSay(item);
  }
  if (!d.pending.empty()) d.changed = true;
  d.pending.clear();
  if (!d.changed) return;
  // The log documents are on the disk by now: a save that reaches the disk
  // never goes without them. With several workers the save's own wait for
  // the disk is left to the syncer.
  const bool deferred = SavesDeferred();
  STATUS status = NSFNoteUpdate(d.note, UPDATE_NOREVISION | (deferred ? UPDATE_NOCOMMIT : 0));
  if (status != NOERROR) {
    ServerLog("Repsweep: the document " + Where() + " could not be saved (" + StatusText(status) +
              "); what its log documents say was removed or cleaned is still in it");
  } else {
    d.unsynced = deferred;
  }
  d.changed = false;
}

ScanResult ScanDocument(DBHANDLE db, const UNID& unid, JournalEntry* entry, Journal* journal,
                        Lookup lookup) {
  DocState& d = Doc();
  d = DocState{};
  d.db = db;
  d.unid = unid;
  d.entry = entry;
  d.journal = journal;
  kd::scan::ScanState& s = kd::scan::State();
  WORD build = 0;
  // A version that cannot be read stays 0: the damaged-attachment test is
  // made, as for an old file.
  (void)NSFDbGetBuildVersion(db, &build);

  if (s.settings.file_type == FileType::kNone) return ScanResult::kDone;

  bool not_found = false;
  if (!OpenDocument(lookup, &not_found)) return not_found ? ScanResult::kNotFound : ScanResult::kDone;
  NSFNoteGetInfo(d.note, _NOTE_ID, &d.note_id);
  Register(d.note_id);
  // A change stored between the open and the registration would leave this
  // copy behind the database (and its save a conflict): it is read again
  // now that the guard refuses other users' changes.
  if (!OpenAgain()) return ScanResult::kDone;
  if (!WaitUntilReady()) return ScanResult::kDone;

  kd::scan::BeginDocument(db, d.note, d.note_id);
  s.build_version = build;
  // Log documents and the document copy of this event are written once,
  // however often the event is handled (after a crash).
  s.log_once = true;
  s.log_key = LogKey(*entry);

  BOOL sealed = FALSE;
  NSFNoteIsSignedOrSealed(d.note, nullptr, &sealed);
  if (sealed) return SealedWay();

  if (kd::scan::InflightFailed(d.unid, 0)) {
    // Its embedded objects made the engine fail when the task last ended:
    // they are not scanned again, and every attachment is taken as a finding.
    if (NSFItemInfo(d.note, "$File", 5, nullptr, nullptr, nullptr, nullptr) != NOERROR) {
      ServerLog("Repsweep: the embedded objects of the document " + Where() +
                " are not scanned: scanning them made the engine fail");
      CloseDocument(true);
      return ScanResult::kDone;
    }
  } else {
    d.embedded = kd::scan::InflightEmbeddedScan(d.unid, d.note);
  }

  Item first;
  if (NSFItemInfo(d.note, "$File", 5, &first.item, &first.type, &first.value, &first.len) !=
      NOERROR) {
    // The embedded-object scan may have acted (and saved) already; its
    // findings are reported as any others.
    return FinishDocument();
  }
  return AttachmentWay(first);
}

}  // namespace kd::rep
