// bench_usage.h - the --help of the benchmarks: each one says what it
// measures, against what, and what its arguments are.
#pragma once

#include <cstdio>
#include <cstring>

namespace kd::bench {

// True (after printing `usage` to standard output) when the command line
// asks for help; the benchmark then ends with status 0.
inline bool WantsHelp(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace kd::bench
