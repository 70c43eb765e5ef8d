// rules.h - the pure decisions of the note hook: which paths it skips,
// which program keeps it inert, how selection entries are trimmed, which
// databases the replication selection covers, and the log line of a mail
// whose event cannot be posted. The event texts and records are in
// notehook/event.h.
//
// Nothing here touches the platform; every function is safe to call from
// any number of threads at once. Every output buffer is bounded by its size:
// text that does not fit is refused (length 0), never cut mid-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/notes.h"
#include "platform/toolkit.h"

namespace kd::notehook {

// Selection list: at most 1024 entries of up to 256 characters each.
inline constexpr std::size_t kMaxSelectEntries = 1024;
inline constexpr std::size_t kSelectEntrySize = 257;  // terminator included
// Selection mode text: only its first character counts.
inline constexpr std::size_t kModeSize = 11;  // 10 bytes and the terminator

// ASCII case-insensitive equality (a-z against A-Z, every other byte as is).
using kd::tk::EqualNoCase;
inline bool EqualsNoCase(std::string_view a, std::string_view b) { return EqualNoCase(a, b); }
// As EqualsNoCase, and '\' equals '/': both separate directories of a
// database path on this platform.
bool SamePathNoCase(std::string_view a, std::string_view b);

// What the hook needs to know about a database's canonical path.
struct PathFacts {
  bool skipped = false;   // the virus log at the root, or a .TMP / .NCF file
  bool mail_box = false;  // the router's mail.box at the root
  bool smtp_box = false;  // SMTP.BOX, SMTPOBWQ.NSF or SMTPIBWQ.NSF at the root
};
PathFacts ClassifyPath(std::string_view canonical_path);

// The note IDs under which a note that is being added is offered.
bool IsNewNoteId(NOTEID id);

// Base name of a program path without directory and extension; a
// " (deleted)" tail that the kernel adds to a replaced program goes too.
std::string_view ProgramBaseName(std::string_view exe_path);
// True for the crash-report program, in which the hook stays inert.
bool IsInertProgram(std::string_view exe_path);

// Trims one selection list entry in place: cut at its first '[', then at
// the last '-' of what is left, then blanks at both ends go. `len` is the
// entry's length (at most kSelectEntrySize - 1); returns the new length and
// terminates the entry there.
std::size_t TrimSelectEntry(char* entry, std::size_t len);

// The replication selection as read from the configuration.
struct Selection {
  bool reporting = false;  // replication events are posted at all
  bool all = false;        // every database (mode '1')
  char mode = 0;           // '2' only the listed, '3' all but the listed
  const char (*entries)[kSelectEntrySize] = nullptr;
  std::size_t count = 0;
};
// True when a change in the database `canonical_path` is to be reported.
// Changes by the server's own ID are never reported.
bool SelectionReports(const Selection& sel, std::string_view canonical_path, bool own_change);

// The server log line for a new mail whose event could not be posted
// (`err`, the post's status), by what became of the mail: held for the
// mail task's sweep, or released unscanned when the site asks for that.
// with_status: the post's status text belongs behind the line (a failure
// other than a full or a missing queue).
struct UnannouncedLine {
  const char* text;
  bool with_status;
};
UnannouncedLine UnannouncedMailLine(STATUS err, bool released);

// The guard. Ask(int op) answers whether ovshare operation op (1 mail task,
// 3 replication task, 5 database task) reports the note as that task's
// current note. Answers 0 to let the change go on or ERR_HOOK_REFUSED.
inline constexpr int kAskMail = 1;
inline constexpr int kAskRep = 3;
inline constexpr int kAskDb = 5;

template <class Ask>
STATUS GuardDeletion(bool mail_box, Ask&& is_current) {
  // The mail task may remove the mail it works on from mail.box.
  if (is_current(kAskMail)) return mail_box ? NOERROR : ERR_HOOK_REFUSED;
  if (is_current(kAskRep)) return ERR_HOOK_REFUSED;
  if (is_current(kAskDb)) return ERR_HOOK_REFUSED;
  return NOERROR;
}

// A change by anybody but the server to a note that the mail or the
// replication task works on. The database task reads only, so its note is
// not guarded against changes.
template <class Ask>
STATUS GuardForeignChange(Ask&& is_current) {
  if (is_current(kAskMail)) return ERR_HOOK_REFUSED;
  if (is_current(kAskRep)) return ERR_HOOK_REFUSED;
  return NOERROR;
}

}  // namespace kd::notehook
