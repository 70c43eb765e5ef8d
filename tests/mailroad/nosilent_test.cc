// The ways in which an infected attachment could once leave the server
// unscanned, unlogged or wrongly logged, each sent against real processes
// (notesd with the hook, the engine and mailsweep on a fresh data
// directory): the test virus never reaches the recipient's mail file as it
// was sent, and kdvlog.nsf and the server log say what really happened.
//
// Rows that can share one server run as a table on it; a case that needs a
// notes.ini setting or a damaged file before the mail task first starts has
// a server of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;
using ts::Attachments;
using ts::Server;
using ts::WriteServerSettings;

constexpr char kSender[] = "Sam Sender/Org";
constexpr char kRecipient[] = "Jane Doe/Org";
constexpr char kMailFile[] = "mail/jdoe.nsf";
constexpr char kAdminFile[] = "mail/admin.nsf";
constexpr char kMark[] = " [VIRUS FOUND]";
constexpr char kAlertSubject[] = "Keldor: virus found";
// Catalogue texts of the log documents' action item.
constexpr char kDeleted[] = "Deleted";
constexpr char kQuarantined[] = "Quarantined and removed";

bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// The lines of a text that contain every one of `words`.
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& words) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    bool all = true;
    for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
    if (all) found.push_back(line);
    start = end + 1;
  }
  return found;
}

// An item's value as text: a text as it is, a list joined with ";".
std::string Text(const json& doc, const std::string& name) {
  json item = ts::ItemOf(doc, name);
  if (!item.is_object() || !item.contains("value")) return "";
  const json& v = item["value"];
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const json& e : v) {
      if (!out.empty()) out += ";";
      if (e.is_string()) out += e.get<std::string>();
    }
  }
  return out;
}

// Every text value of a document, one after the other.
std::string AllText(const json& doc) {
  std::string out;
  if (!doc.is_object() || !doc.contains("items")) return out;
  for (const json& item : doc["items"]) {
    if (!item.contains("value")) continue;
    const json& v = item["value"];
    if (v.is_string()) out += v.get<std::string>() + "\n";
    if (v.is_array())
      for (const json& e : v)
        if (e.is_string()) out += e.get<std::string>() + "\n";
  }
  return out;
}

// Replaces kdconf.nsf with garbage: a file of its own, as a restore or a
// copy would leave it, so that a process holding the old one open reads
// the damaged one at its next open.
bool DamageConfiguration(const std::string& dir) {
  const std::string staged = dir + "/kdconf.nsf.damaged";
  return ts::WriteFile(staged, std::string(16384, '\x5A')) &&
         std::rename(staged.c_str(), (dir + "/kdconf.nsf").c_str()) == 0;
}

// The sample pattern set the server copies into a new data directory.
std::string SamplePatterns() {
  return (fs::path(ts::Bin("notesd")).parent_path().parent_path() / "share" / "patterns" / "sgt$pkg.001").string();
}

