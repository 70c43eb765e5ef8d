// The replication road against real processes: notesd with the hook, the
// engine and repsweep on a fresh data directory, documents stored into a
// database by other users with nsf (a process of its own, the hook loaded
// in it). Each case is checked where it shows: the document in its
// database, kdvlog.nsf, the quarantine directory and the administrators'
// mail file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;
using ts::Attachments;
using ts::Server;

constexpr char kDb[] = "apps/docs.nsf";
constexpr char kDbShown[] = "apps\\docs.nsf";  // as the platform names it
constexpr char kUser[] = "Joe User/Org";
constexpr char kAdminFile[] = "mail/admin.nsf";
constexpr char kAlertSubject[] = "Keldor: virus found";

// An item's value as text: a text as it is, a list joined with ";".
std::string Text(const json& doc, const std::string& name) {
  json item = ts::ItemOf(doc, name);
  if (!item.is_object() || !item.contains("value")) return "";
  const json& v = item["value"];
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array())
    for (const json& e : v) out += (out.empty() ? "" : ";") + (e.is_string() ? e.get<std::string>() : "");
  return out;
}

// Every text of a document: texts, lists and the text runs of rich text.
std::string AllText(const json& doc) {
  std::string out;
  if (!doc.is_object() || !doc.contains("items")) return out;
  for (const json& item : doc["items"]) {
    if (!item.contains("value")) continue;
    const json& v = item["value"];
    const json* runs = &v;
    if (v.is_object() && v.contains("text")) runs = &v["text"];
    if (runs->is_string()) out += runs->get<std::string>() + "\n";
    if (runs->is_array())
      for (const json& e : *runs)
        if (e.is_string()) out += e.get<std::string>() + "\n";
  }
  return out;
}

class RepRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<ts::TempDir>("repsweep");
    ASSERT_FALSE(root_->path().empty());
    files_ = root_->Sub("files");
    fs::create_directories(files_);
    ts::WriteFile(files_ + "/eicar.com", ts::Eicar());
    ts::WriteFile(files_ + "/clean.txt", "Minutes of the meeting.\n");
  }
  void TearDown() override {
    server_.reset();
    root_.reset();
  }

  std::string DataDir() const { return root_->Sub("data"); }

  // notes.ini before the first start: the tasks, a short idle pass and
  // readiness wait, and no quiet-period delay.
  void Start(const std::string& quiet_delay = "0", const std::string& more = "") {
    fs::create_directories(DataDir());
    ts::WriteFile(DataDir() + "/notes.ini",
                  "ServerName=Keldor/Server\nDomain=Keldor\nNSF_HOOKS=notehook\n"
                  "ServerTasks=mailsweep,repsweep\nAddInIdleWait=50\nRepsweepReadyWait=1\n"
                  "RepsweepQuietDelay=" + quiet_delay + "\n" + more);
    Server::Options options;
    options.ready = [](const Server& s) { return RepsweepReady(s); };
    server_ = std::make_unique<Server>(DataDir(), options);
    ASSERT_TRUE(server_->Start()) << server_->Report();
    ASSERT_EQ(server_->Nsf({"create", kAdminFile}).code, 0);
    ASSERT_EQ(server_->Nsf({"person", "add", "Ann Admin/Org", "--short", "admin", "--mailfile", kAdminFile}).code, 0);
    ASSERT_EQ(server_->Nsf({"group", "add", "Virus Admins", "Ann Admin/Org"}).code, 0);
    ASSERT_EQ(server_->Nsf({"create", kDb}).code, 0);
    Configure({});
  }

  static bool RepsweepReady(const Server& s) {
    if (s.TaskPid("repsweep") == 0) return false;
    ts::Result st = s.Nsf({"server", "status"});
    for (const std::string& line : Split(st.out))
      if (line.rfind("repsweep", 0) == 0 && line.find("Ready") != std::string::npos) return true;
    return false;
  }
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The settings every row starts from, then the row's own. The hook reads
  // the selection when a process loads it, so each nsf after this reports.
  void Configure(const std::vector<std::string>& row) {
    std::vector<std::string> set = {"config", "set", "ReplicationConfiguration", "SelectReplication=1",
                                    "AdminYN=1", "MessagesUserGroup=Virus Admins",
                                    "MessagesAdmin=Keldor found a virus in a document.", "FileType=0",
                                    "FileExtensions=", "ActionOnVirus=D", "ActionOnNonClean=",
                                    "LogOnEncrypted=Y", "RepDetachTemp=", "MessagesLogFindVirus="};
    set.insert(set.end(), row.begin(), row.end());
    ts::Result r = server_->Nsf(set);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Stores a document into the database as `user` (the server's own stores
  // are never reported); answers its universal ID.
  std::string Put(const std::vector<std::string>& args, const std::string& user = kUser) {
    std::vector<std::string> full = {"put", kDb, "--form", "Document", "--json"};
    full.insert(full.end(), args.begin(), args.end());
    ts::Result r = server_->Nsf(full, user);
    EXPECT_EQ(r.code, 0) << r.err;
    json id = json::parse(r.out, nullptr, false);
    return id.is_object() ? id.value("unid", "") : "";
  }
  // --attach arguments for files of the scratch directory, each under its
  // own name: {"eicar.com", "r1.com"} attaches eicar.com as r1.com.
  std::vector<std::string> Attach(const std::vector<std::pair<std::string, std::string>>& files) const {
    std::vector<std::string> args;
    for (const auto& [file, name] : files) {
      args.push_back("--attach");
      args.push_back(files_ + "/" + file + ":" + name);
    }
    return args;
  }

  json Show(const std::string& db, const std::string& note) const { return server_->Show(db, note); }

  // The virus log documents about one document (by its universal ID).
  std::vector<json> LogsOf(const std::string& unid) {
    std::vector<json> out;
    for (const json& d : server_->List("kdvlog.nsf")) {
      std::string id = d["noteid"].get<std::string>();
      if (!logs_.count(id)) {
        json doc = Show("kdvlog.nsf", id);
        if (!doc.is_object()) continue;
        logs_[id] = doc;
      }
      const json& doc = logs_[id];
      if (Text(doc, "Form") == "Events" && Text(doc, "I_UNID") == unid) out.push_back(doc);
    }
    return out;
  }
  std::vector<json> WaitLogsOf(const std::string& unid, std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::vector<json> logs;
    bool ok = ts::WaitFor([&] { return (logs = LogsOf(unid)).size() >= count; }, limit);
    EXPECT_TRUE(ok) << "log documents of " << unid << ": " << logs.size() << "\n" << server_->Log();
    return logs;
  }
  // File text -> action text of a document's log documents.
  std::multimap<std::string, std::string> Logged(const std::string& unid) {
    std::multimap<std::string, std::string> out;
    for (const json& doc : LogsOf(unid)) out.emplace(Text(doc, "I_Infectfilename"), Text(doc, "I_Aktion"));
    return out;
  }

  // The administrators' alerts whose text contains `what`.
  std::vector<json> AlertsWith(const std::string& what) {
    std::vector<json> out;
    for (const json& d : server_->List(kAdminFile)) {
      json doc = Show(kAdminFile, d["noteid"].get<std::string>());
      if (Text(doc, "Subject") == kAlertSubject && AllText(doc).find(what) != std::string::npos) out.push_back(doc);
    }
    return out;
  }
  bool MailBoxEmpty() const { return server_->List("mail.box").empty(); }

  // Files in the quarantine directory (its private staging directories not counted).
  std::set<std::string> Quarantined() const {
    std::set<std::string> names;
    fs::path q = fs::path(DataDir()) / "DIRTY";
    if (!fs::exists(q)) return names;
    for (const auto& e : fs::directory_iterator(q))
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
  }
  // An attachment of a document that still holds the test virus; "" when none does.
  std::string CarriesVirus(const std::string& unid) {
    json doc = Show(kDb, unid);
    int n = 0;
    for (const std::string& name : Attachments(doc)) {
      std::string out = files_ + "/out" + std::to_string(n++);
      if (server_->Nsf({"extract", kDb, unid, name, out}).code != 0) return name + " (cannot be extracted)";
      if (ts::Slurp(out).find(ts::Eicar()) != std::string::npos) return name;
    }
    return "";
  }
  // No event entry left (the done mark stays).
  bool JournalEmpty() const {
    fs::path j = fs::path(DataDir()) / "repsweep.journal";
    if (!fs::exists(j)) return true;
    for (const auto& e : fs::directory_iterator(j)) {
      if (e.path().filename().string().rfind("event-", 0) == 0) return false;
    }
    return true;
  }

  // The embedded object of the mail road's test: a storage index naming two
  // hidden parts that only together hold the test virus.
  std::vector<std::string> EmbeddedObject(const std::string& tag) {
    const std::string eicar = ts::Eicar();
    ts::WriteFile(files_ + "/OBJPART1", eicar.substr(0, 30));
    ts::WriteFile(files_ + "/OBJPART2", eicar.substr(30));
    std::string index(32, 'H');
    index += std::string("OBJPART1") + '\0' + '\0' + "OBJPART2" + '\0';
    ts::WriteFile(files_ + "/OBJINDEX", index);
    std::string info = std::string(48, '.') + "OBJINDEX" + std::string(24, '.');
    std::vector<std::string> args = {"Subject=" + tag, "$OLEOBJINFO=" + info};
    for (const char* part : {"OBJINDEX", "OBJPART1", "OBJPART2"}) {
      args.push_back("--attach");
      args.push_back(files_ + "/" + part);
    }
    return args;
  }

  std::unique_ptr<ts::TempDir> root_;
  std::string files_;
  std::unique_ptr<Server> server_;
  std::map<std::string, json> logs_;
};

// One row of the table: the settings, what is stored, and what must come of
// it. Rows that log nothing for their document are followed by a marker
// document under the same settings, whose log shows that theirs was handled.
struct Way {
  const char* name;
  std::vector<std::string> settings;
  std::vector<std::pair<std::string, std::string>> files;  // file, attachment name
  std::vector<std::string> extra;                          // further nsf put arguments
  std::vector<std::string> kept;                           // attachments afterwards, in order
  std::multimap<std::string, std::string> logged;          // file text -> action text
  int quarantined = 0;                                     // new files in the quarantine directory
  bool alert = false;                                      // the administrators are told
  bool marker = false;                                     // logs nothing: a marker follows
  bool virus_stays = false;                                // the test virus is left in the document
};

TEST_F(RepRoad, WaysAndActions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A zip of a clean member and the test virus: cleaning removes the member.
  ASSERT_EQ(ts::Run({"/usr/bin/env", "sh", "-c",
                     "cd '" + files_ + "' && cp eicar.com inner.com && zip -q bundle.zip clean.txt inner.com"}).code, 0);

  const std::vector<Way> ways = {
      {"delete: the infected attachment goes, the clean one stays",
       {"ActionOnVirus=D"}, {{"eicar.com", "d1.com"}, {"clean.txt", "d1.txt"}}, {},
       {"d1.txt"}, {{"d1.com", "Deleted"}}, 0, true},
      {"delete, two infected attachments: both go, the report lists both",
       {"ActionOnVirus=D"}, {{"eicar.com", "d2a.com"}, {"clean.txt", "d2.txt"}, {"eicar.com", "d2b.com"}}, {},
       {"d2.txt"}, {{"d2a.com", "Deleted"}, {"d2b.com", "Deleted"}}, 0, true},
      {"quarantine: copied to the quarantine directory and removed",
       {"ActionOnVirus=Q"}, {{"eicar.com", "q1.com"}, {"clean.txt", "q1.txt"}}, {},
       {"q1.txt"}, {{"q1.com", "Quarantined and removed"}}, 1, true},
      {"clean: the zip comes back without its infected member",
       {"ActionOnVirus=A", "ActionOnNonClean=D"}, {{"bundle.zip", "a1.zip"}}, {},
       {"a1.zip"}, {{"a1.zip", "Cleaned"}}, 0, true},
      {"clean, not cleanable, delete: removed at once",
       {"ActionOnVirus=A", "ActionOnNonClean=D"}, {{"eicar.com", "a2.com"}, {"clean.txt", "a2.txt"}}, {},
       {"a2.txt"}, {{"a2.com", "Not cleaned, deleted"}}, 0, true},
      {"clean, not cleanable, quarantine",
       {"ActionOnVirus=A", "ActionOnNonClean=Q"}, {{"eicar.com", "a3.com"}}, {},
       {}, {{"a3.com", "Not cleaned, quarantined"}}, 1, true},
      {"clean, not cleanable, pass: left in place and said so",
       {"ActionOnVirus=A", "ActionOnNonClean=P"}, {{"eicar.com", "a4.com"}}, {},
       {"a4.com"}, {{"a4.com", "Not cleaned, left in place"}}, 0, true, false, true},
      {"pass: reported only",
       {"ActionOnVirus=P"}, {{"eicar.com", "p1.com"}, {"clean.txt", "p1.txt"}}, {},
       {"p1.com", "p1.txt"}, {{"p1.com", "Virus found, no action taken"}}, 0, true, false, true},
      {"file-type filter: only the listed extension is scanned",
       {"FileType=1", "FileExtensions=doc;xls"},
       {{"eicar.com", "f1report.DOC"}, {"eicar.com", "f1notes.txt"}, {"eicar.com", "f1readme"}}, {},
       {"f1notes.txt", "f1readme"}, {{"f1report.DOC", "Deleted"}}, 0, true, false, true},
      {"findings only in an embedded object still give the report",
       {"ActionOnVirus=D"}, {}, EmbeddedObject("embedded"),
       {"OBJINDEX"}, {{"(embedded object)", "Deleted"}}, 0, true},
      {"AdminYN 0: logged, no report",
       {"AdminYN=0"}, {{"eicar.com", "n1.com"}}, {},
       {}, {{"n1.com", "Deleted"}}, 0, false, true},
      {"sealed, logged as such and not scanned",
       {"LogOnEncrypted=Y"}, {{"eicar.com", "s1.com"}}, {"--seal"},
       {"s1.com"}, {{"", "Encrypted, not scanned"}}, 0, false, false, true},
      {"sealed without LogOnEncrypted: nothing at all",
       {"LogOnEncrypted=N"}, {{"eicar.com", "s2.com"}}, {"--seal"},
       {"s2.com"}, {}, 0, false, true, true},
  };

  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_NO_FATAL_FAILURE(Configure(way.settings));
    const std::set<std::string> quarantine_before = Quarantined();
    std::vector<std::string> args = Attach(way.files);
    args.insert(args.end(), way.extra.begin(), way.extra.end());
    const std::string unid = Put(args);
    ASSERT_FALSE(unid.empty());
    if (way.marker) {
      // Handled in order: once the marker is logged, the row's document is done.
      const std::string marker = Put(Attach({{"eicar.com", "marker.com"}}));
      WaitLogsOf(marker, 1);
      EXPECT_TRUE(ts::WaitFor([&] { return MailBoxEmpty(); }, 30s));
    } else {
      WaitLogsOf(unid, way.logged.size());
    }
    EXPECT_TRUE(ts::WaitFor([&] { return Attachments(Show(kDb, unid)) == way.kept; }, 15s))
        << Show(kDb, unid).dump(1);
    EXPECT_EQ(Logged(unid), way.logged);
    for (const json& log : LogsOf(unid)) {
      EXPECT_EQ(Text(log, "Server"), kDbShown);
      EXPECT_EQ(Text(log, "I_UserName"), "apps/docs.nsf");
      EXPECT_EQ(Text(log, "I_ServerName"), "Keldor/Server");
      if (Text(log, "I_Aktion") != "Encrypted, not scanned") {
        EXPECT_NE(Text(log, "I_VirusName").find("EICAR"), std::string::npos) << log.dump(1);
      }
    }
    std::set<std::string> quarantine_after = Quarantined();
    EXPECT_EQ(quarantine_after.size(), quarantine_before.size() + way.quarantined);
    for (const std::string& name : quarantine_after) {
      if (quarantine_before.count(name)) continue;
      EXPECT_EQ(ts::Slurp(DataDir() + "/DIRTY/" + name), ts::Eicar()) << name;
    }
    // What is logged as removed or cleaned carries no virus any more.
    if (!way.virus_stays) {
      EXPECT_EQ(CarriesVirus(unid), "");
    }
    if (way.name == std::string("clean: the zip comes back without its infected member")) {
      ASSERT_EQ(server_->Nsf({"extract", kDb, unid, "a1.zip", files_ + "/a1.out.zip"}).code, 0);
      ts::Result members = ts::Run({"/usr/bin/unzip", "-Z1", files_ + "/a1.out.zip"});
      EXPECT_EQ(members.out, "clean.txt\n");
    }
    // The report: once per administrator, naming the database and the files.
    std::string first_file = way.logged.empty() ? "" : way.logged.begin()->first;
    if (way.alert) {
      std::vector<json> alerts;
      EXPECT_TRUE(ts::WaitFor([&] { return !(alerts = AlertsWith(first_file + " ")).empty(); }, 30s))
          << server_->Log();
      ASSERT_EQ(alerts.size(), 1u);
      const std::string body = AllText(alerts[0]);
      EXPECT_NE(body.find("Keldor found a virus in a document."), std::string::npos) << body;
      EXPECT_NE(body.find(kDbShown), std::string::npos) << body;
      for (const auto& [file, action] : way.logged) EXPECT_NE(body.find(file), std::string::npos) << body;
    } else if (!first_file.empty()) {
      EXPECT_TRUE(AlertsWith(first_file + " ").empty());
    }
  }

  // FileType 2: nothing is opened, nothing logged, the document as stored.
  // Nothing shows that it was handled but the journal, emptied once the
  // event is done; the settle time only lets the event be taken.
  ASSERT_NO_FATAL_FAILURE(Configure({"FileType=2"}));
  const std::string none = Put(Attach({{"eicar.com", "t2.com"}}));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(ts::WaitFor([&] { return JournalEmpty(); }, 10s));
  EXPECT_TRUE(LogsOf(none).empty());
  EXPECT_EQ(Attachments(Show(kDb, none)), std::vector<std::string>{"t2.com"});

  // A document without attachments is not even reported by the hook; its
  // change later with an infected attachment is, and is scanned.
  ASSERT_NO_FATAL_FAILURE(Configure({}));
  const std::string plain = Put({"Subject=no attachments"});
  ASSERT_EQ(server_->Nsf({"set", kDb, plain, "--attach", files_ + "/eicar.com:later.com"}, kUser).code, 0);
  WaitLogsOf(plain, 1);
  EXPECT_EQ(Logged(plain), (std::multimap<std::string, std::string>{{"later.com", "Deleted"}}));

  // A document changed again later is scanned and logged again. Its log
  // document is written before the task's save, and until that save the
  // task's guard refuses the change: it waits until the event is done.
  ASSERT_TRUE(ts::WaitFor([&] { return JournalEmpty(); }, 10s));
  const ts::Result again = server_->Nsf({"set", kDb, plain, "--attach", files_ + "/eicar.com:later.com"}, kUser);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  WaitLogsOf(plain, 2);
  EXPECT_EQ(Logged(plain).size(), 2u);
  EXPECT_TRUE(ts::WaitFor([&] { return CarriesVirus(plain).empty(); }, 15s));
}

