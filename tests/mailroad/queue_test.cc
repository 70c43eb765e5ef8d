// The mail road when events do not carry a mail to the mail task: the mails
// beyond a full event queue stay held, the log says why, and the task's
// held-mail sweep brings them through once it runs (a site that sets
// MailReleaseUnscanned=1 has them pass unscanned instead); mail held without
// any event is found by the sweep. Real processes on a fresh data directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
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

constexpr char kSender[] = "Sam Sender/Org";
constexpr char kRecipient[] = "Jane Doe/Org";
constexpr char kMailFile[] = "mail/jdoe.nsf";
constexpr char kMark[] = " [VIRUS FOUND]";
constexpr char kReleasedFullLine[] =
    "Keldor Notes: Deleting field routingstate in maildocument because eventqueue is full. "
    "Please increase server performance.";
constexpr char kHeldFullLine[] =
    "Keldor Notes: mail held for the mail task's sweep: the event queue MAIL_EVENT_QUEUE is "
    "full. Please increase server performance.";
constexpr int kCapacity = 4;
constexpr int kMails = kCapacity + 2;

// notes.ini before the server's first start, with the mail task.
void WriteServerSettings(const std::string& dir, const std::vector<std::string>& extra) {
  ts::WriteServerSettings(dir, "mailsweep", extra);
}

