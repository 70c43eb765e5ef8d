// programs.cc - reading the schedule, starting its programs once per start,
// watching and logging their runs.
#include "programs.h"

#include "launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

extern char** environ;

namespace kd::server {
namespace {

// A start seen later than this is missed, not made.
constexpr int64_t kLate = 60;
constexpr auto kReadEvery = std::chrono::seconds(60);
constexpr auto kTellGrace = std::chrono::seconds(10);
constexpr auto kRecheck = std::chrono::milliseconds(200);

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

std::string DocText(NOTEID id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Program document NT%08X", static_cast<unsigned>(id));
  return buf;
}

std::string StatusText(STATUS s) {
  char text[256] = {0};
  OSLoadString(NULLHANDLE, ERR(s), text, sizeof text);
  return text;
}

std::string Signature(const Schedule& s) {
  std::string out = s.program + '\n' + (s.enabled ? "1" : "0") + '\n';
  for (const std::string& a : s.arguments) out += a + '\0';
  out += '\n';
  for (int t : s.times) out += std::to_string(t) + ',';
  out += '\n' + std::to_string(s.days) + '\n' + std::to_string(s.interval);
  return out;
}

// The identity of a file as it changes: inode, size and modification time.
std::string FileSignature(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return "-;";
  return std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
}

// Reads exactly `n` bytes unless the other end closes first; the bytes read.
size_t ReadFully(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Programs::Programs(std::string binDir, std::string dataDir,
                   std::function<void(const std::string&)> console)
    : binDir_(std::move(binDir)), dataDir_(std::move(dataDir)), console_(std::move(console)) {
  lastTick_ = static_cast<int64_t>(time(nullptr));
}

Programs::~Programs() {
  for (auto& [name, run] : runs_) {
    if (run.watcher > 0) kill(-run.watcher, SIGKILL);
    if (run.outFd >= 0) close(run.outFd);
    if (run.endFd >= 0) close(run.endFd);
  }
}

bool Programs::NamesChanged() {
  // Every commit of any process writes to the database or its write-ahead log.
  std::string now = FileSignature("names.nsf") + FileSignature("names.nsf-wal");
  if (now == namesSignature_) return false;
  namesSignature_ = now;
  return true;
}

void Programs::Reload() {
  DBHANDLE db = NULLHANDLE;
  std::vector<NOTEID> ids;
  STATUS s = ERR(NSFDbOpen("names.nsf", &db));
  if (s == NOERROR) s = FindPrograms(db, &ids);
  std::map<NOTEID, Schedule> found;
  std::map<NOTEID, std::string> refused;
  for (size_t i = 0; s == NOERROR && i < ids.size(); ++i) {
    NOTEHANDLE note = NULLHANDLE;
    STATUS os = ERR(NSFNoteOpen(db, ids[i], 0, &note));
    if (os == ERR_NOTE_NOT_FOUND) continue;  // deleted since the search
    if (os != NOERROR) {
      s = os;
      break;
    }
    Schedule one;
    std::string why = ReadSchedule(note, &one);
    // The note was only read: closing it cannot lose anything.
    (void)NSFNoteClose(note);
    if (why.empty())
      found.emplace(ids[i], std::move(one));
    else
      refused.emplace(ids[i], why);
  }
  // Only read from: closing cannot lose anything.
  if (db != NULLHANDLE) (void)NSFDbClose(db);
  if (s != NOERROR) {
    // The schedule read last stays; a lasting failure is logged once, and
    // the next second tries again.
    std::string problem = "Server: the schedule cannot be read from names.nsf: " + StatusText(s);
    if (problem != readProblem_) Log(problem);
    readProblem_ = problem;
    namesSignature_.clear();
    return;
  }
  if (!readProblem_.empty()) Log("Server: the schedule is read from names.nsf again");
  readProblem_.clear();

  for (const auto& [id, why] : refused) {
    auto old = refused_.find(id);
    if (old == refused_.end() || old->second != why)
      Log("Server: " + DocText(id) + " is not used: " + why);
  }
  refused_ = std::move(refused);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (found.count(it->first)) {
      ++it;
      continue;
    }
    Log("Server: program " + it->second.schedule.program + " (" + DocText(it->first) +
        ") is no longer scheduled");
    it = entries_.erase(it);
  }
  for (auto& [id, schedule] : found) {
    std::string signature = Signature(schedule);
    auto old = entries_.find(id);
    if (old != entries_.end() && old->second.signature == signature) continue;
    Entry e;
    e.schedule = std::move(schedule);
    e.signature = std::move(signature);
    // From the last check on: a start that came since then is still made.
    e.next = e.schedule.enabled ? NextStartTime(e.schedule, lastTick_) : -1;
    std::string what = "Server: program " + e.schedule.program + " (" + DocText(id) + ") ";
    if (!e.schedule.enabled)
      Log(what + "is disabled");
    else if (e.next < 0)
      Log(what + "has no start");
    else
      Log(what + "is scheduled, next start " + LocalTimeText(e.next));
    entries_[id] = std::move(e);
  }
}

void Programs::Tick() {
  auto mono = Clock::now();
  bool changed = read_ && NamesChanged();
  if (!read_ || changed || mono - lastRead_ >= kReadEvery ||
      (recheck_ && mono >= recheckAt_)) {
    if (!read_) NamesChanged();  // the signature the first reading starts from
    Reload();
    read_ = true;
    lastRead_ = mono;
    // A writer's commit becomes visible only after its last write and
    // sync, which a reading right after that write can miss: every change
    // gets a second reading a little later.
    recheck_ = changed;
    recheckAt_ = mono + kRecheck;
  }
  int64_t now = static_cast<int64_t>(time(nullptr));
  for (auto& [id, e] : entries_) {
    while (e.next >= 0 && e.next <= now) {
      if (now - e.next > kLate) {
        Log("Server: program " + e.schedule.program + " (" + DocText(id) +
            ") missed its start at " + LocalTimeText(e.next) + " and any until " +
            LocalTimeText(now) + ": the clock moved on by " + std::to_string(now - lastTick_) +
            " s at once");
        e.next = NextStartTime(e.schedule, now);
        break;
      }
      Due(id, &e, e.next);
      e.next = NextStartTime(e.schedule, e.next);
    }
  }
  lastTick_ = now;
  // A run told to stop that did not: end it.
  for (auto& [name, run] : runs_) {
    if (run.stopping && !run.killed && run.pid > 0 && mono >= run.stopDue) {
      kill(run.pid, SIGKILL);
      run.killed = true;
    }
  }
}

void Programs::Due(NOTEID id, Entry* e, int64_t start) {
  std::string name = Lower(e->schedule.program);
  std::string what = "Server: program " + name + " (" + DocText(id) + ") ";
  auto running = runs_.find(name);
  if (running != runs_.end()) {
    Log(what + "not started at " + LocalTimeText(start) + ": its run started at " +
        LocalTimeText(running->second.startedAt) + " (process " +
        std::to_string(running->second.pid) + ") is still going");
    return;
  }
  std::string why;
  if (!Start(id, *e, start, &why)) Log(what + "not started at " + LocalTimeText(start) + ": " + why);
}

bool Programs::Start(NOTEID id, const Entry& e, int64_t start, std::string* why) {
  // The name was checked when the document was read; checked again here,
  // where it becomes a path.
  if (std::string bad = CheckProgramName(e.schedule.program); !bad.empty()) {
    *why = bad;
    return false;
  }
  std::string name = Lower(e.schedule.program);
  std::string path = binDir_ + "/" + name;
  if (access(path.c_str(), X_OK) != 0) {
    *why = "no program " + name + " in " + binDir_;
    return false;
  }
  // Everything the watcher and the program need is built before fork: the
  // server has other threads, so the children call only async-signal-safe
  // functions.
  std::vector<std::string> argStore{name};
  argStore.insert(argStore.end(), e.schedule.arguments.begin(), e.schedule.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** env = environ; *env; ++env) {
    // Programs run in this data directory under the server's own name, and
    // are no task whose coming up anyone waits for.
    if (std::strncmp(*env, "KELDOR_DATA=", 12) == 0 || std::strncmp(*env, "KELDOR_USER=", 12) == 0 ||
        std::strncmp(*env, "KELDOR_READY_FD=", 16) == 0)
      continue;
    envStore.emplace_back(*env);
  }
  envStore.push_back("KELDOR_DATA=" + dataDir_);
  std::vector<char*> envp;
  for (std::string& v : envStore) envp.push_back(v.data());
  envp.push_back(nullptr);
  const char* dir = dataDir_.c_str();
  const char* file = path.c_str();

  int out[2], end[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(end, O_CLOEXEC) != 0) {
    *why = std::string("no pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  pid_t parent = getpid();
  pid_t watcher = fork();
  if (watcher < 0) {
    *why = std::string("cannot fork: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], end[0], end[1]}) close(fd);
    return false;
  }
  if (watcher == 0) {
    // The watcher: dies with the server; its own process group, which the
    // program joins, so the run can be signalled as a whole. It ignores
    // SIGTERM and SIGINT, so that it can report the end of a program that
    // a signal to the group ended.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard output and error: the run's output pipe; the report: 3;
    // nothing else of the server's stays open.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    dup2(end[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    close_range(4, ~0U, 0);
    pid_t me = getpid();
    pid_t child = _Fork();
    if (child < 0) _exit(126);
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != me) _exit(127);
      sa.sa_handler = SIG_DFL;
      for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
      if (chdir(dir) != 0) _exit(126);
      execve(file, argv.data(), envp.data());
      _exit(127);
    }
    ssize_t w;
    do w = write(3, &child, sizeof child);
    while (w < 0 && errno == EINTR);
    int st = 0;
    while (waitpid(child, &st, 0) < 0) {
      if (errno != EINTR) _exit(125);
    }
    do w = write(3, &st, sizeof st);
    while (w < 0 && errno == EINTR);
    _exit(0);
  }
  close(out[1]);
  close(end[1]);
  Run run;
  run.name = name;
  run.from = id;
  run.watcher = watcher;
  run.outFd = out[0];
  run.endFd = end[0];
  run.startedAt = start;
  run.began = Clock::now();
  // The watcher reports the program's pid at once (nothing: it could not fork).
  pid_t pid = 0;
  if (ReadFully(run.endFd, &pid, sizeof pid) != sizeof pid || pid <= 0) {
    close(run.outFd);
    close(run.endFd);
    kill(watcher, SIGKILL);
    waitpid(watcher, nullptr, 0);
    *why = "the program could not be started";
    return false;
  }
  run.pid = pid;
  fcntl(run.outFd, F_SETFL, fcntl(run.outFd, F_GETFL) | O_NONBLOCK);
  fcntl(run.endFd, F_SETFL, fcntl(run.endFd, F_GETFL) | O_NONBLOCK);
  Log("Server: program " + name + " (" + DocText(id) + ") started for its start at " +
      LocalTimeText(start) + ", process " + std::to_string(pid));
  runs_.emplace(name, std::move(run));
  return true;
}

void Programs::Drain(Run* run) {
  DrainChildOutput(&run->outFd, &run->partial, run->name, console_);
}

void Programs::ReadEnd(Run* run) {
  char buf[16];
  for (;;) {
    ssize_t n = read(run->endFd, buf, sizeof buf);
    if (n > 0) {
      run->report.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && run->report.size() < sizeof(int)) return;  // still running
    break;
  }
  auto it = runs_.find(run->name);
  if (run->report.size() >= sizeof(int)) {
    int st = 0;
    std::memcpy(&st, run->report.data(), sizeof st);
    Ended(it, true, st);
  } else {
    Ended(it, false, 0);
  }
}

void Programs::Ended(std::map<std::string, Run>::iterator it, bool known, int st) {
  Run& run = it->second;
  Drain(&run);
  if (run.outFd >= 0) close(run.outFd);  // a process it left may hold the pipe
  if (run.endFd >= 0) close(run.endFd);
  // The watcher ends right after its report; whichever of us or the
  // launcher collects it first, it leaves no zombie.
  (void)waitpid(run.watcher, nullptr, WNOHANG);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - run.began).count();
  std::string what = "Server: program " + run.name + " (" + DocText(run.from) + ", process " +
                     std::to_string(run.pid) + ") ";
  if (known)
    Log(what + "ended (" + HowItEnded(st) + ") after " + std::to_string(secs) + " s");
  else
    Log(what + "ended after " + std::to_string(secs) +
        " s; its exit status is not known: its watcher was killed");
  runs_.erase(it);
}

int Programs::MillisUntilNext(int limit) const {
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  long long best = limit;
  for (const auto& [id, e] : entries_)
    if (e.next >= 0) best = std::min<long long>(best, e.next * 1000 - nowMs + 1);
  return static_cast<int>(std::clamp<long long>(best, 0, limit));
}

void Programs::AddPollFds(std::vector<pollfd>* fds) const {
  for (const auto& [name, run] : runs_) {
    if (run.outFd >= 0) fds->push_back({run.outFd, POLLIN, 0});
    if (run.endFd >= 0) fds->push_back({run.endFd, POLLIN, 0});
  }
}

bool Programs::OnReadable(int fd) {
  for (auto& [name, run] : runs_) {
    if (run.outFd == fd) {
      Drain(&run);
      return true;
    }
    if (run.endFd == fd) {
      ReadEnd(&run);  // may end the run
      return true;
    }
  }
  return false;
}

void Programs::AskToStop(Run* run) {
  if (run->stopping) return;
  run->stopping = true;
  run->stopDue = Clock::now() + kTellGrace;
  // A program that does not use the platform's add-in calls cannot be
  // asked; SIGTERM is its stop request then.
  if (AddInRequestStopProcess(static_cast<DWORD>(run->pid)) != NOERROR) kill(run->pid, SIGTERM);
}

int Programs::Tell(const std::string& name) {
  auto it = runs_.find(Lower(name));
  if (it == runs_.end()) return 0;
  AskToStop(&it->second);
  return 1;
}

std::vector<std::pair<std::string, pid_t>> Programs::Running() const {
  std::vector<std::pair<std::string, pid_t>> out;
  for (const auto& [name, run] : runs_) out.emplace_back(name, run.pid);
  return out;
}

void Programs::AskAllToStop() {
  for (auto& [name, run] : runs_) AskToStop(&run);
}

void Programs::StopAll(std::chrono::milliseconds grace) {
  AskAllToStop();
  auto deadline = Clock::now() + grace;
  int step = 0;  // 0: asked, 1: SIGTERM sent, 2: SIGKILL sent
  while (!runs_.empty()) {
    std::vector<pollfd> fds;
    AddPollFds(&fds);
    poll(fds.data(), fds.size(), 50);
    for (const pollfd& p : fds)
      if (p.revents) OnReadable(p.fd);
    if (runs_.empty()) break;
    auto now = Clock::now();
    if (now < deadline) continue;
    for (auto& [name, run] : runs_) {
      // The program and what it started get the signal; the watcher
      // ignores SIGTERM and reports. SIGKILL ends the watcher too.
      if (step == 0) kill(-run.watcher, SIGTERM);
      if (step >= 1) kill(-run.watcher, SIGKILL);
    }
    ++step;
    deadline = now + (step == 1 ? std::chrono::seconds(1) : std::chrono::seconds(3));
    if (step > 2) {
      // Nothing reported even after SIGKILL: give up on the report.
      while (!runs_.empty()) Ended(runs_.begin(), false, 0);
    }
  }
}

}  // namespace kd::server
