// clamd_bench - the engine alone against clamd's INSTREAM, thread for stream.
//
// The same files (100 KB of pseudo-random bytes, every tenth with the EICAR
// string inside) and the same signatures (the sample pattern set the mail
// road scans with) on both sides, in the same run:
//   engine: scan_file from N threads, each going round the files from its
//           own place, for SECONDS;
//   clamd:  the private clamd of bench/common, N INSTREAM connections at
//           once for SECONDS.
// For N = 1, 2, 4 and 8, ROUNDS alternating rounds (the side that goes first
// alternates too); prints the median rate of each and the ratio engine /
// clamd. Every answer on both sides is checked against what the file holds.
// Both sides scan every file: the engine's and clamd's clean-file caches are
// off, as the same files come round many times.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "attachment.h"
#include "../../platform/vxcore/tests/fixtures.h"
#include "bridge_internal.h"
#include "clamd.h"
#include "scanbridge/scanbridge.h"

#include "../bench_stats.h"
#include "../bench_usage.h"

using namespace fixtures;
using Clock = std::chrono::steady_clock;
using kd::bench::ClamdFile;

namespace {

using kd::bench::Median;

constexpr size_t kFileSize = 100 * 1000;

bool NoCache(const char* name, char* buf, uint16_t len) {
  if (std::string(name) != "VxDisableCache") return false;
  std::snprintf(buf, len, "1");
  return true;
}

// Files a second scan_file does from `threads` threads for `seconds`; -1
// (with *why) when an answer was wrong.
double EngineRate(const std::vector<ClamdFile>& files, int threads, double seconds, std::string* why) {
  struct Out {
    long scans = 0;
    Clock::time_point end{};
    std::string failure;
  };
  std::vector<Out> out(static_cast<size_t>(threads));
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    size_t start = files.size() * static_cast<size_t>(t) / static_cast<size_t>(threads);
    pool.emplace_back([&, start, t] {
      Out& o = out[static_cast<size_t>(t)];
      for (size_t k = start; Clock::now() < deadline; ++k) {
        const ClamdFile& f = files[k % files.size()];
        VirusInfo* list = nullptr;
        int n = scan_file(f.path.c_str(), &list);
        bool found = n > 0 && list && list->engineCode1 != VI_KIND_UNSCANNED;
        std::string name = list ? list->virusName : "";
        free_virus_info(list);
        if (f.infected ? !found : n != 0) {
          o.failure = "scan_file answered " + std::to_string(n) + " finding(s) " + name + " for " + f.path +
                      ", which is " + (f.infected ? "infected" : "clean");
          break;
        }
        ++o.scans;
      }
      o.end = Clock::now();
    });
  }
  for (auto& t : pool) t.join();
  long scans = 0;
  Clock::time_point last = t0;
  for (const Out& o : out) {
    if (!o.failure.empty()) {
      *why = o.failure;
      return -1;
    }
    scans += o.scans;
    last = std::max(last, o.end);
  }
  double span = std::chrono::duration<double>(last - t0).count();
  return span > 0 ? static_cast<double>(scans) / span : -1;
}

}  // namespace

constexpr char kUsage[] =
    "usage: clamd_bench [FILES [SECONDS [ROUNDS]]]\n"
    "  The engine alone (scan_file from N threads) against clamd from Debian\n"
    "  (INSTREAM over N connections to a private daemon with the same\n"
    "  signatures), on the same FILES files of 100 KB (400; every tenth holds\n"
    "  the EICAR string), for N = 1, 2, 4, 8. Each side scans for SECONDS (3)\n"
    "  per round; ROUNDS alternating rounds (5); prints the median rates and\n"
    "  the ratio engine / clamd. Without clamd, its column is skipped.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 3.0;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string patterns = std::string(KELDOR_SAMPLE_PATTERN_DIR) + "/sgt$pkg.001";
  if (access(patterns.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "clamd_bench: the sample pattern set %s is missing (build the sample_patterns target)\n",
                 patterns.c_str());
    return 1;
  }

  TempDir dir;
  char old[4096];
  if (!getcwd(old, sizeof old) || chdir(dir.path().c_str()) != 0) return 1;
  WriteFile("sgt$pkg.001", ReadFile(patterns));
  scanbridge::SetSettingReader(NoCache);
  if (scan_init() < 0) {
    std::fprintf(stderr, "clamd_bench: the pattern set did not load\n");
    return 1;
  }
  mkdir("files", 0700);
  std::vector<ClamdFile> files;
  for (int i = 0; i < count; ++i) {
    ClamdFile f{dir / ("files/f" + std::to_string(i) + ".bin"), i % 10 == 9};
    WriteFile(f.path, kd::bench::Attachment(static_cast<unsigned>(i + 1), f.infected ? Eicar() : std::string(), kFileSize));
    files.push_back(f);
  }

  kd::bench::Clamd clamd;
  std::string why;
  auto t0 = Clock::now();
  kd::bench::Clamd::Status status = clamd.Launch({patterns}, &why);
  bool withClamd = status == kd::bench::Clamd::Status::kRunning;
  if (status == kd::bench::Clamd::Status::kFailed) {
    std::fprintf(stderr, "clamd_bench: %s\n", why.c_str());
    scan_terminate();
    return 1;
  }
  std::printf("clamd_bench: %d files of 100 KB (every tenth infected), %.1f s a side per round, %d rounds, %u cores\n",
              count, seconds, rounds, std::thread::hardware_concurrency());
  if (withClamd) {
    std::printf("clamd %s started and answering in %.2f s\n", kd::bench::Clamd::Binary().c_str(),
                std::chrono::duration<double>(Clock::now() - t0).count());
  } else {
    std::printf("clamd: %s\n", why.c_str());
  }

  int rc = 0;
  for (int n : {1, 2, 4, 8}) {
    std::vector<double> engine, daemon;
    for (int r = 0; r < rounds && rc == 0; ++r) {
      for (int side = 0; side < 2; ++side) {
        bool clamdTurn = (side == 1) != (r % 2 == 1);  // who goes first alternates
        if (clamdTurn) {
          if (!withClamd) continue;
          double rate = kd::bench::ClamdInstreamRate(clamd, files, n, seconds, &why);
          if (rate < 0) {
            std::printf("clamd, %d streams: %s\n", n, why.c_str());
            rc = 1;
            break;
          }
          daemon.push_back(rate);
        } else {
          double rate = EngineRate(files, n, seconds, &why);
          if (rate < 0) {
            std::printf("engine, %d threads: %s\n", n, why.c_str());
            rc = 1;
            break;
          }
          engine.push_back(rate);
        }
      }
    }
    if (rc != 0) break;
    if (withClamd) {
      std::printf("%d thread(s)/stream(s): engine alone %6.0f files/s   clamd INSTREAM %6.0f files/s   ratio %.3f\n", n,
                  Median(engine), Median(daemon), Median(engine) / Median(daemon));
    } else {
      std::printf("%d thread(s): engine alone %6.0f files/s   clamd INSTREAM skipped\n", n, Median(engine));
    }
  }
  scan_terminate();
  if (chdir(old) != 0) return 1;
  return rc;
}
