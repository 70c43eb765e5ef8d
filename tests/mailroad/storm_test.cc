// The mail road under a storm of crashes: a few hundred mails (clean,
// infected, zipped clean and zipped infected) flow from several concurrent
// senders while the mail task is killed at random moments and the whole
// server is killed and started again on the same data directory. Afterwards
// every mail is in its recipients' mail files exactly once, none still
// carries the test virus (zip members included), and every database file
// passes SQLite's own integrity check. Real processes on a fresh data
// directory.
//
// The random choices (mails, recipients, kill moments) come from one seed,
// logged at the start; KELDOR_STORM_SEED replays a run. KELDOR_STORM_MAILS,
// KELDOR_STORM_KILLS and KELDOR_STORM_CRASHES scale it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ts::Server;

constexpr char kSender[] = "Sam Sender/Org";
constexpr int kSenders = 4;

struct Person {
  const char* name;
  const char* shortname;
  std::string file() const { return std::string("mail/") + shortname + ".nsf"; }
};
const Person kPeople[] = {{"Jane Doe/Org", "jdoe"}, {"Rita Roe/Org", "rroe"}, {"Karl May/Org", "kmay"}};
constexpr int kPeopleCount = sizeof kPeople / sizeof kPeople[0];

// What a mail carries, and what its recipients must get with the mail task
// set to clean what it can and delete what it cannot (ActionOnVirus A,
// ActionOnNonClean D).
struct Kind {
  const char* name;
  std::vector<std::string> attach;     // files of the fixture directory
  std::vector<std::string> delivered;  // attachment names the recipients get
  std::vector<std::string> members;    // the members of a delivered zip
  int weight;                          // how often, of the total weight
};
const std::vector<Kind> kKinds = {
    {"clean", {"clean.txt"}, {"clean.txt"}, {}, 30},
    {"infected", {"eicar.com", "clean.txt"}, {"clean.txt"}, {}, 25},
    {"clean-zip", {"clean.zip"}, {"clean.zip"}, {"data.csv", "notes.txt"}, 20},
    {"infected-zip", {"infected.zip"}, {"infected.zip"}, {"readme.txt"}, 20},
    {"no-attachment", {}, {}, {}, 5},
};

// What the test process saw when a mail was sent.
enum Phase : int { kUp, kTaskDown, kTaskStarting, kServerDown };
const char* PhaseName(int p) {
  switch (p) {
    case kUp:
      return "mail task running";
    case kTaskDown:
      return "mail task killed, not yet restarted";
    case kTaskStarting:
      return "mail task restarted, not yet ready";
    default:
      return "server down";
  }
}

struct Mail {
  int index = 0;
  std::string token;  // "m0042": unique in the run, in subject and body
  int kind = 0;
  std::vector<int> to;  // indexes into kPeople
  // Filled by its sender.
  bool sent = false;
  int refusals = 0;
  int phase_before = kUp, phase_after = kUp;
  double sent_at = 0;  // seconds since the storm began
  std::string last_error;
};

// A delivered copy: the recipient (index into kPeople) and its note ID.
using Copy = std::pair<int, std::string>;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n >= 0 ? static_cast<int>(n) : fallback;
}

// A zip of named members, compressed as libzip does by default.
bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, bytes] : members) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

// The members of a zip file, name and bytes; false when it cannot be read.
bool ReadZip(const std::string& path, std::vector<std::pair<std::string, std::string>>* members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return false;
  bool ok = true;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n && ok; ++i) {
    zip_stat_t st;
    zip_file_t* f = zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0
                        ? zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)
                        : nullptr;
    if (!f) {
      ok = false;
      break;
    }
    std::string bytes(static_cast<size_t>(st.size), '\0');
    zip_int64_t got = bytes.empty() ? 0 : zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    ok = got == static_cast<zip_int64_t>(bytes.size());
    members->emplace_back(st.name ? st.name : "", std::move(bytes));
  }
  zip_discard(z);
  return ok;
}

