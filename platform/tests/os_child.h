// os_child.h - helpers of the platform's process tests: a fresh data
// directory, and child processes that are this test program run again in a
// named role (the role runs before main and exits with its result).
//
//   KD_ROLE(consumer) { ...; return 0; }   // args: the child's arguments
//   pid_t pid = SpawnRole("consumer", {"MAIL_EVENT_QUEUE", "5"});
//   EXPECT_EQ(WaitExit(pid), 0);
//   KD_ROLES_END()                          // once, after the last KD_ROLE
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kd::test {

class TempData {
 public:
  explicit TempData(const std::string& ini = "ServerName=Test/Server\nDomain=Testdom\n") {
    char tmpl[] = "/tmp/kdplat-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
    WriteIni(ini);
  }
  ~TempData() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempData(const TempData&) = delete;
  TempData& operator=(const TempData&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void WriteIni(const std::string& text) const {
    std::ofstream(path_ + "/notes.ini", std::ios::trunc) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

using RoleFn = std::function<int(const std::vector<std::string>&)>;

inline std::map<std::string, RoleFn>& Roles() {
  static std::map<std::string, RoleFn> roles;
  return roles;
}

struct RoleRegistration {
  RoleRegistration(const char* name, RoleFn fn) { Roles()[name] = std::move(fn); }
};

// Runs the role named by the command line "<exe> --kd-role NAME args...".
struct RoleDispatch {
  RoleDispatch() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    std::string arg;
    while (std::getline(in, arg, '\0')) argv.push_back(arg);
    if (argv.size() < 3 || argv[1] != "--kd-role") return;
    auto it = Roles().find(argv[2]);
    if (it == Roles().end()) _exit(120);
    int rc = it->second(std::vector<std::string>(argv.begin() + 3, argv.end()));
    fflush(stdout);
    _exit(rc);
  }
};

inline pid_t SpawnRole(const std::string& role, const std::vector<std::string>& args,
                       const std::string& stdoutPath = "/dev/null") {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  std::vector<std::string> all = {self, "--kd-role", role};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The child's exit code; 128+signal when a signal ended it; -1 on timeout
// (the child is then killed).
inline int WaitExit(pid_t pid, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits until `pred` holds or the time is up.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kd::test

#define KD_ROLE(name)                                                       \
  static int name##_role(const std::vector<std::string>& args);            \
  static ::kd::test::RoleRegistration name##_registration(#name, name##_role); \
  static int name##_role([[maybe_unused]] const std::vector<std::string>& args)

#define KD_ROLES_END() static ::kd::test::RoleDispatch kd_role_dispatch;
