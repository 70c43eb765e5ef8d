// events_bench - how fast a put wakes an idle task in another process.
//
// Platform: the child owns an event queue and idles in AddInIdle; the parent
// puts an event carrying the time of the put; the child takes it and
// answers the put-to-take latency through a pipe (the pipe is also the
// parent's cue for the next round). Baseline: the same exchange through a
// bare process-shared mutex and condition variable in shared memory.
// Each round starts after a short pause so the child is asleep when the
// put comes. Modes alternate run by run; the program prints the median and
// 99th percentile of each and the ratio of the medians.
//
// Usage: events_bench [rounds-per-run] [runs]
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <new>
#include <vector>

#include "platform/notes.h"
#include "platform/toolkit.h"

#include "../bench_usage.h"

namespace {

// Both processes use this name, the child to allocate and read the queue, the parent to put into
// it.
constexpr const char kQueue[] = "BENCH_EVENT_QUEUE";

// The monotonic clock is common to all processes of the machine, so the child can subtract a time
// taken by the parent. 2 s and 500 ns give 2000000.5.
double NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec * 1e-3;
}

// Runs before the send time is taken, so it never counts towards a latency.
void Pause() { usleep(300); }

// Loops because a pipe may hand over fewer bytes than asked for. False means an error or the end
// of the pipe, which is how the parent notices that the child has gone.
bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---------------------------------------------------------------- platform

std::vector<double> PlatformRun(const std::string& dir, int rounds) {
  int toParent[2];
  if (pipe(toParent) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(toParent[0]);
    // The child initialises the platform itself after the fork, and allocates the queue before it
    // reports ready.
    if (NotesInitDataDir(dir.c_str(), "bench") != NOERROR || EventQueueAlloc(kQueue) != NOERROR) _exit(2);
    // The value carries nothing; its arrival tells the parent that the queue exists, so no put can
    // come too early.
    double ready = 0;
    if (write(toParent[1], &ready, sizeof ready) != sizeof ready) _exit(3);
    // Only events taken are counted. An empty queue leads to AddInIdle and another look, so a wake
    // without an event does no harm.
    for (int got = 0; got < rounds;) {
      DHANDLE h = NULLHANDLE;
      STATUS st = EventQueueGet(kQueue, &h);
      if (st == ERR_QUEUE_EMPTY) {
        AddInIdle();
        continue;
      }
      if (st != NOERROR) _exit(4);
      // The clock is read before the event is locked, copied and freed, which keeps that work out
      // of the latency.
      double now = NowUs(), sent = 0;
      auto* b = static_cast<const char*>(OSLockObject(h));
      memcpy(&sent, b + EVENT_DATA_OFFSET, sizeof sent);
      OSUnlockObject(h);
      kd::tk::FreeQuietly(h);
      double latency = now - sent;
      if (write(toParent[1], &latency, sizeof latency) != sizeof latency) _exit(5);
      ++got;
    }
    EventQueueFree(kQueue);
    NotesTerm();
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // parent.
    _exit(0);
  }
  // Without this the parent would itself hold the pipe open for writing, and ReadAll would block
  // instead of seeing the end when the child dies.
  close(toParent[1]);
  std::vector<double> out;
  double v = 0;
  if (ReadAll(toParent[0], &v, sizeof v) &&
      NotesInitDataDir(dir.c_str(), "bench") == NOERROR) {
    const TIMEDATE none = {{0, 0}};
    for (int i = 0; i < rounds; ++i) {
      Pause();
      double t = NowUs();
      // The payload is the raw bytes of the double, which the child copies back out from
      // EVENT_DATA_OFFSET.
      if (EventQueuePut(kQueue, nullptr, EVT_MISC, SEV_NORMAL, &none, TYPE_TEXT, sizeof t, &t) != NOERROR) break;
      // Waiting for the answer keeps one event in flight at a time, so no latency includes
      // queueing behind an earlier one.
      if (!ReadAll(toParent[0], &v, sizeof v)) break;
      out.push_back(v);
    }
    NotesTerm();
  }
  close(toParent[0]);
  int status;
  waitpid(pid, &status, 0);
  // A run that broke off returns fewer than `rounds` values; main detects it by the total.
  return out;
}

// ---------------------------------------------------------------- baseline

struct Bare {
  // Lives in memory shared by both processes. The mutex guards seq and sent; seq counts the puts,
  // and sent is the time of the latest one.
  pthread_mutex_t mu;
  pthread_cond_t cv;
  unsigned long seq;
  double sent;
};

