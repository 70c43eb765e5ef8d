// stats.h - the mail counts the console shows: what the mail task has
// recorded of the mails it handled (common/mailstats.h), per hour and with
// the time each was held. They live in the data directory, so a restart of
// the console or of the task loses nothing.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "common/mailstats.h"

namespace kd::console {

class MailStats {
 public:
  // Upper bounds (seconds) of the hold-to-release histogram.
  static constexpr std::array<double, kd::mailstats::kHoldBounds.size()> kBounds = kd::mailstats::kHoldBounds;

  // Takes the task's counts as they are now.
  void Load(const kd::mailstats::Counts& counts) { counts_ = counts; }

  // Mails released at or after `since` (from the start of its hour).
  uint64_t ReleasedSince(std::time_t since) const { return counts_.HandledSince(since); }
  uint64_t released() const { return counts_.handled; }
  // Cumulative bucket counts (one per bound, then +Inf), and the sum.
  std::array<uint64_t, kBounds.size() + 1> buckets() const { return counts_.buckets; }
  double held_seconds_sum() const { return counts_.hold_sum; }

 private:
  kd::mailstats::Counts counts_;
};

}  // namespace kd::console
