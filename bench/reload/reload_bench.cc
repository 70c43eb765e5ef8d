// reload_bench - scan latency while a large pattern set loads.
//
// A temporary data directory, the process's current directory, holds the
// pattern set the scan tasks' door (scanbridge) loads: the EICAR body
// signature, the engine's test file by hash, and a generated file of
// SIGNATURES random hash signatures (md5:size:name lines). THREADS threads
// scan a set of small files in a loop through scan_file - clean ones, the
// EICAR file and the engine's test file from clamav-testfiles - and every
// scan's start and end are recorded. Each round:
//   before: BEFORE seconds of scanning on the set in use;
//   reload: a new file of SIGNATURES hash signatures, written under a name
//           the watcher ignores, is renamed into place as the next version
//           (so the watcher never sees it half written) and the previous
//           one moved out of the directory at the same moment (into
//           retired/, removed once the round is measured: freeing a large
//           file's blocks is disk work the update itself never does, and
//           here it stalls every directory made or removed on the same
//           disk for some milliseconds); the reload lasts from that rename until
//           get_pattern_version() answers the new version, so it includes
//           the watcher's own wait for the directory to settle.
// Prints per round and as the median of the rounds: p50, p99 and max of the
// latency before, the worst scan that ran at any moment of the reload, the
// ratio worst-during / p99-before (target at most 2), how long the reload
// took, and whether any scan answered wrong (an infected file clean or a
// clean file infected, or any file unscanned) before, during or just after
// the reload. The worst scan started in the half second after the switch is
// printed apart: a pause from letting the old set go shows there. Printed
// beside them, not counted: the p99 of the scans during the reload, and the
// worst scan of a span as long as the reload just before it, which tell a
// slowing by the reload from the tail the host gives any span of scans.
//
// Every scan is a real one (the engine's clean-file cache is off), as every
// attachment the tasks scan is new.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/vxcore/tests/fixtures.h"
#include "bridge_internal.h"
#include "scanbridge/scanbridge.h"

#include "../bench_stats.h"
#include "../bench_usage.h"

using namespace fixtures;
using Clock = std::chrono::steady_clock;