std::vector<double> BareRun(int rounds) {
  // Mapped before the fork, so parent and child see the same pages.
  void* mem = mmap(nullptr, sizeof(Bare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return {};
  auto* s = new (mem) Bare();
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  // Process-private is the default for both the mutex and the condition variable, and such objects
  // may not be used across a fork.
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&s->mu, &ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(&s->cv, &ca);
  int toParent[2];
  if (pipe(toParent) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(toParent[0]);
    // Matches the zeroed seq. If the parent puts before the child waits, seq is already 1, the
    // wait is skipped and the signal is not lost.
    unsigned long seen = 0;
    for (int i = 0; i < rounds; ++i) {
      pthread_mutex_lock(&s->mu);
      while (s->seq == seen) pthread_cond_wait(&s->cv, &s->mu);
      seen = s->seq;
      // Read while holding the mutex, so the latency includes getting it back after the wake.
      double latency = NowUs() - s->sent;
      // Released before the answer goes out, since that answer lets the parent start the next
      // round and lock again.
      pthread_mutex_unlock(&s->mu);
      if (write(toParent[1], &latency, sizeof latency) != sizeof latency) _exit(5);
    }
    _exit(0);
  }
  close(toParent[1]);
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    Pause();
    pthread_mutex_lock(&s->mu);
    // Stamped after the lock is held, so waiting for the mutex is not charged to the wake.
    s->sent = NowUs();
    s->seq++;
    pthread_cond_signal(&s->cv);
    pthread_mutex_unlock(&s->mu);
    double v;
    if (!ReadAll(toParent[0], &v, sizeof v)) break;
    out.push_back(v);
  }
  close(toParent[0]);
  int status;
  waitpid(pid, &status, 0);
  munmap(mem, sizeof(Bare));
  return out;
}

// Sorts its own copy and takes the element at the rounded-down index, without interpolation. With
// 10000 samples the median is index 4999 and the 99th percentile index 9899 (0.99 * 9999 =
// 9899.01). Empty input gives 0.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

constexpr char kUsage[] =
    "usage: events_bench [ROUNDS [RUNS]]\n"
    "  How fast a put wakes an idle task in another process: an event put into\n"
    "  the platform's queue while the owner idles in AddInIdle, against the same\n"
    "  exchange through a bare process-shared mutex and condition variable.\n"
    "  ROUNDS per run (2000), RUNS alternating runs (5); median and 99th\n"
    "  percentile of each and the ratio of the medians.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  int rounds = argc > 1 ? atoi(argv[1]) : 2000;
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/events-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  // Written before the first run, because parent and child both initialise from this directory.
  std::ofstream(dir + "/notes.ini") << "ServerName=Bench/Server\nAddInIdleWait=1000\n";
  std::vector<double> platform, bare;
  for (int r = 0; r < runs; ++r) {
    // Alternate which side goes first so drift falls on both.
    if (r % 2 == 0) {
      auto a = PlatformRun(dir, rounds);
      auto b = BareRun(rounds);
      // Samples of all runs are pooled, so the quantiles cover every round rather than a median
      // per run.
      platform.insert(platform.end(), a.begin(), a.end());
      bare.insert(bare.end(), b.begin(), b.end());
    } else {
      auto b = BareRun(rounds);
      auto a = PlatformRun(dir, rounds);
      platform.insert(platform.end(), a.begin(), a.end());
      bare.insert(bare.end(), b.begin(), b.end());
    }
  }
  // With an error code, a failed cleanup does not throw and lose the results.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Each side must have delivered every round, 2000 * 5 = 10000 by default; a partial set is
  // reported as a failure instead of being summarised.
  if (platform.size() != static_cast<size_t>(rounds * runs) || bare.size() != platform.size()) {
    fprintf(stderr, "events_bench: a run failed (%zu platform, %zu bare rounds)\n", platform.size(), bare.size());
    return 1;
  }
  double pm = Quantile(platform, 0.5), bm = Quantile(bare, 0.5);
  printf("put-to-wake latency between two processes, %d rounds x %d runs\n", rounds, runs);
  printf("  event queue (EventQueuePut -> AddInIdle -> EventQueueGet): median %8.1f us  p99 %8.1f us\n",
         pm, Quantile(platform, 0.99));
  printf("  bare shared condition variable (baseline):                 median %8.1f us  p99 %8.1f us\n",
         bm, Quantile(bare, 0.99));
  printf("  ratio of medians (event queue / baseline): %.2f\n", bm > 0 ? pm / bm : 0.0);
  return 0;
}
