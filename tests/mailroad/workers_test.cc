// The mail task with several workers: while each worker holds a mail, the
// hook's guard knows every one of them and refuses another user's change
// to each; the task killed at that moment loses none of them, and after its
// restart every mail is delivered once, scanned. Real processes on a fresh
// data directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ovshare/ovshare.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kSender[] = "Sam Sender/Org";
constexpr char kRecipient[] = "Jane Doe/Org";
constexpr char kMailFile[] = "mail/jdoe.nsf";
constexpr char kMark[] = " [VIRUS FOUND]";
constexpr int kWorkers = 4;

class MailWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<ts::TempDir>("mailworkers");
    ASSERT_FALSE(root_->path().empty());
    const std::string data = root_->Sub("data");
    fs::create_directories(data);
    ts::WriteServerSettings(data, "mailsweep", {"MailWorkers=" + std::to_string(kWorkers)});
    ts::Server::Options options;
    options.ready = ts::Server::TaskReady("mailsweep");
    server_ = std::make_unique<ts::Server>(data, options);
    ASSERT_TRUE(server_->Start()) << server_->Report();
    ASSERT_EQ(server_->Nsf({"create", kMailFile}).code, 0);
    ASSERT_EQ(server_->Nsf({"person", "add", kRecipient, "--short", "jdoe", "--mailfile", kMailFile}).code, 0);
    ts::Result r = server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0",
                                 "ActionOnNonClean=", "AdminYN=0"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The guard is read from this process too, through the data directory's
    // shared registrations.
    setenv("KELDOR_DATA", data.c_str(), 1);
  }

  std::string Send(const std::string& subject, const std::string& path) {
    ts::Result r = server_->Nsf({"mail", "send", "--to", kRecipient, "--subject", subject, "--attach", path,
                                 "--json"},
                                kSender);
    EXPECT_EQ(r.code, 0) << r.err;
    json id = json::parse(r.out, nullptr, false);
    return id.is_object() ? id.value("unid", "") : "";
  }

  int32_t NoteIdInMailBox(const std::string& unid) {
    json doc = server_->Show("mail.box", unid);
    if (!doc.is_object() || !doc.contains("noteid")) return -1;
    const std::string text = doc["noteid"].get<std::string>();  // "NT" and eight hex digits
    return text.size() == 10 ? static_cast<int32_t>(std::stoul(text.substr(2), nullptr, 16)) : -1;
  }

  int Delivered(const std::string& subject) {
    int n = 0;
    for (const json& doc : server_->List(kMailFile))
      if (doc.value("subject", "") == subject) ++n;
    return n;
  }

  std::unique_ptr<ts::TempDir> root_;
  std::unique_ptr<ts::Server> server_;
};

TEST_F(MailWorkers, EachWorkerHoldsAMailTheGuardKnowsThemAllAndAKillLosesNone) {
  // Large enough that extracting and scanning each takes a noticeable while,
  // so that all the workers are busy at once.
  std::vector<std::string> unids;
  std::vector<std::string> subjects;
  // The task waits while the mails are stored, so that they are all there
  // for the workers at once.
  const pid_t first = server_->TaskPid("mailsweep");
  ASSERT_NE(first, 0);
  ::kill(first, SIGSTOP);
  for (int i = 0; i < kWorkers; ++i) {
    std::string big(40 << 20, '\0');
    for (std::size_t k = 0; k < big.size(); ++k)
      big[k] = static_cast<char>(((k + 977 * i) * 2654435761u) >> 13);
    big += ts::Eicar();
    const std::string path = root_->Sub("big" + std::to_string(i) + ".bin");
    ASSERT_TRUE(ts::WriteFile(path, big));
    subjects.push_back("worker case " + std::to_string(i));
    unids.push_back(Send(subjects.back(), path));
    ASSERT_FALSE(unids.back().empty());
  }
  std::vector<int32_t> ids;
  for (const std::string& unid : unids) {
    ids.push_back(NoteIdInMailBox(unid));
    ASSERT_GT(ids.back(), 0) << unid;
  }
  ::kill(first, SIGCONT);
  const bool all_in_hand = ts::WaitFor(
      [&] {
        for (int32_t id : ids)
          if (ovs_mail_is_current(id, "mail.box") != 1) return false;
        return true;
      },
      30s);
  ASSERT_TRUE(all_in_hand) << "the workers never held all the mails at once\n" << server_->Log();

  // Another user's change to any mail in a worker's hands is refused.
  const pid_t task = server_->TaskPid("mailsweep");
  ASSERT_NE(task, 0);
  ::kill(task, SIGSTOP);  // the mails stay in hand while the changes are tried
  for (const std::string& unid : unids) {
    ts::Result r = server_->Nsf({"set", "mail.box", unid, "Touched=2"}, "Other User/Org");
    EXPECT_NE(r.code, 0) << unid;
    EXPECT_NE(r.err.find("0x022E"), std::string::npos) << r.err;
  }
  ::kill(task, SIGKILL);
  ::kill(task, SIGCONT);

  ASSERT_TRUE(ts::WaitFor([&] { pid_t p = server_->TaskPid("mailsweep"); return p != 0 && p != task; }, 30s))
      << "mailsweep was not restarted\n" << server_->Log();
  for (const std::string& subject : subjects) {
    EXPECT_TRUE(ts::WaitFor([&] { return Delivered(subject + kMark) == 1; }, 120s))
        << subject << "\n" << server_->Log();
  }
  std::this_thread::sleep_for(1s);
  for (const std::string& subject : subjects) {
    EXPECT_EQ(Delivered(subject + kMark), 1) << subject;
    EXPECT_EQ(Delivered(subject), 0) << subject << " went out unscanned";
  }
  for (const json& doc : server_->List(kMailFile)) {
    EXPECT_TRUE(ts::Attachments(server_->Show(kMailFile, doc["noteid"].get<std::string>())).empty())
        << doc.value("subject", "");
  }
  EXPECT_TRUE(server_->List("mail.box").empty()) << "mail left in mail.box";
  unsetenv("KELDOR_DATA");
}

}  // namespace
