// scanbridge: the scan tasks' door to the engine (see scanbridge.h).
//
// Scans and cleans run from any number of threads at once on the engine in
// use: a compiled engine scans from many threads. The load lock serialises
// only the loads, the limits and the unload among themselves; a reload
// compiles its new engine beside the one in use and switches in one step,
// so no scan waits for it, and the old engine goes when its last scan
// returns. The pattern watcher reloads the set when a pattern file name
// changes in the current directory; a set that does not load leaves the one
// in use scanning, and the reload is tried again at growing intervals until
// it loads or the files change again. The watcher runs from scan_init on even when the first load
// failed: until a set loads, every scan is an "Unscanned" finding.
//
// The watcher is stopped by scan_terminate or, for a process that ends
// without it, by a handler run at exit before the engine layer's own
// objects are destroyed.
#include "scanbridge/scanbridge.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bridge_internal.h"

namespace scanbridge {
namespace {

constexpr const char* kPatternSpec = "./sgt$pkg.*";
constexpr const char* kPatternPrefix = "sgt$pkg.";
constexpr int kMaxCleanPasses = 10;
constexpr unsigned long kDeviceRequest = 0xA028C028ul;

const EngineOps kVxcore = {VxLoadPatterns, VxUnload, VxScan, VxClean, VxConfigure};

bool PlatformSetting(const char* name, char* buf, uint16_t len) {
  // The platform is in every task process; the library itself links nothing of it.
  using Reader = int (*)(const char*, char*, uint16_t);
  static Reader reader = reinterpret_cast<Reader>(dlsym(RTLD_DEFAULT, "OSGetEnvironmentString"));
  return reader && reader(name, buf, len) && buf[0] != '\0';
}

using Logger = void (*)(const char*, uint16_t, ...);
Logger ServerLogger() {
  static Logger logger = reinterpret_cast<Logger>(dlsym(RTLD_DEFAULT, "AddInLogMessageText"));
  return logger;
}

void PlatformLog(int severity, const char* text) {
  Logger logger = ServerLogger();
  if (logger && severity > 0) logger("Scan engine: %s", 0, text);
}

// The watcher's own lines: when a reload starts, ends and fails.
void ReloadLog(const std::string& text) {
  if (Logger logger = ServerLogger()) logger("Scan engine: %s", 0, text.c_str());
}

std::mutex g_loadLock;           // serialises loads, limits and unload
std::mutex g_stateMu;            // guards the state below (never held around engine calls)
const EngineOps* g_ops = &kVxcore;

// For the end-to-end tests of a file that makes the engine fail, which no
// real file can be counted on to do: with KELDOR_TEST_ENGINE_FAULT set, a
// file holding its text ends the process as such a failure would, by
// SIGABRT. Unset on every real server.
void FailOnTestFault(const char* path) {
  static const std::string fault = [] {
    const char* text = std::getenv("KELDOR_TEST_ENGINE_FAULT");
    return std::string(text != nullptr ? text : "");
  }();
  if (fault.empty()) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string head(65536, '\0');
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (n <= 0 || head.substr(0, static_cast<std::size_t>(n)).find(fault) == std::string::npos) return;
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}
SettingReader g_reader = PlatformSetting;
WatcherPacing g_pacing;
bool g_initialised = false;
std::atomic<int32_t> g_version{-1};
int g_device = -1;               // stays open for the life of the process

// The running pattern watcher; it owns both descriptors. The thread exists
// only in the process that started it: a forked child inherits the record
// but not the thread.
struct Watcher {
  pthread_t thread{};
  int watchFd = -1;
  int stopFd = -1;
  pid_t owner = 0;
  const EngineOps* ops = nullptr;
  WatcherPacing pacing;
  bool loadDue = false;  // the set in the directory has not loaded yet
};
Watcher* g_watcher = nullptr;
std::atomic<pid_t> g_watcherOwner{0};  // g_watcher->owner, readable without g_stateMu
bool g_exitHandlerSet = false;

uint64_t Number(const char* name, uint64_t fallback) {
  char buf[64] = {0};
  if (!g_reader(name, buf, sizeof buf)) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(buf, &end, 10);
  if (errno != 0 || end == buf || buf[0] == '-') return fallback;
  return v;
}

void DeviceRequest() {
  char path[256] = {0};
  if (g_device >= 0 || !g_reader("VxDevice", path, sizeof path)) return;
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;  // no device: nothing to tell it
  uint32_t on = 1;
  (void)ioctl(fd, kDeviceRequest, &on);  // a refused request changes nothing here
  g_device = fd;
}

// Load and commit the set in the current directory; scans go on meanwhile.
int32_t LoadPatterns(const EngineOps* ops) {
  std::lock_guard<std::mutex> lock(g_loadLock);
  int32_t v = ops->load(VX_LOAD_STAGE, kPatternSpec, 0);
  if (v < 0) return -1;
  if (ops->load(VX_LOAD_COMMIT, kPatternSpec, VX_COMMIT_KEY) < 0) return -1;
  return v;
}

bool IsPatternName(const char* name) { return strncasecmp(name, kPatternPrefix, std::strlen(kPatternPrefix)) == 0; }

// Drains the inotify descriptor; true when a pattern file name changed.
bool DrainEvents(int fd) {
  bool pattern = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && IsPatternName(ev->name))) pattern = true;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return pattern;
}

