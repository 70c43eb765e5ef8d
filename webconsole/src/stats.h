// stats.h - what the console counts itself: held mails watched in mail.box
// until their hold ends (the mail task has handled them), with the time
// each was held.
//
// The counts live in this process: they start at zero when the console
// starts, as Prometheus counters do after a restart.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "data.h"

namespace kd::console {

class MailStats {
 public:
  // Upper bounds (seconds) of the hold-to-release histogram.
  static constexpr std::array<double, 10> kBounds = {0.5, 1, 2, 5, 10, 30, 60, 300, 900, 3600};

  // One look at mail.box's held mails at `now` (seconds since 1970): a mail seen held before
  // and no longer held (or gone) counts as released after its hold time.
  void Observe(const std::vector<HeldMail>& held, double now);

  // Mails released at or after `since`.
  uint64_t ReleasedSince(std::time_t since) const;
  uint64_t released() const { return released_; }
  // Cumulative bucket counts (one per bound, then +Inf), and the sum.
  std::array<uint64_t, kBounds.size() + 1> buckets() const { return buckets_; }
  double held_seconds_sum() const { return sum_; }
  size_t watched() const { return watched_.size(); }

 private:
  std::map<std::string, double> watched_;  // universal ID -> held since (seconds)
  std::map<std::time_t, uint64_t> per_hour_;    // hour start -> releases
  uint64_t released_ = 0;
  std::array<uint64_t, kBounds.size() + 1> buckets_{};
  double sum_ = 0;
};

}  // namespace kd::console
