// hook_bench - the note hook's cost on an update that it lets through at
// once: a document without attachment in an ordinary database, changed by a
// user. Measured two ways in one run:
//
//  1. whole updates (NSFNoteUpdate) in a process with the hook loaded
//     through NSF_HOOKS, against a process without it; processes alternate
//     and each figure is the median of several rounds;
//  2. the handler's own time per call, against the time of one update.
//
// Prints ns per update and the ratios; the goal is under 2 percent.
// Usage: notehook_bench [updates-per-round] [rounds]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "notehook/notehook.h"
#include "platform/notes.h"
#include "platform/nsfhook.h"
#include "platform/toolkit.h"

#include "../bench_usage.h"

namespace {

// A setup step that fails ends the bench: figures measured without it would
// mean nothing.
void Must(STATUS s, const char* what) {
  if (s == NOERROR) return;
  std::fprintf(stderr, "bench: %s failed: status %u\n", what, unsigned(ERR(s)));
  std::abort();
}

using Clock = std::chrono::steady_clock;
constexpr const char kServer[] = "Keldor/Server";
constexpr const char kUser[] = "Jane Doe/Org";

void WriteIni(const std::string& dir, bool hooked) {
  std::ofstream ini(dir + "/notes.ini");
  ini << "ServerName=" << kServer << "\n";
  if (hooked) ini << "NSF_HOOKS=" << KELDOR_LIB << "/libnotehook.so\n";
}

// A data directory whose configuration reports every database, as a busy
// server's might: the update measured still passes at the attachment test.
std::string MakeDataDir() {
  char tmpl[] = "/tmp/notehook-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/apps");
  WriteIni(dir, false);
  return dir;
}

bool WriteConfig() {
  DBHANDLE hDB = NULLHANDLE;
  if (NSFDbCreate("kdconf.nsf", DBCLASS_NOTEFILE, FALSE) != NOERROR ||
      NSFDbOpen("kdconf.nsf", &hDB) != NOERROR) {
    return false;
  }
  NOTEHANDLE hNote = NULLHANDLE;
  bool ok = NSFNoteCreate(hDB, &hNote) == NOERROR;
  if (ok) {
    Must(NSFItemSetText(hNote, "Form", "ReplicationConfiguration", MAXWORD), "NSFItemSetText");
    Must(NSFItemSetText(hNote, "SelectReplication", "1", MAXWORD), "NSFItemSetText");
    ok = NSFNoteUpdate(hNote, 0) == NOERROR;
    kd::tk::CloseNoteQuietly(hNote);
  }
  kd::tk::CloseDbQuietly(hDB);
  return ok;
}

// Opens (creating) the database and a stored document without attachment.
bool Prepare(DBHANDLE* hDB, NOTEHANDLE* hNote) {
  const char* path = "apps\\orders.nsf";
  if (NSFDbOpen(path, hDB) != NOERROR &&
      (NSFDbCreate(path, DBCLASS_NOTEFILE, FALSE) != NOERROR || NSFDbOpen(path, hDB) != NOERROR)) {
    return false;
  }
  if (NSFNoteCreate(*hDB, hNote) != NOERROR) return false;
  Must(NSFItemSetText(*hNote, "Form", "Order", MAXWORD), "NSFItemSetText");
  Must(NSFItemSetText(*hNote, "Subject", "order 1", MAXWORD), "NSFItemSetText");
  return NSFNoteUpdate(*hNote, 0) == NOERROR;
}