// Arms the change notification on the current directory: names only, plus a
// finished write of a pattern file, so that an update written in place is
// loaded once it is whole. Answers the descriptor or -1.
int ArmWatch() {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return -1;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, cwd, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Watch(const Watcher& w) {
  using Clock = std::chrono::steady_clock;
  const int fd = w.watchFd;
  const WatcherPacing& pacing = w.pacing;
  bool pending = false;           // a reload is due
  Clock::time_point due{};        // when it is due
  int retryMs = pacing.firstRetryMs;
  if (w.loadDue) {
    // The first load failed: retry as after a failed reload.
    pending = true;
    due = Clock::now() + std::chrono::milliseconds(pacing.firstRetryMs);
    retryMs = std::min(pacing.firstRetryMs * 2, pacing.maxRetryMs);
  }
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd fds[2] = {{w.stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      if (DrainEvents(fd)) {
        pending = true;
        due = Clock::now() + std::chrono::milliseconds(pacing.quietMs);
        retryMs = pacing.firstRetryMs;
      }
      continue;
    }
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!pending || Clock::now() < due) continue;
    ReloadLog("reloading the pattern set; scans go on with pattern version " + std::to_string(g_version.load()));
    const auto start = Clock::now();
    int32_t v = LoadPatterns(w.ops);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (v >= 0) {
      g_version = v;
      pending = false;
      ReloadLog("pattern set reloaded: version " + std::to_string(v) + " in " + std::to_string(ms) + " ms");
    } else {
      ReloadLog("pattern set reload failed after " + std::to_string(ms) + " ms; scans go on with pattern version " +
                std::to_string(g_version.load()));
      due = Clock::now() + std::chrono::milliseconds(retryMs);
      retryMs = std::min(retryMs * 2, pacing.maxRetryMs);
    }
  }
}

void* WatcherMain(void* arg) {
  Watch(*static_cast<const Watcher*>(arg));
  return nullptr;
}

// Starts the watcher on an armed descriptor, which it then owns. Without a
// watcher the set in use (or none) simply stays. Call with g_stateMu held.
void StartWatcher(int watchFd, bool loadDue) {
  auto* w = new Watcher;
  w->watchFd = watchFd;
  w->stopFd = eventfd(0, EFD_CLOEXEC);
  w->owner = getpid();
  w->ops = g_ops;
  w->pacing = g_pacing;
  w->loadDue = loadDue;
  if (w->stopFd < 0 || pthread_create(&w->thread, nullptr, WatcherMain, w) != 0) {
    if (w->stopFd >= 0) close(w->stopFd);
    close(watchFd);
    delete w;
    return;
  }
  g_watcher = w;
  g_watcherOwner = w->owner;
}

// Stops the watcher and waits for it: it must not reload into an engine being
// unloaded or destroyed. Call with g_stateMu held.
void StopWatcher() {
  Watcher* w = g_watcher;
  if (!w) return;
  g_watcher = nullptr;
  g_watcherOwner = 0;
  if (w->owner == getpid()) {
    uint64_t one = 1;
    if (write(w->stopFd, &one, sizeof one) != sizeof one) {
      // Cannot be told to stop: leave it its record and descriptors.
      pthread_detach(w->thread);
      return;
    }
    pthread_join(w->thread, nullptr);
  }
  close(w->watchFd);
  close(w->stopFd);
  delete w;
}

// At exit, for a process that ends without scan_terminate. Registered after
// the engine layer's objects were made, so it runs before they are destroyed.
void StopWatcherAtExit() {
  // A forked child has no watcher thread, and its copy of the state lock may
  // have been taken by a thread it does not have.
  if (g_watcherOwner != getpid()) return;
  std::lock_guard<std::mutex> state(g_stateMu);
  StopWatcher();
}

struct Collector {
  int32_t count = 0;
  VirusInfo* head = nullptr;
  VirusInfo* tail = nullptr;
};

void OnFinding(const VxFindingReport* r) {
  auto* c = static_cast<Collector*>(r->user);
  auto* info = static_cast<VirusInfo*>(std::calloc(1, sizeof(VirusInfo)));
  if (!info) return;
  size_t len = strnlen(r->name, std::min(sizeof r->name, sizeof info->virusName - 1));
  std::memcpy(info->virusName, r->name, len);
  if (len > 0 && info->virusName[len - 1] == '*') info->virusName[len - 1] = '\0';
  if (r->detail) {
    // At most 79 characters stay; the record is zero-filled, so it ends there.
    std::memcpy(info->detail, r->detail, strnlen(r->detail, sizeof info->detail - 1));
  }
  info->engineCode1 = r->code1;
  info->engineCode2 = r->code2;
  info->engineCode3 = r->code3;
  info->engineCode4 = r->code4;
  std::memcpy(info->engineData, r->data, sizeof info->engineData);
  if (c->tail) {
    c->tail->next = info;
  } else {
    c->head = info;
  }
  c->tail = info;
  ++c->count;
}

}  // namespace

