// dbsweep.h - the database scan task: its run state and its steps.
//
// dbsweep runs once and ends. Started as plansweep it reads the
// PrescheduledConfiguration documents of kdconf.nsf, under any other name
// the OnDemand documents. Without arguments it scans the databases of
// ScanDatabase and walks the directories of ScanDatabaseDirectories; with
// arguments it takes up to two entries from the command line, each tried as
// a database and then walked as a directory. A database's note IDs are all
// collected first; then each document is taken up, registered with ovshare
// (the hook then refuses its deletion), scanned, acted on as configured,
// logged in kdvlog.nsf and reported to the administrators. The documents of
// a database are spread over the task's workers (DbsweepWorkers), one whole
// document per worker, each with its own per-document state and its own
// registration; with one worker the task's thread scans them itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/scanstate.h"
#include "dbtext.h"
#include "platform/notes.h"

namespace kd::db {

inline constexpr WORD kStringId = 13058;  // "%s": status and log lines carry the text
inline constexpr int kRows = 200;         // findings table rows of this task
// Mark of an extraction-list entry that the attachment loop has taken.
inline constexpr int32_t kTakenMark = INT32_MAX;

// Catalogue messages of the task (texts in catalog/messages.txt); the shared
// ones (100 to 118) are in common/profile.h.
namespace msg {
inline constexpr int kStarting = 1000;       // status line
inline constexpr int kBegins = 1001;         // status line: scanning begins
inline constexpr int kStopping = 1002;       // status line
inline constexpr int kRule = 1007;           // finding banner rule line
inline constexpr int kScanning = 1008;       // status line and console
inline constexpr int kBannerTitle = 1503;
inline constexpr int kBannerVersion = 1504;
inline constexpr int kBannerPurpose = 1505;
inline constexpr int kEnded = 1506;          // server log, last line
inline constexpr int kTaskName = 1507;       // the status line's name
inline constexpr int kBannerRule = 1508;
inline constexpr int kCannotOpen = 4000;     // console, a database path follows
inline constexpr int kExtractFailed = 4005;  // console, a status text follows
inline constexpr int kVirusFound = 4007;     // finding banner
inline constexpr int kRecorded = 4008;       // finding banner
inline constexpr int kCleaned = 4010;        // console, after a clean
inline constexpr int kReattachFailed = 4011; // console, a status text follows
inline constexpr int kFinished = 4012;       // console, document done
inline constexpr int kStopsHere = 4014;      // console, after a later failed extraction
inline constexpr int kScanningDb = 4023;     // console or log, a quoted path follows
inline constexpr int kNoTable = 4026;
inline constexpr int kSearchFailed = 4027;
inline constexpr int kEnumStopped = 4028;
inline constexpr int kNoInsert = 4029;
inline constexpr int kNoDocument = 4030;
inline constexpr int kDatabaseLabel = 118;   // report line
}  // namespace msg

// The database being scanned (Part of the run state).
struct Current {
  Entry entry;                 // server part ("" for a local entry) and path part
  char net_path[MAXPATH] = {}; // the path it is opened by
  std::string display;         // server:path, or the path
  WORD build_version = 0;
};

// What a run has done, for the status line and the closing summary.
// Counted by every worker.
struct Totals {
  std::atomic<unsigned long> databases{0};
  std::atomic<unsigned long> documents{0};
  std::atomic<unsigned long> scanned{0};       // attachments handed to the engine
  std::atomic<unsigned long> findings{0};      // infected attachments and embedded objects
  std::atomic<unsigned long> not_scanned{0};   // documents and attachments that could not be
};

struct Run {
  std::string program;        // argument 0
  int mode = 1;               // 1 lists, 2 one argument, 3 two or more
  std::string args[2];
  Current db;
  Totals totals;
  int workers = 1;            // the documents of a database are spread over them
  // Progress of the database in hand.
  unsigned long db_total = 0;
  std::atomic<unsigned long> db_done{0};
  std::atomic<NOTEID> note{0};  // a document in hand (the last taken), 0 between documents
  std::chrono::steady_clock::time_point last_status{};  // under the status line's lock
};

Run& TheRun();

// Where the task's texts go (lines.cc).
void ServerLog(const std::string& text);
void StatusLine(const std::string& text);
void Console(const std::string& text);
// The platform's text of a status, converted to the native character set.
std::string StatusText(STATUS status);
// The status line while a database is scanned: which one, how far; at most
// every 200 ms unless `now`.
void ShowProgress(bool now);

// The configuration: SelectTask by program name, then the load; answers
// the loader's status.
STATUS LoadSettings(const char* program);
// The DbsweepWorkers setting: 1 to 8, default the number of cores, at most 8.
int ConfiguredWorkers();
inline const kd::config::ConfigRecord& Cfg() { return kd::config::Config(); }
using kd::config::Action;
using FileType = kd::config::FileTypeSetting;

// The scan driver (driver.cc).
void ScanLists();
void ScanArguments();
// Opens the entry's database, collects its note IDs and scans each document.
void ScanDatabase(const Entry& entry);
// Finds the databases in a directory (and below it, as configured) and
// scans each.
void WalkDirectory(const std::string& dir);

// Scans one document of the open database (document.cc). Answers 0 to go on
// with the next document; a failure of its own is reported there.
STATUS ScanDocument(DBHANDLE db, NOTEID id);

}  // namespace kd::db
