// workers.cc - the mail task's worker pool (see workers.h).
#include "workers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/catalog.h"
#include "common/scanstate.h"
#include "ovshare/ovshare.h"

namespace kd::mail {
namespace {

constexpr std::size_t kMaxLateMail = 1024;

bool SameUnid(const UNID& a, const UNID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

int ConfiguredWorkers() { return kd::scan::ConfiguredWorkers("MailWorkers"); }

bool PrepareMailThread(int worker) {
  if (worker >= 0) (void)ovs_set_worker(worker);  // 0 to 7: always a valid index
  kd::scan::State().worker = worker;
  LoadSettings();
  const STATUS status = SECKFMGetUserName(kd::scan::State().server_name);
  if (status != NOERROR) {
    char text[256];
    OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
    Console(text);
    return false;
  }
  return true;
}

MailPool::~MailPool() { Stop(); }

void MailPool::Start(int count) {
  limit_ = static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Work(i); });
}

bool MailPool::InFlight(const UNID& unid) const {
  for (const Job& j : queue_)
    if (SameUnid(j.unid, unid)) return true;
  for (const UNID& u : in_hand_)
    if (SameUnid(u, unid)) return true;
  return false;
}

void MailPool::Submit(const UNID& unid, Lookup lookup, SteadyClock::time_point since) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [this] { return stop_ || queue_.size() < limit_; });
  if (stop_ || InFlight(unid)) return;
  queue_.push_back({unid, lookup, since});
  work_.notify_one();
}

std::vector<LateMail> MailPool::TakeLate() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LateMail> out;
  out.swap(late_);
  return out;
}

bool MailPool::Idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.empty() && busy_ == 0;
}

void MailPool::Stop() {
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

void MailPool::Work(int worker) {
  if (!PrepareMailThread(worker)) {
    // Without the server's name no mail can be handled right; the others
    // work on, and the task's own check at start has said why.
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job job = queue_.front();
    queue_.pop_front();
    in_hand_.push_back(job.unid);
    if (busy_++ == 0) StatusLine(kd::catalog::Lookup(msg::kScanning));
    room_.notify_one();
    lock.unlock();

    ProcessMail(&job.unid, job.lookup);
    const bool missing = Mail().not_found && job.lookup != Lookup::kLast;

    lock.lock();
    in_hand_.erase(std::find_if(in_hand_.begin(), in_hand_.end(),
                                [&](const UNID& u) { return SameUnid(u, job.unid); }));
    // Bounded: beyond it a late mail is left to the sweep, which finds it
    // by its hold item once it is there.
    if (missing && late_.size() < kMaxLateMail) late_.push_back({job.unid, job.since});
    if (--busy_ == 0 && queue_.empty()) StatusLine(kd::catalog::Lookup(msg::kReady));
  }
}

}  // namespace kd::mail
