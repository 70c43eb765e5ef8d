// addin.cc - server-task services: the server log, status lines, stop
// requests and the idle calls.
//
// The server log is the file keldor.log in the data directory: one line per
// message, "DD.MM.YYYY HH:MM:SS text", appended with one write so lines of
// concurrent processes never interleave. The server and its tasks show each
// line on standard output too, which is the server console for them; they
// say so with AddInUseConsole (the task start-up does it for every task).
// Any other program is a client tool whose standard output carries its own
// answers (nsf ... --json): log lines, a hook's among them, stay out of it.
//
// Status lines live in the shared segment, one per line a task made, with
// the task name and pid, so the server can show them. A task's default
// status line is made on its first status text, named after the program.
//
// Coming up: a task the server starts gets one end of a socket pair, named
// by $KELDOR_READY_FD. Its first AddInIdle, the point where it has started
// and waits for work, writes one byte there and closes it; the server
// counts a task that got that far as healthy when it restarts it.
//
// Stop requests: the server (another process) sets the stop flag of a task
// in the segment (AddInRequestStop); SIGTERM and SIGINT do the same inside
// a task, that is a process that made a status line or an idle call (other
// programs keep the default signal handling). AddInIdle answers the flag.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "handles.h"
#include "internal.h"
#include "platform/notes.h"
#include "services.h"
#include "platform/toolkit.h"
#include "shm.h"

namespace kd::plat {
namespace {

class StatusLineObject : public HandleObject {
 public:
  StatusLineObject() : HandleObject(HandleKind::kStatusLine) {}
  int slot = -1;
  uint64_t serial = 0;
};

struct Defaults {
  std::mutex mu;
  DHANDLE module = NULLHANDLE;
  DHANDLE statusLine = NULLHANDLE;
};

Defaults& TheDefaults() {
  static Defaults* d = new Defaults();
  return *d;
}

std::atomic<bool> gConsole{false};
std::atomic<int> gReadyFd{-1};

// Tells the server, once, that this task has come up.
void NoticeReady() {
  int fd = gReadyFd.exchange(-1);
  if (fd < 0) return;
  ssize_t w;
  do {
    w = send(fd, "R", 1, MSG_NOSIGNAL);  // a server gone by now costs no SIGPIPE
  } while (w < 0 && errno == EINTR);
  close(fd);
}

volatile sig_atomic_t gSignalStop = 0;
std::once_flag gSignalsOnce;
// The segment an idle wait of this process is waiting on, for the signal
// handler to wake it; null outside idle waits.
std::atomic<shm::Header*> gWaitingOn{nullptr};

void OnStopSignal(int) {
  gSignalStop = 1;
  int saved = errno;
  if (shm::Header* h = gWaitingOn.load()) {
    h->wake.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&h->wake), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
  }
  errno = saved;
}

void InstallStopSignals() {
  std::call_once(gSignalsOnce, [] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  });
}

// Longest text of one log or status call; longer texts are cut.
constexpr size_t kMaxText = 32 * 1024;

std::string VFormat(const char* format, va_list ap) {
  if (format == nullptr) return {};
  char small[512];
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, format, ap);
  if (n < 0) {
    va_end(again);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<size_t>(n));
  }
  size_t len = static_cast<size_t>(n) < kMaxText ? static_cast<size_t>(n) : kMaxText;
  std::string out(len + 1, '\0');
  vsnprintf(out.data(), out.size(), format, again);
  va_end(again);
  out.resize(len);
  return out;
}

std::string StatusText(STATUS st) {
  char buf[256];
  OSLoadString(NULLHANDLE, ERR(st), buf, sizeof buf);
  return buf;
}

// The format of a program string, or "%s" style text when it is unknown.
std::string StringFormat(WORD id) {
  if (auto s = ProgramString(id)) return *s;
  char buf[256];
  OSLoadString(NULLHANDLE, id, buf, sizeof buf);
  return buf;
}

void SetLineText(DHANDLE hLine, const std::string& text) {
  auto line = HandleTable::Instance().GetAs<StatusLineObject>(hLine, HandleKind::kStatusLine);
  if (!line) return;
  shm::Ref seg;
  if (seg.status() != NOERROR) return;
  seg.Lock();
  shm::StatusLine& s = seg->lines[line->slot];
  if (s.serial == line->serial && kd::tk::SameProcess(s.id, kd::tk::SelfProcess()))
    shm::CopyField(s.text, sizeof s.text, text.c_str());
}

