// state.h - the library's process-wide state: written by HookInit (and
// cleared by HookTerm) before and after the handlers run, only read by them.
#pragma once

#include <cstddef>

#include "platform/notes.h"
#include "rules.h"

namespace kd::notehook {

inline constexpr long kDefaultRepQueueWaitMs = 10000;
inline constexpr long kMaxRepQueueWaitSeconds = 600;

struct HookState {
  char server_name[MAXUSERNAME] = {};
  // notes.ini MailReleaseUnscanned=1: a new mail whose event cannot be
  // posted loses its routing hold and is delivered unscanned, for sites
  // that put mail flow before scanning. Off: it stays held for the sweep.
  bool release_unscanned = false;
  // notes.ini RepQueueWait (seconds): how long a replication event waits
  // for room in a full queue. The replication task is then behind a burst
  // of stores; the wait holds the store back until the task has caught up,
  // where a failed post would leave the document unscanned. 0: no wait.
  long rep_queue_wait_ms = kDefaultRepQueueWaitMs;
  bool reporting = false;
  bool all = false;
  char mode[kModeSize] = {};
  std::size_t count = 0;
  char entries[kMaxSelectEntries][kSelectEntrySize] = {};

  Selection selection() const {
    Selection s;
    s.reporting = reporting;
    s.all = all;
    s.mode = mode[0];
    s.entries = entries;
    s.count = count;
    return s;
  }
};

HookState& State();

}  // namespace kd::notehook
