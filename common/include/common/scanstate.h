// scanstate.h - the process-wide state of a scan task that the shared scan
// services (attachments and embedded objects, virus log, notification mail)
// work on.
//
// One record per thread (State()): a task with several workers gives each
// its own. A task calls StartTask with its profile
// once, BindConfiguration after every configuration load, BeginDocument when
// it takes a document up (then sets build_version, and for the replication
// and database tasks db_path and db_name), and reads the findings table and
// the lists when it reports. Its attachment loop scans into
// State().findings (ReleaseFindings first and after acting on them), so
// the virus log sees the current findings. Everything here is touched by
// its own thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/profile.h"
#include "platform/notes.h"
#include "scanbridge/scanbridge.h"


namespace kd::scan {

inline constexpr std::size_t kFileNameSize = 260;     // file names and paths
inline constexpr std::size_t kVirusListSize = 8192;   // blank-separated names
inline constexpr std::size_t kVirusListLimit = 8190;  // names stay below this
inline constexpr std::size_t kRowActionSize = 30;     // action text of a row
inline constexpr std::size_t kActionSize = 80;        // a catalogue text
inline constexpr std::size_t kMaxFindingRows = 200;
inline constexpr std::size_t kDirSize = 512;
inline constexpr std::size_t kPeopleSize = 1024;      // From, Recipients
inline constexpr int kMaxTempNumber = 999;

// One row of the findings table that the task's report is built from.
struct FindingRow {
  char file_name[kFileNameSize];
  char virus_names[kVirusListSize];
  char action[kRowActionSize];
};

// One "$File" attachment that the embedded-object scan extracted.
struct ExtractEntry {
  // Temporary directory + attachment name (made safe); when an earlier
  // attachment of the document took that path, "stem-N.ext" instead, so no
  // attachment's file replaces another's.
  char path[kFileNameSize];
  char name[kFileNameSize];  // the attachment name, made safe
  BLOCKID item;              // its "$File" item in the open note
  uint32_t size;             // bytes on disk after extraction
  // 0: not part of a scanned object; k > 0: part of the k-th embedded
  // object; -k: part of the k-th object, which is removed from the note.
  // The task may set marks of its own afterwards.
  int32_t mark;
};

// An embedded object that was cleaned: its cleaned file and storage name.
struct CleanedEntry {
  char path[kFileNameSize];
  char storage[9];
};

struct ScanState {
  const ScanProfile* profile = &kMailProfile;
  // The switches of the configuration in force (BindConfiguration), and the
  // administrators' names ("," separated; must stay valid while the task runs).
  kd::config::TaskSettings settings;
  const char* messages_user_group = "";
  char temp_dir[kDirSize] = {};        // where attachments are extracted
  char quarantine_dir[kDirSize] = {};  // where infected files are copied
  char server_name[MAXUSERNAME] = {};  // I_ServerName (see the profile)
  const char* log_db = "kdvlog.nsf";   // the virus log database
  // The worker of a task with several workers (0 and up), -1 for a task
  // with one: each worker extracts into a directory of its own inside the
  // temporary directory ("w0", "w1", ...), so no two workers' temporary
  // names meet.
  int worker = -1;

  // The document being worked on.
  DBHANDLE db = NULLHANDLE;
  NOTEHANDLE note = NULLHANDLE;
  NOTEID note_id = 0;
  WORD build_version = 0;              // of db; below 140 tests attachments
  char db_path[kDirSize] = {};         // second text of R and D log documents
  char db_name[kDirSize] = {};         // I_DbName (empty for mail)
  char sender[kPeopleSize] = {};       // mail only
  char recipients[kPeopleSize] = {};   // mail only
  unsigned attachment_count = 0;       // temporary names handed out

  // The current finding and what was done about it.
  VirusInfo* findings = nullptr;       // of the last scan_file; owned here
  // A finding of the task's own (a file it could not scan); `findings`
  // points here when it is the current one, and it is never freed.
  VirusInfo own_finding{};
  char action[kActionSize] = {};
  char virus_names[kVirusListSize] = {};