// One child: `updates` updates of one document; writes ns per update.
double RunUpdates(bool hooked, int updates) {
  std::string dir = MakeDataDir();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double ns = -1;
    // The configuration first, then the platform again, loading the hook
    // when asked.
    bool ready = NotesInitDataDir(dir.c_str(), kUser) == NOERROR && WriteConfig();
    NotesTerm();
    WriteIni(dir, hooked);
    if (ready && NotesInitDataDir(dir.c_str(), kUser) == NOERROR) {
      DBHANDLE hDB = NULLHANDLE;
      NOTEHANDLE hNote = NULLHANDLE;
      if (Prepare(&hDB, &hNote)) {
        auto t0 = Clock::now();
        int done = 0;
        for (int i = 0; i < updates; ++i) {
          Must(NSFItemSetText(hNote, "Subject", (i & 1) ? "order a" : "order b", MAXWORD),
               "NSFItemSetText");
          if (NSFNoteUpdate(hNote, 0) == NOERROR) ++done;
        }
        auto t1 = Clock::now();
        if (done == updates) {
          ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / updates;
        }
        kd::tk::CloseNoteQuietly(hNote);
        kd::tk::CloseDbQuietly(hDB);
      }
      NotesTerm();
    }
    ssize_t w = write(fds[1], &ns, sizeof ns);
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  double ns = -1;
  if (read(fds[0], &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) ns = -1;
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ns;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// In this process: the handler alone on the same kind of update.
double HandlerNs(int calls, double* update_ns) {
  std::string dir = MakeDataDir();
  double ns = -1;
  *update_ns = -1;
  if (NotesInitDataDir(dir.c_str(), kUser) == NOERROR && WriteConfig()) {
    NSFHOOKVECTOR vec{};
    HookInit(&vec);
    DBHANDLE hDB = NULLHANDLE;
    NOTEHANDLE hNote = NULLHANDLE;
    if (Prepare(&hDB, &hNote)) {
      NOTEID id = 0;
      NSFNoteGetInfo(hNote, _NOTE_ID, &id);
      STATUS sum = 0;
      auto t0 = Clock::now();
      for (int i = 0; i < calls; ++i) {
        WORD flags = 0;
        sum = static_cast<STATUS>(sum | vec.NoteUpdate(&vec, kUser, nullptr, hDB, id, hNote, &flags));
      }
      auto t1 = Clock::now();
      ns = sum == 0 ? std::chrono::duration<double, std::nano>(t1 - t0).count() / calls : -1;
      constexpr int kUpdates = 200;
      auto u0 = Clock::now();
      for (int i = 0; i < kUpdates; ++i) {
        Must(NSFItemSetText(hNote, "Subject", (i & 1) ? "order a" : "order b", MAXWORD),
             "NSFItemSetText");
        Must(NSFNoteUpdate(hNote, 0), "NSFNoteUpdate");
      }
      auto u1 = Clock::now();
      *update_ns = std::chrono::duration<double, std::nano>(u1 - u0).count() / kUpdates;
      kd::tk::CloseNoteQuietly(hNote);
      kd::tk::CloseDbQuietly(hDB);
    }
    HookTerm(&vec);
    NotesTerm();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ns;
}

}  // namespace

constexpr char kUsage[] =
    "usage: notehook_bench [UPDATES [ROUNDS]]\n"
    "  The note hook's cost on an update it lets through at once: whole updates\n"
    "  in a process with the hook loaded against one without it, processes\n"
    "  alternating, UPDATES per round (300), ROUNDS rounds (7), medians; and the\n"
    "  handler's own time per call against the time of one update.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  int updates = argc > 1 ? std::max(1, atoi(argv[1])) : 300;
  int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;

  std::vector<double> plain, hooked;
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so that a drift of the machine hits both alike.
    bool hooked_first = (r & 1) != 0;
    double a = RunUpdates(hooked_first, updates);
    double b = RunUpdates(!hooked_first, updates);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "notehook_bench: an update run failed\n");
      return 1;
    }
    (hooked_first ? hooked : plain).push_back(a);
    (hooked_first ? plain : hooked).push_back(b);
  }
  double p = Median(plain), h = Median(hooked);
  std::printf("update without hook      %10.0f ns (median of %d x %d)\n", p, rounds, updates);
  std::printf("update with hook loaded  %10.0f ns\n", h);
  std::printf("ratio hooked/plain       %10.4f  (goal below 1.02)\n", h / p);

  double update_ns = 0;
  double handler = HandlerNs(100000, &update_ns);
  if (handler < 0 || update_ns <= 0) {
    std::fprintf(stderr, "notehook_bench: the handler run failed\n");
    return 1;
  }
  std::printf("handler alone            %10.1f ns per call\n", handler);
  std::printf("handler / update         %10.4f%%  (goal below 2%%)\n", 100.0 * handler / update_ns);
  return 0;
}
