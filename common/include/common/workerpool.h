// workerpool.h - a scan task's workers: several notes handled at once.
//
// The task's main thread hands jobs to the pool; one worker handles a job
// whole, on a thread the task prepares first (its per-thread scan state,
// configuration, guard slot and temporary directory). Two jobs for the
// same note are never in two workers' hands at once: a task either drops
// a job for a note that is already waiting or in hand, or has it wait
// until the earlier one is done. The queue is as long as there are
// workers: while it is full, Submit waits, so untaken events stay in the
// platform's queue. A job whose note is not there yet is kept as late and
// handed back by TakeLate for a later try.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kd::scan {

template <typename Job>
class WorkerPool {
 public:
  struct Setup {
    // What each thread does first; false ends that thread (the task has
    // said why).
    std::function<bool(int worker)> prepare;
    // The note a job is for.
    std::function<std::string(const Job&)> key;
    // Handles a job; false when its note is not there yet (it is kept as
    // late). `crowded`: the late jobs have reached `crowded_at`.
    std::function<bool(Job& job, bool crowded)> handle;
    // The first job taken after none, and the last one done.
    std::function<void(bool busy)> status;
    bool drop_duplicates = false;       // a job for a note waiting or in hand is dropped
    std::size_t late_limit = SIZE_MAX;  // late jobs kept; beyond it one is let go
    std::size_t crowded_at = SIZE_MAX;
  };

  ~WorkerPool() { Stop(); }

  // Starts `count` workers (2 or more).
  void Start(int count, Setup setup) {
    setup_ = std::move(setup);
    limit_ = static_cast<std::size_t>(count);
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Work(i); });
  }
  bool Running() const { return !threads_.empty(); }

  // Hands a job to the workers, waiting while the queue is full.
  void Submit(Job job) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return stop_ || queue_.size() < limit_; });
    if (stop_) return;
    if (setup_.drop_duplicates) {
      const std::string key = setup_.key(job);
      if (InHand(key) || std::any_of(queue_.begin(), queue_.end(),
                                     [&](const Job& j) { return setup_.key(j) == key; }))
        return;
    }
    queue_.push_back(std::move(job));
    work_.notify_all();
  }

  // The jobs whose notes were not there yet (taken out).
  std::vector<Job> TakeLate() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Job> out;
    out.swap(late_);
    return out;
  }

  // True while no job is waiting or in hand.
  bool Idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.empty() && busy_ == 0;
  }

  // Lets the workers finish the jobs in their hands and ends them; the
  // jobs still waiting are dropped (the task keeps them in its own way).
  void Stop() {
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

 private:
  bool InHand(const std::string& key) const {
    return std::find(in_hand_.begin(), in_hand_.end(), key) != in_hand_.end();
  }

  void Work(int worker) {
    if (!setup_.prepare(worker)) return;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // The first job whose note no other worker has in hand.
      auto next = queue_.end();
      work_.wait(lock, [&] {
        if (stop_) return true;
        next = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return !InHand(setup_.key(j)); });
        return next != queue_.end();
      });
      if (stop_) return;
      Job job = std::move(*next);
      queue_.erase(next);
      const std::string key = setup_.key(job);
      in_hand_.push_back(key);
      if (busy_++ == 0) setup_.status(true);
      room_.notify_one();
      const bool crowded = late_.size() >= setup_.crowded_at;
      lock.unlock();

      const bool done = setup_.handle(job, crowded);

      lock.lock();
      in_hand_.erase(std::find(in_hand_.begin(), in_hand_.end(), key));
      if (!done && late_.size() < setup_.late_limit) late_.push_back(std::move(job));
      if (--busy_ == 0 && queue_.empty()) setup_.status(false);
      work_.notify_all();  // a job of the note let go may be taken now
    }
  }

  Setup setup_;
  std::mutex mu_;
  std::condition_variable work_;  // a job came, a note was let go, or stop
  std::condition_variable room_;  // a job was taken
  std::deque<Job> queue_;
  std::vector<std::string> in_hand_;  // the notes of the jobs in hand
  std::vector<Job> late_;
  std::vector<std::thread> threads_;
  std::size_t limit_ = 1;
  std::size_t busy_ = 0;
  bool stop_ = false;
};

}  // namespace kd::scan
