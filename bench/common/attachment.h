// attachment.h - the attachment bytes the benchmarks send and scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kd::bench {

// `size` bytes that no signature matches, distinct per seed; with a marker
// (the EICAR string for an infected one) at a seed-dependent place inside.
inline std::string Attachment(unsigned seed, const std::string& marker, std::size_t size = 100 * 1000) {
  std::string data(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  if (!marker.empty() && size >= marker.size()) {
    // Clear of both ends where there is room; anywhere in a small one.
    std::size_t at = size >= 2000 + marker.size() ? 1000 + (seed * 7919) % (size - 2000)
                                                  : (seed * 7919) % (size - marker.size() + 1);
    data.replace(at, marker.size(), marker);
  }
  return data;
}

}  // namespace kd::bench
