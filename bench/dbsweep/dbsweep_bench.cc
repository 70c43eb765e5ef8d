// dbsweep_bench - attachments per second of a whole-database scan, and the
// scan's peak memory as the database grows.
//
// A data directory prepared by notesd (then stopped). Rate: a database of
// DOCS documents with one 100 KB attachment of pseudo-random bytes each,
// every tenth with the EICAR string inside (reported only: ActionOnVirus
// P, so every round scans the same database). dbsweep runs with WORKERS
// workers (DbsweepWorkers; the default, the cores up to 8). Rounds
// alternate, in one run:
//   engine:  scan_file on the same attachments as files, in this process,
//            on as many threads as dbsweep has workers, timed from the
//            pattern load to the unload;
//   dbsweep: the program run on the database, from start to end (it also
//            loads and unloads the patterns).
// Prints each round, the medians and the ratio dbsweep / engine (target at
// least 0.8). Memory: dbsweep's peak resident size (its VmHWM) on a
// database of SMALL and of 10 x SMALL documents with a 1 KB attachment
// each; the ratio large / small has the target at most 1.2.
//
// Usage: dbsweep_bench [--full] [--workers N] [DOCS [ROUNDS [SMALL]]]  (2000 3 2000;
//        --full: 10000 3 10000, the memory case then at 100,000 documents)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_stats.h"
#include "../bench_usage.h"
#include "attachment.h"
#include "platform/notes.h"
#include "scanbridge/scanbridge.h"
#include "support/support.h"

extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libclamav.so\nleak:libcrypto.so\n";
}

extern char** environ;

namespace {

using kd::bench::Median;

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using Clock = std::chrono::steady_clock;

constexpr double kRateTarget = 0.8;
constexpr double kMemoryTarget = 1.2;

// A database of `count` documents with one attachment each; the files stay
// in `dir` when `keep`.
bool MakeDatabase(const std::string& db, int count, std::size_t size, const std::string& dir,
                  bool keep, std::vector<std::string>* files) {
  if (NSFDbCreate(db.c_str(), DBCLASS_NOTEFILE, FALSE) != NOERROR) return false;
  DBHANDLE h = NULLHANDLE;
  if (NSFDbOpen(db.c_str(), &h) != NOERROR) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const std::string path = dir + "/" + fs::path(db).stem().string() + std::to_string(i) + ".bin";
    ok = ts::WriteFile(path, kd::bench::Attachment(static_cast<unsigned>(i), i % 10 == 9 ? ts::Eicar() : "", size));
    NOTEHANDLE note = NULLHANDLE;
    ok = ok && NSFNoteCreate(h, &note) == NOERROR;
    ok = ok && NSFItemSetText(note, "Form", "Doc", MAXWORD) == NOERROR;
    ok = ok && NSFNoteAttachFile(note, ATTACH_ITEM_NAME, 5, path.c_str(), path.c_str(),
                                 COMPRESS_NONE) == NOERROR;
    ok = ok && NSFNoteUpdate(note, 0) == NOERROR;
    if (note != NULLHANDLE && NSFNoteClose(note) != NOERROR) ok = false;
    if (keep) {
      files->push_back(path);
    } else {
      fs::remove(path);
    }
  }
  return NSFDbClose(h) == NOERROR && ok;
}

struct Child {
  double seconds = 0;
  long peak_kb = 0;
  int code = -1;
  std::string out;
};