// Keeps the mail task stopped (SIGSTOP) for its lifetime or until Resume.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Paused() { Resume(); }
  void Resume() {
    if (pid_) kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

class MailQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<ts::TempDir>("mailqueue");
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

  // Starts the server (after any notes.ini written into data/) and gives
  // it a recipient and the settings every case here uses.
  void Start() {
    Server::Options options;
    options.ready = Server::TaskReady("mailsweep");
    server_ = std::make_unique<Server>(DataDir(), options);
    ASSERT_TRUE(server_->Start()) << server_->Report();
    ASSERT_EQ(server_->Nsf({"create", kMailFile}).code, 0);
    ASSERT_EQ(server_->Nsf({"person", "add", kRecipient, "--short", "jdoe", "--mailfile", kMailFile}).code, 0);
    ts::Result r = server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::string DataDir() const { return root_->Sub("data"); }

  // The delivered documents by subject (the text before any virus mark).
  json Delivered(const std::string& subject) const {
    for (const json& doc : server_->List(kMailFile)) {
      std::string s = doc.value("subject", "");
      if (s == subject || s == subject + kMark) return server_->Show(kMailFile, doc["noteid"].get<std::string>());
    }
    return json();
  }
  bool WaitDelivered(const std::vector<std::string>& subjects, std::chrono::milliseconds limit) const {
    return ts::WaitFor(
        [&] {
          for (const std::string& s : subjects)
            if (!Delivered(s).is_object()) return false;
          return true;
        },
        limit);
  }
  static std::string Subject(const json& doc) {
    json item = ts::ItemOf(doc, "Subject");
    return item.is_object() ? item.value("value", "") : "";
  }
  int LogDocuments() const {
    int n = 0;
    for (const json& doc : server_->List("kdvlog.nsf")) n += doc.value("form", "") == "Events";
    return n;
  }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  // Sends kMails infected mails while the mail task is stopped and its
  // queue holds kCapacity events: the first ones are announced, the rest
  // find the queue full.
  void SendBeyondAFullQueue(std::vector<std::string>* announced, std::vector<std::string>* beyond) {
    for (int i = 0; i < kMails; ++i) {
      std::string subject = "full " + std::to_string(i);
      ts::Result r = server_->Nsf({"mail", "send", "--to", kRecipient, "--subject", subject, "--attach",
                                   files_ + "/eicar.com", "--attach", files_ + "/clean.txt"},
                                  kSender);
      ASSERT_EQ(r.code, 0) << r.err;
      (i < kCapacity ? announced : beyond)->push_back(subject);
    }
  }
  // Every mail delivered, each scanned: marked and without the virus.
  void ExpectScanned(const std::vector<std::string>& subjects) const {
    for (const std::string& s : subjects) {
      SCOPED_TRACE(s);
      json doc = Delivered(s);
      EXPECT_EQ(Subject(doc), s + kMark);
      EXPECT_EQ(Attachments(doc), std::vector<std::string>{"clean.txt"});
    }
  }

  std::unique_ptr<ts::TempDir> root_;
  std::string files_;
  std::unique_ptr<Server> server_;
};

TEST_F(MailQueue, MailBeyondAFullQueueStaysHeldAndTheSweepScansIt) {
  WriteServerSettings(DataDir(), {"EventQueueCapacity=" + std::to_string(kCapacity)});
  ASSERT_NO_FATAL_FAILURE(Start());
  pid_t task = server_->TaskPid("mailsweep");
  ASSERT_NE(task, 0);

  std::vector<std::string> announced, beyond;
  {
    Paused paused(task);
    ASSERT_NO_FATAL_FAILURE(SendBeyondAFullQueue(&announced, &beyond));
    const int lines = static_cast<int>(beyond.size());
    EXPECT_TRUE(ts::WaitFor([&] { return Occurrences(server_->Log(), kHeldFullLine) == lines; }, 10s))
        << server_->Log();
    EXPECT_EQ(Occurrences(server_->Log(), kReleasedFullLine), 0) << server_->Log();
    // Every mail stays in mail.box while the task cannot take it.
    std::this_thread::sleep_for(1s);  // five router passes
    EXPECT_EQ(server_->List(kMailFile).size(), 0u);
    EXPECT_EQ(static_cast<int>(server_->List("mail.box").size()), kMails);
  }

  // Once the task runs again its events bring the announced mails through
  // and its sweep the others. The sweep runs after 32 idle passes in a row
  // (about 16 s) while the task keeps running.
  std::vector<std::string> all = announced;
  all.insert(all.end(), beyond.begin(), beyond.end());
  ASSERT_TRUE(WaitDelivered(all, 60s)) << server_->Log();
  ExpectScanned(all);
  EXPECT_TRUE(ts::WaitFor([&] { return LogDocuments() == kMails; }, 10s)) << LogDocuments();
  // A delivered copy shows a moment before its mail leaves mail.box.
  EXPECT_TRUE(ts::WaitFor([&] { return server_->List("mail.box").empty(); }, 10s));
  EXPECT_EQ(Occurrences(server_->Log(), kHeldFullLine), static_cast<int>(beyond.size()));
  EXPECT_EQ(Occurrences(server_->Log(), kReleasedFullLine), 0);
}

// A site that puts mail flow first: the mails the queue had no room for
// are routed as they are, each with the line that says so; the announced
// ones wait for the task.
TEST_F(MailQueue, WithReleaseSetMailBeyondAFullQueuePassesUnscanned) {
  WriteServerSettings(DataDir(),
                      {"EventQueueCapacity=" + std::to_string(kCapacity), "MailReleaseUnscanned=1"});
  ASSERT_NO_FATAL_FAILURE(Start());
  pid_t task = server_->TaskPid("mailsweep");
  ASSERT_NE(task, 0);

  std::vector<std::string> held, passed;
  {
    Paused paused(task);
    ASSERT_NO_FATAL_FAILURE(SendBeyondAFullQueue(&held, &passed));
    ASSERT_TRUE(WaitDelivered(passed, 20s)) << server_->Log();
    for (const std::string& s : passed) {
      SCOPED_TRACE(s);
      json doc = Delivered(s);
      EXPECT_EQ(Subject(doc), s);
      EXPECT_EQ(Attachments(doc), (std::vector<std::string>{"eicar.com", "clean.txt"}));
    }
    EXPECT_EQ(Occurrences(server_->Log(), kReleasedFullLine), static_cast<int>(passed.size())) << server_->Log();
    EXPECT_EQ(Occurrences(server_->Log(), kHeldFullLine), 0) << server_->Log();
    EXPECT_EQ(LogDocuments(), 0);
    std::this_thread::sleep_for(1s);  // five router passes
    for (const std::string& s : held) EXPECT_FALSE(Delivered(s).is_object()) << s;
    EXPECT_EQ(static_cast<int>(server_->List("mail.box").size()), kCapacity);
  }

  // Once the task runs again it scans and releases every held mail.
  ASSERT_TRUE(WaitDelivered(held, 30s)) << server_->Log();
  ExpectScanned(held);
  EXPECT_TRUE(ts::WaitFor([&] { return LogDocuments() == kCapacity; }, 10s)) << LogDocuments();
  EXPECT_EQ(Occurrences(server_->Log(), kReleasedFullLine), static_cast<int>(passed.size()));
}

struct HeldCase {
  const char* subject;
  std::vector<std::string> attach;     // added after the store, with no event
  std::vector<std::string> delivered;  // attachment names the recipient gets
  bool marked;
};

// Mail that carries the hold marks without an event: stored in mail.box
// with both marks and no attachment (nothing for the hook to hold), then
// given its attachments by a change, which the hook does not hold again.
TEST_F(MailQueue, HeldMailWithoutEventIsFoundBySweep) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<HeldCase> cases = {
      {"held infected", {"eicar.com", "clean.txt"}, {"clean.txt"}, true},
      {"held clean", {"clean.txt"}, {"clean.txt"}, false},
      {"held plain", {}, {}, false},
  };
  pid_t task = server_->TaskPid("mailsweep");
  ASSERT_NE(task, 0);
  {
    // The task is stopped while the marks and the attachments are put in
    // one after the other, so that no sweep sees a half-made mail.
    Paused paused(task);
    for (const HeldCase& c : cases) {
      SCOPED_TRACE(c.subject);
      ts::Result put = server_->Nsf(
          {"put", "mail.box", "--form", "Memo", "Subject=" + std::string(c.subject), std::string("From=") + kSender,
           "RoutingState=DEAD", "--append", "2beescanned=2beescanned", "--list",
           std::string("SendTo=") + kRecipient, "--list", std::string("Recipients=") + kRecipient, "--json"},
          kSender);
      ASSERT_EQ(put.code, 0) << put.err;
      json id = json::parse(put.out, nullptr, false);
      ASSERT_TRUE(id.contains("noteid")) << put.out;
      if (c.attach.empty()) continue;
      std::vector<std::string> set = {"set", "mail.box", id["noteid"].get<std::string>()};
      for (const std::string& f : c.attach) {
        set.push_back("--attach");
        set.push_back(files_ + "/" + f);
      }
      ts::Result r = server_->Nsf(set, kSender);
      ASSERT_EQ(r.code, 0) << r.err;
    }
    // Held: the router leaves them in mail.box.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server_->List(kMailFile).size(), 0u);
    EXPECT_EQ(server_->List("mail.box").size(), cases.size());
  }

  // The sweep runs after 32 idle passes in a row; a pass waits up to a
  // quarter second in each of its two idle calls, so about 16 s.
  std::vector<std::string> subjects;
  for (const HeldCase& c : cases) subjects.push_back(c.subject);
  ASSERT_TRUE(WaitDelivered(subjects, 40s)) << server_->Log();
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.subject);
    json doc = Delivered(c.subject);
    EXPECT_EQ(Subject(doc), c.marked ? std::string(c.subject) + kMark : std::string(c.subject));
    EXPECT_EQ(Attachments(doc), c.delivered);
  }
  EXPECT_TRUE(ts::WaitFor([&] { return LogDocuments() == 1; }, 10s)) << LogDocuments();
  EXPECT_TRUE(ts::WaitFor([&] { return server_->List("mail.box").empty(); }, 10s));

}

}  // namespace