// SQLite's verdict on a database file: "ok", or what it found.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return "cannot open: " + why;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  std::string verdict;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    verdict = std::string("cannot check: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* line = sqlite3_column_text(st, 0);
      if (!verdict.empty()) verdict += "; ";
      verdict += line ? reinterpret_cast<const char*>(line) : "";
    }
    if (rc != SQLITE_DONE) verdict += std::string(" (check ended: ") + sqlite3_errmsg(db) + ")";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return verdict;
}

// The run's mail token in a subject ("storm m0042 ..."), "" when none.
std::string TokenOf(const std::string& subject) {
  size_t at = subject.find("storm m");
  if (at == std::string::npos || subject.size() < at + 11) return "";
  return subject.substr(at + 6, 5);
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
  std::string stat = ts::Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.compare(close_paren + 2, 1, "Z") == 0;
}

class Storm : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = static_cast<unsigned>(EnvInt("KELDOR_STORM_SEED", 20261218));
    mails_count_ = std::clamp(EnvInt("KELDOR_STORM_MAILS", 300), 1, 9999);  // four-digit tokens
    kills_ = EnvInt("KELDOR_STORM_KILLS", 30);
    crashes_ = EnvInt("KELDOR_STORM_CRASHES", 4);
    std::printf("storm: seed %u (KELDOR_STORM_SEED), %d mails, %d mail task kills, %d server crashes\n", seed_,
                mails_count_, kills_, crashes_);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed_));

    root_ = std::make_unique<ts::TempDir>("mailstorm");
    ASSERT_FALSE(root_->path().empty());
    files_ = root_->Sub("files");
    out_ = root_->Sub("out");
    fs::create_directories(files_);
    fs::create_directories(out_);
    ASSERT_TRUE(ts::WriteFile(files_ + "/eicar.com", ts::Eicar()));
    ASSERT_TRUE(ts::WriteFile(files_ + "/clean.txt", "Minutes of the meeting.\n"));
    ASSERT_TRUE(WriteZip(files_ + "/clean.zip", {{"notes.txt", "Agenda.\n"}, {"data.csv", "a,b\n1,2\n"}}));
    ASSERT_TRUE(WriteZip(files_ + "/infected.zip", {{"readme.txt", "Hello there.\n"}, {"eicar.com", ts::Eicar()}}));

    // The server counts as up once its mail task runs: the storm kills it
    // at any moment of its start as well.
    Server::Options options;
    options.ready = [](const Server& s) {
      return s.TaskPid("mailsweep") != 0 && s.Nsf({"server", "status"}).code == 0;
    };
    data_ = root_->Sub("data");
    server_ = std::make_unique<Server>(data_, options);
    ASSERT_TRUE(server_->Start()) << server_->Report();
    ASSERT_TRUE(ts::WaitFor([&] { return TaskState().find("Ready") != std::string::npos; }, 30s)) << server_->Report();
    for (const Person& p : kPeople) {
      ASSERT_EQ(server_->Nsf({"create", p.file()}).code, 0);
      ASSERT_EQ(server_->Nsf({"person", "add", p.name, "--short", p.shortname, "--mailfile", p.file()}).code, 0);
    }
    ts::Result r =
        server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=A", "ActionOnNonClean=D", "FileType=0"});
    ASSERT_EQ(r.code, 0) << r.err;

    std::mt19937 rng(seed_);
    int total_weight = 0;
    for (const Kind& k : kKinds) total_weight += k.weight;
    for (int i = 0; i < mails_count_; ++i) {
      Mail m;
      m.index = i;
      char token[16];
      std::snprintf(token, sizeof token, "m%04d", i);
      m.token = token;
      int w = std::uniform_int_distribution<int>(0, total_weight - 1)(rng);
      while (w >= kKinds[static_cast<size_t>(m.kind)].weight) w -= kKinds[static_cast<size_t>(m.kind++)].weight;
      int first = std::uniform_int_distribution<int>(0, kPeopleCount - 1)(rng);
      m.to.push_back(first);
      if (std::uniform_int_distribution<int>(0, 99)(rng) < 15) m.to.push_back((first + 1) % kPeopleCount);
      mails_.push_back(m);
    }
  }

  void TearDown() override {
    server_.reset();
    root_.reset();
  }

  double Now() const { return std::chrono::duration<double>(Clock::now() - begun_).count(); }
  void Note(const std::string& line) {
    char at[32];
    std::snprintf(at, sizeof at, "%7.2fs ", Now());
    std::lock_guard<std::mutex> lock(log_mutex_);
    chaos_log_ += at + line + "\n";
  }

  // The mail task's line of the server's task list ("" when the server does
  // not answer or lists no mail task).
  std::string TaskState() const {
    ts::Result r = ts::Nsf(data_, {"server", "status"});
    if (r.code != 0) return "";
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("mailsweep ", 0) == 0) return line;
    return "";
  }

  // Whether a mail with this token is in mail.box or in one of its
  // recipients' mail files: 1 yes, 0 no, -1 when a database could not be
  // listed. mail.box is looked at first: the router stores a mail in the
  // mail files before it takes it out of mail.box.
  int Stored(const Mail& m) const {
    auto has = [&](const std::string& db) {
      ts::Result r = ts::Nsf(data_, {"ls", db, "--json"});
      json docs = json::parse(r.out, nullptr, false);
      if (r.code != 0 || !docs.is_array()) return -1;
      for (const json& d : docs)
        if (TokenOf(d.value("subject", "")) == m.token) return 1;
      return 0;
    };
    int found = has("mail.box");
    for (int p : m.to)
      if (found == 0) found = has(kPeople[p].file());
    return found;
  }

  // One sender: sends its mails in turn with random pauses; a refused send
  // is tried again until it is taken, unless the refused attempt stored the
  // mail after all, so that no mail is sent twice.
  void Sender(int id, std::chrono::milliseconds mean_gap) {
    std::mt19937 rng(seed_ * 31 + static_cast<unsigned>(id) + 1);
    std::exponential_distribution<double> gap(1.0 / static_cast<double>(std::max<long>(mean_gap.count(), 1)));
    for (Mail& m : mails_) {
      if (m.index % kSenders != id) continue;
      // Paced over the storm; what is left when it is over goes at once.
      const auto pause = std::chrono::milliseconds(static_cast<long>(gap(rng)));
      if (!storm_over_) std::this_thread::sleep_for(pause);
      const Kind& k = kKinds[static_cast<size_t>(m.kind)];
      std::string to;
      for (int p : m.to) to += (to.empty() ? "" : ";") + std::string(kPeople[p].name);
      std::vector<std::string> args = {"mail",      "send",
                                       "--to",      to,
                                       "--subject", "storm " + m.token + " " + k.name,
                                       "--body",    "Storm mail " + m.token + "."};
      for (const std::string& f : k.attach) {
        args.push_back("--attach");
        args.push_back(files_ + "/" + f);
      }
      const auto give_up = Clock::now() + 60s;
      for (;;) {
        m.phase_before = phase_.load();
        m.sent_at = Now();
        ts::Result r = ts::Nsf(data_, args, kSender);
        m.phase_after = phase_.load();
        if (r.code == 0) {
          m.sent = true;
          break;
        }
        ++m.refusals;
        m.last_error = r.err;
        int stored = -1;
        while (stored < 0 && Clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 300)(rng)));
          stored = Stored(m);
        }
        if (stored == 1) m.sent = true;
        if (stored != 0) break;  // stored after all, or cannot tell: not sent again
      }
    }
  }

  // Kills the mail task at a random moment and sees it running again: the
  // server starts it again itself after its pause; once that pause has
  // grown past its first second (it doubles with each failure in a row),
  // the pending start is dropped and the task is loaded afresh, as an
  // administrator would, so that dozens of kills fit into a short run.
  bool KillMailTask(std::mt19937& rng) {
    pid_t pid = 0;
    if (!ts::WaitFor([&] { return (pid = server_->TaskPid("mailsweep")) != 0; }, 70s)) {
      Note("FAILED: no mail task runs");
      return false;
    }
    std::string moment;
    int choice = std::uniform_int_distribution<int>(0, 99)(rng);
    if (choice < 25) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
      moment = "early";
    } else if (choice < 55) {
      bool scanning = ts::WaitFor([&] { return TaskState().find("Scanning") != std::string::npos; }, 800ms);
      moment = scanning ? "while scanning" : "while idle";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 700)(rng)));
      moment = "later";
    }
    if (server_->TaskPid("mailsweep") != pid) {
      Note("mail task " + std::to_string(pid) + " ended by itself before its kill");
      return true;
    }
    phase_ = kTaskDown;
    kill(pid, SIGKILL);
    Note("killed mail task " + std::to_string(pid) + " (" + moment + ")");
    pid_t next = 0;
    bool loaded = false;
    const auto killed = Clock::now();
    while (Clock::now() < killed + 70s) {
      next = server_->TaskPid("mailsweep");
      if (next != 0 && next != pid) break;
      next = 0;
      std::string state = TaskState();
      size_t at = state.find("restarting in ");
      int pause = at == std::string::npos ? 0 : std::atoi(state.c_str() + at + 14);
      if (!loaded && (pause >= 1 || Clock::now() > killed + 2500ms)) {
        Note(pause >= 1 ? "server would start it again in " + std::to_string(pause) + " s; loading it afresh instead"
                        : "not started again yet; loading it afresh");
        server_->Nsf({"server", "tell", "mailsweep", "quit"});
        if (!ts::WaitFor([&] { return TaskState().empty() && server_->TaskPid("mailsweep") == 0; }, 15s)) {
          Note("FAILED: the mail task did not leave the task list");
          return false;
        }
        ts::Result r = server_->Nsf({"server", "load", "mailsweep"});
        if (r.code != 0) {
          Note("FAILED: load mailsweep: " + r.err);
          return false;
        }
        loaded = true;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (next == 0) {
      Note("FAILED: the mail task did not run again");
      return false;
    }
    phase_ = kTaskStarting;
    ++kills_done_;
    server_restarts_ += !loaded;
    Note(std::string(loaded ? "loaded" : "server started it again") + " as " + std::to_string(next));
    ts::WaitFor([&] { return TaskState().find("Ready") != std::string::npos; }, 5s);
    phase_ = kUp;
    return true;
  }

  // Kills the server; its tasks end; after a random while it is started
  // again on the same data directory.
  bool CrashServer(std::mt19937& rng) {
    pid_t task = server_->TaskPid("mailsweep");
    pid_t server = server_->pid();
    phase_ = kServerDown;
    kill(server, SIGKILL);
    server_->Stop();  // reaps it
    Note("killed server " + std::to_string(server) + (task ? ", its mail task " + std::to_string(task) : ""));
    if (task && !ts::WaitFor([&] { return Ended(task); }, 10s)) {
      Note("FAILED: the mail task " + std::to_string(task) + " kept running without its server");
      kill(task, SIGKILL);
      return false;
    }
    int down = std::uniform_int_distribution<int>(200, 1500)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(down));
    if (!server_->Start()) {
      std::string why = server_->Report();
      Note("FAILED: the server did not start again: " + why.substr(0, why.find('\n')));
      return false;
    }
    phase_ = kTaskStarting;
    ++crashes_done_;
    Note("server started again as " + std::to_string(server_->pid()) + " after " + std::to_string(down) + " ms down");
    ts::WaitFor([&] { return TaskState().find("Ready") != std::string::npos; }, 10s);
    phase_ = kUp;
    return true;
  }

  // The kills and crashes, spread over the run.
  void Chaos() {
    std::mt19937 rng(seed_ * 17 + 5);
    std::set<int> crash_after;
    for (int c = 1; c <= crashes_; ++c) crash_after.insert(kills_ * c / (crashes_ + 1));
    for (int k = 0; k < kills_ && chaos_ok_; ++k) {
      chaos_ok_ = KillMailTask(rng);
      if (chaos_ok_ && crash_after.count(k + 1)) chaos_ok_ = CrashServer(rng);
    }
    if (kills_ == 0)
      for (int c = 0; c < crashes_ && chaos_ok_; ++c) chaos_ok_ = CrashServer(rng);
  }

  // The delivered copies of each token.
  std::map<std::string, std::vector<Copy>> Delivered() const {
    std::map<std::string, std::vector<Copy>> got;
    for (int p = 0; p < kPeopleCount; ++p)
      for (const json& d : server_->List(kPeople[p].file()))
        got[TokenOf(d.value("subject", ""))].emplace_back(p, d.value("noteid", ""));
    return got;
  }
  bool AllDelivered(const std::map<std::string, std::vector<Copy>>& got) const {
    for (const Mail& m : mails_) {
      if (!m.sent) continue;
      auto it = got.find(m.token);
      if (it == got.end() || it->second.size() < m.to.size()) return false;
    }
    return true;
  }

  // What is wrong with one delivered copy: its attachments other than its
  // kind's, or any part of them (zip members too) still holding the virus.
  std::string CheckCopy(const Mail& m, int person, const std::string& note) {
    const Person& p = kPeople[person];
    ts::Result shown = server_->Nsf({"show", p.file(), note, "--json"});
    json doc = json::parse(shown.out, nullptr, false);
    if (shown.code != 0 || !doc.is_object()) return "cannot be shown: " + shown.err;
    std::vector<std::string> names = ts::Attachments(doc);
    std::vector<std::string> want = kKinds[static_cast<size_t>(m.kind)].delivered;
    std::string problems;
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    if (sorted != want) {
      problems += "attachments [";
      for (const std::string& n : names) problems += " " + n;
      problems += " ]; ";
    }
    const std::string eicar = ts::Eicar();
    for (const std::string& name : names) {
      std::string path = out_ + "/" + m.token + "-" + p.shortname + "-" + std::to_string(++extracted_);
      ts::Result r = server_->Nsf({"extract", p.file(), note, name, path});
      if (r.code != 0) {
        problems += name + " cannot be extracted: " + r.err + "; ";
        continue;
      }
      std::string bytes = ts::Slurp(path);
      if (bytes.find(eicar) != std::string::npos) problems += name + " still holds the test virus; ";
      if (bytes.rfind("PK", 0) == 0) {
        std::vector<std::pair<std::string, std::string>> members;
        if (!ReadZip(path, &members)) {
          problems += name + " is a zip that cannot be read; ";
        } else {
          std::vector<std::string> member_names;
          for (const auto& [member, content] : members) {
            member_names.push_back(member);
            if (content.find(eicar) != std::string::npos)
              problems += name + " member " + member + " still holds the test virus; ";
          }
          std::sort(member_names.begin(), member_names.end());
          if (member_names != kKinds[static_cast<size_t>(m.kind)].members) {
            problems += name + " members [";
            for (const std::string& n : member_names) problems += " " + n;
            problems += " ]; ";
          }
        }
      }
      fs::remove(path);
    }
    return problems;
  }

  std::string Describe(const Mail& m) const {
    std::string to;
    for (int p : m.to) to += (to.empty() ? "" : ";") + std::string(kPeople[p].shortname);
    char line[320];
    std::snprintf(line, sizeof line, "%s %-13s to %-10s sent at %6.2fs (%s%s%s), %d refusal(s)", m.token.c_str(),
                  kKinds[static_cast<size_t>(m.kind)].name, to.c_str(), m.sent_at, PhaseName(m.phase_before),
                  m.phase_after != m.phase_before ? " -> " : "",
                  m.phase_after != m.phase_before ? PhaseName(m.phase_after) : "", m.refusals);
    return line;
  }

  // What to look at when the storm went wrong: how to replay it, what the
  // storm did, and the end of the server's log and output.
  std::string Replay() const {
    auto tail = [](const std::string& text, size_t lines) {
      size_t at = text.size();
      for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
      return at == std::string::npos ? text : text.substr(at + 1);
    };
    int unscanned = 0;
    const std::string log = server_->Log();
    for (size_t at = log.find("because eventqueue is full"); at != std::string::npos;
         at = log.find("because eventqueue is full", at + 1))
      ++unscanned;
    return "replay with KELDOR_STORM_SEED=" + std::to_string(seed_) + " KELDOR_STORM_MAILS=" +
           std::to_string(mails_count_) + " KELDOR_STORM_KILLS=" + std::to_string(kills_) +
           " KELDOR_STORM_CRASHES=" + std::to_string(crashes_) +
           "\nserver log lines of mail released unheld (no event posted): " + std::to_string(unscanned) +
           "\n--- storm\n" + chaos_log_ + "--- server log (end)\n" + tail(log, 80) +
           "--- server output (end)\n" + tail(server_->Output(), 40);
  }

  unsigned seed_ = 0;
  int mails_count_ = 0, kills_ = 0, crashes_ = 0;
  std::unique_ptr<ts::TempDir> root_;
  std::string files_, out_;
  std::string data_;  // the server's data directory, for the threads beside the storm
  std::unique_ptr<Server> server_;
  std::vector<Mail> mails_;
  Clock::time_point begun_ = Clock::now();
  std::atomic<int> phase_{kUp};
  std::atomic<bool> storm_over_{false};
  bool chaos_ok_ = true;
  int kills_done_ = 0, server_restarts_ = 0, crashes_done_ = 0;  // written by the storm thread alone
  std::mutex log_mutex_;
  std::string chaos_log_;
  int extracted_ = 0;
};