class NoSilent : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<ts::TempDir>("nosilent");
    ASSERT_FALSE(root_->path().empty());
    files_ = root_->Sub("files");
    fs::create_directories(files_);
    eicar_ = files_ + "/eicar.com";
    clean_ = files_ + "/clean.txt";
    ts::WriteFile(eicar_, ts::Eicar());
    ts::WriteFile(clean_, "Minutes of the meeting.\n");
  }
  void TearDown() override {
    server_.reset();
    root_.reset();
  }

  std::string DataDir() const { return root_->Sub("data"); }

  // Starts the server on data/ (after any notes.ini written there); with
  // `task`, waits until mailsweep is ready. Gives it a recipient and the
  // administrators' group, and has infected attachments deleted.
  void Start(bool task = true) {
    Server::Options options;
    if (task) options.ready = Server::TaskReady("mailsweep");
    server_ = std::make_unique<Server>(DataDir(), options);
    ASSERT_TRUE(server_->Start()) << server_->Report();
    for (auto [name, shortname] : {std::pair{kRecipient, "jdoe"}, {"Ann Admin/Org", "admin"}}) {
      ASSERT_EQ(server_->Nsf({"create", std::string("mail/") + shortname + ".nsf"}).code, 0);
      ASSERT_EQ(server_->Nsf({"person", "add", name, "--short", shortname, "--mailfile",
                              std::string("mail/") + shortname + ".nsf"}).code, 0);
    }
    ASSERT_EQ(server_->Nsf({"group", "add", "Virus Admins", "Ann Admin/Org"}).code, 0);
    Configure({});
  }

  // The settings every row starts from, then the row's own.
  void Configure(const std::vector<std::string>& row) {
    std::vector<std::string> set = {"config", "set", "MailConfiguration", "AdminYN=1",
                                    "MessagesUserGroup=Virus Admins", "FileType=0", "ActionOnVirus=D",
                                    "ActionOnNonClean=", "DetachTemp=", "MessagesLogFindVirus="};
    set.insert(set.end(), row.begin(), row.end());
    ts::Result r = server_->Nsf(set);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Sends a memo to `to`; answers its universal ID ("" when it failed).
  std::string Send(const std::string& subject, const std::vector<std::string>& extra,
                   const std::string& to = kRecipient, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"mail", "send", "--to", to, "--subject", subject, "--json"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), extra.begin(), extra.end());
    ts::Result r = server_->Nsf(args, kSender);
    EXPECT_EQ(r.code, 0) << r.err;
    json id = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(id.is_object() && id.contains("unid")) << "not JSON alone: " << r.out;
    // The rest of a row still checks the mail when something else was
    // printed before its ID.
    if (id.is_discarded() && r.out.find('{') != std::string::npos)
      id = json::parse(r.out.substr(r.out.find('{')), nullptr, false);
    return id.is_object() ? id.value("unid", "") : "";
  }
  // Stores a mail into mail.box as a document (for items nsf mail send does
  // not write); answers its universal ID.
  std::string Put(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"put", "mail.box", "--json"};
    full.insert(full.end(), args.begin(), args.end());
    ts::Result r = server_->Nsf(full, kSender);
    EXPECT_EQ(r.code, 0) << r.err;
    json id = json::parse(r.out, nullptr, false);
    return id.is_object() ? id.value("unid", "") : "";
  }

  // nsf's JSON output. Text printed before it (what a hook wrote to
  // standard output) is skipped here, so that a row goes on to check the
  // mail; the rows that are about nsf's output parse it strictly.
  json NsfJson(const std::vector<std::string>& args) const {
    ts::Result r = server_->Nsf(args);
    if (r.code != 0) return json();
    json j = json::parse(r.out, nullptr, false);
    std::size_t start = r.out.find_first_of("[{");
    if (j.is_discarded() && start != std::string::npos) j = json::parse(r.out.substr(start), nullptr, false);
    return j.is_discarded() ? json() : j;
  }
  json List(const std::string& db) const {
    json j = NsfJson({"ls", db, "--json"});
    return j.is_array() ? j : json::array();
  }
  json Show(const std::string& db, const std::string& note) const { return NsfJson({"show", db, note, "--json"}); }
  // Whether `nsf ls DB --json` prints JSON and nothing else.
  bool ListIsJsonAlone(const std::string& db, std::string* out) const {
    ts::Result r = server_->Nsf({"ls", db, "--json"});
    *out = r.out + r.err;
    return r.code == 0 && !json::parse(r.out, nullptr, false).is_discarded();
  }

  // The delivered document of that subject (the text before any virus
  // mark); null json while there is none.
  json Delivered(const std::string& subject) const {
    for (const json& doc : List(kMailFile)) {
      std::string s = doc.value("subject", "");
      if (s == subject || s == subject + kMark) return Show(kMailFile, doc["noteid"].get<std::string>());
    }
    return json();
  }
  json WaitDelivered(const std::string& subject, std::chrono::milliseconds limit = 30s) const {
    json doc;
    bool ok = ts::WaitFor([&] { return (doc = Delivered(subject)).is_object(); }, limit);
    EXPECT_TRUE(ok) << "not delivered: " << subject << "\n" << server_->Log();
    return doc;
  }

  // The documents of a database, each shown once and then kept.
  const std::map<std::string, json>& Documents(const std::string& db) {
    std::map<std::string, json>& seen = shown_[db];
    for (const json& d : List(db)) {
      std::string id = d["noteid"].get<std::string>();
      if (seen.count(id)) continue;
      json doc = Show(db, id);
      if (doc.is_object()) seen[id] = doc;
    }
    return seen;
  }
  // The virus log documents about one mail.
  std::vector<json> LogsOf(const std::string& unid) {
    std::vector<json> out;
    for (const auto& [id, doc] : Documents("kdvlog.nsf"))
      if (Text(doc, "Form") == "Events" && Text(doc, "I_UNID") == unid) out.push_back(doc);
    return out;
  }
  std::vector<json> WaitLogsOf(const std::string& unid, std::size_t count, std::chrono::milliseconds limit = 15s) {
    std::vector<json> logs;
    bool ok = ts::WaitFor([&] { return (logs = LogsOf(unid)).size() >= count; }, limit);
    EXPECT_TRUE(ok) << "log documents of " << unid << ": " << logs.size() << "\n" << server_->Log();
    return logs;
  }
  // The log document about one file of a mail; null json when none.
  json LogOfFile(const std::string& unid, const std::string& file) {
    for (const json& doc : LogsOf(unid))
      if (Text(doc, "I_Infectfilename") == file) return doc;
    return json();
  }
  // The administrators' alerts whose text contains `what`.
  std::vector<json> AlertsWith(const std::string& what) {
    std::vector<json> out;
    for (const auto& [id, doc] : Documents(kAdminFile))
      if (Text(doc, "Subject") == kAlertSubject && AllText(doc).find(what) != std::string::npos) out.push_back(doc);
    return out;
  }

  // A delivered attachment that still holds the test virus, by name; "" when
  // none does.
  std::string CarriesVirus(const json& doc) const {
    int n = 0;
    for (const std::string& name : Attachments(doc)) {
      std::string out = files_ + "/out" + std::to_string(n++);
      ts::Result r = server_->Nsf({"extract", kMailFile, doc["noteid"].get<std::string>(), name, out});
      if (r.code != 0) return name + " (cannot be extracted: " + r.err + ")";
      if (ts::Slurp(out).find(ts::Eicar()) != std::string::npos) return name;
    }
    return "";
  }
  // Both marks of a held mail, on the mail.box document of that ID.
  bool HeldInMailBox(const std::string& unid) const {
    json doc = Show("mail.box", unid);
    return doc.is_object() && Text(doc, "RoutingState") == "DEAD" && !ts::ItemOf(doc, "2beescanned").is_null();
  }

  // The embedded object of MailRoad.InfectedEmbeddedObjectIsRemoved: a
  // storage index naming two hidden parts that only together hold the test
  // virus. Answers the arguments of nsf put that store it as a mail.
  std::vector<std::string> EmbeddedMail(const std::string& subject, const std::vector<std::string>& before) {
    const std::string eicar = ts::Eicar();
    ts::WriteFile(files_ + "/OBJPART1", eicar.substr(0, 30));
    ts::WriteFile(files_ + "/OBJPART2", eicar.substr(30));
    std::string index(32, 'H');
    index += std::string("OBJPART1") + '\0' + '\0' + "OBJPART2" + '\0';
    ts::WriteFile(files_ + "/OBJINDEX", index);
    std::string info = std::string(48, '.') + "OBJINDEX" + std::string(24, '.');
    std::vector<std::string> args = {"--form", "Memo", "Subject=" + subject, "From=" + std::string(kSender),
                                     "$OLEOBJINFO=" + info, "--list", std::string("Recipients=") + kRecipient,
                                     "--list", std::string("SendTo=") + kRecipient};
    args.insert(args.end(), before.begin(), before.end());
    for (const char* part : {"OBJINDEX", "OBJPART1", "OBJPART2"}) {
      args.push_back("--attach");
      args.push_back(files_ + "/" + part);
    }
    return args;
  }

  int QuarantineFiles() const {
    fs::path q = fs::path(DataDir()) / "DIRTY";
    if (!fs::exists(q)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(q), fs::directory_iterator()));
  }

  std::unique_ptr<ts::TempDir> root_;
  std::string files_, eicar_, clean_;
  std::unique_ptr<Server> server_;
  std::map<std::string, std::map<std::string, json>> shown_;
};

