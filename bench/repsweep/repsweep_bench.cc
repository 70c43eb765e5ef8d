// repsweep_bench - documents per second through the replication road.
//
// A fresh data directory with a running server: notesd, the hook, repsweep
// with the real engine. Documents are stored into a database by this
// process through the platform (the hook loaded in it, as in every writer),
// under a user's name, each with one 100 KB attachment of pseudo-random
// bytes with the EICAR test string inside, so that every document is
// scanned, its attachment deleted and a log document written; a document
// counts as done when its log document is in kdvlog.nsf. In one run:
//   engine: scan_file on the same attachments as files, in this process;
//   road:   all documents of a round stored back to back while a second
//           thread watches kdvlog.nsf;
// alternating, several rounds each; the rates are the medians of the rounds
// and the ratio road / engine is what to compare between runs (target at
// least 0.5). The task is started with each worker count asked for
// (RepsweepWorkers=W), and the engine alone runs on as many threads as the
// task has workers: the ratio sets like against like. The engine alone on
// one thread is printed beside it. Documents are stored by as many writers
// as the task has workers (threads of this process, each into a database of
// its own), whose rate is printed too: the road can do no better than that.
// Then a steady stream at a fixed rate from one writer once the task is
// busy (with the last worker count):
// the median and 99th percentile of the time from the store to the log
// document (target p99 under 50 ms at 50 documents a second).
//
// The task's deliberate delay after a quiet period (up to 10 s, 100 ms per
// empty take of the queue, at least 1 ms before every event) is set to 0
// here (RepsweepQuietDelay=0) and reported apart: it is a pause by design,
// not work.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "attachment.h"
#include "note_counter.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "platform/unid.h"
#include "scanbridge/scanbridge.h"
#include "support/support.h"

#include "../bench_stats.h"

// libclamav leaks OpenSSL objects whenever it loads a signature container;
// under the leak checker those are not this program's to report.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libclamav.so\nleak:libcrypto.so\n";
}

namespace {

using kd::bench::Median;

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kUser[] = "Bench User/Org";
constexpr char kDb[] = "bench.nsf";
constexpr size_t kAttachmentSize = 100 * 1000;
constexpr double kTargetRatio = 0.5;
constexpr double kTargetP99Ms = 50;

struct Options {
  int docs = 200;       // per road round
  int rounds = 3;
  int rate = 50;        // documents a second in the steady stream
  int steady = 250;     // documents in the steady stream
  int seconds = 300;    // limit of the whole run
  std::vector<int> workers;  // worker counts of the task (default 1 and the task's default)
};

// The task's default worker count: the cores, at most 8.
int DefaultWorkers() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp<long>(cores, 1, 8));
}