  // Findings table: the embedded-object scan fills rows 0..embedded_count-1,
  // the task appends after them.
  FindingRow rows[kMaxFindingRows] = {};
  int embedded_count = 0;

  std::vector<ExtractEntry> extracts;  // made by the embedded-object scan
  std::vector<CleanedEntry> cleaned;
  // The embedded-object scan's private work directory inside the temporary
  // directory (made fresh per document, mode 0700, "" when none): the
  // object files and cleaned files live there, under names no attachment
  // can take.
  char work_dir[kFileNameSize] = {};

  // The last attachment information.
  char attach_name[kFileNameSize] = {};
  bool damaged = false;

  // Virus log.
  // With `log_once`, each log document and the document copy of this
  // document get universal IDs derived from `log_key` (the document's own
  // universal ID): a document processed again after a crash finds what it
  // logged before and writes it no second time.
  bool log_once = false;
  UNID log_key{};
  std::vector<std::string> logged_names;  // file texts logged for this document
  NOTEID copy_note_id = 0;   // document's own ID, then the copy's, or 0
  bool copy_made = false;    // the document copy ran for this document
  bool copy_stored = false;  // copy_note_id names a stored copy
  bool encrypted_mark = false;  // mail: logging an encrypted mail
};

ScanState& State();

// Makes `profile` the active one and clears all per-document state.
void StartTask(const ScanProfile& profile);

// Takes a document up: clears the per-document state (findings table,
// lists, counts, flags) and sets the copy note ID to the document's ID.
// Frees a findings list left from the previous document.
void BeginDocument(DBHANDLE db, NOTEHANDLE note, NOTEID note_id);

// Frees the current findings list (free_virus_info) and empties it.
void ReleaseFindings();

// Makes the current finding one of the task's own: the file was not
// scanned, for the reason `detail` says. It cannot be cleaned, so the
// actions treat it as a file that cannot be cleaned. `name` is the finding's
// name ("Unscanned...", at most 19 characters).
void SetUnscannedFinding(const char* name, const char* detail);

// After each configuration load: decodes the record's switches into
// settings, points the administrators' names at the record and sets the temporary directory (DetachTemp, for the replication
// task RepDetachTemp) and the quarantine directory (MessagesLogFindVirus).
// An empty setting gives the task's default (MAILTEMP/, REPTEMP/, DBTEMP/,
// DIRTY/); a relative one lies under the data directory; '\' counts as '/'.
// Missing levels are created with mode 0700. Answers ERR_IO when a
// directory cannot be made (the text stays set).
STATUS BindConfiguration(const kd::config::ConfigRecord& cfg);

// The quarantine directory a configuration names, as the tasks use it: its
// setting (MessagesLogFindVirus) under the data directory unless absolute,
// "DIRTY/" when empty or too long for the names it must hold; ends in '/'.
std::string QuarantineDirectory(const kd::config::ConfigRecord& cfg);

// Catalogue text of a message number (never null).
const char* Msg(int number);

// Bounded copy: at most size-1 bytes, always terminated; answers false when
// the text was cut.
bool CopyText(char* dst, std::size_t size, const char* src);

// A text from a document (a file name, a sender) as it may go into a report,
// a log item or a console line: control characters are made visible
// ("\n", "\r", "\t", "\xNN"), so no name can start a line of its own.
// Backslashes stay as they are: database paths carry them.
std::string VisibleText(const char* text);
// The same into a fixed field, cut to it (never inside a UTF-8 character or
// an escape).
void CopyVisible(char* dst, std::size_t size, const char* src);

// A task's worker count from its notes.ini setting `name`: 1 to 8, default
// the number of cores, at most 8. A value that is no such number is named
// in the server log, and the default is used.
int ConfiguredWorkers(const char* name);

}  // namespace kd::scan
