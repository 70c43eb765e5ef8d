// repsweep.h - the replication scan task: its state and its steps.
//
// The note hook posts a replication event to REP_EVENT_QUEUE for every
// document with attachments that a user (anyone but the server) stores into
// a database of the server, as far as the replication selection allows. The
// task takes one event at a time, writes it into its journal, opens the
// database, scans the document and acts on what it finds as the
// ReplicationConfiguration says, logs each finding in kdvlog.nsf and reports
// to the administrators. While it works on a document, the hook refuses
// changes by other users and every deletion of it. The event loop runs on
// the task's main thread; the documents are handled there or, with several
// workers (workers.h), one whole document per worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/config.h"
#include "common/scanstate.h"
#include "journal.h"
#include "platform/notes.h"

namespace kd::rep {

inline constexpr WORD kStringId = 13058;  // "%s": status and log lines carry the text
inline constexpr char kJournalDir[] = "repsweep.journal";
// Mark of an extraction-list entry that the attachment loop has taken.
inline constexpr int32_t kTakenMark = INT32_MAX;
inline constexpr int kRows = 200;  // findings table rows of this task

// Catalogue messages of the task (texts in catalog/messages.txt); the shared
// ones (100 to 118) are in common/profile.h.
namespace msg {
inline constexpr int kPatternVersion = 6;    // server log, with the version
inline constexpr int kStarting = 1000;       // status line
inline constexpr int kReady = 1001;          // status line: waiting
inline constexpr int kStopping = 1002;       // status line
inline constexpr int kBannerTitle = 1103;
inline constexpr int kBannerVersion = 1104;
inline constexpr int kBannerPurpose = 1105;
inline constexpr int kStopped = 1106;        // server log, last line
inline constexpr int kRule = 1107;           // banner and finding rule line
inline constexpr int kScanning = 1108;       // status line: an event in hand
inline constexpr int kEngineFailed = 2009;   // server log
inline constexpr int kExtractFailed = 3005;  // console
inline constexpr int kVirusFound = 3007;     // finding banner
inline constexpr int kRecorded = 3008;       // finding banner
inline constexpr int kCleaned = 3010;        // console, after a clean
inline constexpr int kReattachFailed = 3011; // console
inline constexpr int kFinished = 3012;       // console, document done
inline constexpr int kNoAttachmentWalk = 3013;  // console
inline constexpr int kNoDocument = 3030;     // console
inline constexpr int kDatabaseLabel = 118;   // report line
}  // namespace msg

// Where the task's texts go (lines.cc).
void ServerLog(const std::string& text);
void StatusLine(const char* text);
void Console(const char* text);
// The platform's text of a status.
std::string StatusText(STATUS status);

// Loads the replication configuration and points the scan state at it.
void LoadSettings();
inline const kd::config::ConfigRecord& Cfg() { return kd::config::Config(); }
using kd::config::Action;
using FileType = kd::config::FileTypeSetting;

// notes.ini: seconds between readiness checks of a document (default 10),
// and the longest quiet-period delay in milliseconds (default 10000).
unsigned ReadyWaitSeconds();
unsigned QuietDelayLimitMs();

// How the document scan looks for a document that is not in its database
// (yet): the hook posts the event before the store commits.
enum class Lookup {
  kFresh,  // just taken: a short wait for the store to commit
  kRetry,  // a later try: no wait
  kLast,   // the last try: a missing document is reported
};
inline constexpr int kFreshTries = 50;  // 2 ms apart

enum class ScanResult {
  kDone,      // the event is finished with (scanned, or why not is said)
  kNotFound,  // the document is not there (yet); try again later
};

// Scans the document of one event in the open database `db` whose path is
// the scan state's db_path. `entry` is the event's journal entry: its key
// makes the log documents once-only, its reported mark keeps a report from
// going out twice.
ScanResult ScanDocument(DBHANDLE db, const UNID& unid, JournalEntry* entry, Journal* journal,
                        Lookup lookup);

}  // namespace kd::rep