DHANDLE DefaultLine() {
  Defaults& d = TheDefaults();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.statusLine != NULLHANDLE &&
        HandleTable::Instance().Get(d.statusLine, HandleKind::kStatusLine))
      return d.statusLine;
  }
  DHANDLE h = AddInCreateStatusLine(program_invocation_short_name);
  std::lock_guard<std::mutex> lock(d.mu);
  if (d.statusLine == NULLHANDLE ||
      !HandleTable::Instance().Get(d.statusLine, HandleKind::kStatusLine)) {
    d.statusLine = h;
  } else if (h != NULLHANDLE) {
    AddInDeleteStatusLine(h);  // another thread made it first
  }
  return d.statusLine;
}

void LogWithStatus(std::string text, STATUS additional) {
  if (ERR(additional) != NOERROR) text += ": " + StatusText(additional);
  ServerLog(text);
}

long IdleWaitMs() {
  long ms = EnvGetLong("AddInIdleWait", 250);
  if (ms < 0) ms = 0;
  if (ms > 5000) ms = 5000;
  return ms;
}

long MsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Waits up to the idle time for an event on a queue this process owns or a
// stop request; answers whether a stop was requested.
bool IdleWait() {
  InstallStopSignals();
  shm::Ref seg;
  if (seg.status() != NOERROR) {
    if (gSignalStop) return true;
    struct timespec ts = {0, 50 * 1000000L};
    nanosleep(&ts, nullptr);  // no segment: do not spin either
    return gSignalStop != 0;
  }
  const long budget = IdleWaitMs();
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  gWaitingOn.store(seg.get());
  struct Clear {
    ~Clear() { gWaitingOn.store(nullptr); }
  } clear;
  for (;;) {
    uint32_t seen = seg->wake.load(std::memory_order_acquire);
    bool stop = false, pending = false;
    seg.Lock();
    if (shm::Process* p = seg.SelfEntry()) stop = p->stop != 0;
    for (const shm::Queue& q : seg->queues) {
      if (q.name[0] != '\0' && q.count > 0 && kd::tk::SameProcess(q.owner, kd::tk::SelfProcess())) pending = true;
    }
    seg.Unlock();
    if (stop || gSignalStop) return true;
    if (pending) return false;
    long left = budget - MsSince(start);
    if (left <= 0) return false;
    seg.Wait(seen, left);
  }
}

}  // namespace
}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

void AddInUseConsole(void) { gConsole.store(true); }

void AddInSetStatus(WORD stringID, ...) {
  std::string format = StringFormat(stringID);
  va_list ap;
  va_start(ap, stringID);
  std::string text = VFormat(format.c_str(), ap);
  va_end(ap);
  AddInSetStatusText(text.c_str());
}

void AddInLogMessage(WORD stringID, STATUS additional, ...) {
  std::string format = StringFormat(stringID);
  va_list ap;
  va_start(ap, additional);
  std::string text = VFormat(format.c_str(), ap);
  va_end(ap);
  LogWithStatus(text, additional);
}

void AddInSetStatusText(const char* text) {
  DHANDLE h = DefaultLine();
  if (h != NULLHANDLE) SetLineText(h, text ? text : "");
}

void AddInLogMessageText(const char* format, STATUS additional, ...) {
  va_list ap;
  va_start(ap, additional);
  std::string text = VFormat(format, ap);
  va_end(ap);
  LogWithStatus(text, additional);
}

void AddInQueryDefaults(DHANDLE* retModule, DHANDLE* retStatusLine) {
  Defaults& d = TheDefaults();
  std::lock_guard<std::mutex> lock(d.mu);
  if (retModule != nullptr) *retModule = d.module;
  if (retStatusLine != nullptr) *retStatusLine = d.statusLine;
}

void AddInSetDefaults(DHANDLE module, DHANDLE statusLine) {
  Defaults& d = TheDefaults();
  std::lock_guard<std::mutex> lock(d.mu);
  d.module = module;
  d.statusLine = statusLine;
}

DHANDLE AddInCreateStatusLine(const char* taskName) {
  InstallStopSignals();
  shm::Ref seg;
  if (seg.status() != NOERROR) return NULLHANDLE;
  auto obj = std::make_shared<StatusLineObject>();
  seg.Lock();
  shm::Header* h = seg.get();
  for (int i = 0; i < shm::kMaxStatusLines && obj->slot < 0; ++i) {
    if (h->lines[i].id.pid != 0 && !kd::tk::IsLive(h->lines[i].id)) h->lines[i].id = kd::tk::ProcessId{};
    if (h->lines[i].id.pid == 0) obj->slot = i;
  }
  if (obj->slot < 0) return NULLHANDLE;
  shm::StatusLine& s = h->lines[obj->slot];
  s.serial = ++h->statusSerial;
  obj->serial = s.serial;
  shm::CopyField(s.task, sizeof s.task, taskName ? taskName : "");
  s.text[0] = '\0';
  s.id = kd::tk::SelfProcess();
  seg.Unlock();
  DHANDLE handle = HandleTable::Instance().Add(obj);
  if (handle == NULLHANDLE) {
    seg.Lock();
    if (h->lines[obj->slot].serial == obj->serial) h->lines[obj->slot].id = kd::tk::ProcessId{};
  }
  return handle;
}

