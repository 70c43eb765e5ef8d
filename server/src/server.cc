// server.cc - the control loop of notesd.
#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "datadir.h"
#include "launcher.h"
#include "platform/notes.h"
#include "programs.h"
#include "router.h"
#include "routerloop.h"
#include "server/control.h"

namespace kd::server {
namespace {

using control::Answer;
using control::Command;
using control::Status;

int gSignalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(gSignalPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void InstallSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void Log(const std::string& text) { AddInLogMessageText("%s", NOERROR, text.c_str()); }

void Console(const std::string& line) {
  flockfile(stdout);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

// The ServerTasks setting: names separated by ',' (blanks and ';' too).
std::vector<std::string> ServerTasks() {
  char buf[1024] = {0};
  OSGetEnvironmentString("ServerTasks", buf, sizeof buf);
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = buf;; ++p) {
    if (*p == ',' || *p == ';' || *p == ' ' || *p == '\t' || *p == '\0') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// Tasks that face strangers run when notes.ini names the address they listen
// on: the SMTP listener and the administrators' web console.
std::vector<std::string> ListenerTasks() {
  static const struct {
    const char* setting;
    const char* program;
  } kListeners[] = {{"SMTPListen", "smtpgate"}, {"ConsoleListen", "webconsole"}};
  std::vector<std::string> out;
  for (const auto& l : kListeners) {
    char buf[256] = {0};
    if (OSGetEnvironmentString(l.setting, buf, sizeof buf) && buf[0] != '\0') out.push_back(l.program);
  }
  return out;
}

class Server {
 public:
  Server(const ServerOptions& options, std::string dataDir)
      : options_(options),
        dataDir_(std::move(dataDir)),
        launcher_(options.binDir, dataDir_, Console),
        programs_(options.binDir, dataDir_, Console) {}

  int Run();

 private:
  bool OpenControlSocket();
  Answer Execute(const Command& c);
  std::string TaskTable();
  void ServeClient(int fd);
  void OnConsoleInput();

  const ServerOptions& options_;
  std::string dataDir_;
  Launcher launcher_;
  Programs programs_;  // the schedule of names.nsf
  std::unique_ptr<RouterLoop> router_;
  int listenFd_ = -1;
  bool consoleOpen_ = false;
  std::string consoleBuf_;
  bool quit_ = false;
  std::vector<int> waitingForEnd_;  // clients of "quit", answered by our exit
};

bool Server::OpenControlSocket() {
  // The socket is named relative to the data directory (our current
  // directory), so that a long directory path does not matter.
  unlink(control::kSocketName);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  control::SocketAddress(control::kSocketName, &addr);
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || chmod(control::kSocketName, control::kSocketMode) != 0 || listen(fd, 16) != 0) {
    Log(std::string("Server: the control socket cannot be opened: ") + std::strerror(errno));
    close(fd);
    return false;
  }
  listenFd_ = fd;
  return true;
}

std::string Server::TaskTable() {
  char line[512];
  std::string out;
  std::snprintf(line, sizeof line, "%-16s %-8s %-20s %s\n", "Task", "Process", "State",
                "Status");
  out += line;
  const RouterCounters& rc = router_->counters();
  std::snprintf(line, sizeof line, "%-16s %-8d %-20s %llu delivered, %llu dead, %llu passes\n",
                "router", static_cast<int>(getpid()), "running",
                static_cast<unsigned long long>(rc.delivered.load()),
                static_cast<unsigned long long>(rc.dead.load()),
                static_cast<unsigned long long>(router_->passes()));
  out += line;
  // A scheduled program that uses the platform shows up among the tasks
  // the launcher did not start: it is named for what it is.
  std::vector<std::pair<std::string, pid_t>> scheduled = programs_.Running();
  std::vector<TaskView> tasks = launcher_.List();
  for (auto& [name, ppid] : scheduled) {
    bool listed = false;
    for (TaskView& t : tasks) {
      if (t.pid == ppid) {
        t.state = "scheduled run";
        listed = true;
      }
    }
    if (!listed) tasks.push_back({name, ppid, "scheduled run", ""});
  }
  for (const TaskView& t : tasks) {
    std::string pid = t.pid > 0 ? std::to_string(t.pid) : "-";
    std::snprintf(line, sizeof line, "%-16s %-8s %-20s %s\n", t.name.c_str(), pid.c_str(),
                  t.state.c_str(), t.statusText.c_str());
    out += line;
  }
  return out;
}

Answer Server::Execute(const Command& c) {
  Answer a;
  switch (c.kind) {
    case Command::kNone:
      break;
    case Command::kShowTasks:
      a.text = TaskTable();
      break;
    case Command::kLoad: {
      std::string message;
      a.status = launcher_.Load(c.task, c.args, &message) ? Status::kDone : Status::kFailed;
      a.text = message + "\n";
      break;
    }
    case Command::kTell: {
      int n = launcher_.Tell(c.task) + programs_.Tell(c.task);
      if (n == 0) {
        a.status = Status::kFailed;
        a.text = "No task " + c.task + " is running\n";
      } else {
        a.text = "Task " + c.task + " asked to stop\n";
        Log("Server: task " + c.task + " asked to stop");
      }
      break;
    }
    case Command::kQuit:
      a.text = "Server stopping\n";
      break;
    case Command::kHelp:
      a.text = control::kHelpText;
      break;
    case Command::kBad:
      a.status = Status::kFailed;
      a.text = c.error + "\n";
      break;
  }
  return a;
}

void Server::ServeClient(int fd) {
  // Only the owner of the data directory may steer its server.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    control::WriteAnswer(fd, {Status::kFailed, control::kNotPermitted});
    close(fd);
    return;
  }
  // One line, read within a bounded time and size.
  std::string line;
  if (control::ReadRequest(fd, &line) != control::RequestRead::kLine) {
    control::WriteAnswer(fd, {Status::kFailed, control::kIncomplete});
    close(fd);
    return;
  }
  Command c = control::ParseCommand(line);
  control::WriteAnswer(fd, Execute(c));
  if (c.kind == Command::kQuit) {
    quit_ = true;
    waitingForEnd_.push_back(fd);
  } else {
    close(fd);
  }
}

void Server::OnConsoleInput() {
  char buf[4096];
  ssize_t n = read(0, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    consoleOpen_ = false;  // no console: the server runs on
    return;
  }
  consoleBuf_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = consoleBuf_.find('\n')) != std::string::npos) {
    std::string line = consoleBuf_.substr(0, nl);
    consoleBuf_.erase(0, nl + 1);
    Command c = control::ParseCommand(line);
    Answer a = Execute(c);
    if (!a.text.empty()) {
      if (a.text.back() == '\n') a.text.pop_back();
      Console(a.text);
    }
    if (c.kind == Command::kQuit) quit_ = true;
  }
  if (consoleBuf_.size() > 4096) consoleBuf_.clear();
}

int Server::Run() {
  OpenControlSocket();
  consoleOpen_ = options_.console;
  router_ = std::make_unique<RouterLoop>(dataDir_, options_.routerInterval);
  for (const std::string& name : ServerTasks()) {
    std::string message;
    launcher_.Load(name, {}, &message);  // a missing program is logged, nothing more
  }
  for (const std::string& name : ListenerTasks()) {
    std::string message;
    launcher_.Load(name, {}, &message);
  }
  char server[MAXUSERNAME] = {0};
  (void)SECKFMGetUserName(server);  // with no user name set, the line shows none
  Log(std::string("Server: ") + server + " started in " + dataDir_);

  while (!quit_) {
    std::vector<pollfd> fds;
    fds.push_back({gSignalPipe[0], POLLIN, 0});
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    if (consoleOpen_) fds.push_back({0, POLLIN, 0});
    size_t taskFrom = fds.size();
    launcher_.AddPollFds(&fds);
    programs_.AddPollFds(&fds);
    int timeout = 1000;
    auto next = launcher_.NextDeadline();
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
    }
    timeout = programs_.MillisUntilNext(timeout);
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == gSignalPipe[0]) {
        unsigned char sigs[64];
        ssize_t got = read(fd, sigs, sizeof sigs);
        for (ssize_t k = 0; k < got; ++k) {
          if (sigs[k] == SIGCHLD) continue;
          Log("Server: signal " + std::to_string(sigs[k]) + " received, stopping");
          quit_ = true;
        }
      } else if (fd == listenFd_) {
        int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ServeClient(c);
      } else if (fd == 0 && i < taskFrom) {
        OnConsoleInput();
      } else if (!programs_.OnReadable(fd)) {
        launcher_.OnReadable(fd);
      }
    }
    launcher_.Reap();
    launcher_.Tick();
    programs_.Tick();
  }

  Log("Server: shutting down");
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(control::kSocketName);
  }
  // The scheduled runs are asked first, so that they stop alongside the tasks.
  programs_.AskAllToStop();
  launcher_.StopAll(options_.stopGrace);
  programs_.StopAll(options_.stopGrace);
  router_->Stop();
  Log("Server: stopped");
  return 0;
}

}  // namespace

