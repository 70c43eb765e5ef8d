// workers.h - the replication task's workers: several documents at once.
//
// The event loop stays on the task's main thread: it takes each event,
// writes it into the journal and hands it to the pool; one worker handles
// the document whole, with its own per-document state (scan state,
// configuration, document state are per thread), its own registration with
// the hook's guard and its own temporary directory. Two events of one
// document are never in two workers' hands at once: the later waits for
// the earlier. The queue is short (as long as there are workers): while it
// is full the event loop waits, so untaken events stay in the platform's
// queue. An event handed out but not finished when the task stops or dies
// is still in the journal, and the next start handles it.
//
// With one worker nothing of this runs: the main thread handles each
// event itself, as the task always did.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "common/workerpool.h"
#include "journal.h"
#include "repsweep.h"

namespace kd::rep {

using SteadyClock = std::chrono::steady_clock;

// The RepsweepWorkers setting: 1 to 8, default the number of cores, at most 8.
int ConfiguredWorkers();

// What every thread that handles documents does first: its slot in the
// guard's registrations, its temporary directory, the configuration, the
// server's name. False (with the reason on the console) when the server's
// name cannot be read.
bool PrepareRepThread(int worker);

struct RepJob {
  JournalEntry entry;
  Lookup lookup;
  SteadyClock::time_point since;  // when the event came (the late patience)
};

class RepPool {
 public:
  // Handles one event; false when its document is not there yet (the job
  // is kept as late and offered again by the event loop's idle pass).
  using Handler = std::function<bool(JournalEntry*, Lookup)>;
  // Starts `count` workers (2 or more).
  void Start(int count, Handler handle);
  bool Running() const { return pool_.Running(); }
  // Hands an event to the workers, waiting while the queue is full.
  void Submit(const JournalEntry& entry, Lookup lookup, SteadyClock::time_point since) {
    pool_.Submit({entry, lookup, since});
  }
  // The events whose documents were not there yet (taken out).
  std::vector<RepJob> TakeLate() { return pool_.TakeLate(); }
  // Lets the workers finish the documents in their hands and ends them;
  // events still waiting stay in the journal for the next start.
  void Stop() { pool_.Stop(); }

 private:
  kd::scan::WorkerPool<RepJob> pool_;
};

}  // namespace kd::rep
