// launcher.cc - starting, watching, restarting and stopping server tasks.
#include "launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "platform/notes.h"
#include "server/schedule.h"

extern char** environ;

namespace kd::server {
namespace {

constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(60);
constexpr auto kHealthyRun = std::chrono::seconds(60);
constexpr auto kTellGrace = std::chrono::seconds(10);

void Log(const std::string& text) { AddInLogMessageText("%s", NOERROR, text.c_str()); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HowItEnded(int st) {
  if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  return "unknown end";
}

}  // namespace

Launcher::Launcher(std::string binDir, std::string dataDir,
                   std::function<void(const std::string&)> console)
    : binDir_(std::move(binDir)), dataDir_(std::move(dataDir)), console_(std::move(console)) {}

Launcher::~Launcher() {
  for (Task& t : tasks_) {
    if (t.pid > 0) kill(t.pid, SIGKILL);
    if (t.outFd >= 0) close(t.outFd);
    if (t.readyFd >= 0) close(t.readyFd);
  }
  for (Task& t : tasks_)
    if (t.pid > 0) waitpid(t.pid, nullptr, 0);
}

// Task and scheduled program names follow one rule (a plain file name).
bool Launcher::ValidName(const std::string& name) { return kd::server::CheckProgramName(name).empty(); }

std::string Launcher::ProgramPath(const std::string& name) const {
  return binDir_ + "/" + Lower(name);
}

bool Launcher::Load(const std::string& name, const std::vector<std::string>& args,
                    std::string* message) {
  if (!ValidName(name)) {
    *message = "'" + name + "' is not a task name";
    return false;
  }
  std::string path = ProgramPath(name);
  if (access(path.c_str(), X_OK) != 0) {
    *message = "Task program " + Lower(name) + " not found in " + binDir_;
    Log("Server: " + *message);
    return false;
  }
  Task task;
  task.name = Lower(name);
  task.args = args;
  if (!Spawn(&task, message)) {
    Log("Server: " + *message);
    return false;
  }
  *message = "Task " + task.name + " started, process " + std::to_string(task.pid);
  Log("Server: " + *message);
  tasks_.push_back(std::move(task));
  return true;
}

bool Launcher::Spawn(Task* task, std::string* message) {
  std::string path = ProgramPath(task->name);
  // Everything the child needs is built before fork: the server has other
  // threads, so the child may call only async-signal-safe functions.
  std::vector<std::string> argStore{task->name};
  argStore.insert(argStore.end(), task->args.begin(), task->args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *message = "cannot start " + task->name + ": " + std::strerror(errno);
    return false;
  }
  // The coming-up socket pair: the task's end is the one descriptor it
  // keeps beyond its standard ones, above them so the dup2s below leave it
  // be. A socket rather than a pipe lets the task write without SIGPIPE.
  int ready[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
    *message = "cannot start " + task->name + ": " + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (ready[1] <= 2) {
    int high = fcntl(ready[1], F_DUPFD_CLOEXEC, 3);
    close(ready[1]);
    ready[1] = high;
  }
  auto closeAll = [&] {
    for (int fd : {fds[0], fds[1], ready[0], ready[1]})
      if (fd >= 0) close(fd);
  };
  if (ready[1] < 0) {
    *message = "cannot start " + task->name + ": " + std::strerror(errno);
    closeAll();
    return false;
  }
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    // Tasks run in this data directory under the server's own name.
    if (std::strncmp(*e, "KELDOR_DATA=", 12) == 0 || std::strncmp(*e, "KELDOR_USER=", 12) == 0 ||
        std::strncmp(*e, "KELDOR_READY_FD=", 16) == 0 || std::strncmp(*e, "KELDOR_LAST_SIGNAL=", 19) == 0)
      continue;
    envStore.emplace_back(*e);
  }
  envStore.push_back("KELDOR_DATA=" + dataDir_);
  envStore.push_back("KELDOR_READY_FD=" + std::to_string(ready[1]));
  // A task started again after its last run was ended by a signal learns
  // which: the mail task tells a crash from a kill by it.
  if (task->lastSignal != 0) envStore.push_back("KELDOR_LAST_SIGNAL=" + std::to_string(task->lastSignal));
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *message = "cannot start " + task->name + ": " + std::strerror(errno);
    closeAll();
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);  // the console's signals are the server's to pass on
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    fcntl(ready[1], F_SETFD, 0);  // kept across exec
    if (chdir(dataDir_.c_str()) != 0) _exit(126);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  close(ready[1]);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  fcntl(ready[0], F_SETFL, fcntl(ready[0], F_GETFL) | O_NONBLOCK);
  task->pid = pid;
  task->outFd = fds[0];
  task->readyFd = ready[0];
  task->cameUp = false;
  task->partial.clear();
  task->state = State::kRunning;
  task->started = Clock::now();
  return true;
}

void Launcher::AskToStop(Task* task) {
  if (task->state == State::kWaiting) {
    task->state = State::kStopping;
    return;
  }
  if (task->state == State::kStopping) return;
  task->state = State::kStopping;
  task->due = Clock::now() + kTellGrace;
  // A task that has not reached the platform yet cannot be asked; SIGTERM
  // is its stop request then.
  if (AddInRequestStopProcess(static_cast<DWORD>(task->pid)) != NOERROR) kill(task->pid, SIGTERM);
}

int Launcher::Tell(const std::string& name) {
  int n = 0;
  std::string want = Lower(name);
  for (size_t i = 0; i < tasks_.size();) {
    Task& t = tasks_[i];
    if (t.name != want) {
      ++i;
      continue;
    }
    ++n;
    if (t.state == State::kWaiting) {
      Log("Server: task " + t.name + " will not be started again");
      tasks_.erase(tasks_.begin() + static_cast<long>(i));
      continue;
    }
    AskToStop(&t);
    ++i;
  }
  return n;
}

void DrainChildOutput(int* fd, std::string* partial, const std::string& name,
                      const std::function<void(const std::string&)>& console) {
  if (*fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      partial->append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial->find('\n')) != std::string::npos) {
        console(name + ": " + partial->substr(0, nl));
        partial->erase(0, nl + 1);
      }
      // A child that writes without line breaks is shown in pieces.
      if (partial->size() > 4096) {
        console(name + ": " + *partial);
        partial->clear();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now. After the child ended, a process it left behind
    // may still hold the pipe: what is there has been shown, which is enough.
    if (n < 0 && errno == EAGAIN) return;
    // End of output.
    if (!partial->empty()) console(name + ": " + *partial);
    partial->clear();
    close(*fd);
    *fd = -1;
    return;
  }
}

