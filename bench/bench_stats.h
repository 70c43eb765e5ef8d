// bench_stats.h - the figures the benchmarks print of their rounds.
#pragma once

#include <algorithm>
#include <vector>

namespace kd::bench {

// The middle of the values (the upper one of the two middles of an even
// count); 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kd::bench
