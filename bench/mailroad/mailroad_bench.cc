// mailroad_bench - mails per second through the whole mail road, with 1, 2,
// 4 and 8 workers in the mail task.
//
// A fresh data directory with a running server: notesd, the hook, mailsweep
// with the real engine, the router. Every mail carries one 100 KB attachment
// of pseudo-random bytes, every tenth with the EICAR test string inside
// (deleted from the mail, as configured). For each worker count W the mail
// task is started again with MailWorkers=W, then rounds alternate between:
//   engine: scan_file on the same attachments as files, in this process, on
//           W threads - what the scanning alone costs;
//   road:   all mails sent back to back by W senders, threads of this
//           process with a handle on mail.box each, as a busy server's
//           inbound sessions (at most 512 on the way at once); the round
//           ends when the last is in the recipient's mail file.
//           The bench counts deliveries with a plain read-only SQLite count
//           of that file every 20 ms: it opens no note and takes none of the
//           platform's locks, so it does not compete with the road;
//   clamd:  the same files over clamd's INSTREAM from W connections (clamd
//           from Debian on a private socket with the same signatures),
//           skipped with a line saying so when clamd is not installed.
// Every figure is the median of the rounds. Printed per W: the rates, the
// ratio road / engine (target at least 0.7 up to the number of cores) and
// road / clamd (target at least 1). Before the rounds, mails sent one at a
// time give the road's latency and where it goes (after a first one, not
// timed, that finds the freshly restarted task). After each road round
// every delivered mail is checked: infected ones without their attachment,
// clean ones with it.
//
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "attachment.h"
#include "note_counter.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "scanbridge/scanbridge.h"
#include "support/support.h"

#include "../bench_stats.h"
#include "../bench_usage.h"
#include "clamd.h"

// libclamav leaks OpenSSL objects whenever it loads a signature container;
// under the leak checker those are not this program's to report.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libclamav.so\nleak:libcrypto.so\n";
}

namespace {

using kd::bench::Median;

namespace fs = std::filesystem;
namespace road = kd::testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kSender[] = "Bench Sender/Org";
constexpr char kRecipient[] = "Jane Doe/Org";
constexpr char kMailFile[] = "mail/jdoe.nsf";
constexpr double kTarget = 0.7;
// Mails sent but not yet delivered, at most: well inside the mail queue's
// default capacity (1024), as mail beyond a full queue passes unscanned.
constexpr int kWindow = 512;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Mail {
  std::string subject;
  std::string path;
  bool infected = false;
  Clock::time_point sent{}, stored{}, released{}, delivered{};
  bool got = false;
  bool wrong = false;  // infected with its attachment, or clean without
};

// A list of one name with the data type word first, as the mail calls take it.
DHANDLE OneNameList(const char* name, WORD* size) {
  DHANDLE h = NULLHANDLE;
  void* p = nullptr;
  if (ListAllocate(0, 0, TRUE, &h, &p, size) != NOERROR) return NULLHANDLE;
  if (p) OSUnlockObject(h);
  if (ListAddEntry(h, TRUE, size, 0, name, static_cast<WORD>(std::strlen(name))) != NOERROR) {
    kd::tk::FreeQuietly(h);
    return NULLHANDLE;
  }
  return h;
}

// Builds a memo in mail.box and hands it to the router; the note ID it got
// there, 0 on failure. `sent` is taken just before the hand-over.
NOTEID Send(DBHANDLE box, Mail* m) {
  NOTEHANDLE msg = NULLHANDLE;
  if (MailCreateMessage(box, &msg) != NOERROR) return 0;
  STATUS s = MailAddHeaderItem(msg, MAIL_FORM_ITEM_NUM, "Memo", 4);
  WORD size = 0;
  if (DHANDLE to = s ? NULLHANDLE : OneNameList(kRecipient, &size)) {
    s = MailAddHeaderItemByHandle(msg, MAIL_SENDTO_ITEM_NUM, to, size, 0);
    if (s) kd::tk::FreeQuietly(to);
  } else {
    s = s ? s : ERR_MEMORY;
  }
  if (DHANDLE rcpt = s ? NULLHANDLE : OneNameList(kRecipient, &size)) {
    s = MailAddRecipientsItem(msg, rcpt, size);
    if (s) kd::tk::FreeQuietly(rcpt);
  } else {
    s = s ? s : ERR_MEMORY;
  }
  if (!s) s = MailAddHeaderItem(msg, MAIL_FROM_ITEM_NUM, kSender, static_cast<WORD>(std::strlen(kSender)));
  if (!s) s = MailAddHeaderItem(msg, MAIL_SUBJECT_ITEM_NUM, m->subject.data(), static_cast<WORD>(m->subject.size()));
  if (!s) {
    s = NSFNoteAttachFile(msg, ATTACH_ITEM_NAME, static_cast<WORD>(std::strlen(ATTACH_ITEM_NAME)), m->path.c_str(),
                          fs::path(m->path).filename().c_str(), COMPRESS_NONE);
  }
  NOTEID id = 0;
  if (!s) {
    m->sent = Clock::now();
    s = MailTransferMessageLocal(msg);
    m->stored = Clock::now();
    if (!s) NSFNoteGetInfo(msg, _NOTE_ID, &id);
  }
  (void)MailCloseMessage(msg);
  if (s) {
    char text[256];
    OSLoadString(NULLHANDLE, ERR(s), text, sizeof text);
    std::fprintf(stderr, "mailroad_bench: cannot send %s: %s\n", m->subject.c_str(), text);
  }
  return id;
}

// The recipient's mail file, watched for new documents.
class Watcher {
 public:
  explicit Watcher(std::vector<Mail>* mails, const char* prefix) : mails_(mails), prefix_(prefix) {}
  ~Watcher() {
    if (db_) kd::tk::CloseDbQuietly(db_);
  }
  // Records the mails delivered since the last look; answers how many came.
  // Every look walks the whole file: a delivered copy keeps the time it was
  // last changed in mail.box, so a search since the last look would miss it.
  int Look() {
    Pass pass{this, 0};
    STATUS st = db_ ? NOERROR : NSFDbOpen(kMailFile, &db_);
    if (st == NOERROR) st = NSFSearch(db_, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Found, &pass, nullptr);
    if (st != NOERROR) {
      ++failures_;
      last_failure_ = ERR(st);
    }
    return pass.found;
  }
  // Looks that failed, and the platform's text of the last failure.
  int failures() const { return failures_; }
  std::string last_failure() const {
    char text[256] = {0};
    if (failures_) OSLoadString(NULLHANDLE, last_failure_, text, sizeof text);
    return text;
  }