void Launcher::Drain(Task* task) {
  DrainChildOutput(&task->outFd, &task->partial, task->name, console_);
}

void Launcher::ReadReady(Task* task) {
  if (task->readyFd < 0) return;
  char byte;
  ssize_t n;
  do {
    n = read(task->readyFd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;  // not yet
  // One byte: it came up. End of file without one: it ended, or closed
  // the socket, before its first idle call.
  if (n == 1) task->cameUp = true;
  close(task->readyFd);
  task->readyFd = -1;
}

void Launcher::AddPollFds(std::vector<pollfd>* fds) const {
  for (const Task& t : tasks_) {
    if (t.outFd >= 0) fds->push_back({t.outFd, POLLIN, 0});
    if (t.readyFd >= 0) fds->push_back({t.readyFd, POLLIN, 0});
  }
}

void Launcher::OnReadable(int fd) {
  for (Task& t : tasks_) {
    if (t.outFd == fd) Drain(&t);
    if (t.readyFd == fd) ReadReady(&t);
  }
}

void Launcher::Reap() {
  for (;;) {
    int st = 0;
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid <= 0) return;
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].pid == pid) {
        Ended(i, st);
        break;
      }
    }
  }
}

void Launcher::Ended(size_t index, int st) {
  Task& t = tasks_[index];
  Drain(&t);
  ReadReady(&t);  // the byte may still be unread
  if (t.outFd >= 0) {
    close(t.outFd);
    t.outFd = -1;
  }
  if (t.readyFd >= 0) {
    close(t.readyFd);
    t.readyFd = -1;
  }
  t.pid = 0;
  bool clean = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (t.state == State::kStopping || clean) {
    Log("Server: task " + t.name + " ended (" + HowItEnded(st) + ")");
    tasks_.erase(tasks_.begin() + static_cast<long>(index));
    return;
  }
  t.lastSignal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  auto now = Clock::now();
  if (t.cameUp || now - t.started >= kHealthyRun) t.failures = 0;
  ++t.failures;
  auto pause = kFirstPause;
  for (int i = 1; i < t.failures && pause < kLongestPause; ++i) pause *= 2;
  pause = std::min<decltype(pause)>(pause, kLongestPause);
  t.state = State::kWaiting;
  t.due = now + pause;
  Log("Server: task " + t.name + " ended unexpectedly (" + HowItEnded(st) + ")" +
      (t.cameUp ? "" : " before it came up") + "; starting it again in " +
      std::to_string(pause.count()) + " s");
}

