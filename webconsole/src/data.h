// data.h - what the console shows, read through the platform: the virus
// log, held mail, the tasks, the pattern set, the quarantine directories.
//
// Nothing here is thread-safe: the console calls it under its one data
// lock (the configuration loader keeps process-wide state).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "platform/notes.h"

namespace kd::console {

// What a finding's action says, by the catalogue's action texts.
enum class ActionKind { kCleaned, kDeleted, kQuarantined, kLeft, kNotScanned, kOther };

// One document of the virus log (Form "Events").
struct LogEntry {
  NOTEID id = 0;
  std::time_t when = 0;      // from its date items and I_Zeit; else its modified time
  std::string file;          // I_Infectfilename
  std::string virus;         // I_VirusName (blank-separated names)
  std::string action;        // I_Aktion
  std::string sender;        // I_UserName
  std::string recipients;    // I_Empfaenger (';'-separated)
  std::string database;      // I_DbName
  std::string server;        // Server (mail: the sender; else the database)
  std::string events;        // Events (replication and database scans)
  std::string program;       // I_EventsProgramm
  std::string copy;          // I_OrgNoteId: the copy of the infected document
  std::string unid;          // I_UNID of the scanned document
  ActionKind kind = ActionKind::kOther;
  bool not_scanned = false;  // the finding says the file was not (fully) scanned
  bool released = false;     // a release from the quarantine, written by the console
};

// Loads the catalogue's action texts (once) so that log entries can be
// classified; call before ReadVirusLog.
void LoadActionTexts();

// Every "Events" document of kdvlog.nsf, newest first (equal times: the
// higher note ID first). A missing log database is no error: no entries.
STATUS ReadVirusLog(std::vector<LogEntry>* out);

// One item of a document as shown: name, type name and text.
struct ItemView {
  std::string name;
  std::string type;
  std::string text;
};
// The items of a note of kdvlog.nsf (the copy of an infected document), in
// order, texts cut at 4000 bytes, and its attachments' names. Answers the
// status of the open.
STATUS ReadLogNote(NOTEID id, std::vector<ItemView>* items, std::vector<std::string>* files);

// The number of held mails in mail.box (those with the hold mark) and of
// all mails there.
struct MailBoxCount {
  unsigned held = 0;
  unsigned total = 0;
};
STATUS CountMailBox(MailBoxCount* out);

// A held mail seen in mail.box: its universal ID as text and since when
// it is there (its originator time).
struct HeldMail {
  std::string unid;
  double since = 0;  // seconds since 1970
};
STATUS ReadHeldMail(std::vector<HeldMail>* out, unsigned* total);

// The running tasks with their status lines.
struct TaskRow {
  unsigned pid = 0;
  std::string name;
  std::string status;
};
std::vector<TaskRow> ListTasks();

// The newest pattern file "sgt$pkg.N" of the data directory.
struct PatternInfo {
  bool present = false;
  std::string file;
  unsigned long version = 0;
  std::time_t modified = 0;
};
PatternInfo NewestPattern();

// The quarantine directories of the four forms (as the tasks resolve
// them: relative to the data directory unless absolute), distinct and in
// form order.
std::vector<std::string> QuarantineDirectories();

// A file in a quarantine directory.
struct QuarantineFile {
  std::string dir;   // one of QuarantineDirectories()
  std::string name;  // a plain file name, listed in that directory
  long long size = 0;
  std::time_t modified = 0;
};
std::vector<QuarantineFile> ListQuarantine();

// The quarantined file of that directory index and name, only when the
// name is a plain file name listed there as a regular file; false else.
bool FindQuarantineFile(size_t dir_index, const std::string& name, QuarantineFile* out);

// The log entry a quarantined file came from: of the entries with a
// quarantining action whose file name, made a safe file name, is the
// file's name or the name the file got beside an earlier one ("stem-N.ext"),
// the one logged nearest to the file's time. *ambiguous (optional) is set
// when another such entry, for other recipients, lies about as near: the
// file cannot then be told apart and must not be released.
const LogEntry* FindingOf(const std::vector<LogEntry>& log, const QuarantineFile& file,
                          bool* ambiguous = nullptr);

// The platform's text of a status, with its number.
std::string StatusText(STATUS status);

// Percent-encoding of a query value.
std::string UrlEncode(const std::string& text);

}  // namespace kd::console