void AddInDeleteStatusLine(DHANDLE statusLine) {
  auto obj = std::static_pointer_cast<StatusLineObject>(
      HandleTable::Instance().Remove(statusLine, HandleKind::kStatusLine));
  if (!obj) return;
  {
    Defaults& d = TheDefaults();
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.statusLine == statusLine) d.statusLine = NULLHANDLE;
  }
  shm::Ref seg;
  if (seg.status() != NOERROR) return;
  seg.Lock();
  shm::StatusLine& s = seg->lines[obj->slot];
  if (s.serial == obj->serial && kd::tk::SameProcess(s.id, kd::tk::SelfProcess())) s.id = kd::tk::ProcessId{};
}

void AddInSetStatusLine(DHANDLE statusLine, const char* text) {
  SetLineText(statusLine, text ? text : "");
}

BOOL AddInIdle(void) {
  NoticeReady();
  return IdleWait() ? TRUE : FALSE;
}

void OSPreemptOccasionally(void) { (void)IdleWait(); }

WORD AddInRequestStop(const char* taskName) {
  if (taskName == nullptr || *taskName == '\0') return 0;
  shm::Ref seg;
  if (seg.status() != NOERROR) return 0;
  WORD asked = 0;
  seg.Lock();
  shm::Header* h = seg.get();
  for (shm::Process& p : h->procs) {
    if (p.id.pid == 0 || !kd::tk::IsLive(p.id)) continue;
    bool named = false;
    for (const shm::StatusLine& s : h->lines) {
      if (kd::tk::SameProcess(s.id, p.id) && kd::tk::EqualNoCase(s.task, taskName)) named = true;
    }
    if (named) {
      p.stop = 1;
      ++asked;
    }
  }
  seg.Unlock();
  if (asked) seg.Wake();
  return asked;
}

STATUS AddInRequestStopProcess(DWORD pid) {
  shm::Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  STATUS st = ERR_BAD_PARAM;
  seg.Lock();
  for (shm::Process& p : seg->procs) {
    if (p.id.pid != 0 && static_cast<DWORD>(p.id.pid) == pid && kd::tk::IsLive(p.id)) {
      p.stop = 1;
      st = NOERROR;
    }
  }
  seg.Unlock();
  if (st == NOERROR) seg.Wake();
  return st;
}

WORD AddInListTasks(ADDIN_TASK_INFO* retTasks, WORD maxTasks) {
  shm::Ref seg;
  if (seg.status() != NOERROR) return 0;
  WORD n = 0;
  seg.Lock();
  for (const shm::StatusLine& s : seg->lines) {
    if (s.id.pid == 0 || !kd::tk::IsLive(s.id)) continue;
    if (retTasks != nullptr && n < maxTasks) {
      ADDIN_TASK_INFO& t = retTasks[n];
      t.pid = static_cast<DWORD>(s.id.pid);
      shm::CopyField(t.taskName, sizeof t.taskName, s.task);
      shm::CopyField(t.statusText, sizeof t.statusText, s.text);
    }
    ++n;
  }
  return n;
}

}  // extern "C"

namespace kd::plat {

bool ConsoleProcess() { return gConsole.load(); }

void TakeReadyNotice() {
  const char* value = getenv(kReadyFdVariable);
  if (value == nullptr) return;
  char* end = nullptr;
  long fd = strtol(value, &end, 10);
  // Children of this process are none of the server's business.
  unsetenv(kReadyFdVariable);
  if (end == value || *end != '\0' || fd < 3 || fd > INT_MAX) return;
  struct stat st;
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  int old = gReadyFd.exchange(static_cast<int>(fd));
  if (old >= 0 && old != fd) close(old);
}

void ServerLog(const std::string& text, LogEcho echo) {
  std::string line = FormatTimedate(kd::tk::NowTimedate(), true, true) + " ";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  const std::string& dir = DataDir();
  if (!dir.empty()) {
    std::string path = dir + "/" + kServerLogFile;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // One write per line: with O_APPEND, lines of concurrent writers
      // never interleave.
      ssize_t w;
      do {
        w = write(fd, line.data(), line.size());
      } while (w < 0 && errno == EINTR);
      close(fd);
    }
  }
  if (echo != LogEcho::kConsole || !ConsoleProcess()) return;
  flockfile(stdout);
  fputs(line.c_str(), stdout);
  fflush(stdout);
  funlockfile(stdout);
}

}  // namespace kd::plat
