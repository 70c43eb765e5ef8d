// attachments.cc - the attachment way of a held mail: every "$File" item
// gets a file on disk, is scanned when its name calls for it, and a finding
// is cleaned, deleted, quarantined or left as the configuration says, then
// recorded for the report and logged.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/attach.h"
#include "common/catalog.h"
#include "common/inflight.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "mailsweep.h"
#include "scanbridge/scanbridge.h"

namespace kd::mail {
namespace {

const char* Msg(int number) { return kd::catalog::Lookup(number); }

struct Current {
  BLOCKID item{};
  WORD type = 0;
  BLOCKID value{};
  DWORD value_len = 0;
};

struct Loop {
  Current current;
  Current previous;
  char path[2048] = {};
  bool scan = false;
  bool infected = false;
};

// Gives the current attachment a file on disk and scans it when it is to be
// scanned. Answers false when its extraction failed (the mail stays held).
bool Prepare(Loop& loop, bool first) {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  ++s.attachment_count;
  kd::scan::AttachmentInfo(m.note, loop.current.item, loop.current.type, loop.current.value,
                           loop.current.value_len);
  loop.path[0] = 0;
  if (m.embedded) {
    // The attachment's own file from the embedded-object scan, by its exact
    // name: a name contained in another's ("a.exe" in "data.exe") must not
    // take that file. The entry is marked taken, so a second attachment of
    // the same name finds its own.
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
  loop.scan = wanted && loop.path[0] && !s.damaged;
  bool extract = loop.path[0] && !s.damaged && (!first || !m.embedded);
  if (extract) {
    STATUS status = NSFNoteExtractFile(m.note, loop.current.item, loop.path, nullptr);
    if (status != NOERROR) {
      if (!first) ServerLog("Error 6");
      CloseMail(true);
      return false;
    }
  }
  ReadPeople();
  if (loop.scan) {
    const int number = static_cast<int>(s.attachment_count);
    if (kd::scan::InflightScanAttachment(m.unid, number, loop.path) != kd::scan::AttachmentScan::kClean)
      loop.infected = true;
  } else if (wanted) {
    // An attachment that is to be scanned but has no file to scan (no
    // temporary name is left for it, the name does not fit the temporary
    // directory, or it is damaged) is a finding, never a silent pass.
    if (s.damaged) {
      kd::scan::SetUnscannedFinding("Unscanned.Damaged", "not scanned: the attachment is damaged");
    } else {
      kd::scan::SetUnscannedFinding("Unscanned.NoFile",
                                    "not scanned: no temporary file could be named for it");
    }
    loop.infected = true;
  }
  return true;
}

// A quarantine copy that could not be made: the attachment goes all the
// same (it is infected), and the log says it was deleted, not quarantined.
void QuarantineFailed(int deleted_msg) {
  kd::scan::ScanState& s = kd::scan::State();
  std::string line = "Mailsweep: the quarantine copy of '" + kd::scan::VisibleText(s.attach_name) +
                     "' could not be made; the attachment is deleted instead";
  ServerLog(line.c_str());
  kd::scan::CopyText(s.action, sizeof s.action, Msg(deleted_msg));
}

// The quarantine copy of the attachment being acted on. A damaged one has
// nothing that could be copied: that is a failed copy, not a made one.
STATUS QuarantineCopy(NOTEHANDLE note, const Current& p) {
  if (kd::scan::State().damaged) return ERR_IO;
  return kd::scan::QuarantineCopy(note, p.item, p.type, p.value, p.value_len);
}

// Records an attachment for detaching at the end. Once the list is full the
// attachment goes at once (the walk has already moved past it), so none that
// is logged as removed stays in the mail.
void Record(BLOCKID item) {
  MailState& m = Mail();
  if (m.recorded_count < kMaxRecorded) {
    m.recorded[m.recorded_count++] = item;
  } else {
    DetachFound(m.note, item);
  }
}

// Replaces the infected attachment with its cleaned file, under its own
// name. The file is renamed to that name in the temporary directory; when
// that cannot be done it is attached from where it is, under the same name,
// so the infected attachment never stays in a mail that is logged as cleaned.
void Reattach(const Loop& loop) {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  kd::scan::AttachmentInfo(m.note, loop.previous.item, loop.previous.type, loop.previous.value,
                           loop.previous.value_len);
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
  DetachFound(m.note, loop.previous.item);
  char platform_path[1024];
  char platform_name[1024];
  OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, file, MAXWORD, platform_path, sizeof platform_path);
  OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, file == new_path ? new_path : safe, MAXWORD,
              platform_name, sizeof platform_name);
  STATUS status = NSFNoteAttachFile(m.note, "$File", 5, platform_path, platform_name, 0);
  if (status != NOERROR) {
    char text[256];
    OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
    std::printf("%s %s.\n", Msg(msg::kReattachFailed), text);
    std::fflush(stdout);
  }
  std::remove(file);
}

void ActOnFindings(Loop& loop) {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  m.virus_found = true;
  loop.infected = false;
  if (!s.copy_made) kd::scan::CopyDocument(m.db, m.note_id, s.sender, m.note);
  kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgInfected));
  kd::scan::AttachmentInfo(m.note, loop.previous.item, loop.previous.type, loop.previous.value,
                           loop.previous.value_len);
  ++m.finding_count;

  const Current& p = loop.previous;
  switch (s.settings.on_virus) {
    case Action::kDelete:
      Record(p.item);
      kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgDeleted));
      break;
    case Action::kQuarantine:
      if (QuarantineCopy(m.note, p) == NOERROR) {
        kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgQuarantined));
      } else {
        QuarantineFailed(kd::scan::kMsgDeleted);
      }
      Record(p.item);
      break;
    case Action::kClean: {
      bool cleanable = !(s.findings && s.findings->engineCode3 == VI_NOT_CLEANABLE);
      bool cleaned = cleanable && clean_file(loop.path) != -1;
      if (cleaned) {
        if (s.settings.tell_cleaned) Console(Msg(msg::kCleaned));
        if (!kd::scan::CleanedFileGone(loop.path)) Reattach(loop);
        kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgCleaned));
      } else {
        switch (s.settings.on_non_clean) {
          case Action::kDelete:
            DetachFound(m.note, p.item);
            kd::scan::CopyText(s.action, sizeof s.action, Msg(kd::scan::kMsgNotCleaned));
            break;
          case Action::kQuarantine:
            Record(p.item);
            if (QuarantineCopy(m.note, p) == NOERROR) {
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
  int row = s.embedded_count + static_cast<int>(m.finding_count) - 1;
  if (row >= 0 && row < kMailRows) {
    kd::scan::FindingRow& r = s.rows[row];
    kd::scan::CopyVisible(r.file_name, sizeof r.file_name, s.attach_name);
    kd::scan::CopyText(r.virus_names, sizeof r.virus_names, s.virus_names);
    kd::scan::CopyText(r.action, sizeof r.action, s.action);
  }
  kd::scan::ReportFindingInMail(m.note, s.attach_name, s.action);
  kd::scan::LogEvent(s.attach_name, s.sender, s.recipients, s.action, m.note);
  kd::scan::ReleaseFindings();
}

}  // namespace

int AttachmentWay(BLOCKID first_item, WORD type, BLOCKID value, DWORD value_len) {
  MailState& m = Mail();
  Loop loop;
  loop.current = {first_item, type, value, value_len};
  if (!Prepare(loop, true)) return 0;
  for (;;) {
    loop.previous = loop.current;
    STATUS status = NSFItemInfoNext(m.note, loop.previous.item, "$File", 5, &loop.current.item,
                                    &loop.current.type, &loop.current.value,
                                    &loop.current.value_len);
    if (loop.infected) ActOnFindings(loop);
    if (ERR(status) == ERR_ITEM_NOT_FOUND) return FinishMail();
    if (status != NOERROR) {
      // The mail stays held and unsaved; the sweep takes it up again.
      Console(Msg(msg::kNoAttachmentWalk));
      bool closed = CloseMail(true);
      if (!closed) Console(Msg(msg::kMailBoxClose));
      return closed ? 1 : 0;
    }
    if (!Prepare(loop, false)) return 0;
  }
}

}  // namespace kd::mail