namespace {

using kd::bench::Median;

constexpr char kTestFile[] = "/usr/share/clamav-testfiles/clam.exe";
constexpr double kTarget = 2.0;
constexpr int kReloadLimitSeconds = 300;
// How long after the switch scans are still watched: a pause the old
// engine's release causes once the new version shows is reported apart.
constexpr std::chrono::milliseconds kAfter{500};
constexpr char kIncoming[] = "incoming.hdb";  // not a pattern file name: the watcher ignores it
constexpr char kRetired[] = "retired";        // where replaced versions wait to be removed

bool NoCache(const char* name, char* buf, uint16_t len) {
  if (std::string(name) != "VxDisableCache") return false;
  std::snprintf(buf, len, "1");
  return true;
}

std::string PatternName(int version) {
  char name[32];
  std::snprintf(name, sizeof name, "sgt$pkg.%03d", version);
  return name;
}

// Writes `count` random md5:size:name lines to `path` and flushes them to
// disk, so that writing back does not disturb the measurement after it.
bool WriteHashSet(const std::string& path, int count, uint64_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {  // splitmix64
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::string buf;
  buf.reserve(1 << 20);
  bool ok = true;
  auto flush = [&] {
    for (size_t done = 0; ok && done < buf.size();) {
      ssize_t n = write(fd, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    buf.clear();
  };
  char line[96];
  for (int i = 0; i < count && ok; ++i) {
    uint64_t a = next(), b = next();
    unsigned size = static_cast<unsigned>(next() % 10000000) + 1;
    int n = std::snprintf(line, sizeof line, "%016" PRIx64 "%016" PRIx64 ":%u:Bench.Hash.%" PRIu64 "-%d\n", a, b, size,
                          seed, i);
    buf.append(line, static_cast<size_t>(n));
    if (buf.size() > (1 << 20) - sizeof line) flush();
  }
  flush();
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  return ok;
}

struct Target {
  std::string path;
  bool infected;
};

struct Sample {
  Clock::time_point start, end;
  bool wrong;
};

// One scanning thread and what it recorded since the last Take.
class Scanner {
 public:
  Scanner(const std::vector<Target>* targets, size_t first) : targets_(targets), next_(first) {}
  void Run(const std::atomic<bool>* stop) {
    while (!stop->load(std::memory_order_relaxed)) {
      const Target& t = (*targets_)[next_++ % targets_->size()];
      VirusInfo* list = nullptr;
      Sample s;
      s.start = Clock::now();
      int n = scan_file(t.path.c_str(), &list);
      s.end = Clock::now();
      bool found = n > 0;
      for (VirusInfo* v = list; v; v = v->next) {
        if (v->engineCode1 == VI_KIND_UNSCANNED) found = false;  // unscanned is never the right answer here
      }
      s.wrong = t.infected ? !found : n != 0;
      free_virus_info(list);
      std::lock_guard<std::mutex> lock(mu_);
      samples_.push_back(s);
    }
  }
  std::vector<Sample> Take() {
    std::vector<Sample> out;
    std::lock_guard<std::mutex> lock(mu_);
    out.swap(samples_);
    return out;
  }

 private:
  const std::vector<Target>* targets_;
  size_t next_;
  std::mutex mu_;
  std::vector<Sample> samples_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank: the smallest value with at least q of them at or below it.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

struct Round {
  double p50 = 0, p99 = 0, max = 0;  // before, ms
  size_t beforeScans = 0, beforeWrong = 0;
  double worst = 0;  // during, ms
  double p99During = 0;  // ms
  // The worst scan of the span just before the reload that is as long as
  // the reload: what the host's own tail gives in that much time.
  double worstSpanBefore = 0;
  size_t duringScans = 0, duringWrong = 0;
  double worstAfter = 0;  // started in the look after the switch, ms
  size_t afterWrong = 0;
  double reloadSeconds = 0;
  double ratio = 0;
};

Round Analyse(const std::vector<Sample>& samples, Clock::time_point beforeStart, Clock::time_point reloadStart,
              Clock::time_point reloadEnd) {
  Round r;
  std::vector<double> before, during;
  const Clock::time_point spanStart = reloadStart - (reloadEnd - reloadStart);
  for (const Sample& s : samples) {
    if (s.start >= beforeStart && s.end <= reloadStart) {
      before.push_back(Ms(s.end - s.start));
      r.beforeWrong += s.wrong;
      if (s.start >= spanStart) r.worstSpanBefore = std::max(r.worstSpanBefore, Ms(s.end - s.start));
    }
    // Every scan that was running at any moment of the reload.
    if (s.start < reloadEnd && s.end > reloadStart) {
      during.push_back(Ms(s.end - s.start));
      r.duringWrong += s.wrong;
    } else if (s.start >= reloadEnd && s.start < reloadEnd + kAfter) {
      r.worstAfter = std::max(r.worstAfter, Ms(s.end - s.start));
      r.afterWrong += s.wrong;
    }
  }
  std::sort(before.begin(), before.end());
  r.beforeScans = before.size();
  r.p50 = Quantile(before, 0.5);
  r.p99 = Quantile(before, 0.99);
  r.max = before.empty() ? 0 : before.back();
  std::sort(during.begin(), during.end());
  r.duringScans = during.size();
  r.worst = during.empty() ? 0 : during.back();
  r.p99During = Quantile(during, 0.99);
  r.reloadSeconds = std::chrono::duration<double>(reloadEnd - reloadStart).count();
  r.ratio = r.p99 > 0 ? r.worst / r.p99 : 0;
  return r;
}

}  // namespace

constexpr char kUsage[] =
    "usage: reload_bench [ROUNDS [THREADS [SIGNATURES [BEFORE]]]]\n"
    "  Scan latency through scan_file while a pattern set with SIGNATURES\n"
    "  random hash signatures (1000000) loads, against the latency before it.\n"
    "  THREADS threads (4) scan small clean and infected files in a loop; each\n"
    "  of ROUNDS rounds (5) scans BEFORE seconds (3) on the set in use, then\n"
    "  renames a new version of the large file into place and waits until the\n"
    "  watcher has it in use. Prints p50/p99/max before, the worst scan during\n"
    "  the reload, their ratio worst / p99 (target at most 2), the reload time\n"
    "  (from the rename until get_pattern_version() answers the new version),\n"
    "  the worst scan started in the 0.5 s after it, and wrong answers; per\n"
    "  round and as the median of the rounds. For comparison, not counted:\n"
    "  the p99 during the reload and the worst scan of as long a span before it.\n"
    "  Needs the engine's test file (Debian package clamav-testfiles).\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 990) : 5;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const int signatures = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000000;
  const double beforeSeconds = argc > 4 ? std::max(0.1, std::atof(argv[4])) : 3.0;
  if (access(kTestFile, R_OK) != 0) {
    std::fprintf(stderr, "reload_bench: %s is missing (Debian package clamav-testfiles; scripts/deps.sh installs it)\n",
                 kTestFile);
    return 1;
  }

  TempDir dir;
  char old[4096];
  if (!getcwd(old, sizeof old) || chdir(dir.path().c_str()) != 0) return 1;
  WriteFile("sgt$pkg.001", kEicarNdb);
  WriteFile("sgt$pkg.002", kTestFileHdb);
  int version = 3;
  auto t0 = Clock::now();
  if (!WriteHashSet(PatternName(version), signatures, 0)) {
    std::fprintf(stderr, "reload_bench: cannot write %s\n", PatternName(version).c_str());
    return 1;
  }
  double writeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  scanbridge::SetSettingReader(NoCache);  // every scan is a real one, as every attachment is new
  t0 = Clock::now();
  if (scan_init() != version) {
    std::fprintf(stderr, "reload_bench: the pattern set did not load\n");
    return 1;
  }
  double firstLoad = std::chrono::duration<double>(Clock::now() - t0).count();

  mkdir("files", 0700);
  mkdir(kRetired, 0700);
  std::vector<Target> targets;
  for (int i = 0; i < 8; ++i) {
    targets.push_back({dir / ("files/clean" + std::to_string(i)), false});
    WriteFile(targets.back().path, Filler(16 * 1024, static_cast<unsigned>(i + 1)));
  }
  targets.push_back({dir / "files/eicar.com", true});
  WriteFile(targets.back().path, Eicar());
  targets.push_back({dir / "files/clam.exe", true});
  WriteFile(targets.back().path, ReadFile(kTestFile));

  std::printf("reload_bench: %d scanning threads on %zu small files (2 infected), %d rounds, %.1f s before each "
              "reload\n",
              threads, targets.size(), rounds, beforeSeconds);
  std::printf("pattern set: EICAR, the test file, and %d random hash signatures (%.2f s to write; first load %.2f s)\n",
              signatures, writeSeconds, firstLoad);

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Scanner>> scanners;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    size_t first = targets.size() * static_cast<size_t>(t) / static_cast<size_t>(threads);
    scanners.push_back(std::make_unique<Scanner>(&targets, first));
    pool.emplace_back(&Scanner::Run, scanners.back().get(), &stop);
  }

  int rc = 0;
  std::vector<Round> results;
  for (int r = 0; r < rounds; ++r) {
    const int next = version + 1;
    if (!WriteHashSet(kIncoming, signatures, static_cast<uint64_t>(next))) {
      std::printf("round %d: cannot write the new pattern file\n", r + 1);
      rc = 1;
      break;
    }
    for (auto& s : scanners) s->Take();  // what was scanned while the file was written
    const auto beforeStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(beforeSeconds));
    const auto reloadStart = Clock::now();
    const std::string retired = std::string(kRetired) + "/" + PatternName(version);
    if (rename(kIncoming, PatternName(next).c_str()) != 0 || rename(PatternName(version).c_str(), retired.c_str()) != 0) {
      std::printf("round %d: cannot put the new pattern file in place: %s\n", r + 1, std::strerror(errno));
      rc = 1;
      break;
    }
    const auto limit = reloadStart + std::chrono::seconds(kReloadLimitSeconds);
    while (get_pattern_version() != next && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto reloadEnd = Clock::now();
    if (get_pattern_version() != next) {
      std::printf("round %d: version %03d was not in use after %d s (still %d)\n", r + 1, next, kReloadLimitSeconds,
                  get_pattern_version());
      rc = 1;
      break;
    }
    version = next;
    // Every scan that started before the end of the look after the switch
    // has ended once each thread has started one after it: a scan still
    // held up by the reload is counted however long it takes.
    const auto afterEnd = reloadEnd + kAfter;
    std::this_thread::sleep_for(kAfter);
    std::vector<Sample> samples;
    std::vector<bool> past(scanners.size(), false);
    while (std::count(past.begin(), past.end(), true) < static_cast<long>(past.size()) && Clock::now() < limit) {
      for (size_t i = 0; i < scanners.size(); ++i) {
        for (const Sample& s : scanners[i]->Take()) {
          samples.push_back(s);
          if (s.start >= afterEnd) past[i] = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (std::count(past.begin(), past.end(), true) < static_cast<long>(past.size())) {
      std::printf("round %d: a scan did not return within %d s of the reload\n", r + 1, kReloadLimitSeconds);
      rc = 1;
      break;
    }
    Round res = Analyse(samples, beforeStart, reloadStart, reloadEnd);
    std::printf("round %d (version %03d): before p50 %.3f ms  p99 %.3f ms  max %.3f ms (%zu scans)\n", r + 1, version,
                res.p50, res.p99, res.max, res.beforeScans);
    std::printf("    reload %.2f s: worst scan %.1f ms (%zu scans ran during it)   ratio %.1f%s\n", res.reloadSeconds,
                res.worst, res.duringScans, res.ratio, res.ratio <= kTarget ? "" : "  ABOVE TARGET");
    std::printf("    worst scan started in the %.1f s after the switch: %.1f ms\n", kAfter.count() / 1000.0,
                res.worstAfter);
    std::printf("    for comparison: p99 during the reload %.3f ms; worst scan of the %.2f s just before it %.1f ms\n",
                res.p99During, res.reloadSeconds, res.worstSpanBefore);
    if (res.beforeWrong || res.duringWrong || res.afterWrong) {
      std::printf("    WRONG ANSWERS: %zu before, %zu during the reload, %zu after it\n", res.beforeWrong,
                  res.duringWrong, res.afterWrong);
      rc = 1;
    }
    if (res.beforeScans == 0) {
      std::printf("    no scan completed before the reload\n");
      rc = 1;
    }
    results.push_back(res);
    (void)unlink(retired.c_str());  // measured: its blocks may go now
  }
  stop = true;
  for (auto& t : pool) t.join();
  (void)unlink(kIncoming);  // only left when a round failed to put it in place

  if (!results.empty()) {
    auto med = [&](double Round::*field) {
      std::vector<double> v;
      for (const Round& r : results) v.push_back(r.*field);
      return Median(v);
    };
    size_t wrong = 0;
    for (const Round& r : results) wrong += r.beforeWrong + r.duringWrong + r.afterWrong;
    double ratio = med(&Round::ratio);
    std::printf("median of %zu rounds: before p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", results.size(),
                med(&Round::p50), med(&Round::p99), med(&Round::max));
    std::printf("    reload %.2f s   worst scan during it %.1f ms   worst in the %.1f s after it %.1f ms\n",
                med(&Round::reloadSeconds), med(&Round::worst), kAfter.count() / 1000.0, med(&Round::worstAfter));
    std::printf("    for comparison: p99 during the reload %.3f ms; worst scan of as long a span just before it %.1f ms\n",
                med(&Round::p99During), med(&Round::worstSpanBefore));
    std::printf("ratio worst during / p99 before: %.1f (target at most %.1f)%s\n", ratio, kTarget,
                ratio <= kTarget ? "" : "  ABOVE TARGET");
    std::printf("wrong answers (infected as clean, clean as infected, or unscanned): %zu\n", wrong);
    if (rc == 0 && ratio > kTarget) rc = 2;
  }
  scan_terminate();
  if (chdir(old) != 0) return 1;
  return rc;
}