 private:
  struct Pass {
    Watcher* w;
    int found;
  };
  static STATUS Found(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
    auto* pass = static_cast<Pass*>(param);
    Watcher* w = pass->w;
    if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
    NOTEID id = match->ID.NoteID;
    if (w->seen_.count(id)) return NOERROR;
    NOTEHANDLE note = NULLHANDLE;
    if (NSFNoteOpen(w->db_, id, 0, &note) != NOERROR) return NOERROR;
    w->seen_.insert(id);
    char subject[256] = {0};
    NSFItemGetText(note, "Subject", subject, sizeof subject);
    bool attached = NSFItemInfo(note, ATTACH_ITEM_NAME, static_cast<WORD>(std::strlen(ATTACH_ITEM_NAME)), nullptr,
                                nullptr, nullptr, nullptr) == NOERROR;
    kd::tk::CloseNoteQuietly(note);
    size_t n = std::strlen(w->prefix_);
    if (std::strncmp(subject, w->prefix_, n) != 0) return NOERROR;
    size_t index = std::strtoul(subject + n, nullptr, 10);
    if (index >= w->mails_->size()) return NOERROR;
    Mail& m = (*w->mails_)[index];
    if (m.got) return NOERROR;
    m.delivered = Clock::now();
    m.got = true;
    m.wrong = attached == m.infected;
    ++pass->found;
    return NOERROR;
  }

  std::vector<Mail>* mails_;
  const char* prefix_;
  DBHANDLE db_ = NULLHANDLE;
  std::unordered_set<NOTEID> seen_;
  int failures_ = 0;
  STATUS last_failure_ = NOERROR;
};

struct Spread {
  double median = 0, p99 = 0;
};

Spread Percentiles(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  size_t rank = (v.size() * 99 + 99) / 100;  // nearest rank, ceil(0.99 n)
  s.p99 = v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
  return s;
}

std::vector<Mail> MakeMails(const std::string& dir, const char* prefix, int count, unsigned seed0) {
  std::vector<Mail> mails(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Mail& m = mails[static_cast<size_t>(i)];
    m.subject = prefix + std::to_string(i);
    m.infected = i % 10 == 9;
    std::string stem = prefix;
    stem.erase(std::remove(stem.begin(), stem.end(), ' '), stem.end());
    m.path = dir + "/" + stem + std::to_string(i) + ".bin";
    road::WriteFile(m.path, kd::bench::Attachment(seed0 + static_cast<unsigned>(i), m.infected ? road::Eicar() : std::string()));
  }
  return mails;
}

// Whether the note still carries the routing hold (or cannot be read yet).
bool StillHeld(DBHANDLE box, NOTEID id) {
  NOTEHANDLE note = NULLHANDLE;
  if (NSFNoteOpen(box, id, 0, &note) != NOERROR) return false;  // routed away already
  bool held = NSFItemInfo(note, "RoutingState", 12, nullptr, nullptr, nullptr, nullptr) == NOERROR;
  kd::tk::CloseNoteQuietly(note);
  return held;
}

using Counter = kd::bench::NoteCounter;

// The engine alone on `threads` threads: files a second over the set.
double EngineRate(const std::vector<Mail>& set, int threads, int* findings) {
  std::atomic<size_t> next{0};
  std::atomic<int> found{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < set.size(); i = next++) {
        VirusInfo* list = nullptr;
        if (scan_file(set[i].path.c_str(), &list) > 0) ++found;
        free_virus_info(list);
      }
    });
  }
  for (auto& t : pool) t.join();
  *findings = found;
  return set.size() / std::chrono::duration<double>(Clock::now() - t0).count();
}