// The pattern version: a new pattern set during a quiet period is logged
// once by the replication task, with the new number.
TEST_F(RepRoad, NewPatternVersionIsLoggedAfterAQuietPeriod) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fs::copy_file(fs::path(DataDir()) / "sgt$pkg.001", fs::path(DataDir()) / "sgt$pkg.002");
  auto lines = [&] {
    int n = 0;
    for (const std::string& line : Split(server_->Log()))
      n += line.find("Repsweep: virus patterns loaded, version 2") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(ts::WaitFor([&] { return lines() >= 1; }, 60s)) << server_->Log();
  std::this_thread::sleep_for(8s);  // more quiet periods: no second line
  EXPECT_EQ(lines(), 1);
}

// The quiet-period delay: the first document after a quiet period waits
// for the delay the empty takes built up (here at most 1.5 s); one stored
// right behind it is not delayed again.
TEST_F(RepRoad, QuietPeriodDelaysOnlyTheFirstDocumentAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Start("1500"));
  std::this_thread::sleep_for(3s);  // quiet: the delay reaches its limit
  const auto stored = std::chrono::steady_clock::now();
  const std::string first = Put(Attach({{"eicar.com", "first.com"}}));
  const std::string second = Put(Attach({{"eicar.com", "second.com"}}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(ts::WaitFor([&] { return !LogsOf(first).empty(); }, 30s)) << server_->Log();
  const auto first_done = std::chrono::steady_clock::now();
  ASSERT_TRUE(ts::WaitFor([&] { return !LogsOf(second).empty(); }, 30s)) << server_->Log();
  const auto second_done = std::chrono::steady_clock::now();
  EXPECT_GE(first_done - stored, 1400ms);
  EXPECT_LT(second_done - first_done, 1400ms) << "the second document waited for a delay of its own";
}

// A full queue holds the store back until the task has made room: a burst
// larger than the queue, stored while the task is stopped, is scanned whole
// once it goes on, and no document is named as not scanned. When the task
// stays stopped past the wait (RepQueueWait), the document is stored all
// the same and the server log says it is not scanned: every document is
// scanned or named as not scanned.
TEST_F(RepRoad, AFullQueueHoldsTheStoreBackUntilTheTaskMakesRoom) {
  ASSERT_NO_FATAL_FAILURE(Start("0", "EventQueueCapacity=2\n"));
  const pid_t task = server_->TaskPid("repsweep");
  ASSERT_GT(task, 0);
  ASSERT_EQ(kill(task, SIGSTOP), 0);
  // Goes on while the third store waits for room.
  std::thread resume([task] {
    std::this_thread::sleep_for(1500ms);
    kill(task, SIGCONT);
  });
  std::vector<std::string> docs;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) docs.push_back(Put(Attach({{"eicar.com", "b" + std::to_string(i) + ".com"}})));
  resume.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms) << "no store waited for the stopped task";
  for (const std::string& unid : docs) {
    ASSERT_FALSE(unid.empty());
    EXPECT_FALSE(WaitLogsOf(unid, 1).empty()) << unid << "\n" << server_->Log();
  }
  EXPECT_EQ(server_->Log().find("is not scanned"), std::string::npos) << server_->Log();
}

