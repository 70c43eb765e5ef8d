// hooks.cc - the note-hook libraries named in notes.ini NSF_HOOKS.
//
// HooksLoad opens each library once at platform start and calls its
// HookInit with a vector of its own; HooksNoteUpdate / HooksNoteOpen call
// the slots the libraries filled. The set of loaded hooks is an immutable
// snapshot: a caller copies the shared pointer and calls without holding a
// lock, so hooks run concurrently on any number of threads, may themselves
// open and update notes, and a library is closed only once no call into it
// is running.
//
// Nesting: a hook that updates or opens a note from inside its own call
// causes nested hook calls on the same thread. Every hook is asked about a
// nested change except one that is already running on this thread; it is
// skipped for that nested change, so a hook never re-enters itself and the
// nesting depth is bounded by the number of hooks.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/nsfhook.h"
#include "services.h"

namespace kd::plat {
namespace {

struct Hook {
  std::string name;
  void* lib = nullptr;
  NSFHOOKVECTOR vec{};
  ~Hook() {
    if (lib != nullptr) dlclose(lib);
  }
};

using HookSet = std::vector<std::shared_ptr<Hook>>;

struct Hooks {
  std::mutex mu;
  std::shared_ptr<const HookSet> loaded;
  bool isLoaded = false;
  std::set<std::string> reported;  // libraries already reported in the log
};

Hooks& TheHooks() {
  static Hooks* h = new Hooks();
  return *h;
}

std::shared_ptr<const HookSet> Snapshot() {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.loaded;
}

// The hooks running on this thread (for the nesting rule above).
thread_local std::vector<const Hook*> tRunning;

bool RunningHere(const Hook* hook) {
  for (const Hook* r : tRunning)
    if (r == hook) return true;
  return false;
}

struct RunningMark {
  explicit RunningMark(const Hook* hook) { tRunning.push_back(hook); }
  ~RunningMark() { tRunning.pop_back(); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
};

std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  std::string p = buf;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Candidate files for one NSF_HOOKS entry. A path is used as given; a bare
// name is looked for beside the program and in ../lib relative to it only,
// never in the loader's search path.
std::vector<std::string> Candidates(const std::string& entry) {
  if (entry.find('/') != std::string::npos) return {entry};
  std::string file = entry;
  if (file.size() < 3 || file.compare(file.size() - 3, 3, ".so") != 0) {
    if (file.compare(0, 3, "lib") != 0) file = "lib" + file;
    file += ".so";
  }
  std::string dir = ProgramDir();
  if (dir.empty()) return {};
  return {dir + "/" + file, dir + "/../lib/" + file};
}

void ReportOnce(Hooks& h, const std::string& entry, const std::string& text) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    first = h.reported.insert(entry).second;
  }
  if (first) ServerLog(text);
}

}  // namespace

void HooksLoad() {
  Hooks& h = TheHooks();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.isLoaded) return;
    h.isLoaded = true;
  }
  auto set = std::make_shared<HookSet>();
  std::string list = EnvGet("NSF_HOOKS").value_or("");
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = Trim(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;

    void* lib = nullptr;
    std::string error;
    for (const std::string& path : Candidates(entry)) {
      if (access(path.c_str(), F_OK) != 0) continue;
      lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib != nullptr) break;
      const char* e = dlerror();
      error = e ? e : "cannot be loaded";
    }
    if (lib == nullptr) {
      ReportOnce(h, entry,
                 "Note hook " + entry + " not loaded: " + (error.empty() ? "not found" : error));
      continue;
    }
    auto init = reinterpret_cast<HOOKINITPROC>(dlsym(lib, HOOK_INIT_SYMBOL));
    if (init == nullptr) {
      ReportOnce(h, entry, "Note hook " + entry + " not loaded: it has no " HOOK_INIT_SYMBOL);
      dlclose(lib);
      continue;
    }
    auto hook = std::make_shared<Hook>();
    hook->name = entry;
    hook->lib = lib;
    STATUS st = init(&hook->vec);
    if (ERR(st) != NOERROR) {
      ReportOnce(h, entry,
                 "Note hook " + entry + " not loaded: its initialisation failed with status " +
                     std::to_string(ERR(st)));
      continue;  // the destructor closes the library
    }
    set->push_back(std::move(hook));
  }
  std::lock_guard<std::mutex> lock(h.mu);
  h.loaded = std::move(set);
}

void HooksTerm() {
  Hooks& h = TheHooks();
  std::shared_ptr<const HookSet> set;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    set = std::move(h.loaded);
    h.loaded.reset();
    h.isLoaded = false;
  }
  if (set) {
    // Term comes after the last call: wait for calls still running on
    // other threads (each holds a reference to the set).
    for (int i = 0; i < 10000 && set.use_count() > 1; ++i) usleep(1000);
    for (const auto& hook : *set) {
      if (hook->vec.Term != nullptr) hook->vec.Term(&hook->vec);
    }
  }
  // The libraries close when the last running call lets go of the set.
  set.reset();
  // This is the platform's end for the OS half of the library as well.
  SharedDetach();
}

STATUS HooksNoteUpdate(DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD* flags) {
  auto set = Snapshot();
  if (!set || set->empty()) return NOERROR;
  std::string user = UserName();
  WORD localFlags = flags ? *flags : 0;
  WORD* pFlags = flags ? flags : &localFlags;
  for (const auto& hook : *set) {
    if (hook->vec.NoteUpdate == nullptr || RunningHere(hook.get())) continue;
    RunningMark mark(hook.get());
    STATUS st = hook->vec.NoteUpdate(&hook->vec, user.c_str(), nullptr, hDB, noteID, hNote,
                                     pFlags);
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

void HooksNoteOpen(DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD openFlags) {
  auto set = Snapshot();
  if (!set || set->empty()) return;
  std::string user = UserName();
  for (const auto& hook : *set) {
    if (hook->vec.NoteOpen == nullptr || RunningHere(hook.get())) continue;
    RunningMark mark(hook.get());
    hook->vec.NoteOpen(&hook->vec, user.c_str(), nullptr, hDB, noteID, hNote, openFlags);
  }
}

}  // namespace kd::plat
