// hook_bench - the note hook's cost, measured two ways in one run:
//
//  1. the path a held mail takes: a new mail with two 100 KB attachments
//     stored into mail.box (NSFNoteUpdate) in a process with the hook
//     loaded through NSF_HOOKS, where the update returns once the hook has
//     held the mail and posted its event on the mail task's queue, against
//     the same update in a process without the hook. Every hooked update is
//     checked (held, one event), every plain one too (neither); processes
//     alternate, a round's figure is its median update, and each figure
//     printed is the median of the rounds;
//  2. the handler's own time per call on an update it lets through at once
//     (a document without attachment in an ordinary database), against the
//     time of one such update.
//
// Usage: notehook_bench [mails-per-round] [rounds]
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

#include "notehook/event.h"
#include "notehook/notehook.h"
#include "platform/notes.h"
#include "platform/nsfhook.h"
#include "platform/toolkit.h"

#include "../bench_stats.h"
#include "../bench_usage.h"

namespace {

using kd::bench::Median;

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

constexpr int kAttachments = 2;
constexpr size_t kAttachmentSize = 100 * 1024;

// The attachments every mail carries, in the data directory.
void WriteAttachments(const std::string& dir) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int a = 0; a < kAttachments; ++a) {
    std::string bytes(kAttachmentSize, '\0');
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(dir + "/part" + std::to_string(a) + ".bin", std::ios::binary) << bytes;
  }
}

// A new mail to one recipient in mail.box, with the attachments, not yet stored.
NOTEHANDLE NewMail(DBHANDLE box, const std::string& dir, int i) {
  NOTEHANDLE h = NULLHANDLE;
  Must(NSFNoteCreate(box, &h), "NSFNoteCreate");
  const char* to[] = {"John Roe/Org"};
  Must(NSFItemSetText(h, "Form", "Memo", MAXWORD), "NSFItemSetText");
  Must(NSFItemSetTextList(h, "SendTo", to, 1), "NSFItemSetTextList");
  Must(NSFItemSetTextList(h, "Recipients", to, 1), "NSFItemSetTextList");
  Must(NSFItemSetText(h, "From", kUser, MAXWORD), "NSFItemSetText");
  Must(NSFItemSetText(h, "Subject", ("mail " + std::to_string(i)).c_str(), MAXWORD), "NSFItemSetText");
  for (int a = 0; a < kAttachments; ++a) {
    std::string part = dir + "/part" + std::to_string(a) + ".bin";
    std::string name = "part" + std::to_string(a) + ".bin";
    Must(NSFNoteAttachFile(h, "$File", 5, part.c_str(), name.c_str(), COMPRESS_NONE), "NSFNoteAttachFile");
  }
  return h;
}

// Events waiting on the mail task's queue, taken.
int TakeEvents() {
  int n = 0;
  DHANDLE ev = NULLHANDLE;
  while (EventQueueGet(kd::event::kMailQueue, &ev) == NOERROR) {
    kd::tk::FreeQuietly(ev);
    ++n;
  }
  return n;
}

// One child: `mails` new mails stored into mail.box; writes the median ns
// of one update (the update alone, the mail built before it), -1 when an
// update failed or a mail was not dealt with as the side expects.
double RunHeldMail(bool hooked, int mails) {
  std::string dir = MakeDataDir();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double ns = -1;
    WriteAttachments(dir);
    bool ready = NotesInitDataDir(dir.c_str(), kUser) == NOERROR && WriteConfig() &&
                 NSFDbCreate("mail.box", DBCLASS_NOTEFILE, FALSE) == NOERROR;
    NotesTerm();
    WriteIni(dir, hooked);
    if (ready && NotesInitDataDir(dir.c_str(), kUser) == NOERROR &&
        EventQueueAlloc(kd::event::kMailQueue) == NOERROR) {
      DBHANDLE box = NULLHANDLE;
      if (NSFDbOpen("mail.box", &box) == NOERROR) {
        std::vector<double> times;
        int right = 0;
        for (int i = 0; i < mails; ++i) {
          NOTEHANDLE h = NewMail(box, dir, i);
          auto t0 = Clock::now();
          STATUS s = NSFNoteUpdate(h, 0);
          times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
          char state[16] = {0};
          NSFItemGetText(h, kd::event::kRoutingStateItem, state, sizeof state);
          bool held = std::strcmp(state, kd::event::kRoutingStateDead) == 0;
          int events = TakeEvents();
          if (s == NOERROR && held == hooked && events == (hooked ? 1 : 0)) ++right;
          kd::tk::CloseNoteQuietly(h);
        }
        if (right == mails) ns = Median(times);
        kd::tk::CloseDbQuietly(box);
      }
      EventQueueFree(kd::event::kMailQueue);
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
    "usage: notehook_bench [MAILS [ROUNDS]]\n"
    "  The path a held mail takes: a new mail with two 100 KB attachments stored\n"
    "  into mail.box in a process with the hook loaded (the update returns once\n"
    "  the mail is held and its event posted) against the same update without\n"
    "  the hook, processes alternating, MAILS per round (200), ROUNDS rounds (7),\n"
    "  medians; and the handler's own time per call on an update it lets through\n"
    "  at once, against the time of one such update.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  int mails = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;

  std::vector<double> plain, hooked;
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so that a drift of the machine hits both alike.
    bool hooked_first = (r & 1) != 0;
    double a = RunHeldMail(hooked_first, mails);
    double b = RunHeldMail(!hooked_first, mails);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "notehook_bench: a held-mail run failed (an update, the hold or its event)\n");
      return 1;
    }
    (hooked_first ? hooked : plain).push_back(a);
    (hooked_first ? plain : hooked).push_back(b);
  }
  double p = Median(plain), h = Median(hooked);
  std::printf("new mail with %d x 100 KB into mail.box (median of %d rounds x %d):\n", kAttachments, rounds,
              mails);
  std::printf("  update without hook              %10.1f us\n", p / 1000);
  std::printf("  update with hook (held, posted)  %10.1f us\n", h / 1000);
  std::printf("  the hook's part                  %+10.1f us, ratio hooked/plain %.4f\n", (h - p) / 1000, h / p);

  double update_ns = 0;
  double handler = HandlerNs(100000, &update_ns);
  if (handler < 0 || update_ns <= 0) {
    std::fprintf(stderr, "notehook_bench: the handler run failed\n");
    return 1;
  }
  std::printf("handler alone, update let through %9.1f ns per call\n", handler);
  std::printf("handler / update                  %9.4f%%  (goal below 2%%)\n", 100.0 * handler / update_ns);
  return 0;
}
