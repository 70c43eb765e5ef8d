// routerloop.h - the router on a thread of its own, woken by changes of
// mail.box.
//
// A pass runs when mail.box changes and, failing that, at the latest one
// interval after the previous pass ended. Changes are seen through inotify
// on the data directory: the platform touches mail.box (its times change)
// once an update of it has committed, in whichever process, and a new
// mail.box is created or renamed into place. So a mail released or stored by
// another process is routed within a few milliseconds instead of waiting for
// the next timed pass, and the pass sees the commit however long its sync
// took.
//
// Waking rules:
//  - changes seen between passes, or during a pass that itself wrote
//    nothing to mail.box, start a pass once they have been quiet for
//    kSettle (at most kSettleCap after the first): a burst of commits gets
//    one pass;
//  - every change also gets a second pass that starts kLate after it;
//  - changes seen during a pass that wrote to mail.box may be the router's
//    own: they get only that late pass, so the router's own writes cost one
//    empty pass, never a loop; after a pass whose write to mail.box failed
//    they get none (the failing write would otherwise repeat every kLate),
//    and the next timed pass tries again.
// When the directory cannot be watched, passes run every interval only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "router.h"

namespace kd::server {

class RouterLoop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kSettle{1000};
  static constexpr std::chrono::microseconds kSettleCap{2000};
  static constexpr std::chrono::milliseconds kLate{20};

  // REQUIRES: the platform is initialised on dataDir. Starts the thread;
  // the first pass runs at once.
  RouterLoop(std::string dataDir, std::chrono::milliseconds interval);
  ~RouterLoop();
  RouterLoop(const RouterLoop&) = delete;
  RouterLoop& operator=(const RouterLoop&) = delete;

  // Ends the thread after the mail it is on; returns when it has ended.
  void Stop();

  const RouterCounters& counters() const { return router_.counters(); }
  // Passes run so far.
  uint64_t passes() const { return passes_.load(); }
  // Whether changes of mail.box wake the router (false: timed passes only).
  bool watching() const { return watchFd_ >= 0; }

 private:
  void Loop();
  // Reads the queued inotify events; true when one was about mail.box.
  bool Drain();

  Router router_;
  std::string dataDir_;
  std::chrono::milliseconds interval_;
  int watchFd_ = -1;
  int stopFd_ = -1;  // eventfd: Stop() wakes the waiting thread
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> passes_{0};
  std::thread thread_;
};

}  // namespace kd::server
