// runtime.cc - the process state of the platform: data directory, user name,
// start and end.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "db_internal.h"
#include "handles.h"
#include "internal.h"
#include "platform/notes.h"
#include "services.h"

namespace kd::plat {
namespace {

struct Runtime {
  std::mutex mu;
  std::string dataDir;
  std::string user;
  bool initialized = false;
};

Runtime& State() {
  static Runtime* r = new Runtime();  // used until exit, by hooks as well
  return *r;
}

STATUS Init(const char* dataDir, const char* userName) {
  std::string dir;
  if (dataDir && *dataDir) {
    dir = dataDir;
  } else if (const char* env = getenv("KELDOR_DATA"); env && *env) {
    dir = env;
  } else {
    dir = ".";
  }
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return ERR_FILE_NOT_FOUND;
  struct stat st;
  if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return ERR_FILE_NOT_FOUND;
  std::string abs = real;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  {
    std::lock_guard<std::mutex> lock(State().mu);
    State().dataDir = abs;
    State().initialized = true;
  }
  // The user: given, else the environment, else the server's own name.
  std::string user;
  if (userName && *userName) {
    user = userName;
  } else if (const char* env = getenv("KELDOR_USER"); env && *env) {
    user = env;
  } else {
    char buf[MAXUSERNAME] = {0};
    if (OSGetEnvironmentString("ServerName", buf, sizeof buf)) user = buf;
  }
  {
    std::lock_guard<std::mutex> lock(State().mu);
    State().user = user;
  }
  TakeReadyNotice();
  if (STATUS hooks = HooksLoad(); hooks != NOERROR) {
    // Not started: nothing may be stored past the missing hook. What the
    // hooks loaded before it opened is closed as at the platform's end.
    NotesTerm();
    return hooks;
  }
  return NOERROR;
}

}  // namespace

const std::string& DataDir() { return State().dataDir; }

std::string UserName() {
  std::lock_guard<std::mutex> lock(State().mu);
  return State().user;
}

bool Initialized() { return State().initialized; }

}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

STATUS NotesInitExtended(int argc, char** argv) { return Init(nullptr, nullptr); }

STATUS NotesInitDataDir(const char* dataDir, const char* userName) {
  return Init(dataDir, userName);
}

void NotesTerm(void) {
  if (!Initialized()) return;
  HooksTerm();
  auto& table = HandleTable::Instance();
  for (auto kind : {HandleKind::kNote, HandleKind::kDatabase, HandleKind::kFormula,
                    HandleKind::kIdTable}) {
    for (DHANDLE h : table.OpenHandles(kind)) table.Remove(h, kind);
  }
  // The connections kept for reuse close with the platform.
  CloseIdleDbFiles();
  std::lock_guard<std::mutex> lock(State().mu);
  State().initialized = false;
}

const char* OSGetDataDirectory(void) { return State().dataDir.c_str(); }

}  // extern "C"
