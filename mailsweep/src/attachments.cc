// attachments.cc - the attachment way of a held mail: every "$File" item
// gets a file on disk, is scanned when its name calls for it, and a finding
// is cleaned, deleted, quarantined or left as the configuration says, then
// recorded for the report and logged.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/attach.h"
#include "common/catalog.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "mailsweep.h"
#include "ovshare/ovshare.h"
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

// Does the attachment name's extension appear in FileExtensions?
bool ExtensionListed(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (!dot) return false;
  std::string list = Setting("FileExtensions");
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string entry = "." + list.substr(pos, end - pos);
    if (end > pos && strcasecmp(entry.c_str(), dot) == 0) return true;
    pos = end + 1;
  }
  return false;
}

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
    for (const kd::scan::ExtractEntry& e : s.extracts) {
      if (e.mark == 0 && std::strstr(e.path, s.attach_name)) {
        kd::scan::CopyText(loop.path, sizeof loop.path, e.path);
        break;
      }
    }
  } else {
    char name[kd::scan::kFileNameSize];
    if (kd::scan::TempName(s.temp_dir, static_cast<int>(s.attachment_count), name, sizeof name))
      kd::scan::CopyText(loop.path, sizeof loop.path, name);
  }
  loop.scan = false;
  if (loop.path[0]) {
    if (SettingFirst("FileType") == '0') {
      loop.scan = true;
    } else {
      loop.scan = ExtensionListed(s.attach_name);
    }
  }
  bool extract = loop.path[0] && !s.damaged && (!first || !m.embedded);
  if (extract) {
    STATUS status = NSFNoteExtractFile(m.note, loop.current.item, loop.path, nullptr);
    if (status != NOERROR) {
      if (!first) ServerLog("Error 6");
      AbandonMail();
      return false;
    }
  }
  ReadPeople();
  if (loop.scan) {
    kd::scan::ReleaseFindings();
    if (scan_file(loop.path, &s.findings) != 0) loop.infected = true;
  }
  return true;
}

void Record(BLOCKID item) {
  MailState& m = Mail();
  if (m.recorded_count < kMaxRecorded) m.recorded[m.recorded_count++] = item;
}

// Replaces the infected attachment with its cleaned file, under its own name.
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
  if (!kd::scan::JoinPath(s.temp_dir, safe, new_path, sizeof new_path)) return;
  if (std::strcmp(new_path, loop.path) != 0 && std::rename(loop.path, new_path) != 0) return;
  NSFNoteDetachFile(m.note, loop.previous.item);
  char platform_path[1024];
  OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, new_path, MAXWORD, platform_path, sizeof platform_path);
  STATUS status = NSFNoteAttachFile(m.note, "$File", 5, platform_path, platform_path, 0);
  if (status != NOERROR) {
    char text[256];
    OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
    std::printf("%s %s.\n", Msg(2011), text);
  }
  std::remove(new_path);
}

void ActOnFindings(Loop& loop) {
  MailState& m = Mail();
  kd::scan::ScanState& s = kd::scan::State();
  m.virus_found = true;
  loop.infected = false;
  if (!s.copy_made) kd::scan::CopyDocument(m.db, m.note_id, s.sender, m.note);
  kd::scan::CopyText(s.action, sizeof s.action, Msg(101));
  kd::scan::AttachmentInfo(m.note, loop.previous.item, loop.previous.type, loop.previous.value,
                           loop.previous.value_len);
  ++m.finding_count;

  const Current& p = loop.previous;
  switch (SettingFirst("ActionOnVirus")) {
    case 'D':
      Record(p.item);
      kd::scan::CopyText(s.action, sizeof s.action, Msg(102));
      break;
    case 'Q':
      kd::scan::QuarantineCopy(m.note, p.item, p.type, p.value, p.value_len);
      kd::scan::CopyText(s.action, sizeof s.action, Msg(103));
      Record(p.item);
      break;
    case 'A': {
      bool cleanable = !(s.findings && s.findings->engineCode3 == VI_NOT_CLEANABLE);
      bool cleaned = cleanable && clean_file(loop.path) != -1;
      if (cleaned) {
        if (SettingOn("MailNotInfected")) Console(Msg(2010));
        if (!kd::scan::CleanedFileGone(loop.path)) Reattach(loop);
        kd::scan::CopyText(s.action, sizeof s.action, Msg(104));
      } else {
        switch (SettingFirst("ActionOnNonClean")) {
          case 'D':
            NSFNoteDetachFile(m.note, p.item);
            kd::scan::CopyText(s.action, sizeof s.action, Msg(105));
            break;
          case 'Q':
            kd::scan::QuarantineCopy(m.note, p.item, p.type, p.value, p.value_len);
            Record(p.item);
            kd::scan::CopyText(s.action, sizeof s.action, Msg(106));
            break;
          case 'P':
            kd::scan::CopyText(s.action, sizeof s.action, Msg(100));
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
  Console(Msg(1007));
  Console(Msg(2007));
  Console(Msg(2008));
  Console(Msg(1007));
  int row = s.embedded_count + static_cast<int>(m.finding_count) - 1;
  if (row >= 0 && row < kMailRows) {
    kd::scan::FindingRow& r = s.rows[row];
    kd::scan::CopyText(r.file_name, sizeof r.file_name, s.attach_name);
    kd::scan::CopyText(r.virus_names, sizeof r.virus_names, s.virus_names);
    kd::scan::CopyText(r.action, sizeof r.action, s.action);
  }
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
      Console(Msg(2013));
      MailState& mm = Mail();
      if (mm.note) NSFNoteClose(mm.note);
      mm.note = NULLHANDLE;
      ovs_mail_register(-1, kMailBox);
      if (mm.db && NSFDbClose(mm.db) != NOERROR) Console(Msg(2004));
      mm.db = NULLHANDLE;
      if (mm.embedded) kd::scan::EmbeddedCleanup();
      return 1;
    }
    if (!Prepare(loop, false)) return 0;
  }
}

}  // namespace kd::mail
