// The mail task as a process on a data directory of its own: the "debug"
// argument, the start-up and shutdown lines of the server log, the stop
// without a server name, the stop on request, and a second task that cannot
// take the queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/notes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The texts of the server log, without their date and time.
std::vector<std::string> LogTexts(const fs::path& dir) {
  std::vector<std::string> texts;
  std::istringstream in(Slurp(dir / "keldor.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20) texts.push_back(line.substr(20));
  }
  return texts;
}

class MailTask : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("mailtask-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (pid_t p : started_) {
      if (waitpid(p, nullptr, WNOHANG) == 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    if (!std::getenv("KELDOR_KEEP_TEST_DATA")) fs::remove_all(dir_);
  }

  // Starts mailsweep in the data directory; `user` empty: no server name.
  pid_t Start(const std::vector<std::string>& args, const std::string& user) {
    std::string bin = std::string(std::getenv("KELDOR_BIN") ? std::getenv("KELDOR_BIN") : KELDOR_BIN) +
                      "/mailsweep";
    std::vector<std::string> all = {bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"KELDOR_DATA=" + dir_.string(), "PATH=/usr/bin:/bin"};
    if (!user.empty()) env.push_back("KELDOR_USER=" + user);
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("ASAN_", 0) == 0 || v.rfind("UBSAN_", 0) == 0 || v.rfind("LSAN_", 0) == 0)
        env.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::string out = (dir_ / ("console-" + std::to_string(++runs_) + ".txt")).string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    console_ = out;
    started_.push_back(pid);
    return pid;
  }

  // Waits for the process to end; its exit code, or -1 after the limit.
  static int Wait(pid_t pid, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }

  fs::path dir_;
  std::string console_;
  int runs_ = 0;
  std::vector<pid_t> started_;
};

TEST_F(MailTask, DebugArgumentAndStartLines) {
  struct Case {
    std::vector<std::string> args;
    bool removed;
  };
  const std::vector<Case> cases = {
      {{"debug"}, true}, {{"DEBUG"}, true}, {{"DeBuG", "more"}, true},
      {{"other"}, false}, {{"debugger"}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no argument") : c.args[0]);
    fs::remove(dir_ / "keldor.log");
    for (const char* f : {"Logfile0.log", "Logfile1.log"}) std::ofstream(dir_ / f) << "old";
    // Without a server name the task stops at once, in order.
    ASSERT_EQ(Wait(Start(c.args, "")), 0);
    EXPECT_EQ(fs::exists(dir_ / "Logfile0.log"), !c.removed);
    EXPECT_EQ(fs::exists(dir_ / "Logfile1.log"), !c.removed);
    std::vector<std::string> log = LogTexts(dir_);
    std::vector<std::string> mine;
    int config_lines = 0;
    for (const std::string& t : log) {
      if (t.find("Scan engine") != std::string::npos) continue;
      // There is no kdconf.nsf here: said once, with what it means for mail.
      if (t.rfind("Configuration kdconf.nsf", 0) == 0) {
        ++config_lines;
        EXPECT_NE(t.find("mail is held"), std::string::npos) << t;
        continue;
      }
      mine.push_back(t);
    }
    EXPECT_EQ(config_lines, 1);
    // No catalogue here: each text is its own number.
    EXPECT_EQ(mine, (std::vector<std::string>{"1007", "1003", "1004", "1007", "1005", "2009", "1006"}));
    EXPECT_NE(Slurp(console_).find("No user name"), std::string::npos) << Slurp(console_);
  }
  // The directories are there, for the task's own user alone.
  for (const char* d : {"MAILTEMP", "DIRTY"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ / d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(MailTask, StopsOnRequestAndASecondTaskCannotTakeTheQueue) {
  pid_t first = Start({}, "Keldor/Server");
  ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Keldor/Test"), NOERROR);
  // Waiting: the status line says 1001 once the queue is the task's.
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    ADDIN_TASK_INFO tasks[8];
    WORD n = AddInListTasks(tasks, 8);
    for (WORD k = 0; k < n && k < 8; ++k)
      waiting |= tasks[k].pid == DWORD(first) && std::string(tasks[k].statusText) == "1001";
    if (!waiting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waiting) << Slurp(dir_ / "keldor.log");

  // The second one ends right after its queue allocation failed: no
  // shutdown line of its own, and the first one runs on.
  std::size_t lines_before = LogTexts(dir_).size();
  EXPECT_NE(Wait(Start({}, "Keldor/Server")), 0);
  std::vector<std::string> log = LogTexts(dir_);
  std::vector<std::string> added(log.begin() + static_cast<long>(lines_before), log.end());
  for (const std::string& t : added) EXPECT_NE(t, "1006");
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first task ended";

  EXPECT_GE(AddInRequestStop("mailsweep"), 1);
  EXPECT_EQ(Wait(first), 0);
  log = LogTexts(dir_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "1006");
  // The queue was freed: a new owner takes it.
  EXPECT_EQ(EventQueueAlloc("MAIL_EVENT_QUEUE"), NOERROR);
  EventQueueFree("MAIL_EVENT_QUEUE");
  NotesTerm();
}

}  // namespace
