// main.cc - the replication task's entry, event loop and shutdown.
//
// An event taken from the queue is written into the journal before the
// next take acknowledges it to the queue, and leaves the journal only when
// its document is finished; at start the task handles what the journal
// still holds. The queue hands the last event taken before a crash out
// again; the journal tells whether it is done, being handled, or new. So a
// task that dies at any point, and is started again by the server, scans
// every document whose event it had taken, once; the events it had not
// taken the queue keeps for it.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.h"
#include "common/config.h"
#include "common/inflight.h"
#include "common/scanstate.h"
#include "journal.h"
#include "notehook/event.h"
#include "ovshare/ovshare.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "platform/unid.h"
#include "document.h"
#include "repsweep.h"
#include "savesync.h"
#include "scanbridge/scanbridge.h"
#include "workers.h"

namespace kd::rep {
namespace {

const OS_STRING_ENTRY kStrings[] = {
    {13056, "Orvane Repsweep"},
    {13057, "Version 1.0"},
    {13058, "%s"},
};

const char* Msg(int number) { return kd::catalog::Lookup(number); }

constexpr unsigned kDelayStep = 100;  // ms added per empty take
constexpr unsigned kPatternRounds = 100;
// How long a document named by an event is looked for when its store has
// not committed yet, tried at every idle pass; and how many such events
// are kept at once (beyond that the oldest is given its last try).
constexpr auto kLatePatience = std::chrono::seconds(30);
constexpr std::size_t kMaxLate = 1024;

struct Late {
  JournalEntry entry;
  std::chrono::steady_clock::time_point since;
};

struct TaskState {
  bool stop = false;
  bool idle = false;
  unsigned idle_rounds = 0;
  unsigned delay_ms = 0;
  unsigned delay_limit_ms = 10000;
  int pattern_version = -1;
  Journal journal;
  std::deque<Late> late;       // events whose document was not there yet
  std::string take_failure;    // the last failing take's text, logged once
  std::atomic<bool> mark_failed{false};  // the done mark could not be written (said once)
  RepPool pool;                // several workers; not started with one
  SaveSyncer syncer;           // makes the saves durable beside the next scans
};

TaskState& TheTask() {
  static TaskState t;
  return t;
}

void LogVersion(int version) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %d", Msg(msg::kPatternVersion), version);
  ServerLog(line);
}

void Dropped(const std::string& why) { ServerLog("Repsweep: an event is dropped: " + why); }

// The event is finished with. A mark that cannot be made durable is said
// once per run: an event delivered again after a crash would then be
// handled twice (its log documents still once).
void Finished(const JournalEntry& entry) {
  TaskState& t = TheTask();
  if (!t.journal.Done(entry) && t.journal.is_open() && !t.mark_failed.exchange(true)) {
    ServerLog("Repsweep: the done mark cannot be written into the journal " + t.journal.dir() +
              "; an event delivered again after a crash would be handled again");
  }
}

// After a save has waited for the disk: the event is finished.
void SaveSynced(const PendingSave& save, STATUS synced) {
  if (synced != NOERROR) {
    ServerLog("Repsweep: the saved document " + kd::UnidHexText(save.unid) + " of " +
              kd::scan::VisibleText(save.path.c_str()) + " could not be made durable (" +
              StatusText(synced) + "); a machine crash could undo what was removed or cleaned in it");
  }
  kd::scan::InflightForget(save.unid);
  Finished(save.entry);
}

// Handles one journaled event: its database and document. False when the
// document is not there yet (the entry is kept for a later try).
bool Handle(JournalEntry* entry, Lookup lookup) {
  TaskState& t = TheTask();
  kd::event::UnidWords words{};
  std::string_view path;
  if (!kd::event::ParseRepText(entry->text, &words, &path)) {
    Dropped("its text names no document (" + kd::scan::VisibleText(entry->text.c_str()) + ")");
    Finished(*entry);
    return true;
  }
  // Each event is handled with the configuration of its moment.
  LoadSettings();
  if (!kd::config::ConfigurationUsable()) {
    // The defaults nobody chose would pass every finding: the event waits
    // until a configuration loads (the loader has said why in the log).
    return false;
  }
  kd::scan::ScanState& s = kd::scan::State();
  const std::string db_path(path);
  kd::scan::CopyText(s.db_path, sizeof s.db_path, db_path.c_str());
  kd::scan::CopyText(s.db_name, sizeof s.db_name, db_path.c_str());
  const UNID unid = kd::event::UnidOf(words);
  DBHANDLE db = NULLHANDLE;
  STATUS status = NSFDbOpen(db_path.c_str(), &db);
  if (status != NOERROR) {
    Dropped("the database " + kd::scan::VisibleText(db_path.c_str()) + " of the document " +
            kd::UnidHexText(unid) + " cannot be opened (" + StatusText(status) + ")");
    Finished(*entry);
    return true;
  }
  const ScanResult result = ScanDocument(db, unid, entry, &t.journal, lookup);
  if (result != ScanResult::kNotFound && Doc().unsynced) {
    // The save waits for the disk while this thread takes up its next
    // document; the event is finished once the save is there.
    t.syncer.Submit({db, db_path, *entry, unid});
    return true;
  }
  // Closing a database opened for reading loses nothing that is not saved.
  kd::tk::CloseDbQuietly(db);
  if (result == ScanResult::kNotFound) return false;
  kd::scan::InflightForget(unid);
  Finished(*entry);
  return true;
}

// A worker's handling of one event: a document still missing on its last
// try is finished with (Handle has reported it); while no configuration
// loads, the event waits.
bool HandleInWorker(JournalEntry* entry, Lookup lookup) {
  if (Handle(entry, lookup)) return true;
  if (lookup == Lookup::kLast && kd::config::ConfigurationUsable()) {
    Finished(*entry);
    return true;
  }
  return false;
}

void KeepLate(const JournalEntry& entry) {
  TaskState& t = TheTask();
  if (t.late.size() >= kMaxLate) {
    Late oldest = t.late.front();
    t.late.pop_front();
    if (!Handle(&oldest.entry, Lookup::kLast)) Finished(oldest.entry);
  }
  t.late.push_back({entry, std::chrono::steady_clock::now()});
}

// Documents whose events came before their stores committed, tried again;
// one that never arrives is reported on its last try.
void RetryLate() {
  TaskState& t = TheTask();
  if (t.pool.Running()) {
    const auto now = std::chrono::steady_clock::now();
    for (RepJob& job : t.pool.TakeLate()) {
      const Lookup lookup = now - job.since >= kLatePatience ? Lookup::kLast : Lookup::kRetry;
      t.pool.Submit(job.entry, lookup, job.since);
    }
    return;
  }
  if (t.late.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::deque<Late> still;
  for (Late& l : t.late) {
    const bool last = now - l.since >= kLatePatience && kd::config::ConfigurationUsable();
    StatusLine(Msg(msg::kScanning));
    if (!Handle(&l.entry, last ? Lookup::kLast : Lookup::kRetry)) {
      if (last) {
        Finished(l.entry);
      } else {
        still.push_back(l);
      }
    }
  }
  t.late.swap(still);
  StatusLine(Msg(msg::kReady));
}

// One taken event: its record read from behind the platform's event header
// (never past what was copied), checked and journaled before the next take
// acknowledges it; after the quiet period's delay, its document is scanned.
// An event the queue hands out again after a crash is handled only when
// the journal has not seen it.
void HandleTaken(DHANDLE event) {
  TaskState& t = TheTask();
  DWORD size = 0;
  // A size that cannot be read stays 0, which the record check answers as damaged.
  (void)OSMemGetSize(event, &size);
  const auto* block = static_cast<const unsigned char*>(OSLockObject(event));
  const kd::event::ReadResult record = kd::event::ReadRecord(block, size);
  // The event's name: the segment's generation and the serial (a block too
  // short for them is damaged, and has none).
  const bool named = block != nullptr && size >= EVENT_DATA_OFFSET;
  const uint64_t generation = named ? kd::tk::Le64(block + 280) : 0;
  const uint32_t serial = named ? kd::tk::Le32(block + 20) : 0;
  const Seen seen = named ? t.journal.Check(generation, serial) : Seen::kNew;
  if (seen != Seen::kNew) {
    OSUnlockObject(event);
    kd::tk::FreeQuietly(event);  // a block of our own copy: nothing is lost with it
    ServerLog(std::string("Repsweep: an event taken before the task last ended came again; ") +
              (seen == Seen::kDone ? "its document is done" : "it is being handled"));
    return;
  }
  std::string text = record.text;
  bool ok = true;
  if (record.damaged) {
    Console("Queue is damaged !!");
    Dropped("its block is shorter than its record");
    ok = false;
  } else if (record.announced > text.size()) {
    // The hook never writes a text longer than the copy holds: a cut text
    // could name another database.
    Dropped("its text is longer (" + std::to_string(record.announced) +
            " bytes) than an event text may be");
    ok = false;
  } else if (text.find("!!") != std::string::npos) {
    Dropped("it names a database on another server (" + kd::scan::VisibleText(text.c_str()) + ")");
    ok = false;
  }
  JournalEntry entry;
  if (ok && !t.journal.Take(generation, serial, text, &entry) && t.journal.is_open()) {
    ServerLog("Repsweep: the event could not be written into the journal " +
              t.journal.dir() + "; it is handled, but a crash now would lose it");
  }
  OSUnlockObject(event);
  kd::tk::FreeQuietly(event);  // a block of our own copy: nothing is lost with it
  if (!ok) {
    // Dropped for good: delivered again, it is not dropped (and logged) twice.
    if (named && !t.journal.DoneUnjournaled(generation, serial) && t.journal.is_open() &&
        !t.mark_failed.exchange(true)) {
      ServerLog("Repsweep: the done mark cannot be written into the journal " + t.journal.dir() +
                "; an event delivered again after a crash would be handled again");
    }
    return;
  }

  // The delay built up while the queue was quiet, at least a millisecond;
  // a site that set the delay's limit to 0 (RepsweepQuietDelay=0) sleeps
  // not at all.
  if (t.delay_limit_ms > 0) usleep(1000 * (t.delay_ms > 0 ? t.delay_ms : 1));
  t.delay_ms = 0;
  t.idle = false;
  t.idle_rounds = 0;
  if (t.pool.Running()) {
    t.pool.Submit(entry, Lookup::kFresh, std::chrono::steady_clock::now());
    return;
  }
  StatusLine(Msg(msg::kScanning));
  if (!Handle(&entry, Lookup::kFresh)) KeepLate(entry);
  StatusLine(Msg(msg::kReady));
}

bool NamesOneOf(const JournalEntry& entry, const std::vector<UNID>& unids) {
  kd::event::UnidWords words{};
  std::string_view path;
  if (unids.empty() || !kd::event::ParseRepText(entry.text, &words, &path)) return false;
  const UNID unid = kd::event::UnidOf(words);
  for (const UNID& u : unids)
    if (std::memcmp(&u, &unid, sizeof u) == 0) return true;
  return false;
}

// Events taken before the task last ended whose documents were not
// finished: handled first, in the order they were taken. The documents the
// engine was scanning beside others when a crash ended the last run go
// before them, one at a time on this thread while the workers wait, so
// that a second crash names the one.
void Replay(const std::vector<UNID>& suspects, bool alone) {
  TaskState& t = TheTask();
  int damaged = 0;
  std::vector<JournalEntry> pending = t.journal.Pending(&damaged);
  if (damaged != 0) {
    ServerLog("Repsweep: " + std::to_string(damaged) +
              " journal entries were cut short by a crash and are dropped");
  }
  if (pending.empty()) return;
  ServerLog("Repsweep: " + std::to_string(pending.size()) +
            " events taken before the task last ended are handled now");
  if (!suspects.empty()) {
    std::vector<JournalEntry> rest;
    kd::scan::InflightAlone(true);
    for (JournalEntry& e : pending) {
      if (!NamesOneOf(e, suspects)) {
        rest.push_back(e);
        continue;
      }
      StatusLine(Msg(msg::kScanning));
      if (!Handle(&e, Lookup::kRetry)) rest.push_back(e);  // not there yet: as any other
    }
    kd::scan::InflightAlone(alone);
    pending.swap(rest);
  }
  for (JournalEntry& e : pending) {
    if (t.pool.Running()) {
      t.pool.Submit(e, Lookup::kRetry, std::chrono::steady_clock::now());
      continue;
    }
    StatusLine(Msg(msg::kScanning));
    if (!Handle(&e, Lookup::kRetry)) KeepLate(e);
  }
  StatusLine(Msg(msg::kReady));
}

void IdlePass() {
  TaskState& t = TheTask();
  t.idle = false;
  ++t.idle_rounds;
  t.stop = AddInIdle() != 0;
  RetryLate();
  if (t.idle_rounds > kPatternRounds) {
    t.stop = AddInIdle() != 0;
    const int version = get_pattern_version();
    if (version != t.pattern_version) {
      LogVersion(version);
      t.pattern_version = version;
    }
    t.idle_rounds = 0;
  }
}

}  // namespace
}  // namespace kd::rep

