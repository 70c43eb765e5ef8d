// workers.h - the mail task's workers: several mails handled at once.
//
// The event loop and the sweep stay on the task's main thread; they hand
// each mail to the pool, and one worker handles the mail whole, with its own
// per-document state (scan state, configuration, mail state are per thread),
// its own registration with the hook's guard and its own temporary
// directory. A mail already waiting or in a worker's hands is not handed out
// twice. The queue is short (as long as there are workers): while it is
// full the event loop waits, so untaken events stay in the platform's queue.
// A mail handed out but not finished when the task stops or dies keeps its
// hold, and the sweep at the next start takes it up.
//
// With one worker nothing of this runs: the main thread handles each mail
// itself, as the task always did.
#pragma once

#include <chrono>
#include <vector>

#include "common/workerpool.h"
#include "mailsweep.h"

namespace kd::mail {

using SteadyClock = std::chrono::steady_clock;

// A mail named by an event before its store committed.
struct LateMail {
  UNID unid;
  SteadyClock::time_point since;
};

// The MailWorkers setting: 1 to 8, default the number of cores, at most 8.
int ConfiguredWorkers();

// What every thread that handles mail does first: the configuration, the
// scan state's profile and directories, the server's name. False (with the
// reason on the console) when the server's name cannot be read.
bool PrepareMailThread(int worker);

class MailPool {
 public:
  // Starts `count` workers (2 or more).
  void Start(int count);
  bool Running() const { return pool_.Running(); }
  // Hands a mail to the workers, waiting while the queue is full. `since`
  // is when its event came (for the late-mail patience).
  void Submit(const UNID& unid, Lookup lookup, SteadyClock::time_point since) {
    pool_.Submit({unid, lookup, since});
  }
  // The mails that were not there yet when a worker looked (taken out).
  std::vector<LateMail> TakeLate();
  // True while no mail is waiting or in hand.
  bool Idle() { return pool_.Idle(); }
  // Lets the workers finish the mails in their hands and ends them; mails
  // still waiting keep their hold for the next sweep.
  void Stop() { pool_.Stop(); }

 private:
  struct Job {
    UNID unid;
    Lookup lookup;
    SteadyClock::time_point since;
  };
  kd::scan::WorkerPool<Job> pool_;
};

}  // namespace kd::mail