int RunServer(const ServerOptions& options) {
  // The server's standard output is the server console, where its tasks'
  // output goes too: server log lines are shown there as well, from the
  // first one on (the files a start makes are logged before any task runs).
  AddInUseConsole();
  // The server acts under its own name, never a name from the environment.
  unsetenv("KELDOR_USER");
  std::vector<std::string> made, problems;
  PrepareFiles(options.dataDir, options.shareDir, &made, &problems);
  char real[PATH_MAX];
  if (!realpath(options.dataDir.c_str(), real) || chdir(real) != 0) {
    std::fprintf(stderr, "notesd: cannot use the data directory %s: %s\n",
                 options.dataDir.c_str(), std::strerror(errno));
    return 1;
  }
  std::string dataDir = real;
  int lockFd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "notesd: a server already runs in %s\n", dataDir.c_str());
    return 1;
  }
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  InstallSignals();

  auto start = [&dataDir] {
    STATUS st = ERR(NotesInitDataDir(dataDir.c_str(), nullptr));
    if (st != NOERROR) {
      char text[256];
      OSLoadString(NULLHANDLE, st, text, sizeof text);
      std::fprintf(stderr, "notesd: the platform cannot start: %s\n", text);
    }
    return st == NOERROR;
  };
  if (access("notes.ini", F_OK) != 0) {
    // A new directory: its databases first, with no hooks loaded, then the
    // settings that name the hooks.
    if (!start()) return 1;
    PrepareDatabases(&made, &problems);
    NotesTerm();
    WriteSettings(dataDir, NewServerSettings{}, &made, &problems);
    if (!start()) return 1;
  } else {
    if (!start()) return 1;
    size_t before = made.size();
    PrepareDatabases(&made, &problems);
    if (made.size() > before) {
      // The hooks were loaded before their databases existed: load them
      // again so they read what was just made.
      NotesTerm();
      if (!start()) return 1;
    }
  }
  for (const std::string& m : made) Log("Server: created " + m);
  for (const std::string& p : problems) Log("Server: " + p);

  int rc;
  {
    Server server(options, dataDir);
    rc = server.Run();
  }
  NotesTerm();
  close(lockFd);
  return rc;
}

}  // namespace kd::server