TEST_F(RepRoad, ADocumentThatCannotBeAnnouncedInTimeIsLoggedAsNotScanned) {
  ASSERT_NO_FATAL_FAILURE(Start("0", "EventQueueCapacity=2\nRepQueueWait=1\n"));
  const pid_t task = server_->TaskPid("repsweep");
  ASSERT_GT(task, 0);
  ASSERT_EQ(kill(task, SIGSTOP), 0);
  std::vector<std::string> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(Put(Attach({{"eicar.com", "q" + std::to_string(i) + ".com"}})));
  ASSERT_EQ(kill(task, SIGCONT), 0);
  int unannounced = 0;
  for (const std::string& unid : docs) {
    ASSERT_FALSE(unid.empty());
    const std::string line = "the document " + unid + " stored into apps\\docs.nsf is not scanned";
    const bool named = server_->Log().find(line) != std::string::npos;
    unannounced += named;
    if (!named) {
      EXPECT_FALSE(WaitLogsOf(unid, 1).empty()) << unid;
    }
  }
  EXPECT_GE(unannounced, 2) << server_->Log();
}

// Holds a lock on a document from this process, so the task's readiness
// check fails while it lasts and the task keeps the document in hand.
class Lock {
 public:
  Lock(const std::string& data, const std::string& unid_hex) {
    if (NotesInitDataDir(data.c_str(), "Keldor/Server") != NOERROR) return;
    started_ = true;
    if (NSFDbOpen(kDb, &db_) != NOERROR) return;
    UNID unid{};
    for (int w = 0; w < 4; ++w) {
      DWORD v = static_cast<DWORD>(std::stoul(unid_hex.substr(static_cast<std::size_t>(w) * 8, 8), nullptr, 16));
      (w < 2 ? unid.File.Innards[w] : unid.Note.Innards[w - 2]) = v;
    }
    if (NSFNoteOpenByUNID(db_, &unid, 0, &note_) != NOERROR) return;
    locked_ = NSFNoteLock(note_) == NOERROR;
  }
  ~Lock() {
    Release();
    if (db_) kd::tk::CloseDbQuietly(db_);  // the test only locked a document in it
    if (started_) NotesTerm();
  }
  void Release() {
    if (locked_) {
      EXPECT_EQ(NSFNoteUnlock(note_), NOERROR);
    }
    locked_ = false;
    if (note_) kd::tk::CloseNoteQuietly(note_);  // never changed
    note_ = NULLHANDLE;
  }
  bool locked() const { return locked_; }

