// memory_bench - peak memory of the server while it routes one mail with a
// small and one with a large attachment.
//
// Each round starts a fresh server (notesd, the hook, mailsweep with the
// real engine, the router) on a fresh data directory, sends one mail to one
// recipient with `nsf mail send --attach`, waits until the router has
// delivered it (the copy in the recipient's mail file holds the attachment
// whole) and has removed it from mail.box, and reads the peaks:
//   notesd:    VmHWM of /proc/PID/status - the process that routes; its
//              peak before the mail is printed too;
//   nsf:       the sending client's peak (ru_maxrss from wait4, the same
//              high-water mark);
//   mailsweep: VmHWM of the mail task, which extracts and scans the
//              attachment; the engine reads the file it scans into a map
//              of its own, so this peak follows the file's size.
// Rounds alternate between the small and the large mail; the medians are
// printed side by side with the difference large - small. Target: the
// server's peak under the large mail within a few MB (kTargetMb) of its
// peak under the small one.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/support.h"

#include "../bench_usage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace road = kd::testsupport;
using namespace std::chrono_literals;

constexpr char kSender[] = "Bench Sender/Org";
constexpr char kRecipient[] = "Jane Doe/Org";
constexpr char kMailFile[] = "mail/jdoe.nsf";
constexpr double kTargetMb = 8;

const char kUsage[] =
    "usage: memory_bench [--small-mb S] [--large-mb L] [--rounds R]\n"
    "  Peak memory (VmHWM) of notesd routing one mail with an attachment of S MB\n"
    "  (1) and one of L MB (200), each on a fresh server with the mail task and\n"
    "  the hook; also the peaks of `nsf mail send` and of the mail task. R rounds\n"
    "  (3) alternate between the sizes; medians printed side by side, with the\n"
    "  difference L - S (target: the server's within 8 MB).\n";