// For sanitizer builds: the engine initialises the crypto library once per
// process and never frees what that allocates; that is no leak of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

using namespace kd::rep;

STATUS AddInMain(DHANDLE, int, char*[]) {
  OSRegisterStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  TaskState& t = TheTask();
  t.stop = false;
  t.idle = false;
  t.idle_rounds = 0;
  StatusLine(Msg(msg::kStarting));
  ServerLog(Msg(msg::kRule));
  ServerLog(Msg(msg::kBannerTitle));
  ServerLog(Msg(msg::kBannerVersion));
  ServerLog(Msg(msg::kRule));
  ServerLog(Msg(msg::kBannerPurpose));

  t.pattern_version = scan_init();
  if (t.pattern_version == -1) {
    ServerLog(Msg(msg::kEngineFailed));
  } else {
    LogVersion(t.pattern_version);
  }

  STATUS status = EventQueueAlloc(kd::event::kRepQueue);
  if (status != NOERROR) return ERR(status);
  status = EventRegisterEventRequest(kd::event::kType, kd::event::kSeverity, kd::event::kRepQueue,
                                     kd::event::kRepDest);
  if (status != NOERROR) return ERR(status);

  // Ready once events reach the task: the queue and its request are there.
  StatusLine(Msg(msg::kReady));

  LoadSettings();
  t.delay_limit_ms = QuietDelayLimitMs();
  kd::scan::ScanState& s = kd::scan::State();
  status = SECKFMGetUserName(s.server_name);
  if (status != NOERROR) {
    Console(StatusText(status).c_str());
    t.stop = true;
  }
  ovs_rep_register(-1, " ");

  if (!t.journal.Open(kJournalDir)) {
    ServerLog(std::string("Repsweep: the journal ") + kJournalDir +
              " cannot be opened; events taken when the task dies are lost");
  }
  const std::vector<UNID> suspects =
      kd::scan::InflightStart("repsweep.inflight", "Repsweep", "document", kd::scan::LastSignal());
  const int workers = t.stop ? 1 : ConfiguredWorkers();
  kd::scan::InflightAlone(workers <= 1);
  // With one worker no syncer starts: each save waits for the disk itself.
  (void)t.syncer.Start(workers, SaveSynced);
  if (workers > 1) {
    t.pool.Start(workers, HandleInWorker);
    ServerLog("Repsweep handles up to " + std::to_string(workers) + " documents at once");
  }
  // Set up: the server learns the task has come up (a restart after a
  // crash in the replay below is then as quick as one after any other), and
  // a stop asked for meanwhile is seen.
  if (!t.stop) t.stop = AddInIdle() != 0;
  if (!t.stop) Replay(suspects, workers <= 1);

  while (!t.stop) {
    DHANDLE event = NULLHANDLE;
    status = EventQueueGet(kd::event::kRepQueue, &event);
    if (ERR(status) == ERR_QUEUE_EMPTY) {
      t.idle = true;
      t.delay_ms += kDelayStep;
      if (t.delay_ms > t.delay_limit_ms) t.delay_ms = t.delay_limit_ms;
      t.take_failure.clear();
    } else if (status == NOERROR) {
      t.take_failure.clear();
      HandleTaken(event);
    } else {
      // Logged once per run of the same failure; the stop query is asked
      // on every failed take (it waits briefly), so no failure keeps the
      // task from stopping or spins it.
      const std::string text = StatusText(status);
      if (text != t.take_failure) {
        ServerLog("Repsweep: events cannot be taken from " + std::string(kd::event::kRepQueue) +
                  ": " + text);
        t.take_failure = text;
      }
      StatusLine(Msg(msg::kReady));
      t.stop = AddInIdle() != 0;
    }
    if (t.idle) IdlePass();
  }

  // The documents in the workers' hands are finished; those waiting stay
  // in the journal for the next start.
  t.pool.Stop();
  t.syncer.Stop();
  // The task stops either way; the freed queue takes its requests with it.
  (void)EventDeregisterEventRequest(kd::event::kType, kd::event::kSeverity, kd::event::kRepQueue);
  EventQueueFree(kd::event::kRepQueue);
  StatusLine(Msg(msg::kStopping));
  ServerLog(Msg(msg::kStopped));
  scan_terminate();
  return NOERROR;
}