TEST_F(Storm, EveryMailArrivesOnceAndScannedWhileTheMailTaskAndTheServerCrash) {
  begun_ = Clock::now();
  // Sending spread over about the time the kills and crashes take.
  const auto span = std::chrono::milliseconds(1700 * kills_ + 1500 * crashes_ + 1000);
  const auto mean_gap = span * kSenders / mails_count_;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) senders.emplace_back([this, i, mean_gap] { Sender(i, mean_gap); });
  std::thread chaos([this] {
    Chaos();
    storm_over_ = true;
  });
  chaos.join();
  for (std::thread& t : senders) t.join();
  const double storm_seconds = Now();
  Note("storm over; waiting for the road to drain");
  ASSERT_TRUE(chaos_ok_) << Replay();
  ASSERT_TRUE(server_->running()) << Replay();

  std::string unsent;
  for (const Mail& m : mails_)
    if (!m.sent) unsent += "  " + Describe(m) + ": not sent, or not known whether: " + m.last_error + "\n";
  EXPECT_TRUE(unsent.empty()) << "mails that could not be sent:\n" << unsent;

  // Drained: every mail delivered and mail.box empty, twice in a row (the
  // held-mail sweep takes what a killed task had taken up, after its idle
  // passes).
  std::map<std::string, std::vector<Copy>> got;
  int empty_looks = 0;
  const auto limit = Clock::now() + 60s;
  while (Clock::now() < limit) {
    got = Delivered();
    bool empty = server_->List("mail.box").empty();
    empty_looks = empty && AllDelivered(got) ? empty_looks + 1 : 0;
    if (empty_looks >= 2) break;
    std::this_thread::sleep_for(250ms);
  }
  const double drained_at = Now();
  Note(empty_looks >= 2 ? "drained" : "not drained in 60 s");
  ts::WriteFile(root_->Sub("storm.log"), chaos_log_);  // kept with KELDOR_KEEP_TEST_DATA
  std::this_thread::sleep_for(1s);  // a late second copy would show now
  got = Delivered();

  std::string missing, doubled, misplaced, wrong;
  int copies = 0;
  for (const Mail& m : mails_) {
    if (!m.sent) continue;
    const std::vector<Copy> copies_of = got.count(m.token) ? got[m.token] : std::vector<Copy>{};
    for (int p : m.to) {
      int n = 0;
      for (const auto& [person, note] : copies_of) n += person == p;
      if (n == 0) missing += "  " + Describe(m) + ": none in " + kPeople[p].file() + "\n";
      if (n > 1) doubled += "  " + Describe(m) + ": " + std::to_string(n) + " in " + kPeople[p].file() + "\n";
    }
    for (const auto& [person, note] : copies_of) {
      if (std::find(m.to.begin(), m.to.end(), person) == m.to.end()) {
        misplaced += "  " + Describe(m) + ": in " + kPeople[person].file() + "\n";
        continue;
      }
      ++copies;
      std::string problems = CheckCopy(m, person, note);
      if (!problems.empty())
        wrong += "  " + Describe(m) + ", " + kPeople[person].file() + " " + note + ": " + problems + "\n";
    }
  }
  for (const auto& [token, where] : got)
    if (token.empty()) misplaced += "  " + std::to_string(where.size()) + " document(s) without a storm token\n";
  std::string held;
  for (const json& d : server_->List("mail.box")) {
    json doc = server_->Show("mail.box", d.value("noteid", ""));
    held += "  " + d.value("noteid", "") + " \"" + d.value("subject", "") + "\"" +
            (ts::ItemOf(doc, "RoutingState").is_null() ? "" : " RoutingState") +
            (ts::ItemOf(doc, "2beescanned").is_null() ? "" : " 2beescanned") + "\n";
  }
  int by_phase[4] = {0, 0, 0, 0}, refusals = 0;
  for (const Mail& m : mails_) {
    ++by_phase[std::max(m.phase_before, m.phase_after)];
    refusals += m.refusals;
  }
  std::printf(
      "storm: %zu mails (%d sent with the server down, %d with the mail task down, %d while it started), "
      "%d refused sends; %d mail task kills (%d started again by the server), %d server crashes; "
      "storm %.1f s, drained %.1f s later; %d delivered copies checked\n",
      mails_.size(), by_phase[kServerDown], by_phase[kTaskDown], by_phase[kTaskStarting], refusals, kills_done_,
      server_restarts_, crashes_done_, storm_seconds, drained_at - storm_seconds, copies);

  // The databases as the crashes left them, once the server has ended.
  server_->Stop();
  std::string damaged;
  std::vector<std::string> dbs;
  for (const auto& e : fs::recursive_directory_iterator(server_->dir())) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && (e.path().extension() == ".nsf" || name == "mail.box")) dbs.push_back(e.path().string());
  }
  for (const char* must : {"mail.box", "kdvlog.nsf", "names.nsf", "kdconf.nsf"})
    if (std::find(dbs.begin(), dbs.end(), server_->dir() + "/" + must) == dbs.end())
      damaged += std::string("  ") + must + ": missing\n";
  for (const std::string& db : dbs) {
    std::string verdict = IntegrityCheck(db);
    if (verdict != "ok") damaged += "  " + db + ": " + verdict + "\n";
  }

  EXPECT_TRUE(missing.empty()) << "mails never delivered:\n" << missing;
  EXPECT_TRUE(doubled.empty()) << "mails delivered more than once:\n" << doubled;
  EXPECT_TRUE(misplaced.empty()) << "mails in a mail file not theirs:\n" << misplaced;
  EXPECT_TRUE(wrong.empty()) << "delivered copies not as scanned mail must be:\n" << wrong;
  EXPECT_TRUE(held.empty()) << "left in mail.box:\n" << held;
  EXPECT_TRUE(damaged.empty()) << "databases that fail the integrity check:\n" << damaged;
  if (HasFailure()) ADD_FAILURE() << Replay();
}

}  // namespace
