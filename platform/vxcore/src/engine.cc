// The engine in use, the load and swap of pattern sets, and the C entry points.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"

namespace vx {
namespace {

constexpr uint64_t kDefaultMaxFileSize = 100ull << 20;
constexpr uint64_t kDefaultMaxScanSize = 400ull << 20;
constexpr uint32_t kDefaultMaxFiles = 10000;
constexpr uint32_t kDefaultMaxRecursion = 17;
constexpr uint32_t kDefaultMaxScanTime = 120000;
// libclamav cannot map files larger than this.
constexpr uint64_t kEngineFileSizeCap = (2ull << 30) - 3;

std::mutex g_mu;          // guards everything below
EnginePtr g_active;       // compiled, in use
EnginePtr g_staged;       // loaded, waiting for commit
VxSettings g_settings{};  // for the next compile
VxSettings g_activeSettings{};
VxLogSink g_sink = nullptr;
std::deque<std::string> g_recent;  // messages when no sink is set
std::once_flag g_initOnce;

void MessageCallback(enum cl_msg severity, const char* /*fullmsg*/, const char* msg, void* /*context*/);

void InitOnce() {
  std::call_once(g_initOnce, [] {
    // Before cl_init: from here on libclamav writes nothing to standard error.
    cl_set_clcb_msg(MessageCallback);
    cl_init(CL_INIT_DEFAULT);
  });
}

VxSettings Resolve(VxSettings s) {
  if (s.maxFileSize == 0) s.maxFileSize = kDefaultMaxFileSize;
  s.maxFileSize = std::min(s.maxFileSize, kEngineFileSizeCap);
  if (s.maxScanSize == 0) s.maxScanSize = kDefaultMaxScanSize;
  if (s.maxFiles == 0) s.maxFiles = kDefaultMaxFiles;
  if (s.maxRecursion == 0) s.maxRecursion = kDefaultMaxRecursion;
  if (s.maxScanTime == 0) s.maxScanTime = kDefaultMaxScanTime;
  s.tempDir[sizeof s.tempDir - 1] = '\0';
  return s;
}

// Frees engines let go of, one after another, off the scanning threads.
class Reaper {
 public:
  void Retire(Engine* engine) {
    std::unique_lock<std::mutex> lock(mu_);
    if (owner_ == 0) {
      owner_ = getpid();
      std::thread([this] { Run(); }).detach();
    } else if (owner_ != getpid()) {
      // A forked child has no such thread: it frees the engine itself.
      lock.unlock();
      delete engine;
      return;
    }
    queue_.push_back(engine);
    wake_.notify_one();
  }

  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    if (owner_ != getpid()) return;
    done_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Engine* engine = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      delete engine;
      lock.lock();
      busy_ = false;
      if (queue_.empty()) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Engine*> queue_;
  bool busy_ = false;
  pid_t owner_ = 0;
};

Reaper& TheReaper() {
  static Reaper* reaper = new Reaper;  // never destroyed: its thread outlives exit
  return *reaper;
}

}  // namespace

EnginePtr NewEngine() {
  return EnginePtr(new Engine, [](Engine* e) { TheReaper().Retire(e); });
}

void WaitForRetiredEngines() { TheReaper().Drain(); }

// The scan running on this thread, so that libclamav's errors (which come
// without a context when the scan cannot even start) reach its result.
thread_local std::string* t_scanError = nullptr;

namespace {
void MessageCallback(enum cl_msg severity, const char* /*fullmsg*/, const char* msg, void* /*context*/) {
  std::string text = msg ? msg : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  int level = severity == CL_MSG_ERROR ? 2 : severity == CL_MSG_WARN ? 1 : 0;
  if (level == 2) {
    if (LoadInProgress()) NoteLoadError(text.c_str());
    if (t_scanError && t_scanError->empty()) *t_scanError = text;
  }
  Log(level, text);
}
}  // namespace

void Log(int severity, const std::string& text) {
  VxLogSink sink;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    sink = g_sink;
    if (!sink) {
      g_recent.push_back(text);
      if (g_recent.size() > 64) g_recent.pop_front();
      return;
    }
  }
  sink(severity, text.c_str());
}

VxSettings CurrentSettings() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_activeSettings;
}

EnginePtr CurrentEngine() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_active;
}

cl_scan_options ScanOptions() {
  cl_scan_options o{};
  o.parse = ~0u;
  o.general = CL_SCAN_GENERAL_HEURISTICS | CL_SCAN_GENERAL_ALLMATCHES;
  o.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE |
                CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  o.mail = 0;
  o.dev = 0;
  return o;
}

constexpr char kScanDirPrefix[] = "vxscan.";

// Whether a scan directory is another user's, or held by a live engine
// (each holds a lock on its own, which ends with its process).
bool KeptForItsEngine(int fd) {
  struct stat st;
  return fstat(fd, &st) != 0 || st.st_uid != geteuid() || flock(fd, LOCK_EX | LOCK_NB) != 0;
}