// One road round: every mail sent back to back by `senders` threads, each
// with its own handle on mail.box, as a busy server's inbound sessions hand
// mail over side by side. `rate`: mails a second from the first hand-over to
// the last delivery, 0 when one did not arrive in time; `handover`: mails a
// second from the first hand-over to the last store into mail.box;
// `held_back`: the part of the round the senders spent waiting for the
// window (0 when the road kept up with them).
struct RoadFigures {
  double rate = 0;
  double handover = 0;
  double held_back = 0;
};

RoadFigures RoadRound(Counter& counter, std::vector<Mail>& mails, int senders, Clock::time_point deadline) {
  RoadFigures f;
  const long before = counter.Count();
  if (before < 0) return f;
  const long want = before + static_cast<long>(mails.size());
  std::atomic<long> got{before};
  std::atomic<bool> done{false};
  Clock::time_point last{};
  std::thread watcher([&] {
    while (!done && Clock::now() < deadline) {
      long n = counter.Count();
      if (n > got) {
        got = n;
        last = Clock::now();
      }
      if (n >= want) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<size_t> next{0};
  std::atomic<long> sent{0};
  std::atomic<bool> failed{false};
  std::vector<Clock::duration> waited(senders);
  std::vector<std::thread> pool;
  for (int t = 0; t < senders; ++t) {
    pool.emplace_back([&, t] {
      DBHANDLE box = NULLHANDLE;
      if (MailOpenMessageFile(nullptr, &box) != NOERROR) {
        failed = true;
        return;
      }
      for (size_t i; !failed && (i = next++) < mails.size();) {
        const auto wait_start = Clock::now();
        while (sent - (got - before) >= kWindow && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        waited[t] += Clock::now() - wait_start;
        if (Clock::now() > deadline || !Send(box, &mails[i])) {
          failed = true;
          break;
        }
        ++sent;
      }
      (void)MailCloseMessageFile(box);
    });
  }
  for (auto& th : pool) th.join();
  if (failed) done = true;
  watcher.join();
  done = true;
  if (got < want) return f;
  Clock::time_point first = mails.front().sent, stored = mails.front().stored;
  for (const Mail& m : mails) {
    first = std::min(first, m.sent);
    stored = std::max(stored, m.stored);
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  f.rate = mails.size() / seconds;
  f.handover = mails.size() / std::chrono::duration<double>(stored - first).count();
  Clock::duration all{};
  for (auto d : waited) all += d;
  f.held_back = std::chrono::duration<double>(all).count() / senders / seconds;
  return f;
}

// After a round: every mail of it is in the mail file once, infected ones
// without their attachment. Answers the number that are not.
int CheckRound(std::vector<Mail>& mails, const char* prefix) {
  for (Mail& m : mails) m.got = m.wrong = false;
  Watcher watch(&mails, prefix);
  watch.Look();
  int bad = 0;
  for (const Mail& m : mails) bad += !m.got || m.wrong;
  return bad;
}

struct Options {
  int mails = 1000;
  int rounds = 5;
  int singles = 50;
  int seconds = 900;
  std::vector<int> workers = {1, 2, 4, 8};
};

// The measurements on a fresh server in `root`; 0 on target, 2 below it, 1
// when the road failed (a mail lost or wrongly delivered).
int Measure(const std::string& root, const std::string& files, const Options& o) {
  std::vector<Mail> warm = MakeMails(files, "warm ", 20, 100000);
  // One more than asked: the first, sent while the task may still be
  // starting (its status says ready before its patterns are loaded and its
  // queue is there), is not timed.
  std::vector<Mail> single = MakeMails(files, "single ", o.singles > 0 ? o.singles + 1 : 0, 200000);
  int rc = 0;
  road::Server::Options options;
  options.ready = road::Server::TaskReady("mailsweep");
  road::Server server(root + "/data", options);
  if (!server.Start()) {
    std::fprintf(stderr, "mailroad_bench: the server did not come up\n%s", server.Report().c_str());
    return 1;
  }
  const std::string data = server.dir();
  if (server.Nsf({"create", kMailFile}).code != 0 ||
      server.Nsf({"person", "add", kRecipient, "--short", "jdoe", "--mailfile", kMailFile}).code != 0 ||
      server.Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0"}).code != 0) {
    std::fprintf(stderr, "mailroad_bench: cannot prepare the data directory\n%s", server.Log().c_str());
    return 1;
  }
  if (NotesInitDataDir(data.c_str(), kSender) != NOERROR) return 1;
  struct Term {
    ~Term() { NotesTerm(); }
  } term;

  // The engine alone, with the data directory's pattern set and settings.
  char old[4096];
  if (!getcwd(old, sizeof old) || chdir(data.c_str()) != 0) return 1;
  if (scan_init() < 0) {
    std::fprintf(stderr, "mailroad_bench: the pattern set did not load\n");
    return 1;
  }
  int findings = 0;
  EngineRate(warm, 1, &findings);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("mailroad_bench: rounds of %d mails of 100 KB (every tenth with EICAR inside), %d rounds per worker "
              "count, %ld cores\n",
              o.mails, o.rounds, cores);

  const auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
  DBHANDLE box = NULLHANDLE;
  if (MailOpenMessageFile(nullptr, &box) != NOERROR) return 1;
  Counter counter(data + "/" + kMailFile);

  // clamd on the same signatures, for its INSTREAM column.
  kd::bench::Clamd clamd;
  std::string clamdWhy;
  {
    std::vector<std::string> signatures;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind("sgt$pkg.", 0) == 0) signatures.push_back(e.path().string());
    if (clamd.Launch(signatures, &clamdWhy) != kd::bench::Clamd::Status::kRunning)
      std::printf("clamd column: %s\n", clamdWhy.c_str());
  }

  // One at a time, with one worker: the road's own latency, and where it goes.
  if (o.singles > 0 && server.RestartTask("mailsweep", "MailWorkers", "1")) {
    Watcher watch(&single, "single ");
    watch.Look();
    for (Mail& m : single) {
      if (Clock::now() > deadline) break;
      NOTEID id = Send(box, &m);
      if (!id) break;
      auto limit = std::min(deadline, m.sent + 20s);
      while (!m.got && Clock::now() < limit) {
        if (m.released == Clock::time_point{} && !StillHeld(box, id)) m.released = Clock::now();
        watch.Look();
        if (!m.got) std::this_thread::sleep_for(1ms);
      }
      if (m.released == Clock::time_point{}) m.released = m.delivered;
    }
    std::vector<double> total, store, held, routed;
    int wrong = 0;
    for (size_t i = 1; i < single.size(); ++i) {
      const Mail& m = single[i];
      if (!m.got) continue;
      total.push_back(Ms(m.delivered - m.sent));
      store.push_back(Ms(m.stored - m.sent));
      held.push_back(Ms(m.released - m.stored));
      routed.push_back(Ms(m.delivered - m.released));
      wrong += m.wrong;
    }
    Spread t = Percentiles(total), st = Percentiles(store), h = Percentiles(held), r = Percentiles(routed);
    std::printf("one at a time: %zu of %d delivered; per mail median %.1f ms, p99 %.1f ms\n", total.size(), o.singles,
                t.median, t.p99);
    std::printf("               hand-over, stored in mail.box:          median %.1f ms, p99 %.1f ms\n", st.median,
                st.p99);
    std::printf("               stored to released by the mail task:    median %.1f ms, p99 %.1f ms\n", h.median,
                h.p99);
    std::printf("               released to delivered by the router:    median %.1f ms, p99 %.1f ms\n", r.median,
                r.p99);
    if (wrong) std::printf("               %d delivered wrongly (attachment kept or lost against its scan)\n", wrong);
    if (static_cast<int>(total.size()) != o.singles || wrong) rc = 1;
    const Mail& first = single.front();
    if (!first.got || first.wrong) {
      std::printf("               the first mail (not timed) was %s\n", first.got ? "delivered wrongly" : "not delivered");
      rc = 1;
    }
  }

  for (int w : o.workers) {
    if (!server.RestartTask("mailsweep", "MailWorkers", std::to_string(w))) {
      std::fprintf(stderr, "mailroad_bench: the mail task did not start again with %d workers\n%s", w,
                   server.Log().c_str());
      return 1;
    }
    std::vector<double> engine, road, instream, handover, held_back;
    int bad = 0;
    for (int r = 0; r < o.rounds && rc != 1; ++r) {
      // Fresh mails every round, the same files for both sides of it.
      const std::string prefix = "w" + std::to_string(w) + "r" + std::to_string(r) + " ";
      std::vector<Mail> mails = MakeMails(files, prefix.c_str(), o.mails, 1000000u * (w + 1) + 10000u * r);
      int found = 0;
      engine.push_back(EngineRate(mails, w, &found));
      if (clamd.running()) {
        std::vector<kd::bench::ClamdFile> cf;
        for (const Mail& m : mails) cf.push_back({m.path, m.infected});
        std::string why;
        const double rate = kd::bench::ClamdInstreamRate(clamd, cf, w, 3.0, &why);
        if (rate > 0) instream.push_back(rate);
        else std::printf("workers %d: clamd round failed: %s\n", w, why.c_str());
      }
      const RoadFigures fig = RoadRound(counter, mails, w, deadline);
      const double rate = fig.rate;
      if (rate == 0) {
        std::printf("workers %d: round %d did not finish within the time limit\n", w, r);
        rc = 1;
        break;
      }
      road.push_back(rate);
      handover.push_back(fig.handover);
      held_back.push_back(fig.held_back);
      bad += CheckRound(mails, prefix.c_str());
      for (const Mail& m : mails) std::remove(m.path.c_str());
    }
    if (road.empty()) break;
    const double e = Median(engine), rd = Median(road), ratio = rd / e;
    const bool counts = w <= cores;
    std::printf("workers %d: engine alone on %d threads %.0f files/s, road %.0f mails/s, ratio %.3f (target %.2f%s)%s\n",
                w, w, e, rd, ratio, kTarget, counts ? "" : ", more workers than cores: not counted",
                counts && ratio < kTarget ? "  BELOW TARGET" : "");
    // The senders store every mail into mail.box; where the window never
    // filled, the road took mail as fast as they hand it over.
    std::printf("workers %d: %d %s %.0f mails/s into mail.box, waiting for the road %.0f%% of the round\n",
                w, w, w == 1 ? "sender stored" : "senders stored", Median(handover), 100 * Median(held_back));
    if (!instream.empty()) {
      const double c = Median(instream);
      std::printf("workers %d: clamd INSTREAM on %d streams %.0f files/s, road / clamd %.3f (target 1.00)%s\n", w, w,
                  c, rd / c, counts && rd < c ? "  BELOW TARGET" : "");
    }
    if (bad) {
      std::printf("workers %d: %d mails lost or delivered wrongly\n", w, bad);
      rc = 1;
    } else if (counts && ratio < kTarget && rc == 0) {
      rc = 2;
    }
  }
  scan_terminate();
  if (chdir(old) != 0) return 1;
  (void)MailCloseMessageFile(box);
  return rc;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v >= 1 && v <= 8) out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

constexpr char kUsage[] =
    "usage: mailroad_bench [--mails N] [--rounds R] [--workers LIST] [--singles S] [--seconds T]\n"
    "  The whole mail road on a real server (hook, engine, mail task, router):\n"
    "  for each worker count of LIST (1,2,4,8) the mail task runs with that many\n"
    "  workers and R rounds (5) alternate between the engine alone on as many\n"
    "  threads and the road (the mails handed over by as many senders), each on\n"
    "  the same N fresh mails of 100 KB (1000);\n"
    "  medians printed, with the ratio road / engine (target 0.7). S mails (50)\n"
    "  sent one at a time first give the latencies (after one more, not timed,\n"
    "  that finds the freshly restarted task); all within T seconds (900).\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--mails") o.mails = std::max(1, std::atoi(value));
    else if (flag == "--rounds") o.rounds = std::max(1, std::atoi(value));
    else if (flag == "--singles") o.singles = std::max(0, std::atoi(value));
    else if (flag == "--seconds") o.seconds = std::max(1, std::atoi(value));
    else if (flag == "--workers") o.workers = ParseList(value);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (o.workers.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  char tmpl[] = "/tmp/mailroad-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string files = root + "/files";
  fs::create_directories(files);
  int rc = 1;
  try {
    rc = Measure(root, files, o);
  } catch (const std::exception& e) {  // a file or a JSON answer that could not be read
    std::fprintf(stderr, "mailroad_bench: %s\n", e.what());
  }
  if (rc == 1) {
    std::printf("kept for inspection: %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return rc;
}
