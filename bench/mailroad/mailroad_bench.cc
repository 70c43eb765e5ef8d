// mailroad_bench - mails per second through the whole mail road.
//
// A fresh data directory with a running server: notesd, the hook, mailsweep
// with the real engine, the router. Every mail carries one 100 KB attachment
// of pseudo-random bytes, every tenth with the EICAR test string inside
// (deleted from the mail, as configured). Operations, in one run:
//   engine: scan_file on the same attachments as files, in this process -
//           what the scanning alone costs;
//   single: one mail at a time, sent from this process with the platform's
//           mail calls and waited for until it is in the recipient's mail
//           file; its time splits into the hand-over (the store into
//           mail.box through the hook), stored until released by the mail
//           task, and released until delivered by the router;
//   burst:  all mails sent back to back (at most 512 on the way at once)
//           while a second thread watches the recipient's mail file.
// Prints the rates, the ratio burst / engine (target at least 0.5), and the
// median and 99th percentile of the time from hand-over to delivery. The
// ratio is what to compare between runs; absolute rates vary with the machine.
//
// Usage: mailroad_bench [MAILS [SINGLE [SECONDS]]]  (300, 50, 120)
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

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "scanbridge/scanbridge.h"
#include "support/support.h"

#include "../bench_usage.h"

// libclamav leaks OpenSSL objects whenever it loads a signature container;
// under the leak checker those are not this program's to report.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libclamav.so\nleak:libcrypto.so\n";
}