 private:
  bool started_ = false, locked_ = false;
  DBHANDLE db_ = NULLHANDLE;
  NOTEHANDLE note_ = NULLHANDLE;
};

// A document stored by the server (not reported), locked here, then changed
// by a user, so that the task takes it up and waits for it.
struct HeldDocument {
  std::string unid;
  std::unique_ptr<Lock> lock;
};

class RepGuard : public RepRoad {
 protected:
  HeldDocument Hold() {
    HeldDocument h;
    h.unid = Put(Attach({{"eicar.com", "held.com"}, {"clean.txt", "held.txt"}}), "Keldor/Server");
    h.lock = std::make_unique<Lock>(DataDir(), h.unid);
    EXPECT_TRUE(h.lock->locked());
    EXPECT_EQ(server_->Nsf({"set", kDb, h.unid, "Touched=1"}, kUser).code, 0);
    return h;
  }
  // A change by another user, refused (558) while the task works on the document.
  bool ChangeRefused(const std::string& unid) {
    ts::Result r = server_->Nsf({"set", kDb, unid, "Touched=2"}, "Other User/Org");
    return r.code != 0 && r.err.find("0x022E") != std::string::npos;
  }
};

TEST_F(RepGuard, ChangesByOthersAreRefusedWhileTheTaskWorksOnTheDocument) {
  ASSERT_NO_FATAL_FAILURE(Start());
  HeldDocument h = Hold();
  ASSERT_TRUE(ts::WaitFor([&] { return ChangeRefused(h.unid); }, 30s)) << server_->Log();
  // Deletion is refused whoever asks, the server included.
  ts::Result rm = server_->Nsf({"rm", kDb, h.unid}, "Other User/Org");
  EXPECT_NE(rm.code, 0);
  EXPECT_NE(rm.err.find("0x022E"), std::string::npos) << rm.err;
  rm = server_->Nsf({"rm", kDb, h.unid});
  EXPECT_NE(rm.code, 0);
  EXPECT_TRUE(LogsOf(h.unid).empty());

  // Ready: scanned, the task's own save goes through, and afterwards others
  // may change the document again.
  h.lock->Release();
  WaitLogsOf(h.unid, 1);
  EXPECT_TRUE(ts::WaitFor([&] { return Attachments(Show(kDb, h.unid)) == std::vector<std::string>{"held.txt"}; }, 15s));
  EXPECT_TRUE(ts::WaitFor([&] { return !ChangeRefused(h.unid); }, 15s));
  EXPECT_EQ(Text(Show(kDb, h.unid), "Touched"), "2");
}

