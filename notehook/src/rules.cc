// rules.cc - the pure decisions of the note hook (see rules.h).
#include "rules.h"

#include <cstring>
#include "platform/toolkit.h"

namespace kd::notehook {
namespace {


bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool SamePathNoCase(std::string_view a, std::string_view b) {
  // Folding replaces one byte by one byte, so paths of different length can never match; a doubled
  // separator is not reduced to one.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '/' ? '\\' : kd::tk::LowerAscii(a[i]);
    char y = b[i] == '/' ? '\\' : kd::tk::LowerAscii(b[i]);
    if (x != y) return false;
  }
  return true;
}

// The names are compared with the whole path, so "mail.box" is recognised but "sub/mail.box" is
// not. A skipped path returns before the box flags are set, hence callers test `skipped` first.
PathFacts ClassifyPath(std::string_view p) {
  PathFacts f;
  // The extension is the tail from the last '.' of the whole path, so a
  // directory name with a dot counts when the file name has none.
  std::size_t dot = p.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : p.substr(dot);
  if (EqualsNoCase(p, "kdvlog.nsf") || EqualsNoCase(ext, ".TMP") || EqualsNoCase(ext, ".NCF")) {
    f.skipped = true;
    return f;
  }
  f.mail_box = EqualsNoCase(p, "mail.box");
  f.smtp_box = EqualsNoCase(p, "SMTP.BOX") || EqualsNoCase(p, "SMTPOBWQ.NSF") ||
               EqualsNoCase(p, "SMTPIBWQ.NSF");
  return f;
}

// HookNoteUpdate announces the notes that pass this test before the store, and HookNoteUpdated
// leaves them out. Both must use the same test, or a note would be announced twice or not at all.
bool IsNewNoteId(NOTEID id) { return id == 0 || id == 0x80000000u || id == 0x80000001u; }

std::string_view ProgramBaseName(std::string_view exe_path) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string_view s = exe_path;
  // The tail goes first, since a name without an extension, as in "/opt/crashdet (deleted)", would
  // otherwise keep it.
  if (s.size() > kDeleted.size() && s.substr(s.size() - kDeleted.size()) == kDeleted) {
    s.remove_suffix(kDeleted.size());
  }
  // The directory goes before the extension is looked for, so the dot in "/opt/v1.2/crashdet" does
  // not cut the path. The result is a view into `exe_path`.
  std::size_t slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  std::size_t dot = s.rfind('.');
  if (dot != std::string_view::npos) s = s.substr(0, dot);
  return s;
}

bool IsInertProgram(std::string_view exe_path) {
  return EqualsNoCase(ProgramBaseName(exe_path), "crashdet");
}

// "mail\a.nsf - Title [x-y]" becomes "mail\a.nsf - Title " at the bracket, "mail\a.nsf " at the
// dash, and ends as "mail\a.nsf" with length 10. Cutting at the bracket first keeps the dash
// inside it from being taken for the separator.
std::size_t TrimSelectEntry(char* entry, std::size_t len) {
  // Leaves room for the terminator written at the end.
  if (len >= kSelectEntrySize) len = kSelectEntrySize - 1;
  std::string_view s(entry, len);
  std::size_t bracket = s.find('[');
  if (bracket != std::string_view::npos) s = s.substr(0, bracket);
  std::size_t dash = s.rfind('-');
  if (dash != std::string_view::npos) s = s.substr(0, dash);
  // An entry written as "path - title" would otherwise keep the blank
  // before the dash and never equal a path.
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  std::size_t lead = 0;
  while (lead < s.size() && IsBlank(s[lead])) ++lead;
  std::size_t n = s.size() - lead;
  // Source and destination overlap when leading blanks are dropped, which memcpy does not allow.
  std::memmove(entry, entry + lead, n);
  entry[n] = '\0';
  return n;
}

bool SelectionReports(const Selection& sel, std::string_view p, bool own_change) {
  if (!sel.reporting || own_change) return false;
  if (sel.all) return true;
  bool listed = false;
  for (std::size_t i = 0; i < sel.count && !listed; ++i) {
    // The entry is read up to its NUL, so each of the first `count` entries must be terminated, as
    // TrimSelectEntry leaves them.
    listed = SamePathNoCase(p, std::string_view(sel.entries[i]));
  }
  if (sel.mode == '2') return listed;
  // Any mode other than '2' ends here as "all but the listed"; with an empty list that reports
  // every database.
  return !listed;
}

UnannouncedLine UnannouncedMailLine(STATUS err, bool released) {
  // The released-because-full text is the one that sites have long
  // searched their logs for; it stays word for word.
  switch (ERR(err)) {
    case ERR_QUEUE_FULL:
      return {released ? "Keldor Notes: Deleting field routingstate in maildocument because "
                         "eventqueue is full. Please increase server performance."
                       : "Keldor Notes: mail held for the mail task's sweep: the event queue "
                         "MAIL_EVENT_QUEUE is full. Please increase server performance.",
              false};
    case ERR_QUEUE_NOT_FOUND:
      return {released ? "Keldor Notes: Deleting field routingstate in maildocument, mail "
                         "released unscanned (MailReleaseUnscanned=1), because the event queue "
                         "MAIL_EVENT_QUEUE is not allocated (the mail task is not running)"
                       : "Keldor Notes: mail held for the mail task's sweep: the event queue "
                         "MAIL_EVENT_QUEUE is not allocated (the mail task is not running)",
              false};
    // Also reached for ERR_EVENT_TOO_LARGE from PostRecord. The two cases above name their cause
    // in the text; here only the status tells it, so the caller is asked to log it too.
    default:
      return {released ? "Keldor Notes: Deleting field routingstate in maildocument, mail "
                         "released unscanned (MailReleaseUnscanned=1), because the mail event "
                         "could not be posted to MAIL_EVENT_QUEUE"
                       : "Keldor Notes: mail held for the mail task's sweep: the mail event "
                         "could not be posted to MAIL_EVENT_QUEUE",
              true};
  }
}

}  // namespace kd::notehook
