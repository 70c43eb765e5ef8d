// workers.cc - the replication task's worker pool (see workers.h).
#include "workers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/catalog.h"
#include "common/scanstate.h"
#include "ovshare/ovshare.h"

namespace kd::rep {
namespace {

// Beyond this many late events, a document still missing gets its last
// try at once (and is reported as missing).
constexpr std::size_t kMaxLate = 1024;

}  // namespace

int ConfiguredWorkers() { return kd::scan::ConfiguredWorkers("RepsweepWorkers"); }

bool PrepareRepThread(int worker) {
  if (worker >= 0) (void)ovs_set_worker(worker);  // 0 to 7: always a valid index
  kd::scan::State().worker = worker;
  LoadSettings();
  ovs_rep_register(-1, " ");
  const STATUS status = SECKFMGetUserName(kd::scan::State().server_name);
  if (status != NOERROR) {
    Console(StatusText(status).c_str());
    return false;
  }
  return true;
}

RepPool::~RepPool() { Stop(); }

void RepPool::Start(int count, Handler handle) {
  handle_ = std::move(handle);
  limit_ = static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Work(i); });
}

bool RepPool::InHand(const std::string& text) const {
  return std::find(in_hand_.begin(), in_hand_.end(), text) != in_hand_.end();
}

void RepPool::Submit(const JournalEntry& entry, Lookup lookup, SteadyClock::time_point since) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [this] { return stop_ || queue_.size() < limit_; });
  if (stop_) return;  // journaled: the next start handles it
  queue_.push_back({entry, lookup, since});
  work_.notify_all();
}

std::vector<RepJob> RepPool::TakeLate() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RepJob> out;
  out.swap(late_);
  return out;
}

void RepPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  work_.notify_all();
  room_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void RepPool::Work(int worker) {
  if (!PrepareRepThread(worker)) {
    // Without the server's name no document can be handled right; the
    // others work on, and the task's own check at start has said why.
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The first job whose document no other worker has in hand.
    auto next = queue_.end();
    work_.wait(lock, [&] {
      if (stop_) return true;
      next = std::find_if(queue_.begin(), queue_.end(), [&](const RepJob& j) { return !InHand(j.entry.text); });
      return next != queue_.end();
    });
    if (stop_) return;
    RepJob job = *next;
    queue_.erase(next);
    in_hand_.push_back(job.entry.text);
    if (busy_++ == 0) StatusLine(kd::catalog::Lookup(msg::kScanning));
    room_.notify_one();
    const bool crowded = late_.size() >= kMaxLate;
    lock.unlock();

    bool done = handle_(&job.entry, job.lookup);
    if (!done && crowded) done = handle_(&job.entry, Lookup::kLast);

    lock.lock();
    in_hand_.erase(std::find(in_hand_.begin(), in_hand_.end(), job.entry.text));
    if (!done) late_.push_back(job);
    if (--busy_ == 0 && queue_.empty()) StatusLine(kd::catalog::Lookup(msg::kReady));
    work_.notify_all();  // a job of the document let go may be taken now
  }
}

}  // namespace kd::rep
