// mailstats.h - the mail task's own counts of the mails it has handled:
// per hour, and how long each was held, kept in a small file of the data
// directory (mailstats.bin) that the task's workers add to and the web
// console reads. The file outlives the console and the task (a restart of
// either loses nothing) and holds a week and a day of hours.
//
// Every call runs with the data directory as the current directory, as
// every program of the system does. Writers and readers take the file's
// lock (flock), so counts from several workers and processes add up.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

namespace kd::mailstats {

inline constexpr char kFileName[] = "mailstats.bin";
// Upper bounds (seconds) of the hold-to-release histogram.
inline constexpr std::array<double, 10> kHoldBounds = {0.5, 1, 2, 5, 10, 30, 60, 300, 900, 3600};
inline constexpr int kHours = 24 * 8;

struct Counts {
  uint64_t handled = 0;  // since the file was made
  // Cumulative bucket counts, one per bound and then +Inf (= handled).
  std::array<uint64_t, kHoldBounds.size() + 1> buckets{};
  double hold_sum = 0;  // seconds
  // Hour start (seconds since 1970) and the mails handled in it, oldest first.
  std::vector<std::pair<std::time_t, uint64_t>> hours;
  // Mails handled in the hours from the one holding `since` on.
  uint64_t HandledSince(std::time_t since) const;
};

// Adds one mail handled at `now` (seconds since 1970) after a hold of
// `held` seconds. False when the file cannot be made or written.
bool Record(double held, double now);
// The counts; false (and all zero) when there is no file yet or it is not
// one of ours.
bool Read(Counts* out);

}  // namespace kd::mailstats
