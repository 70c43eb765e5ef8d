// savesync.cc - the syncer of the document saves (see savesync.h).
#include "savesync.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "platform/toolkit.h"

namespace kd::rep {
namespace {

// One flag for the whole process: the latest Start or Stop of any SaveSyncer sets it.
std::atomic<bool> g_deferred{false};

}  // namespace

bool SavesDeferred() { return g_deferred.load(std::memory_order_relaxed); }

bool SaveSyncer::Start(int threads, Done done) {
  done_ = std::move(done);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
  }
  for (int i = 0; threads > 1 && i < threads; ++i) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      // The system refused another thread: those already started carry on, and limit_ counts only
      // them.
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = threads_.size();
  g_deferred = !threads_.empty();
  return !threads_.empty();
}

// Runs without mu_ held, on a syncer or on Submit's caller. The handle is closed before done_
// runs, so done_ can use the path and entry but not db.
void SaveSyncer::Finish(const PendingSave& save) {
  const STATUS synced = NSFDbMakeDurable(save.db);
  kd::tk::CloseDbQuietly(save.db);
  if (done_) done_(save, synced);
}

void SaveSyncer::Submit(PendingSave save) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!threads_.empty() && !stop_) {
      // Queued and busy saves count together: with limit_ 3, two syncing and one queued make a
      // fourth wait.
      room_.wait(lock, [this] { return stop_ || queue_.size() + busy_ < limit_; });
      // Once stopping, the syncers may be gone: the caller syncs itself.
      if (!stop_) {
        queue_.push_back(std::move(save));
        work_.notify_one();
        return;
      }
    }
  }
  Finish(save);
}

void SaveSyncer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    PendingSave save = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    Finish(save);
    lock.lock();
    // The place is freed only after done_ has returned, so a slow callback also holds back Submit.
    --busy_;
    room_.notify_one();
  }
}

void SaveSyncer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  // Joined without mu_, which Run needs to drain the queue. A second Stop, as from the destructor,
  // finds no threads.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  g_deferred = false;
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = 0;
}

}  // namespace kd::rep