struct Row {
  const char* name;
  std::function<void()> run;
};

// The rows that share one server. The idle pass is short, so that the
// held-mail sweep runs every couple of seconds instead of every 16.
TEST_F(NoSilent, RowsOnOneServer) {
  WriteServerSettings(DataDir(), "mailsweep", {"AddInIdleWait=50"});
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string attach_both[] = {"--attach", eicar_, "--attach", clean_};
  const std::vector<std::string> infected(std::begin(attach_both), std::end(attach_both));

  const std::vector<Row> rows = {
      {"mail task not running: held, then swept at its start",
       [&] {
         ASSERT_EQ(server_->Nsf({"server", "tell", "mailsweep", "quit"}).code, 0);
         ASSERT_TRUE(ts::WaitFor([&] { return server_->TaskPid("mailsweep") == 0; }, 30s)) << server_->Log();
         std::size_t mark = server_->Log().size();
         std::string unid = Send("task down", infected);
         ASSERT_FALSE(unid.empty());
         EXPECT_TRUE(ts::WaitFor([&] {
           return !LinesWith(server_->Log().substr(mark), {"held", "not running"}).empty();
         }, 10s)) << server_->Log().substr(mark);
         // The router leaves it alone while the task is away.
         std::this_thread::sleep_for(1s);
         EXPECT_TRUE(HeldInMailBox(unid)) << Show("mail.box", unid).dump();
         EXPECT_FALSE(Delivered("task down").is_object());
         // What the hook logs on the store reaches neither nsf's output
         // (Send parses it as JSON alone) nor a listing's.
         std::string out;
         EXPECT_TRUE(ListIsJsonAlone("mail.box", &out)) << out;
         EXPECT_EQ(List("mail.box").size(), 1u) << out;

         ts::Result load = server_->Nsf({"server", "load", "mailsweep"});
         ASSERT_EQ(load.code, 0) << load.err;
         json doc = WaitDelivered("task down");
         EXPECT_EQ(Text(doc, "Subject"), std::string("task down") + kMark);
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
         std::vector<json> logs = WaitLogsOf(unid, 1);
         ASSERT_EQ(logs.size(), 1u);
         EXPECT_EQ(Text(logs[0], "I_Infectfilename"), "eicar.com");
         EXPECT_EQ(Text(logs[0], "I_Aktion"), kDeleted);
         ASSERT_TRUE(ts::WaitFor([&] { return Server::TaskReady("mailsweep")(*server_); }, 30s));
       }},
      {"a drive in the temporary directory maps under the data directory",
       [&] {
         Configure({"DetachTemp=D:\\KDA\\"});
         std::string unid = Send("drive temp", infected);
         json doc = WaitDelivered("drive temp");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
         EXPECT_EQ(WaitLogsOf(unid, 1).size(), 1u);
         EXPECT_TRUE(fs::is_directory(fs::path(DataDir()) / "KDA"));
         EXPECT_FALSE(fs::exists(fs::path(DataDir()) / "D:"));
         EXPECT_FALSE(fs::exists(fs::path(DataDir()) / "D:\\KDA\\"));
       }},
      {"a temporary directory too long for its names is refused for the default",
       [&] {
         std::string dir = root_->path();
         while (dir.size() < 300) dir += "/abcdefghijklmnopqrstuvwxyz";
         dir += "/";
         std::size_t mark = server_->Log().size();
         Configure({"DetachTemp=" + dir});
         std::string unid = Send("long temp", infected);
         json doc = WaitDelivered("long temp");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
         ASSERT_EQ(WaitLogsOf(unid, 1).size(), 1u);
         EXPECT_EQ(Text(LogsOf(unid)[0], "I_Infectfilename"), "eicar.com");
         EXPECT_EQ(LinesWith(server_->Log().substr(mark), {"temporary directory", "too long", dir}).size(), 1u)
             << server_->Log().substr(mark);
       }},
      {"the attachment after the 999 temporary names",
       [&] {
         std::vector<std::string> args;
         for (int i = 1; i <= 1000; ++i) {
           args.push_back("--attach");
           args.push_back(clean_ + ":c" + std::to_string(i) + ".txt");
         }
         args.push_back("--attach");
         args.push_back(eicar_ + ":last.com");
         std::string unid = Send("thousand and one", args);
         json doc = WaitDelivered("thousand and one", 90s);
         std::vector<std::string> names = Attachments(doc);
         EXPECT_EQ(std::count(names.begin(), names.end(), "last.com"), 0);
         EXPECT_TRUE(ts::WaitFor([&] { return LogOfFile(unid, "last.com").is_object(); }, 15s)) << server_->Log();
         EXPECT_TRUE(StartsWith(Text(LogOfFile(unid, "last.com"), "I_VirusName"), "Unscanned"))
             << LogOfFile(unid, "last.com").dump();
       }},
      {"an attachment named as the embedded-object work file",
       [&] {
         std::string unid = Put(EmbeddedMail("work file name", {"--attach", eicar_ + ":Tempfile.doc"}));
         json doc = WaitDelivered("work file name");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"OBJINDEX"});
         EXPECT_EQ(CarriesVirus(doc), "");
         EXPECT_TRUE(ts::WaitFor([&] { return LogOfFile(unid, "Tempfile.doc").is_object(); }, 15s))
             << server_->Log();
         json log = LogOfFile(unid, "Tempfile.doc");
         EXPECT_FALSE(Text(log, "I_VirusName").empty());
         EXPECT_FALSE(StartsWith(Text(log, "I_VirusName"), "Unscanned")) << log.dump();
       }},
      {"a link planted as the work file is not written through",
       [&] {
         const std::string outside = root_->Sub("outside.txt");
         ts::WriteFile(outside, "not to be touched\n");
         fs::path temp = fs::path(DataDir()) / "MAILTEMP";
         fs::create_directories(temp);
         std::error_code ec;
         fs::remove(temp / "Tempfile.doc", ec);
         fs::create_symlink(outside, temp / "Tempfile.doc");
         std::string unid = Put(EmbeddedMail("planted link", {}));
         json doc = WaitDelivered("planted link");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"OBJINDEX"});
         EXPECT_EQ(WaitLogsOf(unid, 1).size(), 1u);
         EXPECT_EQ(ts::Slurp(outside), "not to be touched\n");
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outside)));
         fs::remove(temp / "Tempfile.doc", ec);
       }},
      {"a mistyped action is refused; a listed extension with a trailing dot is scanned",
       [&] {
         ts::Result before = server_->Nsf({"config", "show", "MailConfiguration"});
         ts::Result r = server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=X"});
         EXPECT_NE(r.code, 0);
         EXPECT_NE(r.err.find("ActionOnVirus"), std::string::npos) << r.err;
         EXPECT_EQ(server_->Nsf({"config", "show", "MailConfiguration"}).out, before.out);

         Configure({"FileType=1", "FileExtensions=com", "ActionOnVirus=D"});
         std::string unid = Send("trailing dot", {"--attach", eicar_ + ":evil.com.", "--attach", clean_});
         json doc = WaitDelivered("trailing dot");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
         EXPECT_TRUE(ts::WaitFor([&] { return LogOfFile(unid, "evil.com.").is_object(); }, 15s)) << server_->Log();
         EXPECT_EQ(Text(LogOfFile(unid, "evil.com."), "I_Aktion"), kDeleted);
       }},
      {"a quarantine copy that cannot be made is logged as deleted",
       [&] {
         const std::string blocker = root_->Sub("blocker");
         ts::WriteFile(blocker, "a regular file, not a directory\n");
         Configure({"ActionOnVirus=Q", "MessagesLogFindVirus=" + blocker + "/DIRTY/"});
         std::size_t mark = server_->Log().size();
         std::string unid = Send("quarantine fails", infected);
         json doc = WaitDelivered("quarantine fails");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
         std::vector<json> logs = WaitLogsOf(unid, 1);
         ASSERT_EQ(logs.size(), 1u);
         EXPECT_EQ(Text(logs[0], "I_Aktion"), kDeleted);
         EXPECT_NE(Text(logs[0], "I_Aktion"), kQuarantined);
         EXPECT_EQ(LinesWith(server_->Log().substr(mark), {"quarantine", "'eicar.com'", "deleted"}).size(), 1u)
             << server_->Log().substr(mark);
       }},
      {"an infected embedded object is quarantined",
       [&] {
         Configure({"ActionOnVirus=Q"});
         int before = QuarantineFiles();
         std::string unid = Put(EmbeddedMail("embedded quarantine", {}));
         json doc = WaitDelivered("embedded quarantine");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"OBJINDEX"});
         std::vector<json> logs = WaitLogsOf(unid, 1);
         ASSERT_EQ(logs.size(), 1u);
         EXPECT_EQ(Text(logs[0], "I_Aktion"), kQuarantined);
         EXPECT_EQ(QuarantineFiles(), before + 1);
       }},
      {"an alert about more findings than its table lists counts the rest",
       [&] {
         std::vector<std::string> args;
         std::vector<std::string> names;
         for (int i = 1; i <= 185; ++i) {
           char name[16];
           std::snprintf(name, sizeof name, "v%03d.com", i);
           names.push_back(name);
           args.push_back("--attach");
           args.push_back(eicar_ + ":" + name);
         }
         std::string unid = Send("many infected", args);
         json doc = WaitDelivered("many infected", 60s);
         EXPECT_TRUE(Attachments(doc).empty());
         EXPECT_EQ(WaitLogsOf(unid, 185, 30s).size(), 185u);
         std::vector<json> alerts;
         EXPECT_TRUE(ts::WaitFor([&] { return !(alerts = AlertsWith("v001.com")).empty(); }, 20s));
         ASSERT_EQ(alerts.size(), 1u);
         std::string text = AllText(alerts[0]);
         EXPECT_NE(text.find("(5 more not listed)"), std::string::npos) << text;
         int listed = 0;
         for (const std::string& n : names) listed += text.find(n) != std::string::npos;
         EXPECT_EQ(listed, 180);
       }},
      {"a line break in an attachment name is shown as such",
       [&] {
         std::string unid = Send("line break", {"--attach", eicar_ + ":line\nbreak.com"});
         json doc = WaitDelivered("line break");
         EXPECT_TRUE(Attachments(doc).empty());
         EXPECT_TRUE(ts::WaitFor([&] { return LogOfFile(unid, "line\\nbreak.com").is_object(); }, 15s))
             << server_->Log();
         for (const json& log : LogsOf(unid)) EXPECT_EQ(AllText(log).find("line\nbreak"), std::string::npos);
         std::vector<json> alerts;
         EXPECT_TRUE(ts::WaitFor([&] { return !(alerts = AlertsWith("line\\nbreak.com")).empty(); }, 20s));
         for (const auto& [id, alert] : Documents(kAdminFile))
           EXPECT_EQ(AllText(alert).find("line\nbreak"), std::string::npos) << AllText(alert);
       }},
      {"an infected signed mail that goes dead is logged and reported once",
       [&] {
         std::string unid = Send("signed dead", {"--attach", eicar_ + ":signed.com"}, "Nobody Known/Org", {"--sign"});
         EXPECT_EQ(WaitLogsOf(unid, 1).size(), 1u);
         EXPECT_TRUE(ts::WaitFor([&] {
           json d = Show("mail.box", unid);
           return d.is_object() && Text(d, "RoutingState") == "DEAD" && ts::ItemOf(d, "2beescanned").is_null();
         }, 20s)) << Show("mail.box", unid).dump() << "\n" << server_->Log();
         EXPECT_TRUE(ts::WaitFor([&] { return !AlertsWith("signed.com").empty(); }, 20s));
         // A sweep every couple of seconds: several look at the dead mail.
         std::this_thread::sleep_for(12s);
         EXPECT_EQ(LogsOf(unid).size(), 1u);
         EXPECT_EQ(AlertsWith("signed.com").size(), 1u);
       }},
      {"a mail given its attachment by a later change is held and scanned",
       [&] {
         Configure({"ActionOnVirus=D"});
         // Stored without an attachment and with a routing state of its
         // own, so neither the hook nor the router takes it; then changed:
         // the infected attachment comes, the routing state goes.
         std::string unid = Put({"--form", "Memo", "Subject=changed later", "From=" + std::string(kSender),
                                 "RoutingState=DEAD", "--list", std::string("Recipients=") + kRecipient, "--list",
                                 std::string("SendTo=") + kRecipient});
         ASSERT_FALSE(unid.empty());
         ts::Result r = server_->Nsf({"set", "mail.box", unid, "--delete", "RoutingState", "--attach",
                                      eicar_ + ":later.com", "--attach", clean_},
                                     kSender);
         ASSERT_EQ(r.code, 0) << r.err;
         json doc = WaitDelivered("changed later");
         EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
         EXPECT_EQ(CarriesVirus(doc), "");
         EXPECT_FALSE(LogOfFile(unid, "later.com").is_null()) << server_->Log();
       }},
      {"a mail held again by a later change logs what it carries then",
       [&] {
         Configure({"ActionOnVirus=D"});
         // Scanned and logged first, then made dead by the router (nobody
         // has that address): it stays in mail.box, where a change brings
         // an infected attachment of the same name again and a recipient.
         std::string unid = Put({"--form", "Memo", "Subject=held twice", "From=" + std::string(kSender), "--list",
                                 "Recipients=nobody@nowhere.invalid", "--list", "SendTo=nobody@nowhere.invalid",
                                 "--attach", eicar_ + ":twice.com"});
         ASSERT_FALSE(unid.empty());
         ASSERT_EQ(WaitLogsOf(unid, 1).size(), 1u);
         auto made_dead = [&] {
           json box = Show("mail.box", unid);
           if (!box.is_object()) return false;
           for (const json& item : box["items"])
             if (item.value("name", "") == "FailureReason") return true;
           return false;
         };
         ASSERT_TRUE(ts::WaitFor(made_dead, 30s)) << Show("mail.box", unid).dump(1) << server_->Log();
         ts::Result r = server_->Nsf({"set", "mail.box", unid, "--delete", "RoutingState", "--delete", "FailureReason",
                                      "--attach", eicar_ + ":twice.com", "--list",
                                      std::string("Recipients=") + kRecipient, "--list", std::string("SendTo=") + kRecipient},
                                     kSender);
         ASSERT_EQ(r.code, 0) << r.err;
         json doc = WaitDelivered("held twice");
         EXPECT_EQ(CarriesVirus(doc), "");
         std::vector<json> logs = WaitLogsOf(unid, 2);
         ASSERT_EQ(logs.size(), 2u) << server_->Log();
         for (const json& log : logs) EXPECT_EQ(Text(log, "I_Infectfilename"), "twice.com");
       }},
      // Last: it leaves the configuration database damaged.
      {"a configuration that cannot be read leaves the last good one in force",
       [&] {
         Configure({"ActionOnVirus=D"});
         // One mail with the good configuration, so that it has loaded.
         Send("before damage", infected);
         WaitDelivered("before damage");
         std::size_t mark = server_->Log().size();
         ASSERT_TRUE(DamageConfiguration(DataDir()));
         for (int i = 0; i < 3; ++i) {
           std::string subject = "damaged config " + std::to_string(i);
           std::string unid = Send(subject, infected);
           json doc = WaitDelivered(subject);
           EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"}) << subject;
           EXPECT_EQ(CarriesVirus(doc), "");
         }
         // Whatever the hook says about the database goes to the log, not
         // into the output of the tools that load it.
         std::string out;
         EXPECT_TRUE(ListIsJsonAlone(kMailFile, &out)) << out;
         std::vector<std::string> lines =
             LinesWith(server_->Log().substr(mark), {"Configuration kdconf.nsf, form MailConfiguration"});
         EXPECT_EQ(lines.size(), 1u) << server_->Log().substr(mark);
         if (!lines.empty()) {
           EXPECT_NE(lines[0].find("last configuration that loaded stays in force"), std::string::npos);
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
}

// Zip members the engine could not read whole: a member over the file size
// limit (read by the engine at the task's start) is never passed as clean;
// a streamed zip64 member is read and its virus found.
TEST_F(NoSilent, ZipMembersNotReadWholeAreFindings) {
  WriteServerSettings(DataDir(), "mailsweep", {"VxMaxFileSize=1024"});
  ASSERT_NO_FATAL_FAILURE(Start());

  std::string member(5 * 1024 - ts::Eicar().size(), 'A');
  member += ts::Eicar();
  const std::string big = files_ + "/fivek.zip";
  const std::string script =
      "import sys, zipfile\n"
      "class Stream:\n"
      "    def __init__(self, f): self.f = f\n"
      "    def write(self, b): return self.f.write(b)\n"
      "    def flush(self): self.f.flush()\n"
      "data = open(sys.argv[3], 'rb').read()\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "    with zipfile.ZipFile(Stream(f), 'w', compression=zipfile.ZIP_DEFLATED) as z:\n"
      "        with z.open(sys.argv[2], 'w', force_zip64=True) as m:\n"
      "            m.write(data)\n";
  ts::WriteFile(files_ + "/member.bin", member);
  ts::Result made = ts::Run({"/usr/bin/python3", "-c", script, big, "member.bin", files_ + "/member.bin"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string streamed = files_ + "/stream64.zip";
  made = ts::Run({"/usr/bin/python3", "-c", script, streamed, "eicar.com", eicar_});
  ASSERT_EQ(made.code, 0) << made.err;
  // The streamed one: sizes in a data descriptor, a zip64 extra field.
  const std::string bytes = ts::Slurp(streamed);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[6] & 0x08, 0x08);
  EXPECT_NE(bytes.find(std::string("\x01\x00", 2)), std::string::npos);

  struct ZipCase {
    const char* subject;
    std::string path;
    bool unscanned_allowed;  // a finding that says it was not read whole
  };
  const std::vector<ZipCase> cases = {
      {"member over the size limit", big, true},
      {"streamed zip64 member", streamed, false},
  };
  for (const ZipCase& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string name = fs::path(c.path).filename().string();
    std::string unid = Send(c.subject, {"--attach", c.path, "--attach", clean_});
    json doc = WaitDelivered(c.subject);
    EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
    EXPECT_TRUE(ts::WaitFor([&] { return LogOfFile(unid, name).is_object(); }, 15s)) << server_->Log();
    std::string virus = Text(LogOfFile(unid, name), "I_VirusName");
    EXPECT_FALSE(virus.empty());
    if (!c.unscanned_allowed) {
      EXPECT_FALSE(StartsWith(virus, "Unscanned")) << virus;
    }
  }
}

// A configuration database damaged before the mail task first loads it:
// nothing says what to do with a finding, so mail is held, never passed.
TEST_F(NoSilent, ConfigurationDamagedBeforeTheTaskStartsHoldsMail) {
  WriteServerSettings(DataDir(), "", {});
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ASSERT_TRUE(DamageConfiguration(DataDir()));
  ts::Result load = server_->Nsf({"server", "load", "mailsweep"});
  ASSERT_EQ(load.code, 0) << load.err;
  ASSERT_TRUE(ts::WaitFor([&] { return Server::TaskReady("mailsweep")(*server_); }, 30s)) << server_->Report();

  std::string unid = Send("no configuration", {"--attach", eicar_, "--attach", clean_});
  ASSERT_FALSE(unid.empty());
  EXPECT_TRUE(ts::WaitFor([&] {
    return !LinesWith(server_->Log(), {"Configuration kdconf.nsf", "mail is held"}).empty();
  }, 15s)) << server_->Log();
  std::this_thread::sleep_for(2s);
  std::string out;
  EXPECT_TRUE(ListIsJsonAlone("mail.box", &out)) << out;
  EXPECT_FALSE(Delivered("no configuration").is_object());
  EXPECT_TRUE(HeldInMailBox(unid)) << Show("mail.box", unid).dump();
}

// The first pattern load fails: attachments get a finding that says they
// were not scanned; a good set put back is loaded without a restart.
TEST_F(NoSilent, FailedFirstPatternLoad) {
  WriteServerSettings(DataDir(), "mailsweep", {"AddInIdleWait=50"});
  // A data directory with a pattern file gets no sample set.
  ASSERT_TRUE(ts::WriteFile(DataDir() + "/sgt$pkg.001", "this is no pattern set\n"));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_NE(server_->Log().find("Scan engine failed to start"), std::string::npos) << server_->Log();

  std::string unid = Send("no engine", {"--attach", clean_});
  json doc = WaitDelivered("no engine");
  EXPECT_EQ(Text(doc, "Subject"), std::string("no engine") + kMark);
  EXPECT_TRUE(Attachments(doc).empty());
  EXPECT_TRUE(ts::WaitFor([&] { return LogOfFile(unid, "clean.txt").is_object(); }, 15s)) << server_->Log();
  EXPECT_TRUE(StartsWith(Text(LogOfFile(unid, "clean.txt"), "I_VirusName"), "Unscanned"))
      << LogOfFile(unid, "clean.txt").dump();

  // The good set, made complete beside the directory and then renamed in.
  const std::string staged = root_->Sub("patterns.new");
  ASSERT_TRUE(ts::WriteFile(staged, ts::Slurp(SamplePatterns())));
  ASSERT_EQ(std::rename(staged.c_str(), (DataDir() + "/sgt$pkg.001").c_str()), 0);
  EXPECT_TRUE(ts::WaitFor([&] {
    return server_->Log().find("Mailsweep: virus patterns loaded, version 1") != std::string::npos;
  }, 30s)) << server_->Log();

  unid = Send("engine back", {"--attach", eicar_, "--attach", clean_});
  doc = WaitDelivered("engine back");
  EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
  EXPECT_TRUE(ts::WaitFor([&] { return LogOfFile(unid, "eicar.com").is_object(); }, 15s)) << server_->Log();
  std::string virus = Text(LogOfFile(unid, "eicar.com"), "I_VirusName");
  EXPECT_FALSE(virus.empty());
  EXPECT_FALSE(StartsWith(virus, "Unscanned")) << virus;
}

// A writer whose hook cannot be loaded stores nothing: without the hook no
// mail would be held for scanning.
TEST_F(NoSilent, WriterWithoutItsHookStoresNothing) {
  WriteServerSettings(DataDir(), "", {});
  ASSERT_NO_FATAL_FAILURE(Start(false));
  server_->Stop();
  const std::string ini = DataDir() + "/notes.ini";
  const std::string good = ts::Slurp(ini);
  ASSERT_TRUE(ts::WriteFile(ini, "ServerName=Keldor/Server\nDomain=Keldor\nNSF_HOOKS=kdnosuchhook\nServerTasks=\n"));
  ts::Result r = ts::Nsf(DataDir(), {"mail", "send", "--to", kRecipient, "--subject", "no hook", "--attach", eicar_},
                         kSender);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("kdnosuchhook"), std::string::npos) << r.err;
  ASSERT_TRUE(ts::WriteFile(ini, good));
  ts::Result ls = ts::Nsf(DataDir(), {"ls", "mail.box", "--json"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_EQ(json::parse(ls.out, nullptr, false), json::array()) << ls.out;
}

// An attachment whose scan makes the engine fail ends the mail task; the
// server starts it again, and the attachment is not handed to the engine a
// second time: it is a finding of its own, deleted and logged, and the mail
// and every other one go on. With several workers the mails scanned beside
// it are first scanned again one at a time. The failure is the engine
// layer's test fault (a file holding its text ends the process by SIGABRT):
// no real file can be counted on to crash the engine.
class EngineFault : public NoSilent, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    NoSilent::TearDown();
    unsetenv("KELDOR_TEST_ENGINE_FAULT");
  }
};

TEST_P(EngineFault, TheAttachmentIsAFindingAndTheRoadGoesOn) {
  const int workers = GetParam();
  const std::string fault = "engine-fault-" + std::to_string(getpid());
  ASSERT_EQ(setenv("KELDOR_TEST_ENGINE_FAULT", fault.c_str(), 1), 0);
  WriteServerSettings(DataDir(), "mailsweep", {"AddInIdleWait=50", "MailWorkers=" + std::to_string(workers)});
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string failing = files_ + "/failing.doc";
  ts::WriteFile(failing, "A report that the engine cannot read: " + fault + "\n");

  // The mail that makes the engine fail goes between others, so that with
  // several workers some are in the engine beside it.
  std::vector<std::pair<std::string, bool>> others;  // subject, infected
  std::string unid;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) unid = Send("fails the engine", {"--attach", clean_, "--attach", failing});
    const bool infected = i % 2 == 0;
    const std::string subject = "beside " + std::to_string(i);
    Send(subject, infected ? std::vector<std::string>{"--attach", eicar_, "--attach", clean_}
                           : std::vector<std::string>{"--attach", clean_});
    others.emplace_back(subject, infected);
  }
  ASSERT_FALSE(unid.empty());

  json doc = WaitDelivered("fails the engine", 90s);
  EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
  std::vector<json> logs = WaitLogsOf(unid, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(Text(logs[0], "I_Infectfilename"), "failing.doc");
  EXPECT_NE(Text(logs[0], "I_VirusName").find("Unscanned.Crash"), std::string::npos) << logs[0].dump(1);
  for (const auto& [subject, infected] : others) {
    json other = WaitDelivered(subject, 60s);
    EXPECT_EQ(Attachments(other), std::vector<std::string>{"clean.txt"}) << subject;
    EXPECT_EQ(CarriesVirus(other), "") << subject;
  }
  const std::string log = server_->Log();
  EXPECT_NE(log.find("ended unexpectedly (killed by signal 6)"), std::string::npos) << log;
  EXPECT_NE(log.find("it is not scanned again"), std::string::npos) << log;
  // Whether others were in the engine beside it is chance: shown, not asserted.
  std::printf("%s\n", log.find("beside others") != std::string::npos
                          ? "the mails beside it were scanned again one at a time first"
                          : "nothing was in the engine beside it");
  // Each mail once, and the task up and idle again.
  for (const std::string& subject : {std::string("fails the engine"), others[0].first, others[5].first}) {
    int copies = 0;
    for (const json& d : List(kMailFile))
      if (d.value("subject", "").rfind(subject, 0) == 0) ++copies;
    EXPECT_EQ(copies, 1) << subject;
  }
  EXPECT_TRUE(ts::WaitFor([&] { return server_->TaskPid("mailsweep") != 0; }, 30s)) << server_->Log();
}

INSTANTIATE_TEST_SUITE_P(Workers, EngineFault, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param) + (p.param == 1 ? "Worker" : "Workers");
                         });

}  // namespace
