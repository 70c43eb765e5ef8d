// routerloop.cc - when the router runs its passes.
#include "routerloop.h"

#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/notes.h"

namespace kd::server {
namespace {

using TimePoint = RouterLoop::Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

// A committed update of mail.box touches the file (its times change), and
// a new mail.box is created or renamed into place: either means mail may be
// ready. Writes are not watched: they come before the commit is visible, and
// each write of any database in the directory would wake the router (and
// cost its writer an event).
bool IsMailBoxFile(const char* name) { return strcasecmp(name, "mail.box") == 0; }

// The later of two due times, where kNever stands for none.
TimePoint Later(TimePoint a, TimePoint b) {
  if (a == kNever) return b;
  if (b == kNever) return a;
  return std::max(a, b);
}

void Log(const std::string& text) { AddInLogMessageText("%s", NOERROR, text.c_str()); }

}  // namespace

RouterLoop::RouterLoop(std::string dataDir, std::chrono::milliseconds interval)
    : dataDir_(std::move(dataDir)), interval_(interval) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int error = errno;
  if (watchFd_ >= 0 &&
      inotify_add_watch(watchFd_, dataDir_.c_str(), IN_ATTRIB | IN_CREATE | IN_MOVED_TO) < 0) {
    error = errno;
    close(watchFd_);
    watchFd_ = -1;
  }
  if (watchFd_ < 0) {
    Log(std::string("Router: changes of mail.box cannot be watched (") + std::strerror(error) +
        "); a pass runs every " + std::to_string(interval_.count()) + " ms");
  }
  thread_ = std::thread([this] { Loop(); });
}

RouterLoop::~RouterLoop() {
  Stop();
  if (watchFd_ >= 0) close(watchFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

void RouterLoop::Stop() {
  stopping_.store(true);
  router_.RequestStop();
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(stopFd_, &one, sizeof one);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
}

bool RouterLoop::Drain() {
  if (watchFd_ < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(watchFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      // An overflowed queue may have lost a change of mail.box.
      if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && IsMailBoxFile(e->name))) changed = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return changed;
}

void RouterLoop::Loop() {
  TimePoint timedDue = Clock::now();             // the first pass at once
  TimePoint firstSeen = kNever, lastSeen = kNever;  // writes no pass has started after
  TimePoint lateDue = kNever;  // a pass must start at or after this
  while (!stopping_.load()) {
    TimePoint now = Clock::now();
    TimePoint fastDue =
        firstSeen == kNever ? kNever : std::min(lastSeen + kSettle, firstSeen + kSettleCap);
    TimePoint due = std::min({timedDue, fastDue, lateDue});
    if (due <= now) {
      firstSeen = lastSeen = kNever;
      if (lateDue <= now) lateDue = kNever;
      // Writes queued until now are what this pass looks at; they still
      // need the late pass, as their commits may not be visible yet.
      if (Drain()) lateDue = Later(lateDue, now + kLate);
      PassResult r = router_.RunOnce();
      passes_.fetch_add(1);
      TimePoint end = Clock::now();
      timedDue = end + interval_;
      if (Drain()) {  // writes made while the pass ran
        if (r.writes == 0) {
          firstSeen = lastSeen = end;  // not ours: someone else's
          lateDue = Later(lateDue, end + kLate);
        } else if (r.writes == r.routed + r.dead) {
          lateDue = Later(lateDue, end + kLate);  // ours, maybe others' too
        }
        // else a write failed: the timed pass tries again.
      }
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                static_cast<long>(wait.count() % 1000000000)};
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
    int n = ppoll(fds, watchFd_ >= 0 ? 2 : 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      // Should not happen; sleep out the wait rather than spin.
      std::this_thread::sleep_for(std::min<Clock::duration>(due - now, interval_));
      continue;
    }
    if (n > 0 && (fds[1].revents & POLLIN) && Drain()) {
      TimePoint t = Clock::now();
      if (firstSeen == kNever) firstSeen = t;
      lastSeen = t;
      lateDue = Later(lateDue, t + kLate);
    }
  }
}

}  // namespace kd::server
