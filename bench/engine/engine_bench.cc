// Throughput of scan_file against plain libclamav on the same files, in the
// same run: 2,000 files of 100 KB, and 200 zips of ten such members.
// Prints the ratio (plain time / scan_file time); targets 0.95 and 0.7.
#include <clamav.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

// Answers one setting, VxDisableCache, with "1" and returns false for every other name. The bench
// scans the same files in several rounds, so a kept clean verdict would shorten the later ones.
bool NoCache(const char* name, char* buf, uint16_t len) {
  if (std::string(name) != "VxDisableCache") return false;
  std::snprintf(buf, len, "1");
  return true;
}

// Builds the libclamav engine for the baseline from the same two signature sets that main writes
// for scan_file, so both sides match against equal patterns. The caller owns the result and
// releases it with cl_engine_free.
cl_engine* PlainEngine(const TempDir& dir) {
  WriteFile(dir / "b.ndb", kEicarNdb);
  WriteFile(dir / "b.hdb", kTestFileHdb);
  cl_engine* e = cl_engine_new();
  unsigned signo = 0;
  cl_load((dir / "b.ndb").c_str(), e, &signo, CL_DB_STDOPT & ~CL_DB_BYTECODE);
  cl_load((dir / "b.hdb").c_str(), e, &signo, CL_DB_STDOPT & ~CL_DB_BYTECODE);
  // The counterpart of NoCache: neither side may answer a repeated file from a cache. Like the
  // loads above, it has to come before the compile, which readies the engine for scanning.
  cl_engine_set_num(e, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_compile(e);
  return e;
}

// Opening and closing the file are inside the timed span because scan_file is given only a path.
double PlainSeconds(cl_engine* e, const std::vector<std::string>& files) {
  cl_scan_options o{};
  // Every parser bit is set, so archive members are unpacked and scanned too.
  o.parse = ~0u;
  o.general = CL_SCAN_GENERAL_HEURISTICS | CL_SCAN_GENERAL_ALLMATCHES;
  o.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  auto t0 = Clock::now();
  for (const auto& f : files) {
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    const char* vn = nullptr;
    cl_scandesc_callback(fd, f.c_str(), &vn, nullptr, e, &o, nullptr);
    close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Adds to *findings without resetting it, so the count runs across rounds and file sets. Freeing
// the list is part of the measured time.
double BridgeSeconds(const std::vector<std::string>& files, int* findings) {
  auto t0 = Clock::now();
  for (const auto& f : files) {
    VirusInfo* list = nullptr;
    *findings += scan_file(f.c_str(), &list);
    free_virus_info(list);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

constexpr char kUsage[] =
    "usage: engine_bench [REPS]\n"
    "  scan_file against plain libclamav on the same files in the same run:\n"
    "  2000 plain files of 100 KB and 200 zips of ten 100 KB members. REPS\n"
    "  alternating rounds (3); prints the median time of each and their ratio.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  TempDir dir;
  char old[4096];
  if (!getcwd(old, sizeof old) || chdir(dir.path().c_str()) != 0) return 1;
  // Relative names, so these land in the temporary directory entered above; they must exist before
  // scan_init.
  WriteFile("sgt$pkg.001", kEicarNdb);
  WriteFile("sgt$pkg.002", kTestFileHdb);
  scanbridge::SetSettingReader(NoCache);
  if (scan_init() < 0) {
    std::fprintf(stderr, "engine_bench: the pattern set did not load\n");
    return 1;
  }
  mkdir("plain", 0700);
  mkdir("zips", 0700);
  std::vector<std::string> plain, zips;
  for (int i = 0; i < 2000; ++i) {
    plain.push_back(dir / ("plain/f" + std::to_string(i)));
    // Seeds 1 to 2000 here and 5000 to 6999 for the zip members (5000 + 199 * 10 + 9 at the end)
    // never overlap, so no two contents share a seed.
    WriteFile(plain.back(), Filler(100 * 1000, static_cast<unsigned>(i + 1)));
  }
  for (int z = 0; z < 200; ++z) {
    std::vector<Member> members;
    for (int m = 0; m < 10; ++m) {
      members.push_back({"m" + std::to_string(m) + ".bin", Filler(100 * 1000, static_cast<unsigned>(5000 + z * 10 + m))});
    }
    zips.push_back(dir / ("zips/z" + std::to_string(z) + ".zip"));
    MakeZip(zips.back(), members);
  }
  TempDir base;
  cl_engine* e = PlainEngine(base);

  // The ratio is plain time over scan_file time, so higher is better: 1.9 s plain against 2.0 s
  // gives 0.95 and just meets the first target.
  struct Set {
    const char* name;
    const std::vector<std::string>* files;
    double target;
  } sets[] = {{"2000 x 100 KB files", &plain, 0.95}, {"200 zips of 10 x 100 KB", &zips, 0.7}};
  int findings = 0;
  bool ok = true;
  for (const auto& s : sets) {
    std::vector<double> p, b;
    // Its time is dropped; otherwise the first plain round alone could pay for disk reads.
    PlainSeconds(e, *s.files);  // warm the page cache
    for (int r = 0; r < reps; ++r) {
      p.push_back(PlainSeconds(e, *s.files));
      b.push_back(BridgeSeconds(*s.files, &findings));
    }
    double ratio = Median(p) / Median(b);
    std::printf("%-26s plain libclamav %.3f s   scan_file %.3f s   ratio %.3f (target %.2f)%s\n", s.name, Median(p),
                Median(b), ratio, s.target, ratio >= s.target ? "" : "  BELOW TARGET");
    ok = ok && ratio >= s.target;
  }
  cl_engine_free(e);
  scan_terminate();
  if (chdir(old) != 0) return 1;
  if (findings != 0) std::printf("unexpected findings: %d\n", findings);
  // 0 when both sets meet their targets, 2 when one misses; setup failures return 1.
  return ok ? 0 : 2;
}