// Killed in the middle of a document (it waits for the document's
// readiness, registered as working on it): the server starts the task
// again, which takes the document up again and scans it, once.
TEST_F(RepGuard, KilledInTheMiddleOfADocumentScansItOnceAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  HeldDocument h = Hold();
  ASSERT_TRUE(ts::WaitFor([&] { return ChangeRefused(h.unid); }, 30s)) << server_->Log();
  const pid_t first = server_->TaskPid("repsweep");
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(ts::WaitFor([&] {
    pid_t now = server_->TaskPid("repsweep");
    return now != 0 && now != first;
  }, 60s)) << server_->Log();
  // The new task has the document in hand again.
  EXPECT_TRUE(ts::WaitFor([&] { return ChangeRefused(h.unid); }, 30s)) << server_->Log();
  h.lock->Release();
  WaitLogsOf(h.unid, 1);
  EXPECT_TRUE(ts::WaitFor([&] { return CarriesVirus(h.unid).empty(); }, 15s));
  EXPECT_TRUE(ts::WaitFor([&] { return JournalEmpty(); }, 15s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(LogsOf(h.unid).size(), 1u);
  EXPECT_EQ(AlertsWith("held.com ").size(), 1u);
}

// A stream of documents while the task is killed again and again at random
// moments: every document is scanned, and logged once.
TEST_F(RepRoad, KilledAgainAndAgainEveryDocumentIsScannedOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kDocs = 100;
  std::vector<std::string> unids(kDocs);
  std::atomic<bool> storing{true};
  std::thread store([&] {
    for (int i = 0; i < kDocs; ++i) {
      unids[static_cast<std::size_t>(i)] = Put(Attach({{"eicar.com", "s" + std::to_string(i) + ".com"},
                                                       {"clean.txt", "s" + std::to_string(i) + ".txt"}}));
    }
    storing = false;
  });
  std::mt19937 rng(12345);
  int kills = 0;
  while (storing || kills < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    pid_t pid = server_->TaskPid("repsweep");
    if (pid > 0 && kill(pid, SIGKILL) == 0) ++kills;
    if (kills >= 30) break;
    // The server starts a task that died before it came up again only
    // after a pause that doubles with each such death: the next kill waits
    // until the task is back, so that the pauses stay short and the waits
    // below measure the task, not the server's patience.
    if (!ts::WaitFor([&] {
          const pid_t now = server_->TaskPid("repsweep");
          return now != 0 && now != pid && RepsweepReady(*server_);
        }, 90s)) {
      ADD_FAILURE() << "the task did not come back after a kill\n" << server_->Log();
      break;
    }
  }
  store.join();
  for (int i = 0; i < kDocs; ++i) {
    const std::string& unid = unids[static_cast<std::size_t>(i)];
    ASSERT_FALSE(unid.empty()) << i;
    SCOPED_TRACE(unid);
    WaitLogsOf(unid, 1, 90s);
    EXPECT_TRUE(ts::WaitFor([&] {
      return Attachments(Show(kDb, unid)) == std::vector<std::string>{"s" + std::to_string(i) + ".txt"};
    }, 30s)) << Show(kDb, unid).dump(1) << "\n" << server_->Log();
  }
  EXPECT_TRUE(ts::WaitFor([&] { return JournalEmpty(); }, 30s));
  for (int i = 0; i < kDocs; ++i) {
    const std::string& unid = unids[static_cast<std::size_t>(i)];
    EXPECT_EQ(LogsOf(unid).size(), 1u) << "document " << i << " logged more than once";
  }
  // How often the queue handed an event out again after a kill (shown, not
  // asserted: where the kills fall is chance).
  const std::string log = server_->Log();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  std::printf("%d kills of repsweep (%d before it came up), %d events delivered again\n", kills,
              count("before it came up"), count("came again"));
}

// A document whose attachment makes the engine fail ends the task; after
// the restart the attachment is not handed to the engine again: it is a
// finding of its own, deleted and logged, and every other document is
// scanned. With several workers the documents scanned beside it are first
// scanned again one at a time. The failure is the engine layer's test fault
// (a file holding its text ends the process by SIGABRT): no real file can be
// counted on to crash the engine.
class RepEngineFault : public RepRoad, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    RepRoad::TearDown();
    unsetenv("KELDOR_TEST_ENGINE_FAULT");
  }
};