bool CompileEngine(Engine* engine, const VxSettings& s, std::string* why) {
  cl_engine* e = engine->cl;
  struct {
    cl_engine_field field;
    long long value;
  } limits[] = {
      {CL_ENGINE_MAX_FILESIZE, static_cast<long long>(s.maxFileSize)},
      {CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(s.maxScanSize)},
      {CL_ENGINE_MAX_FILES, s.maxFiles},
      {CL_ENGINE_MAX_RECURSION, s.maxRecursion},
      {CL_ENGINE_MAX_SCANTIME, s.maxScanTime},
      {CL_ENGINE_DISABLE_CACHE, s.disableCache ? 1 : 0},
  };
  for (const auto& l : limits) {
    if (cl_engine_set_num(e, l.field, l.value) != CL_SUCCESS) {
      *why = "cannot set an engine limit";
      return false;
    }
  }
  // A private temporary directory that we know is writable: libclamav answers
  // clean for every file when it cannot make its scan directory.
  const char* env = std::getenv("TMPDIR");
  std::string parent = s.tempDir[0] ? s.tempDir : (env && *env ? env : "/tmp");
  // A kill gives an engine no chance to remove its own directory, which may
  // hold archive members of infected files. An unlocked one changed within
  // the hour stays: it may be an engine just starting, or one of a version
  // that took no lock.
  RemoveLeftDirs(parent, kScanDirPrefix, KeptForItsEngine);
  std::string tmpl = parent + "/" + kScanDirPrefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    *why = "cannot make the scan directory under " + parent + ": " + std::strerror(errno);
    return false;
  }
  engine->tempDir = buf.data();
  // Held while the engine lives, and by nothing once its process is gone.
  engine->tempDirLock = open(engine->tempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (engine->tempDirLock < 0 || flock(engine->tempDirLock, LOCK_EX | LOCK_NB) != 0) {
    *why = "cannot lock the scan directory " + engine->tempDir + ": " + std::strerror(errno);
    return false;
  }
  if (access(engine->tempDir.c_str(), W_OK | X_OK) != 0 ||
      cl_engine_set_str(e, CL_ENGINE_TMPDIR, engine->tempDir.c_str()) != CL_SUCCESS) {
    *why = "scan directory " + engine->tempDir + " is not usable";
    return false;
  }
  InstallScanCallbacks(e);
  cl_error_t rc = cl_engine_compile(e);
  if (rc != CL_SUCCESS) {
    *why = std::string("cannot compile the pattern set: ") + cl_strerror(rc);
    return false;
  }
  engine->compiled = true;
  return true;
}

}  // namespace vx

using namespace vx;

extern "C" {

int32_t VxConfigure(const VxSettings* settings) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_settings = settings ? *settings : VxSettings{};
  return 0;
}

void VxSetLogSink(VxLogSink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = sink;
}

int32_t VxLoadPatterns(int32_t mode, const char* spec, int32_t param) {
  InitOnce();
  if (!spec) return -1;
  std::string why;
  if (mode == VX_LOAD_STAGE && param == 0) {
    PatternSet set;
    if (!ListPatterns(spec, &set, &why)) {
      Log(2, "pattern set refused: " + why);
      return -1;
    }
    EnginePtr engine = LoadSet(set, &why);
    if (!engine) {
      Log(2, "pattern set refused: " + why);
      return -1;
    }
    Log(0, "pattern set " + std::to_string(set.version) + " read: " +
               std::to_string(engine->signatures) + " signatures in " +
               std::to_string(set.files.size()) + " files");
    std::lock_guard<std::mutex> lock(g_mu);
    g_staged = engine;
    return set.version;
  }
  if (mode == VX_LOAD_COMMIT && param == VX_COMMIT_KEY) {
    EnginePtr engine;
    VxSettings settings;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      engine = std::move(g_staged);
      g_staged.reset();
      settings = Resolve(g_settings);
    }
    if (!engine) {
      int32_t v = VxLoadPatterns(VX_LOAD_STAGE, spec, 0);
      if (v < 0) return -1;
      std::lock_guard<std::mutex> lock(g_mu);
      engine = std::move(g_staged);
      g_staged.reset();
    }
    if (!engine || !CompileEngine(engine.get(), settings, &why)) {
      if (!why.empty()) Log(2, "pattern set refused: " + why);
      return -1;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_active = engine;  // the old engine goes once its last scan returns
    g_activeSettings = settings;
    return engine->version;
  }
  return -1;
}

int32_t VxUnload(void) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_active.reset();
    g_staged.reset();
  }
  WaitForRetiredEngines();
  return 0;
}

int32_t VxScan(VxScanRequest* req) {
  if (!req) return 0;
  InitOnce();
  EnginePtr engine;
  VxSettings settings;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    engine = g_active;
    settings = g_activeSettings;
  }
  ScanResult result;
  size_t len = strnlen(req->path, sizeof req->path);
  if (len == sizeof req->path) {
    Finding f;
    f.name = "Unscanned.Path";
    f.kind = VX_KIND_UNSCANNED;
    f.detail = "not scanned: the path does not fit the scan request";
    result.findings.push_back(f);
  } else {
    result = ScanPath(engine, settings, std::string(req->path, len));
  }
  int32_t count = 0;
  for (const Finding& f : result.findings) {
    VxFindingReport rep;
    std::memset(&rep, 0, sizeof rep);
    rep.size = sizeof rep;
    rep.detail = f.detail.empty() ? nullptr : f.detail.c_str();
    std::string shown = ShortenName(f.name);
    std::memcpy(rep.name, shown.data(), std::min(shown.size(), sizeof rep.name - 1));
    rep.code1 = f.kind;
    rep.code2 = f.depth;
    rep.code3 = f.cleanable ? 0 : VX_NOT_CLEANABLE;
    rep.user = req->user;
    rep.code4 = 0;
    EncodeData(f, rep.data);
    ++count;
    if (req->callback) req->callback(&rep);
  }
  return count;
}

int32_t VxClean(const char* path, uint16_t code1, const unsigned char* data, int32_t, int32_t) {
  if (!path || !data) return -1;
  if (code1 != VX_KIND_MEMBER) return -1;  // a whole file or an unscanned one cannot be cleaned
  Finding named;
  bool cut = false;
  if (!DecodeData(data, &named, &cut)) return -1;
  EnginePtr engine;
  VxSettings settings;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    engine = g_active;
    settings = g_activeSettings;
  }
  if (!engine) return -1;
  return CleanZip(engine, settings, path, named, cut);
}

}  // extern "C"
