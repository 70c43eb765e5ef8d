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
//
// A hook that is named but cannot be loaded stops the platform's start: a
// process that stored notes past a missing hook would let every change it
// makes (new mail among them) go by unseen. The reason goes to standard
// error and to the server log, and the start fails with ERR_HOOK_NOT_LOADED.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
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

std::string DirOf(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return DirOf(buf);
}

// The directory of this library: in the build it is the library output
// directory, in an installation the libdir, the places hooks are put beside
// it.
std::string PlatformLibDir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&HooksLoad), &info) == 0 || info.dli_fname == nullptr)
    return {};
  char real[PATH_MAX];
  if (realpath(info.dli_fname, real) == nullptr) return {};
  return DirOf(real);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The directories a bare hook name is looked for in, in this order: the
// notes.ini setting NSF_HOOK_DIR (relative to the data directory unless
// absolute), beside the program, ../lib relative to it, beside the platform
// library, and the install libdir. Never the loader's search path.
std::vector<std::string> HookDirs() {
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string& given) {
    if (given.empty()) return;
    char real[PATH_MAX];
    std::string d = realpath(given.c_str(), real) != nullptr ? std::string(real) : given;
    for (const std::string& have : dirs)
      if (have == d) return;
    dirs.push_back(d);
  };
  std::string configured = Trim(EnvGet("NSF_HOOK_DIR").value_or(""));
  if (!configured.empty() && configured[0] != '/') configured = DataDir() + "/" + configured;
  add(configured);
  std::string program = ProgramDir();
  if (!program.empty()) {
    add(program);
    add(program + "/../lib");
  }
  add(PlatformLibDir());
#ifdef KELDOR_INSTALL_LIBDIR
  add(KELDOR_INSTALL_LIBDIR);
#endif
  return dirs;
}

// Candidate files for one NSF_HOOKS entry: a path is used as given, a bare
// name ("notehook", "libnotehook" or "libnotehook.so") in each hook
// directory.
std::vector<std::string> Candidates(const std::string& entry, const std::vector<std::string>& dirs) {
  if (entry.find('/') != std::string::npos) return {entry};
  std::string file = entry;
  if (file.size() < 3 || file.compare(file.size() - 3, 3, ".so") != 0) {
    if (file.compare(0, 3, "lib") != 0) file = "lib" + file;
    file += ".so";
  }
  std::vector<std::string> out;
  for (const std::string& d : dirs) out.push_back(d + "/" + file);
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Loads one entry: on success the hook, initialised; else null and the
// reason in *why.
std::shared_ptr<Hook> LoadOne(const std::string& entry, const std::vector<std::string>& dirs,
                              std::string* why) {
  void* lib = nullptr;
  std::string error;
  std::vector<std::string> tried = Candidates(entry, dirs);
  for (const std::string& path : tried) {
    if (access(path.c_str(), F_OK) != 0) continue;
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    const char* e = dlerror();
    error = e ? e : path + " cannot be loaded";
  }
  if (lib == nullptr) {
    if (!error.empty()) {
      *why = error;
    } else if (entry.find('/') != std::string::npos) {
      *why = "no such file";
    } else {
      *why = "not found in " + (dirs.empty() ? std::string("any directory") : Joined(dirs));
    }
    return nullptr;
  }
  auto init = reinterpret_cast<HOOKINITPROC>(dlsym(lib, HOOK_INIT_SYMBOL));
  if (init == nullptr) {
    *why = "it has no " HOOK_INIT_SYMBOL;
    dlclose(lib);
    return nullptr;
  }
  auto hook = std::make_shared<Hook>();
  hook->name = entry;
  hook->lib = lib;
  STATUS st = init(&hook->vec);
  if (ERR(st) != NOERROR) {
    *why = "its initialisation failed with status " + std::to_string(ERR(st));
    return nullptr;  // the destructor closes the library
  }
  return hook;
}

void TermAll(const HookSet& set) {
  for (const auto& hook : set) {
    if (hook->vec.Term != nullptr) hook->vec.Term(&hook->vec);
  }
}

}  // namespace

STATUS HooksLoad() {
  Hooks& h = TheHooks();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.isLoaded) return NOERROR;
  }
  auto set = std::make_shared<HookSet>();
  std::string list = EnvGet("NSF_HOOKS").value_or("");
  std::vector<std::string> dirs;
  bool haveDirs = false;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = Trim(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (!haveDirs) {
      dirs = HookDirs();
      haveDirs = true;
    }
    std::string why;
    std::shared_ptr<Hook> hook = LoadOne(entry, dirs, &why);
    if (!hook) {
      std::string text = "Note hook " + entry + " cannot be loaded: " + why +
                         "; the platform does not start without it";
      // Standard error shows it (on the console too, for the server and its
      // tasks), so the log line is not echoed a second time.
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      ServerLog(text, LogEcho::kFileOnly);
      // The hooks loaded so far were initialised: they end as they would
      // at NotesTerm.
      TermAll(*set);
      return ERR_HOOK_NOT_LOADED;
    }
    set->push_back(std::move(hook));
  }
  std::lock_guard<std::mutex> lock(h.mu);
  h.loaded = std::move(set);
  h.isLoaded = true;
  return NOERROR;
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
    TermAll(*set);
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

void HooksNoteUpdated(DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD flags) {
  auto set = Snapshot();
  if (!set || set->empty()) return;
  std::string user = UserName();
  for (const auto& hook : *set) {
    if (hook->vec.NoteUpdated == nullptr || RunningHere(hook.get())) continue;
    RunningMark mark(hook.get());
    hook->vec.NoteUpdated(&hook->vec, user.c_str(), nullptr, hDB, noteID, hNote, flags);
  }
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