// The peak resident set of a live process, in KB; -1 when unknown.
long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Pseudo-random bytes (no signature matches them), written in pieces.
bool WriteAttachment(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> piece(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ bytes;
  for (size_t done = 0; done < bytes;) {
    size_t n = std::min(piece.size(), bytes - done);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      piece[i] = static_cast<char>(x >> 24);
    }
    out.write(piece.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

// Runs a program to its end; answers its exit status and its peak (KB).
int RunMeasured(const std::vector<std::string>& args, long* peakKb) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  *peakKb = ru.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One answer of a plain read-only SQLite query on a database file of the
// data directory (it takes none of the platform's locks); -1 when it fails.
long long Query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  long long v = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

struct Peaks {
  double before = 0, notesd = 0, nsf = 0, mailsweep = 0;  // MB
  double seconds = 0;
};

double Mb(long kb) { return kb / 1024.0; }

// One round: a fresh server, one mail of `bytes`, the peaks. False (with a
// line on standard error) when the mail did not arrive whole.
bool Round(const std::string& root, size_t bytes, Peaks* p) {
  const std::string data = root + "/data";
  fs::remove_all(data);
  const std::string file = root + "/attachment.bin";
  if (!WriteAttachment(file, bytes)) return false;
  // The engine scans files of this size instead of reporting them too large.
  road::WriteServerSettings(data, "mailsweep", {"VxMaxFileSize=" + std::to_string(bytes + (64u << 20))});
  road::Server::Options options;
  options.ready = road::Server::TaskReady("mailsweep");
  road::Server server(data, options);
  if (!server.Start()) {
    std::fprintf(stderr, "memory_bench: the server did not come up\n%s", server.Report().c_str());
    return false;
  }
  if (server.Nsf({"create", kMailFile}).code != 0 ||
      server.Nsf({"person", "add", kRecipient, "--short", "jdoe", "--mailfile", kMailFile}).code != 0) {
    std::fprintf(stderr, "memory_bench: cannot prepare the data directory\n%s", server.Log().c_str());
    return false;
  }
  p->before = Mb(PeakKb(server.pid()));
  const auto start = std::chrono::steady_clock::now();
  long nsfKb = 0;
  int rc = RunMeasured({road::Bin("nsf"), "--data", data, "--user", kSender, "mail", "send", "--to", kRecipient,
                        "--subject", "large", "--attach", file},
                       &nsfKb);
  if (rc != 0) {
    std::fprintf(stderr, "memory_bench: nsf mail send ended with %d\n%s", rc, server.Log().c_str());
    return false;
  }
  p->nsf = Mb(nsfKb);
  const std::string box = data + "/mail.box", mailFile = data + "/" + kMailFile;
  bool done = road::WaitFor(
      [&] {
        return Query(mailFile, "SELECT count(*) FROM notes") == 1 && Query(box, "SELECT count(*) FROM notes") == 0;
      },
      600s);
  p->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pid_t task = server.TaskPid("mailsweep");
  p->notesd = Mb(PeakKb(server.pid()));
  p->mailsweep = task > 0 ? Mb(PeakKb(task)) : -1;
  if (!done) {
    std::fprintf(stderr, "memory_bench: the mail was not delivered\n%s", server.Log().c_str());
    return false;
  }
  // Delivered scanned and whole: the copy holds the attachment at its size.
  long long stored = Query(mailFile, "SELECT max(size) FROM objects");
  if (stored != static_cast<long long>(bytes)) {
    std::fprintf(stderr, "memory_bench: the delivered copy holds %lld bytes of %zu\n%s", stored, bytes,
                 server.Log().c_str());
    return false;
  }
  server.Stop();
  fs::remove_all(data);
  fs::remove(file);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double smallMb = 1, largeMb = 200;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--small-mb") smallMb = std::max(0.001, std::atof(value));
    else if (flag == "--large-mb") largeMb = std::max(0.001, std::atof(value));
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(value));
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  char tmpl[] = "/tmp/memory-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const size_t sizes[2] = {static_cast<size_t>(smallMb * 1e6), static_cast<size_t>(largeMb * 1e6)};
  std::vector<Peaks> got[2];
  std::printf("memory_bench: %d rounds, a mail of %.0f MB and one of %.0f MB, alternating\n", rounds, smallMb,
              largeMb);
  bool ok = true;
  try {
    for (int r = 0; r < rounds && ok; ++r) {
      for (int k = 0; k < 2 && ok; ++k) {
        // Alternate which size goes first, so neither always runs on a warmer disk cache.
        int which = (r % 2) ? 1 - k : k;
        Peaks p;
        ok = Round(root, sizes[which], &p);
        if (ok) {
          got[which].push_back(p);
          std::printf("  round %d, %.0f MB: notesd %.1f MB (before the mail %.1f), nsf %.1f, mailsweep %.1f, "
                      "delivered in %.1f s\n",
                      r + 1, sizes[which] / 1e6, p.notesd, p.before, p.nsf, p.mailsweep, p.seconds);
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    ok = false;
  }
  if (!ok) {
    std::printf("memory_bench: a round failed; kept for inspection: %s\n", root.c_str());
    return 1;
  }
  fs::remove_all(root);
  auto med = [&](int which, double Peaks::*field) {
    std::vector<double> v;
    for (const Peaks& p : got[which]) v.push_back(p.*field);
    return Median(v);
  };
  std::printf("\npeak RSS (VmHWM), medians of %d rounds  %10.0f MB mail  %10.0f MB mail  difference\n", rounds,
              smallMb, largeMb);
  struct Row {
    const char* name;
    double Peaks::*field;
  } rows[] = {{"notesd (routes the mail)", &Peaks::notesd},
              {"notesd before the mail", &Peaks::before},
              {"nsf mail send", &Peaks::nsf},
              {"mailsweep (engine maps what it scans)", &Peaks::mailsweep}};
  for (const Row& row : rows) {
    double a = med(0, row.field), b = med(1, row.field);
    std::printf("  %-36s %13.1f MB  %13.1f MB  %+8.1f MB\n", row.name, a, b, b - a);
  }
  double diff = med(1, &Peaks::notesd) - med(0, &Peaks::notesd);
  bool met = diff <= kTargetMb;
  std::printf("notesd under the %.0f MB mail: %+.1f MB against the %.0f MB mail (target: within %.0f MB) - %s\n",
              largeMb, diff, smallMb, kTargetMb, met ? "met" : "NOT met");
  return met ? 0 : 2;
}