void Launcher::Tick() {
  auto now = Clock::now();
  for (size_t i = 0; i < tasks_.size();) {
    Task& t = tasks_[i];
    if (t.state == State::kWaiting && now >= t.due) {
      std::string message;
      if (access(ProgramPath(t.name).c_str(), X_OK) != 0 || !Spawn(&t, &message)) {
        Log("Server: task " + t.name + " cannot be started again" +
            (message.empty() ? "" : ": " + message));
        tasks_.erase(tasks_.begin() + static_cast<long>(i));
        continue;
      }
      Log("Server: task " + t.name + " started again, process " + std::to_string(t.pid));
    } else if (t.state == State::kStopping && t.pid > 0 && now >= t.due) {
      // It did not stop when asked: end it.
      kill(t.pid, SIGKILL);
      t.due = now + std::chrono::hours(1);
    } else if (t.state == State::kStopping && t.pid == 0) {
      tasks_.erase(tasks_.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
}

Clock::time_point Launcher::NextDeadline() const {
  auto next = Clock::time_point::max();
  for (const Task& t : tasks_)
    if (t.state != State::kRunning) next = std::min(next, t.due);
  return next;
}

void Launcher::StopAll(std::chrono::milliseconds grace) {
  for (size_t i = 0; i < tasks_.size();) {
    if (tasks_[i].state == State::kWaiting) {
      tasks_.erase(tasks_.begin() + static_cast<long>(i));
      continue;
    }
    AskToStop(&tasks_[i]);
    ++i;
  }
  auto deadline = Clock::now() + grace;
  bool termSent = false;
  while (!tasks_.empty()) {
    std::vector<pollfd> fds;
    AddPollFds(&fds);
    poll(fds.data(), fds.size(), 50);
    for (const pollfd& p : fds)
      if (p.revents) OnReadable(p.fd);
    Reap();
    if (tasks_.empty()) break;
    auto now = Clock::now();
    if (now >= deadline && !termSent) {
      for (Task& t : tasks_)
        if (t.pid > 0) kill(t.pid, SIGTERM);
      termSent = true;
      deadline = now + std::chrono::seconds(1);
    } else if (now >= deadline) {
      for (Task& t : tasks_)
        if (t.pid > 0) kill(t.pid, SIGKILL);
      deadline = now + std::chrono::hours(1);
    }
  }
}

std::vector<TaskView> Launcher::List() const {
  std::vector<ADDIN_TASK_INFO> lines(64);
  WORD n = AddInListTasks(lines.data(), static_cast<WORD>(lines.size()));
  lines.resize(std::min<size_t>(n, lines.size()));
  std::vector<TaskView> out;
  auto now = Clock::now();
  for (const Task& t : tasks_) {
    TaskView v;
    v.name = t.name;
    v.pid = t.pid;
    switch (t.state) {
      case State::kRunning:
        v.state = "running";
        break;
      case State::kStopping:
        v.state = "stopping";
        break;
      case State::kWaiting: {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(t.due - now).count();
        v.state = "restarting in " + std::to_string(std::max<long long>(s, 0)) + " s";
        break;
      }
    }
    for (const ADDIN_TASK_INFO& line : lines) {
      if (t.pid > 0 && line.pid == static_cast<DWORD>(t.pid)) {
        if (!v.statusText.empty()) v.statusText += " | ";
        v.statusText += line.statusText;
      }
    }
    out.push_back(std::move(v));
  }
  // Tasks of this data directory that the server did not start (a scan run
  // from the shell) are shown too, with their own name.
  for (const ADDIN_TASK_INFO& line : lines) {
    bool ours = static_cast<pid_t>(line.pid) == getpid();
    for (const Task& t : tasks_) ours = ours || (t.pid > 0 && line.pid == static_cast<DWORD>(t.pid));
    if (ours) continue;
    out.push_back({line.taskName, static_cast<pid_t>(line.pid), "not started here",
                   line.statusText});
  }
  return out;
}

}  // namespace kd::server
