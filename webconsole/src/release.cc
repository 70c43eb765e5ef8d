// release.cc - a file released from the quarantine (see release.h).
#include "release.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/catalog.h"
#include "common/config.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "names.h"
#include "platform/toolkit.h"

namespace kd::console {
namespace {

namespace kc = kd::config;

// Hands a quarantined file to the recipients of its finding. ReleaseFile splits the recipient
// text, resolves the names to mail files through names.nsf, has DeliverMemo store a memo with the
// file in each, has LogRelease write the release to the virus log, and removes the file last. That
// order matters: a step that fails before the removal leaves the file in the quarantine. The two
// helpers carry one status through their steps, skip the rest once it is not NOERROR, and still
// close what they opened.
constexpr int kMsgReleased = 7000;
constexpr int kMsgReleaseSubject = 7001;
constexpr char kProgramText[] = "Keldor Web Console";

// Splits at ';' and ',', trims blanks at both ends of a name and drops empty names: "Ann Lee;
// Bob,,Cy " gives "Ann Lee", "Bob" and "Cy". Blanks inside a name stay.
std::vector<std::string> Recipients(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    const size_t a = cur.find_first_not_of(' ');
    const size_t b = cur.find_last_not_of(' ');
    // A piece that is empty or all blanks has no first non-blank, so nothing is added for it.
    if (a != std::string::npos) out.push_back(cur.substr(a, b - a + 1));
    cur.clear();
  };
  for (char c : text) {
    if (c == ';' || c == ',') flush();
    else cur += c;
  }
  // The last name has no separator behind it and would be lost without this call.
  flush();
  return out;
}

STATUS SetList(NOTEHANDLE note, const char* item, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  // The pointers lead into the strings of values, which must stay unchanged until the list is set.
  for (const std::string& v : values) ptrs.push_back(v.c_str());
  return ERR(NSFItemSetTextList(note, item, ptrs.data(), WORD(ptrs.size())));
}

STATUS SetText(NOTEHANDLE note, const char* item, const std::string& value) {
  // The length is passed as a 16-bit WORD, so longer text is cut at 65534 bytes. Without the limit
  // a length of 70000 would wrap to 4464.
  return ERR(NSFItemSetText(note, item, value.c_str(), WORD(std::min<size_t>(value.size(), 0xFFFE))));
}

// One memo with the file, stored in the mail file `path`.
STATUS DeliverMemo(const std::string& path, const std::vector<std::string>& to,
                   const std::string& from, const std::string& subject, const std::string& body,
                   const QuarantineFile& file) {
  DBHANDLE db = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen(path.c_str(), &db));
  // Nothing is open yet, so there is nothing to close on this way out.
  if (s != NOERROR) return s;
  NOTEHANDLE note = NULLHANDLE;
  s = ERR(NSFNoteCreate(db, &note));
  if (s == NOERROR) {
    TIMEDATE now;
    OSCurrentTIMEDATE(&now);
    s = SetText(note, "Form", "Memo");
    // Each mail file's memo names all recipients, not just the owner of that file.
    if (s == NOERROR) s = SetList(note, "SendTo", to);
    if (s == NOERROR) s = SetList(note, "Recipients", to);
    if (s == NOERROR) s = SetText(note, "From", from);
    if (s == NOERROR) s = SetText(note, "Subject", subject);
    if (s == NOERROR) s = SetText(note, "Body", body);
    if (s == NOERROR) s = ERR(NSFItemSetTime(note, "PostedDate", &now));
    if (s == NOERROR) s = ERR(NSFItemSetTime(note, "DeliveredDate", &now));
    if (s == NOERROR) {
      const std::string full = file.dir + "/" + file.name;
      // The file is read from its quarantine path but attached under its plain name. The length
      // leaves out the terminating zero that sizeof counts.
      s = ERR(NSFNoteAttachFile(note, ATTACH_ITEM_NAME, sizeof ATTACH_ITEM_NAME - 1, full.c_str(),
                                file.name.c_str(), COMPRESS_NONE));
    }
    // The note is saved only here, so a step that failed above leaves no memo in the mail file.
    if (s == NOERROR) s = ERR(NSFNoteUpdate(note, 0));
    kd::tk::CloseNoteQuietly(note);
  }
  kd::tk::CloseDbQuietly(db);
  return s;
}