// The high-water mark of a running process's resident size, in KB (0 when
// it cannot be read).
long HighWaterKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs dbsweep on one database in the data directory; its wall time and
// peak resident size.
Child Sweep(const std::string& data, const std::string& db) {
  Child c;
  const std::string out = data + "/../sweep.out";
  const std::string bin = ts::Bin("dbsweep");
  std::vector<std::string> args = {bin, db};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KELDOR_DATA=", 12) != 0) env.emplace_back(*e);
  env.push_back("KELDOR_DATA=" + data);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, data.c_str());
  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return c;
  // The peak is read from the child's own memory (VmHWM) while it runs:
  // ru_maxrss of a child spawned from this process also counts this
  // process's resident size at the spawn, which would hide dbsweep's growth.
  int st = 0;
  long hwm = 0;
  for (;;) {
    hwm = std::max(hwm, HighWaterKb(pid));
    const pid_t done = waitpid(pid, &st, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  c.peak_kb = hwm;
  c.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  c.out = ts::Slurp(out);
  return c;
}

// The engine alone on `threads` threads: seconds from loading the patterns
// to their unload, as dbsweep does from its start to its end; `found`: how
// many files were found infected.
double EngineSeconds(const std::vector<std::string>& files, int threads, int* found) {
  std::atomic<size_t> next{0};
  std::atomic<int> infected{0};
  const auto t0 = Clock::now();
  // A fresh engine each round, as dbsweep starts one per run: a kept one
  // would answer files it saw in an earlier round from its clean cache.
  if (scan_init() < 0) return -1;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < files.size(); i = next++) {
        VirusInfo* list = nullptr;
        if (scan_file(files[i].c_str(), &list) > 0) ++infected;
        free_virus_info(list);
      }
    });
  }
  for (auto& t : pool) t.join();
  (void)scan_terminate();  // its result is the engine's unload answer
  *found = infected;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int Measure(const std::string& root, int docs, int rounds, int small, bool full, int workers) {
  ts::Server server(root + "/data");
  if (!server.Start()) {
    std::fprintf(stderr, "dbsweep_bench: the server did not come up\n%s", server.Report().c_str());
    return 1;
  }
  if (server.Nsf({"config", "set", "OnDemand", "ActionOnVirus=P", "FileType=0", "AdminYN=0",
                  "ActionOnInfectedFile=N"}).code != 0) {
    return 1;
  }
  server.Stop();
  const std::string data = server.dir();
  // The engine alone runs on as many threads as dbsweep has workers.
  if (!ts::WriteFile(data + "/notes.ini",
                     ts::Slurp(data + "/notes.ini") + "DbsweepWorkers=" + std::to_string(workers) + "\n")) {
    return 1;
  }
  if (NotesInitDataDir(data.c_str(), nullptr) != NOERROR) return 1;
  const std::string files = root + "/files";
  fs::create_directories(files);
  std::vector<std::string> attached;
  auto t0 = Clock::now();
  if (!MakeDatabase("rate.nsf", docs, 100 * 1000, files, true, &attached)) return 1;
  const int large = full ? 100000 : small * 10;
  const int smaller = full ? 10000 : small;
  std::vector<std::string> none;
  if (!MakeDatabase("small.nsf", smaller, 1000, files, false, &none) ||
      !MakeDatabase("large.nsf", large, 1000, files, false, &none)) {
    return 1;
  }
  NotesTerm();
  std::printf("dbsweep_bench: %d documents of 100 KB (a tenth infected), %d rounds, %d workers and as many "
              "engine threads; memory at %d and %d documents of 1 KB (made in %.0f s)\n",
              docs, rounds, workers, smaller, large, std::chrono::duration<double>(Clock::now() - t0).count());

  char old[4096];
  if (!getcwd(old, sizeof old) || chdir(data.c_str()) != 0) return 1;
  std::vector<double> engine, sweep;
  for (int r = 0; r < rounds; ++r) {
    int found = 0;
    const double seconds = EngineSeconds(attached, workers, &found);
    if (seconds <= 0) return 1;
    const double rate = attached.size() / seconds;
    Child c = Sweep(data, "rate.nsf");
    if (c.code != 0 || c.out.find(std::to_string(docs) + " attachments scanned") == std::string::npos) {
      std::fprintf(stderr, "dbsweep_bench: the scan did not finish as expected\n%s", c.out.c_str());
      return 1;
    }
    engine.push_back(rate);
    sweep.push_back(docs / c.seconds);
    std::printf("round %d: engine %.0f files/s (%d infected found), dbsweep %.0f attachments/s, peak %ld KB\n",
                r + 1, engine.back(), found, sweep.back(), c.peak_kb);
  }
  if (chdir(old) != 0) return 1;
  const double ratio = Median(sweep) / Median(engine);
  std::printf("median: engine on %d threads %.0f files/s, dbsweep with %d workers %.0f attachments/s\n", workers,
              Median(engine), workers, Median(sweep));
  std::printf("ratio dbsweep / engine alone: %.3f (target at least %.2f)%s\n", ratio, kRateTarget,
              ratio >= kRateTarget ? "" : "  BELOW TARGET");

  std::vector<double> small_kb, large_kb;
  for (int r = 0; r < rounds; ++r) {
    Child s = Sweep(data, "small.nsf");
    Child l = Sweep(data, "large.nsf");
    if (s.code != 0 || l.code != 0) return 1;
    small_kb.push_back(double(s.peak_kb));
    large_kb.push_back(double(l.peak_kb));
    std::printf("round %d: peak %ld KB at %d documents (%.1f s), %ld KB at %d documents (%.1f s)\n", r + 1,
                s.peak_kb, smaller, s.seconds, l.peak_kb, large, l.seconds);
  }
  const double mem = Median(large_kb) / Median(small_kb);
  std::printf("ratio peak memory %d / %d documents: %.3f (target at most %.2f)%s\n", large, smaller, mem,
              kMemoryTarget, mem <= kMemoryTarget ? "" : "  ABOVE TARGET");
  return ratio >= kRateTarget && mem <= kMemoryTarget ? 0 : 2;
}

}  // namespace

constexpr char kUsage[] =
    "usage: dbsweep_bench [--full] [--workers N] [DOCS [ROUNDS [SMALL]]]\n"
    "  Attachments per second of dbsweep scanning a database of DOCS documents with\n"
    "  one 100 KB attachment each (2000; a tenth infected), against the engine alone\n"
    "  on the same files on as many threads as dbsweep has workers (N; the cores, at\n"
    "  most 8), in ROUNDS alternating rounds (3); both timed with their pattern\n"
    "  load and unload (dbsweep from its start to its end); and dbsweep's peak memory on\n"
    "  databases of SMALL and 10 x SMALL documents (2000) of 1 KB attachments.\n"
    "  --full: 10000 documents, memory at 10,000 and 100,000 documents (takes long).\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool full = false;
  int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
  std::vector<int> nums;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      full = true;
    } else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) {
      workers = std::max(1, std::atoi(argv[++i]));
    } else {
      nums.push_back(std::max(1, std::atoi(argv[i])));
    }
  }
  const int docs = nums.size() > 0 ? nums[0] : (full ? 10000 : 2000);
  const int rounds = nums.size() > 1 ? nums[1] : 3;
  const int small = nums.size() > 2 ? nums[2] : 2000;
  char tmpl[] = "/tmp/dbsweep-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const int rc = Measure(root, docs, rounds, small, full, workers);
  if (rc == 1) {
    std::printf("kept for inspection: %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return rc;
}