namespace {

namespace fs = std::filesystem;
namespace road = kd::testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kSender[] = "Bench Sender/Org";
constexpr char kRecipient[] = "Jane Doe/Org";
constexpr char kMailFile[] = "mail/jdoe.nsf";
constexpr size_t kAttachmentSize = 100 * 1000;
constexpr double kTarget = 0.5;
// Mails sent but not yet delivered, at most: well inside the mail queue's
// default capacity (1024), as mail beyond a full queue passes unscanned.
constexpr int kWindow = 512;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 100 KB that no signature matches, distinct per seed; an infected one has
// the EICAR string at a seed-dependent place inside.
std::string Attachment(unsigned seed, bool infected) {
  std::string data(kAttachmentSize, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  if (infected) {
    std::string eicar = road::Eicar();
    data.replace(1000 + (seed * 7919) % (kAttachmentSize - 2000), eicar.size(), eicar);
  }
  return data;
}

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
    road::WriteFile(m.path, Attachment(seed0 + static_cast<unsigned>(i), m.infected));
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

// The three measurements on a fresh server in `root`; 0 on target, 2 below
// it, 1 when the road failed (a mail lost or wrongly delivered).
int Measure(const std::string& root, const std::string& files, int count, int singles, int seconds) {
  std::vector<Mail> warm = MakeMails(files, "warm ", 20, 100000);
  std::vector<Mail> single = MakeMails(files, "single ", singles, 200000);
  std::vector<Mail> burst = MakeMails(files, "burst ", count, 300000);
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
  auto scan = [](const std::vector<Mail>& set, int* findings) {
    for (const Mail& m : set) {
      VirusInfo* list = nullptr;
      *findings += scan_file(m.path.c_str(), &list) > 0;
      free_virus_info(list);
    }
  };
  int findings = 0;
  scan(warm, &findings);
  findings = 0;
  auto t0 = Clock::now();
  scan(burst, &findings);
  double engineSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  scan_terminate();
  if (chdir(old) != 0) return 1;
  const double engineRate = count / engineSeconds;
  int infected = 0;
  for (const Mail& m : burst) infected += m.infected;
  std::printf("mailroad_bench: %d mails of 100 KB (%d with EICAR inside), %d one at a time, limit %d s\n", count,
              infected, singles, seconds);
  std::printf("engine alone:  %d files in %.3f s = %.0f files/s (%d infected found)\n", count, engineSeconds,
              engineRate, findings);

  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  DBHANDLE box = NULLHANDLE;
  if (MailOpenMessageFile(nullptr, &box) != NOERROR) return 1;

  // One at a time: the road's own latency, and where it goes.
  if (singles > 0) {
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
    for (const Mail& m : single) {
      if (!m.got) continue;
      total.push_back(Ms(m.delivered - m.sent));
      store.push_back(Ms(m.stored - m.sent));
      held.push_back(Ms(m.released - m.stored));
      routed.push_back(Ms(m.delivered - m.released));
      wrong += m.wrong;
    }
    Spread t = Percentiles(total), st = Percentiles(store), h = Percentiles(held), r = Percentiles(routed);
    std::printf("one at a time: %zu of %d delivered; per mail median %.1f ms, p99 %.1f ms\n", total.size(), singles,
                t.median, t.p99);
    std::printf("               hand-over, stored in mail.box:          median %.1f ms, p99 %.1f ms\n", st.median,
                st.p99);
    std::printf("               stored to released by the mail task:    median %.1f ms, p99 %.1f ms\n", h.median,
                h.p99);
    std::printf("               released to delivered by the router:    median %.1f ms, p99 %.1f ms\n", r.median,
                r.p99);
    if (wrong) std::printf("               %d delivered wrongly (attachment kept or lost against its scan)\n", wrong);
    for (const Mail& m : single)
      if (!m.got && m.sent != Clock::time_point{}) std::printf("               not delivered: %s\n", m.subject.c_str());
    if (watch.failures())
      std::printf("               %d looks into %s failed: %s\n", watch.failures(), kMailFile, watch.last_failure().c_str());
    if (static_cast<int>(total.size()) != singles || wrong) rc = 1;
  }

  // Back to back: the road's rate.
  {
    Watcher watch(&burst, "burst ");
    watch.Look();
    std::atomic<int> got{0};
    std::thread watcher([&] {
      while (got.load() < count && Clock::now() < deadline) {
        got += watch.Look();
        std::this_thread::sleep_for(2ms);
      }
    });
    int sent = 0;
    for (Mail& m : burst) {
      while (sent - got.load() >= kWindow && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (Clock::now() > deadline || !Send(box, &m)) break;
      ++sent;
    }
    auto sendEnd = Clock::now();
    watcher.join();
    std::vector<double> total;
    Clock::time_point last{};
    int wrong = 0;
    for (const Mail& m : burst) {
      if (!m.got) continue;
      total.push_back(Ms(m.delivered - m.sent));
      last = std::max(last, m.delivered);
      wrong += m.wrong;
    }
    double span = total.empty() ? 0 : std::chrono::duration<double>(last - burst.front().sent).count();
    double rate = span > 0 ? total.size() / span : 0;
    Spread t = Percentiles(total);
    std::printf("back to back:  %d sent in %.3f s, %zu delivered in %.3f s = %.0f mails/s\n", sent,
                std::chrono::duration<double>(sendEnd - burst.front().sent).count(), total.size(), span, rate);
    std::printf("               per mail median %.1f ms, p99 %.1f ms\n", t.median, t.p99);
    if (wrong) std::printf("               %d delivered wrongly (attachment kept or lost against its scan)\n", wrong);
    double ratio = rate / engineRate;
    std::printf("ratio road / engine alone: %.3f (target %.2f)%s\n", ratio, kTarget,
                ratio >= kTarget ? "" : "  BELOW TARGET");
    for (const Mail& m : burst)
      if (!m.got && m.sent != Clock::time_point{}) std::printf("               not delivered: %s\n", m.subject.c_str());
    if (watch.failures())
      std::printf("               %d looks into %s failed: %s\n", watch.failures(), kMailFile, watch.last_failure().c_str());
    if (static_cast<int>(total.size()) != count || wrong) rc = 1;
    else if (ratio < kTarget && rc == 0) rc = 2;
  }
  (void)MailCloseMessageFile(box);
  return rc;
}

}  // namespace

constexpr char kUsage[] =
    "usage: mailroad_bench [MAILS [SINGLES [SECONDS]]]\n"
    "  The whole mail road on a real server (hook, engine, mail task, router):\n"
    "  MAILS mails of 100 KB sent back to back (300), SINGLES sent one at a time\n"
    "  for the per-mail latencies (50), within SECONDS (120); against the engine\n"
    "  alone scanning the same files in the same run.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int singles = argc > 2 ? std::max(0, std::atoi(argv[2])) : 50;
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 120;

  char tmpl[] = "/tmp/mailroad-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string files = root + "/files";
  fs::create_directories(files);
  int rc = 1;
  try {
    rc = Measure(root, files, count, singles, seconds);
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
