// router_bench - deliveries per second of the router.
//
// Operations, on a fresh data directory per round:
//   baseline: store each copy straight into its mail file (note create,
//             the memo's items, update) - what any delivery must cost - as
//             durably as the router does: without a sync of its own, each
//             mail file synced after every kBatch mails and at the end;
//   router:   the same mails put in mail.box, then routed by Router::RunOnce
//             (directory read, resolution through a group, the once-only
//             look-up by universal ID, copy, removal from mail.box).
// Prints both rates and their ratio; the ratio is what to compare between
// runs, as absolute rates vary with the machine and its disk.
//
// Then the wake-up, one mail at a time (kSingles mails):
//   pass:  the mail stored in mail.box and routed by a pass called at once -
//          the least a delivery can take;
//   woken: the mail stored while the router's thread waits (timed passes
//          200 ms apart), until it is delivered.
// Prints both medians and woken / pass.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "router.h"
#include "routerloop.h"

#include "../bench_stats.h"
#include "../bench_usage.h"

extern "C" int ovs_segment_name(char* buf, size_t bufLen);

namespace {

using kd::bench::Median;

// A setup step that fails ends the bench: figures measured without it would
// mean nothing.
void Must(STATUS s, const char* what) {
  if (s == NOERROR) return;
  std::fprintf(stderr, "bench: %s failed: status %u\n", what, unsigned(ERR(s)));
  std::abort();
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPeople = 8;
constexpr int kMails = 300;  // each to two people: 600 copies per round
constexpr int kBatch = 64;   // mails whose copies share a sync, as in the router
constexpr int kRounds = 3;
constexpr int kSingles = 50;

std::string MailFile(int i) { return "mail/p" + std::to_string(i) + ".nsf"; }

void SetList(NOTEHANDLE h, const char* item, const std::vector<std::string>& v) {
  std::vector<const char*> p;
  for (const std::string& s : v) p.push_back(s.c_str());
  Must(NSFItemSetTextList(h, item, p.data(), static_cast<WORD>(p.size())), "NSFItemSetTextList");
}

void FillMemo(NOTEHANDLE h, int i, const std::vector<std::string>& to) {
  Must(NSFItemSetText(h, "Form", "Memo", MAXWORD), "NSFItemSetText");
  Must(NSFItemSetText(h, "From", "Bench Sender/Keldor", MAXWORD), "NSFItemSetText");
  std::string subject = "mail " + std::to_string(i);
  Must(NSFItemSetText(h, "Subject", subject.c_str(), MAXWORD), "NSFItemSetText");
  std::string body(2000, 'x');
  Must(NSFItemSetText(h, "Body", body.c_str(), MAXWORD), "NSFItemSetText");
  SetList(h, "SendTo", to);
  SetList(h, "Recipients", to);
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/router-bench-XXXXXX";
    path = mkdtemp(tmpl);
    std::ofstream(path + "/notes.ini") << "ServerName=Keldor/Server\nDomain=Keldor\n";
    fs::create_directory(path + "/mail");
    Must(NotesInitDataDir(path.c_str(), "Keldor/Server"), "NotesInitDataDir");
    Must(NSFDbCreate("mail.box", DBCLASS_NOTEFILE, FALSE), "NSFDbCreate");
    Must(NSFDbCreate("names.nsf", DBCLASS_NOTEFILE, FALSE), "NSFDbCreate");
    DBHANDLE names;
    Must(NSFDbOpen("names.nsf", &names), "NSFDbOpen");
    for (int i = 0; i < kPeople; ++i) {
      NOTEHANDLE h;
      Must(NSFNoteCreate(names, &h), "NSFNoteCreate");
      Must(NSFItemSetText(h, "Form", "Person", MAXWORD), "NSFItemSetText");
      std::string name = "Person " + std::to_string(i) + "/Keldor";
      SetList(h, "FullName", {name});
      Must(NSFItemSetText(h, "MailFile", MailFile(i).c_str(), MAXWORD), "NSFItemSetText");
      Must(NSFNoteUpdate(h, 0), "NSFNoteUpdate");
      kd::tk::CloseNoteQuietly(h);
      Must(NSFDbCreate(MailFile(i).c_str(), DBCLASS_NOTEFILE, FALSE), "NSFDbCreate");
    }
    NOTEHANDLE g;
    Must(NSFNoteCreate(names, &g), "NSFNoteCreate");
    Must(NSFItemSetText(g, "Form", "Group", MAXWORD), "NSFItemSetText");
    Must(NSFItemSetText(g, "ListName", "Pair", MAXWORD), "NSFItemSetText");
    SetList(g, "Members", {"Person 0", "Person 1"});
    Must(NSFNoteUpdate(g, 0), "NSFNoteUpdate");
    kd::tk::CloseNoteQuietly(g);
    kd::tk::CloseDbQuietly(names);
  }
  ~Dir() {
    char name[64];
    if (ovs_segment_name(name, sizeof name) == 0) shm_unlink(name);
    NotesTerm();
    fs::remove_all(path);
  }
};

std::vector<std::string> RecipientsOf(int i) {
  if (i % 4 == 0) return {"Pair"};
  return {"Person " + std::to_string(i % kPeople), "Person " + std::to_string((i + 3) % kPeople)};
}

double Baseline() {
  Dir dir;
  std::vector<DBHANDLE> files(kPeople);
  for (int i = 0; i < kPeople; ++i) Must(NSFDbOpen(MailFile(i).c_str(), &files[i]), "NSFDbOpen");
  auto start = Clock::now();
  int copies = 0;
  for (int i = 0; i < kMails; ++i) {
    int targets[2] = {i % 4 == 0 ? 0 : i % kPeople, i % 4 == 0 ? 1 : (i + 3) % kPeople};
    for (int t : targets) {
      NOTEHANDLE h;
      Must(NSFNoteCreate(files[t], &h), "NSFNoteCreate");
      FillMemo(h, i, RecipientsOf(i));
      Must(NSFNoteUpdate(h, UPDATE_NOCOMMIT), "NSFNoteUpdate");
      kd::tk::CloseNoteQuietly(h);
      ++copies;
    }
    if ((i + 1) % kBatch == 0 || i + 1 == kMails)
      for (DBHANDLE f : files) Must(NSFDbMakeDurable(f), "NSFDbMakeDurable");
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  for (DBHANDLE h : files) kd::tk::CloseDbQuietly(h);
  return copies / s;
}

double Routed() {
  Dir dir;
  DBHANDLE box;
  Must(NSFDbOpen("mail.box", &box), "NSFDbOpen");
  for (int i = 0; i < kMails; ++i) {
    NOTEHANDLE h;
    Must(NSFNoteCreate(box, &h), "NSFNoteCreate");
    FillMemo(h, i, RecipientsOf(i));
    Must(NSFNoteUpdate(h, 0), "NSFNoteUpdate");
    kd::tk::CloseNoteQuietly(h);
  }
  kd::tk::CloseDbQuietly(box);
  kd::server::Router router;
  auto start = Clock::now();
  kd::server::PassResult r = router.RunOnce();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.routed != static_cast<unsigned>(kMails)) {
    std::fprintf(stderr, "router_bench: routed %u of %d mails\n", r.routed, kMails);
    return 0;
  }
  return static_cast<double>(router.counters().delivered.load()) / s;
}

void StoreOne(DBHANDLE box, int i) {
  NOTEHANDLE h;
  Must(NSFNoteCreate(box, &h), "NSFNoteCreate");
  FillMemo(h, i, RecipientsOf(i));
  Must(NSFNoteUpdate(h, 0), "NSFNoteUpdate");
  kd::tk::CloseNoteQuietly(h);
}

// Milliseconds from store to delivery, one mail at a time; `woken`: through
// the router's thread, else by a pass called right after the store.
double SingleMedian(bool woken) {
  Dir dir;
  DBHANDLE box;
  Must(NSFDbOpen("mail.box", &box), "NSFDbOpen");
  std::vector<double> ms;
  std::unique_ptr<kd::server::Router> router;
  std::unique_ptr<kd::server::RouterLoop> loop;
  if (woken) {
    loop = std::make_unique<kd::server::RouterLoop>(dir.path, std::chrono::milliseconds(200));
  } else {
    router = std::make_unique<kd::server::Router>();
  }
  for (int i = 0; i < kSingles; ++i) {
    // Out of step with the timed passes, as mail comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 7));
    const kd::server::RouterCounters& c = woken ? loop->counters() : router->counters();
    uint64_t before = c.routed.load();
    auto start = Clock::now();
    StoreOne(box, i);
    if (!woken) router->RunOnce();
    while (c.routed.load() == before) {
      if (Clock::now() - start > std::chrono::seconds(5)) {
        std::fprintf(stderr, "router_bench: mail %d not delivered\n", i);
        kd::tk::CloseDbQuietly(box);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  loop.reset();
  router.reset();
  kd::tk::CloseDbQuietly(box);
  return Median(ms);
}

}  // namespace

constexpr char kUsage[] =
    "usage: router_bench\n"
    "  Deliveries per second of the router against storing the same copies\n"
    "  straight into the mail files, in alternating rounds; then the time from\n"
    "  store to delivery of one mail through the woken router against a pass\n"
    "  called at once.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::printf("router_bench: %d mails to 2 recipients each, %d rounds\n", kMails, kRounds);
  std::vector<double> base, routed;
  for (int round = 0; round < kRounds; ++round) {
    double b = Baseline();
    double r = Routed();
    std::printf("  round %d: direct store %.0f copies/s, router %.0f deliveries/s\n", round + 1,
                b, r);
    base.push_back(b);
    routed.push_back(r);
  }
  // Medians of the alternating rounds: a best round would flatter either side.
  const double medBase = Median(base);
  const double medRouter = Median(routed);
  std::printf("median: direct store %.0f copies/s, router %.0f deliveries/s, ratio %.2f\n",
              medBase, medRouter, medBase > 0 ? medRouter / medBase : 0.0);
  double pass = SingleMedian(false);
  double woken = SingleMedian(true);
  std::printf("one at a time: pass at once median %.2f ms, woken router median %.2f ms, "
              "ratio %.2f\n", pass, woken, pass > 0 ? woken / pass : 0.0);
  return medRouter > 0 && woken > 0 ? 0 : 1;
}