TEST_P(RepEngineFault, TheAttachmentIsAFindingAndTheRoadGoesOn) {
  const std::string fault = "engine-fault-" + std::to_string(getpid());
  ASSERT_EQ(setenv("KELDOR_TEST_ENGINE_FAULT", fault.c_str(), 1), 0);
  ts::WriteFile(files_ + "/failing.doc", "A report that the engine cannot read: " + fault + "\n");
  ASSERT_NO_FATAL_FAILURE(Start("0", "RepsweepWorkers=" + std::to_string(GetParam()) + "\n"));

  std::vector<std::string> others;
  std::string unid;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) unid = Put(Attach({{"clean.txt", "f.txt"}, {"failing.doc", "failing.doc"}}));
    others.push_back(Put(Attach({{"eicar.com", "o" + std::to_string(i) + ".com"}, {"clean.txt", "o.txt"}})));
  }
  ASSERT_FALSE(unid.empty());
  std::vector<json> logs = WaitLogsOf(unid, 1, 90s);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(Text(logs[0], "I_Infectfilename"), "failing.doc");
  EXPECT_NE(Text(logs[0], "I_VirusName").find("Unscanned.Crash"), std::string::npos) << logs[0].dump(1);
  EXPECT_TRUE(ts::WaitFor([&] { return Attachments(Show(kDb, unid)) == std::vector<std::string>{"f.txt"}; }, 30s))
      << Show(kDb, unid).dump(1);
  for (const std::string& other : others) {
    WaitLogsOf(other, 1, 60s);
    EXPECT_TRUE(ts::WaitFor([&] { return Attachments(Show(kDb, other)) == std::vector<std::string>{"o.txt"}; }, 30s))
        << Show(kDb, other).dump(1);
    EXPECT_EQ(LogsOf(other).size(), 1u);
  }
  const std::string log = server_->Log();
  EXPECT_NE(log.find("ended unexpectedly (killed by signal 6)"), std::string::npos) << log;
  EXPECT_NE(log.find("it is not scanned again"), std::string::npos) << log;
  // Whether others were in the engine beside it is chance: shown, not asserted.
  std::printf("%s\n", log.find("beside others") != std::string::npos
                          ? "the documents beside it were scanned again one at a time first"
                          : "nothing was in the engine beside it");
  EXPECT_TRUE(ts::WaitFor([&] { return JournalEmpty(); }, 30s));
  EXPECT_TRUE(ts::WaitFor([&] { return server_->TaskPid("repsweep") != 0; }, 30s)) << server_->Log();
}

INSTANTIATE_TEST_SUITE_P(Workers, RepEngineFault, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param) + (p.param == 1 ? "Worker" : "Workers");
                         });

}  // namespace