// The release's document in the virus log, in the mail task's form.
STATUS LogRelease(const QuarantineFile& file, const LogEntry& finding, const std::string& admin,
                  const std::vector<std::string>& to) {
  DBHANDLE db = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen(kc::kLogDatabase, &db));
  if (s != NOERROR) return s;
  NOTEHANDLE note = NULLHANDLE;
  s = ERR(NSFNoteCreate(db, &note));
  if (s == NOERROR) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char date[32], clock[16];
    kd::scan::FormatLogDate(kd::scan::DateStyle::kPaddedFourDigitYear, t, date, sizeof date);
    kd::scan::FormatLogTime(t, clock, sizeof clock);
    char server[MAXUSERNAME] = {};
    (void)SECKFMGetUserName(server);
    char org[16];
    // The finding's note ID as eight hex digits, padded with zeros: 0x8F6 becomes "NT000008F6". It
    // goes into I_Finding and ties the release to its finding.
    std::snprintf(org, sizeof org, "NT%8.8X", static_cast<unsigned>(finding.id));
    std::string recipients;
    for (const std::string& r : to) recipients += (recipients.empty() ? "" : ";") + r;
    // struct tm counts months from 0 and years from 1900, so 5 March 2024 comes as 5, 2 and 124
    // and is stored as 5, 3 and 2024.
    NUMBER day = t.tm_mday, month = t.tm_mon + 1, year = t.tm_year + 1900;
    s = SetText(note, "Form", "Events");
    if (s == NOERROR) s = SetText(note, "StartTime", date);
    if (s == NOERROR) s = SetText(note, "FinishTime", date);
    if (s == NOERROR) s = SetText(note, "I_Zeit", clock);
    if (s == NOERROR) s = ERR(NSFItemSetNumber(note, "I_Tag", &day));
    if (s == NOERROR) s = ERR(NSFItemSetNumber(note, "I_Monat", &month));
    if (s == NOERROR) s = ERR(NSFItemSetNumber(note, "I_Jahr", &year));
    if (s == NOERROR) s = SetText(note, "I_Infectfilename", kd::scan::VisibleText(file.name.c_str()));
    if (s == NOERROR) s = SetText(note, "I_VirusName", finding.virus);
    if (s == NOERROR) s = SetText(note, "I_Aktion", kd::catalog::Lookup(kMsgReleased));
    // In a release this item holds the administrator who let the file go, not the sender of the
    // mail.
    if (s == NOERROR) s = SetText(note, "I_UserName", admin);
    if (s == NOERROR) s = SetText(note, "I_Empfaenger", recipients);
    if (s == NOERROR) s = SetText(note, "I_DbName", "");
    if (s == NOERROR) s = SetText(note, "I_Released", "1");
    if (s == NOERROR) s = SetText(note, "I_Finding", org);
    if (s == NOERROR) s = SetText(note, "I_ServerName", server);
    if (s == NOERROR) s = SetText(note, "I_EventsProgramm", kProgramText);
    if (s == NOERROR) s = ERR(NSFNoteUpdate(note, UPDATE_FORCE));
    kd::tk::CloseNoteQuietly(note);
  }
  kd::tk::CloseDbQuietly(db);
  return s;
}

}  // namespace

// On false, *error holds the text for the administrator, and error must not be null. False doesn't
// mean that nothing was delivered: the later steps can fail after memos were stored, and the text
// then says so.
bool ReleaseFile(const QuarantineFile& file, const LogEntry& finding, const std::string& admin,
                 std::string* error) {
  const std::vector<std::string> to = Recipients(finding.recipients);
  if (to.empty()) {
    *error = "No recipients are known for this file.";
    return false;
  }
  DBHANDLE names = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen("names.nsf", &names));
  if (s != NOERROR) {
    *error = "names.nsf cannot be opened: " + StatusText(s);
    return false;
  }
  char domain[256] = {};
  (void)MailGetDomain(domain, sizeof domain);  // no domain: names match without one
  kd::server::Directory directory;
  s = directory.Load(names, domain);
  // Closed before the status is looked at, so a failed load doesn't leave the database open.
  // Resolve below works without it.
  kd::tk::CloseDbQuietly(names);
  if (s != NOERROR) {
    *error = "names.nsf cannot be read: " + StatusText(s);
    return false;
  }
  const kd::server::Resolution where = directory.Resolve(to);
  // All or nothing: one name that can't be resolved stops the release before the first memo is
  // stored. The second test catches a result with neither failures nor mail files.
  if (!where.failures.empty() || where.mailFiles.empty()) {
    std::string why;
    for (const std::string& f : where.failures) why += (why.empty() ? "" : "; ") + f;
    *error = "The file was not released: " + (why.empty() ? std::string("no mail file") : why) + ".";
    return false;
  }
  char server[MAXUSERNAME] = {};
  (void)SECKFMGetUserName(server);  // the process's name; "" only when it has none
  // The file name follows the catalogue text directly, so a blank between them has to be part of
  // that text.
  const std::string subject = std::string(kd::catalog::Lookup(kMsgReleaseSubject)) +
                              kd::scan::VisibleText(file.name.c_str());
  const std::string body =
      "The administrator " + admin + " released the attached file from the quarantine.\n"
      "It had been found as: " + finding.virus + "\n"
      "in a mail from: " + finding.sender + "\n"
      "The file is delivered as it was found; open it only if you trust it.";
  // The mail files that already have their memo. Those memos aren't taken back when a later one
  // fails; the list only serves to name them in the error text.
  std::vector<std::string> delivered;
  for (const std::string& path : where.mailFiles) {
    s = DeliverMemo(path, to, server, subject, body, file);
    if (s != NOERROR) {
      std::string done;
      for (const std::string& d : delivered) done += " " + d;
      *error = "The memo could not be stored in " + path + ": " + StatusText(s) +
               (done.empty() ? std::string(". Nothing was delivered.")
                             : ". Delivered already to:" + done + ".") +
               " The file stays in the quarantine.";
      AddInLogMessageText("Web console: release of %s stopped: %s", NOERROR,
                          kd::scan::VisibleText(file.name.c_str()).c_str(), error->c_str());
      return false;
    }
    delivered.push_back(path);
  }
  // Logged before the file is removed, so a file doesn't leave the quarantine without a record of
  // its release.
  s = LogRelease(file, finding, admin, to);
  if (s != NOERROR) {
    *error = "The memo was delivered, but the release could not be logged in kdvlog.nsf: " +
             StatusText(s) + ". The file stays in the quarantine.";
    AddInLogMessageText("Web console: %s", NOERROR, error->c_str());
    return false;
  }
  const std::string full = file.dir + "/" + file.name;
  // By now the memos and the log entry exist, so a failure here still answers false but undoes
  // neither.
  if (unlink(full.c_str()) != 0) {
    *error = "The file was released and logged, but it cannot be removed from the quarantine.";
    return false;
  }
  AddInLogMessageText("Web console: %s released %s from the quarantine to %s", NOERROR,
                      admin.c_str(), kd::scan::VisibleText(file.name.c_str()).c_str(),
                      finding.recipients.c_str());
  return true;
}

}  // namespace kd::console