void Usage() {
  std::printf(
      "usage: repsweep_bench [--docs N] [--rounds N] [--workers LIST] [--rate N] [--steady N] [--seconds N]\n"
      "  --docs N     documents per road round (default 200)\n"
      "  --rounds N   alternating rounds of engine and road per worker count (default 3)\n"
      "  --workers L  the task's worker counts, comma-separated (default 1 and the\n"
      "               number of cores, at most 8); the engine alone runs on as many threads,\n"
      "               and as many writers store the documents, each into a database of its own\n"
      "  --rate N     documents a second in the steady stream (default 50)\n"
      "  --steady N   documents in the steady stream (default 250; 0: none)\n"
      "  --seconds N  limit of the whole run (default 300)\n"
      "Exit status: 0 on target, 2 below a target, 1 when a document was lost.\n");
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Doc {
  std::string path;
  Clock::time_point stored{}, done{};
  Clock::time_point handed{};  // the store call returned
  std::atomic<bool> got{false};
};

// Makes `count` documents' files under dir with seeds from seed0.
std::vector<std::unique_ptr<Doc>> MakeDocs(const std::string& dir, int count, unsigned seed0) {
  std::vector<std::unique_ptr<Doc>> docs;
  for (int i = 0; i < count; ++i) {
    auto d = std::make_unique<Doc>();
    d->path = dir + "/d" + std::to_string(seed0 + static_cast<unsigned>(i)) + ".bin";
    ts::WriteFile(d->path, kd::bench::Attachment(seed0 + static_cast<unsigned>(i), ts::Eicar(), kAttachmentSize));
    docs.push_back(std::move(d));
  }
  return docs;
}

// The documents waiting for their log documents, by universal ID text.
class Waiting {
 public:
  void Add(const std::string& unid, Doc* d) {
    std::lock_guard<std::mutex> l(mu_);
    map_[unid] = d;
  }
  // Marks the document of a log document done; true when it was one.
  bool Done(const std::string& unid, Clock::time_point when) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = map_.find(unid);
    if (it == map_.end()) return false;
    it->second->done = when;
    it->second->got = true;
    map_.erase(it);
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Doc*> map_;
};

// kdvlog.nsf, searched for log documents since the last look.
class LogWatcher {
 public:
  explicit LogWatcher(Waiting* waiting) : waiting_(waiting) {}
  ~LogWatcher() {
    if (db_) kd::tk::CloseDbQuietly(db_);  // opened for reading: nothing to lose
  }
  int Look() {
    if (!db_ && NSFDbOpen("kdvlog.nsf", &db_) != NOERROR) return 0;
    Pass pass{this, 0};
    TIMEDATE until{};
    if (NSFSearch(db_, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, started_ ? &since_ : nullptr, Found, &pass,
                  &until) == NOERROR) {
      since_ = until;
      started_ = true;
    }
    return pass.found;
  }

 private:
  struct Pass {
    LogWatcher* w;
    int found;
  };
  static STATUS Found(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
    auto* pass = static_cast<Pass*>(param);
    if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
    const auto now = Clock::now();
    NOTEHANDLE note = NULLHANDLE;
    if (NSFNoteOpen(pass->w->db_, match->ID.NoteID, 0, &note) != NOERROR) return NOERROR;
    char unid[64] = {0};
    NSFItemGetText(note, "I_UNID", unid, sizeof unid);
    kd::tk::CloseNoteQuietly(note);  // read only: nothing to lose
    if (pass->w->waiting_->Done(unid, now)) ++pass->found;
    return NOERROR;
  }

  Waiting* waiting_;
  DBHANDLE db_ = NULLHANDLE;
  TIMEDATE since_{};
  bool started_ = false;
};

// Stores one document with its attachment; `stored` is taken just before
// the store (which asks the hook, which posts the event).
STATUS Store(DBHANDLE db, Doc* d, Waiting* waiting) {
  NOTEHANDLE note = NULLHANDLE;
  if (STATUS s = NSFNoteCreate(db, &note); s != NOERROR) return s;
  STATUS s = NSFItemSetText(note, "Form", "Document", MAXWORD);
  if (!s) s = NSFNoteAttachFile(note, ATTACH_ITEM_NAME, static_cast<WORD>(std::strlen(ATTACH_ITEM_NAME)),
                                d->path.c_str(), "report.bin", COMPRESS_NONE);
  ORIGINATORID oid{};
  if (!s) {
    NSFNoteGetInfo(note, _NOTE_OID, &oid);
    UNID u{};
    std::memcpy(&u, &oid, sizeof u);
    waiting->Add(kd::UnidHexText(u), d);
    d->stored = Clock::now();
    s = NSFNoteUpdate(note, 0);
    d->handed = Clock::now();
  }
  kd::tk::CloseNoteQuietly(note);  // saved (or the failure answered) already
  return s;
}

double Percentile99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = (v.size() * 99 + 99) / 100;  // nearest rank, ceil(0.99 n)
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

// The database writer `w` of several stores into.
std::string WriterDb(int w) { return w == 0 ? std::string(kDb) : "bench" + std::to_string(w + 1) + ".nsf"; }

// Stores `docs` (paced by `gap` when it is not zero) while a thread watches
// the log; answers how many were done before `deadline`. With several
// writers, writer w stores every writers-th document from w on into a
// database of its own, on a thread and connection of its own, as
// replication into several databases does.
//
// Paced, each document's own time to its log document counts: the thread
// looks through the platform every millisecond, which at a steady 50 a
// second costs the task next to nothing. Back to back, only the time of the
// last counts (*last): the thread counts kdvlog.nsf's notes from outside the
// platform every 20 ms (a look through the platform every millisecond, at
// more than a thousand log documents a second, kept taking kdvlog.nsf's
// write lock from the task's commits), and one look through the platform
// at the end finds every document's log document.
int RunRoad(DBHANDLE db, int writers, std::vector<std::unique_ptr<Doc>>& docs, Clock::duration gap,
            Clock::time_point deadline, const std::string& log_path, Clock::time_point* last = nullptr) {
  Waiting waiting;
  // The look that passes over the log documents of earlier runs is made
  // here, before the first store: made by the watching thread, it raced
  // the first stores and took their log documents without counting them.
  LogWatcher look(&waiting);
  look.Look();
  std::atomic<int> done{0};
  std::atomic<bool> storing{true};
  std::atomic<bool> failed{false};  // a store failed: the round cannot finish
  // Counted before the first store, so that no log document of this run
  // is in the count it starts from.
  std::optional<kd::bench::NoteCounter> counter;
  if (gap == Clock::duration::zero()) counter.emplace(log_path);
  const long before = counter ? counter->Count() : -1;
  std::thread watcher([&] {
    if (before >= 0) {  // else the look through the platform below
      long seen = before;
      while ((storing || done.load() < static_cast<int>(docs.size())) && Clock::now() < deadline && !failed) {
        const long n = counter->Count();
        if (n > seen) {
          seen = n;
          if (last) *last = Clock::now();
        }
        if (!storing && n - before >= static_cast<long>(docs.size())) done += look.Look();
        if (done.load() < static_cast<int>(docs.size())) std::this_thread::sleep_for(20ms);
      }
      return;
    }
    while ((storing || done.load() < static_cast<int>(docs.size())) && Clock::now() < deadline && !failed) {
      done += look.Look();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = Clock::now();
  auto write = [&](DBHANDLE into, size_t first, size_t step) {
    for (size_t i = first; i < docs.size(); i += step) {
      if (gap != Clock::duration::zero()) std::this_thread::sleep_until(start + gap * static_cast<long>(i));
      if (Clock::now() > deadline) break;
      if (STATUS s = Store(into, docs[i].get(), &waiting); s != NOERROR) {
        std::fprintf(stderr, "repsweep_bench: a store failed (status %u); the round cannot finish\n",
                     static_cast<unsigned>(ERR(s)));
        failed = true;
        break;
      }
    }
  };
  if (writers <= 1) {
    write(db, 0, 1);
  } else {
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w) {
      pool.emplace_back([&, w] {
        DBHANDLE own = NULLHANDLE;
        if (NSFDbOpen(WriterDb(w).c_str(), &own) != NOERROR) return;
        write(own, static_cast<size_t>(w), static_cast<size_t>(writers));
        kd::tk::CloseDbQuietly(own);  // every store has answered: nothing to lose
      });
    }
    for (auto& t : pool) t.join();
  }
  storing = false;
  watcher.join();
  // Without the count (kdvlog.nsf could not be read from outside), the
  // last log document the look found ends the run.
  if (last && *last == Clock::time_point{}) {
    for (const auto& d : docs)
      if (d->got) *last = std::max(*last, d->done);
  }
  return done.load();
}

int Measure(const std::string& root, const std::string& files, const Options& o) {
  fs::create_directories(root + "/data");
  ts::WriteFile(root + "/data/notes.ini",
                "ServerName=Keldor/Server\nDomain=Keldor\nNSF_HOOKS=notehook\nServerTasks=repsweep\n"
                "RepsweepQuietDelay=0\n");
  ts::Server::Options options;
  options.ready = [](const ts::Server& s) {
    ts::Result st = s.Nsf({"server", "status"});
    return s.TaskPid("repsweep") != 0 && st.out.find("Ready") != std::string::npos;
  };
  ts::Server server(root + "/data", options);
  if (!server.Start()) {
    std::fprintf(stderr, "repsweep_bench: the server did not come up\n%s", server.Report().c_str());
    return 1;
  }
  const std::string data = server.dir();
  const std::string log_path = data + "/kdvlog.nsf";  // kdvlog.nsf on disk
  bool made = true;
  for (int w = 0; w < *std::max_element(o.workers.begin(), o.workers.end()); ++w)
    made = made && server.Nsf({"create", WriterDb(w)}).code == 0;
  if (!made ||
      server.Nsf({"config", "set", "ReplicationConfiguration", "SelectReplication=1", "ActionOnVirus=D",
                  "FileType=0", "AdminYN=0"}).code != 0) {
    std::fprintf(stderr, "repsweep_bench: cannot prepare the data directory\n%s", server.Log().c_str());
    return 1;
  }
  // The hook reads the selection when this process loads it, after the set.
  if (NotesInitDataDir(data.c_str(), kUser) != NOERROR) return 1;
  struct Term {
    ~Term() { NotesTerm(); }
  } term;
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(kDb, &db) != NOERROR) return 1;

  const auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::unique_ptr<Doc>> warm = MakeDocs(files, 20, 900000);
  std::vector<std::unique_ptr<Doc>> base = MakeDocs(files, o.docs, 100000);

  // The engine alone, with the data directory's pattern set.
  char old[4096];
  if (!getcwd(old, sizeof old) || chdir(data.c_str()) != 0) return 1;
  if (scan_init() < 0) {
    std::fprintf(stderr, "repsweep_bench: the pattern set did not load\n");
    return 1;
  }
  auto engine_round = [&](const std::vector<std::unique_ptr<Doc>>& set, int threads) {
    std::atomic<size_t> next{0};
    std::atomic<int> found{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < set.size(); i = next++) {
          VirusInfo* list = nullptr;
          if (scan_file(set[i]->path.c_str(), &list) > 0) ++found;
          free_virus_info(list);
        }
      });
    }
    for (auto& t : pool) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return std::make_pair(set.size() / s, found.load());
  };
  engine_round(warm, 1);
  if (RunRoad(db, 1, warm, Clock::duration::zero(), deadline, log_path) != static_cast<int>(warm.size())) {
    std::fprintf(stderr, "repsweep_bench: the warm-up documents were not all scanned\n%s", server.Log().c_str());
    return 1;
  }

  std::printf("repsweep_bench: %d documents of 100 KB (EICAR inside each) per round, %d rounds per worker "
              "count, then %d at %d a second\n", o.docs, o.rounds, o.steady, o.rate);
  int rc = 0;
  unsigned seed = 200000;
  for (int w : o.workers) {
    if (!server.RestartTask("repsweep", "RepsweepWorkers", std::to_string(w))) {
      std::fprintf(stderr, "repsweep_bench: the task did not come back with %d workers\n%s", w, server.Log().c_str());
      return 1;
    }
    std::vector<double> engine_rates, single_rates, road_rates, store_rates;
    for (int r = 0; r < o.rounds; ++r) {
      auto [erate, found] = engine_round(base, w);
      engine_rates.push_back(erate);
      single_rates.push_back(w == 1 ? erate : engine_round(base, 1).first);
      std::vector<std::unique_ptr<Doc>> docs = MakeDocs(files, o.docs, seed);
      seed += 10000;
      Clock::time_point last{};
      int done = RunRoad(db, w, docs, Clock::duration::zero(), deadline, log_path, &last);
      Clock::time_point first = docs.front()->stored, handed{};
      for (const auto& d : docs) {
        first = std::min(first, d->stored);
        handed = std::max(handed, d->handed);
      }
      double span = done ? std::chrono::duration<double>(last - first).count() : 0;
      double rate = span > 0 ? done / span : 0;
      road_rates.push_back(rate);
      double store_span = std::chrono::duration<double>(handed - first).count();
      store_rates.push_back(store_span > 0 ? o.docs / store_span : 0);
      std::printf("workers %d round %d: engine alone on %d threads %.0f files/s (%d found), on 1 thread %.0f; "
                  "road %d of %d done in %.3f s = %.0f docs/s (stored in %.3f s)\n",
                  w, r + 1, w, erate, found, single_rates.back(), done, o.docs, span, rate, store_span);
      if (done != o.docs) rc = 1;
    }
    const double engine = Median(engine_rates), single = Median(single_rates), road = Median(road_rates);
    const double ratio = engine > 0 ? road / engine : 0;
    std::printf("workers %d median: engine alone on %d threads %.0f files/s, road %.0f docs/s, ratio %.3f "
                "(target at least %.2f)%s; against the engine on 1 thread (%.0f files/s) %.3f; "
                "%d %s %.0f docs/s\n",
                w, w, engine, road, ratio, kTargetRatio, ratio >= kTargetRatio ? "" : "  BELOW TARGET", single,
                single > 0 ? road / single : 0, w, w == 1 ? "writer stores" : "writers store", Median(store_rates));
    if (ratio < kTargetRatio && rc == 0) rc = 2;
  }
  scan_terminate();
  if (chdir(old) != 0) return 1;

  if (o.steady > 0) {
    std::vector<std::unique_ptr<Doc>> docs = MakeDocs(files, o.steady, 500000);
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    int done = RunRoad(db, 1, docs, gap, deadline, log_path);
    std::vector<double> lat;
    // The first second is the task getting busy; the figures are of the rest.
    const size_t skip = std::min(docs.size(), static_cast<size_t>(o.rate));
    for (size_t i = skip; i < docs.size(); ++i)
      if (docs[i]->got) lat.push_back(Ms(docs[i]->done - docs[i]->stored));
    // A stream of a second or less leaves nothing past the first second.
    const bool measured = !lat.empty();
    const double p99 = measured ? Percentile99(lat) : 0;
    if (!measured) {
      std::printf("steady %d docs/s (workers %d): %d of %d done; no document after the first second to time "
                  "(the stream needs more than %d documents)  NOT MEASURED\n",
                  o.rate, o.workers.back(), done, o.steady, o.rate);
    } else {
      std::printf("steady %d docs/s (workers %d): %d of %d done; store to logged, after the first second: median "
                  "%.1f ms, p99 %.1f ms (target p99 under %.0f ms)%s\n",
                  o.rate, o.workers.back(), done, o.steady, Median(lat), p99, kTargetP99Ms,
                  p99 < kTargetP99Ms ? "" : "  ABOVE TARGET");
    }
    if (done != o.steady) rc = 1;
    else if ((!measured || p99 >= kTargetP99Ms) && rc == 0) rc = 2;
  }
  std::printf("left out of the figures (RepsweepQuietDelay=0): the quiet-period delay, by design up to 10000 ms "
              "before the first document after a quiet period (100 ms per empty take of the queue), and its "
              "least sleep of 1 ms before every event\n");
  kd::tk::CloseDbQuietly(db);  // the run is over: nothing is left to save
  return rc;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    }
    if (a == "--workers" && i + 1 < argc) {
      o->workers.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const int w = std::atoi(list.substr(at, comma - at).c_str());
        if (w < 1 || w > 8) return false;
        o->workers.push_back(w);
        at = comma + 1;
      }
      continue;
    }
    int* field = a == "--docs" ? &o->docs : a == "--rounds" ? &o->rounds : a == "--rate" ? &o->rate
               : a == "--steady" ? &o->steady : a == "--seconds" ? &o->seconds : nullptr;
    if (field == nullptr || i + 1 >= argc) return false;
    *field = std::atoi(argv[++i]);
  }
  if (o->workers.empty()) {
    o->workers.push_back(1);
    if (DefaultWorkers() > 1) o->workers.push_back(DefaultWorkers());
  }
  return o->docs > 0 && o->rounds > 0 && o->rate > 0 && o->steady >= 0 && o->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage();
    return 2;
  }
  char tmpl[] = "/tmp/repsweep-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string files = root + "/files";
  fs::create_directories(files);
  int rc = 1;
  try {
    rc = Measure(root, files, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repsweep_bench: %s\n", e.what());
  }
  if (rc == 1) {
    std::printf("kept for inspection: %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return rc;
}