void SetEngineOps(const EngineOps* ops) {
  std::lock_guard<std::mutex> lock(g_stateMu);
  g_ops = ops ? ops : &kVxcore;
}

void SetSettingReader(SettingReader reader) {
  std::lock_guard<std::mutex> lock(g_stateMu);
  g_reader = reader ? reader : PlatformSetting;
}

void SetWatcherPacing(const WatcherPacing& pacing) {
  std::lock_guard<std::mutex> lock(g_stateMu);
  g_pacing = pacing;
}

VxSettings ReadSettings() {
  VxSettings s{};  // zero: the engine's default
  s.maxFileSize = Number("VxMaxFileSize", 0);
  s.maxScanSize = Number("VxMaxScanSize", 0);
  s.maxFiles = static_cast<uint32_t>(std::min<uint64_t>(Number("VxMaxFiles", 0), UINT32_MAX));
  s.maxRecursion = static_cast<uint32_t>(std::min<uint64_t>(Number("VxMaxRecursion", 0), UINT32_MAX));
  s.maxScanTime = static_cast<uint32_t>(std::min<uint64_t>(Number("VxMaxScanTime", 0), UINT32_MAX));
  s.disableCache = Number("VxDisableCache", 0) ? 1 : 0;
  char dir[sizeof s.tempDir] = {0};
  if (g_reader("VxTempDir", dir, sizeof dir)) std::memcpy(s.tempDir, dir, sizeof s.tempDir - 1);
  return s;
}

}  // namespace scanbridge

using namespace scanbridge;

extern "C" {

int32_t scan_init(void) {
  std::lock_guard<std::mutex> state(g_stateMu);
  if (g_initialised) return g_version;
  DeviceRequest();
  if (g_ops == &kVxcore) VxSetLogSink(PlatformLog);
  VxSettings settings = ReadSettings();
  {
    std::lock_guard<std::mutex> lock(g_loadLock);
    g_ops->configure(&settings);
  }
  // Armed before the first load, so no change after it is missed.
  int watchFd = ArmWatch();
  int32_t v = LoadPatterns(g_ops);
  g_version = v;
  g_initialised = true;
  // The watcher runs whether or not this load succeeded: a good set put into
  // the directory later is loaded without a restart.
  if (watchFd >= 0) {
    if (!g_exitHandlerSet) g_exitHandlerSet = std::atexit(StopWatcherAtExit) == 0;
    StartWatcher(watchFd, v < 0);
  }
  return v;
}

int32_t scan_file(const char* path, VirusInfo** infos) {
  Collector c;
  const EngineOps* ops;
  {
    std::lock_guard<std::mutex> state(g_stateMu);
    ops = g_ops;
  }
  size_t len = path ? strnlen(path, 260) : 260;
  if (len > 259) {
    // A path the request cannot hold would name another file: report, not scan.
    VxFindingReport r;
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.name, sizeof r.name, "Unscanned.Path");
    r.detail = "not scanned: the path is longer than 259 characters";
    r.code1 = VX_KIND_UNSCANNED;
    r.code3 = VX_NOT_CLEANABLE;
    r.user = &c;
    std::memcpy(r.data, VX_DATA_MAGIC, 4);
    std::memset(r.data + 4, 0xFF, 4);
    OnFinding(&r);
  } else {
    VxScanRequest req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.path, path, len);
    req.callback = OnFinding;
    req.types = VX_SCAN_ALL_TYPES;
    req.report = VX_REPORT_ALL;
    req.user = &c;
    FailOnTestFault(req.path);
    ops->scan(&req);
  }
  if (infos) {
    *infos = c.head;
  } else {
    free_virus_info(c.head);
  }
  return c.count;
}

int32_t clean_file(const char* path) {
  const EngineOps* ops;
  {
    std::lock_guard<std::mutex> state(g_stateMu);
    ops = g_ops;
  }
  for (int pass = 0; pass < kMaxCleanPasses; ++pass) {
    VirusInfo* list = nullptr;
    if (scan_file(path, &list) == 0) return 0;
    for (VirusInfo* v = list; v; v = v->next) {
      if (v->detail[0] != '\0') {
        free_virus_info(list);
        return -1;
      }
    }
    const int32_t rc = ops->clean(path, list->engineCode1, list->engineData, 0, 0);
    free_virus_info(list);
    if (rc != 0) return -1;
  }
  return -1;
}

void free_virus_info(VirusInfo* infos) {
  while (infos) {
    VirusInfo* next = infos->next;
    std::free(infos);
    infos = next;
  }
}

int32_t get_pattern_version(void) { return g_version; }

int32_t scan_terminate(void) {
  std::lock_guard<std::mutex> state(g_stateMu);
  StopWatcher();  // first: it must not reload into an engine being unloaded
  int32_t rc;
  {
    std::lock_guard<std::mutex> lock(g_loadLock);
    rc = g_ops->unload();
  }
  g_initialised = false;
  g_version = -1;
  return rc;
}

}  // extern "C"
