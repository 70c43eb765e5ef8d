// env.cc - notes.ini, the server's settings file in the data directory.
//
// The file is a list of `Name=Value` lines; names compare without regard to
// case, the first line of a name wins, other lines (comments, sections) are
// kept as they are. A long-running process sees edits made by others: the
// parsed file is cached and re-read when its inode, size or modification
// time change (and while it was changed moments ago). Writes replace the file atomically (a temporary file, fsync,
// rename) under an advisory lock, so readers never see half a file and two
// writers never lose each other's change.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "services.h"

namespace kd::plat {
namespace {

struct Line {
  std::string raw;   // the line as read, without its end
  std::string key;   // lower-case name; empty for non-setting lines
  std::string value;
};

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

std::vector<Line> Parse(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    Line l;
    l.raw = raw;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string t = Trim(raw);
    size_t eq = t.find('=');
    if (!t.empty() && t[0] != ';' && t[0] != '#' && t[0] != '[' && eq != std::string::npos &&
        eq > 0) {
      l.key = kd::tk::LowerAscii(Trim(t.substr(0, eq)));
      std::string v = t.substr(eq + 1);
      size_t vb = 0;
      while (vb < v.size() && (v[vb] == ' ' || v[vb] == '\t')) ++vb;
      l.value = v.substr(vb);
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

struct Cache {
  std::mutex mu;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {0, 0};
  bool present = false;
  std::vector<Line> lines;
};

Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

std::string IniPath() {
  const std::string& dir = DataDir();
  if (dir.empty()) return {};
  return dir + "/notes.ini";
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Brings the cache up to date with the file on disk. Caller holds c.mu.
void Refresh(Cache& c, const std::string& path) {
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  if (path == c.path) {
    if (!exists && !c.present) return;
    // File times advance in coarse steps: a file changed in the last two
    // seconds may change again without a new time, so it is read anew.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    bool settled = exists && now.tv_sec - st.st_mtim.tv_sec >= 2;
    if (settled && c.present && st.st_dev == c.dev && st.st_ino == c.ino &&
        st.st_size == c.size && st.st_mtim.tv_sec == c.mtime.tv_sec &&
        st.st_mtim.tv_nsec == c.mtime.tv_nsec)
      return;
  }
  c.path = path;
  c.lines.clear();
  c.present = false;
  if (!exists) return;
  std::string text;
  if (!ReadFile(path, &text)) return;
  c.lines = Parse(text);
  c.present = true;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
}

bool ValidName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    if (*p == '=' || *p == '\n' || *p == '\r') return false;
  }
  return !Trim(name).empty();
}

}  // namespace

std::optional<std::string> EnvGet(const std::string& name) {
  std::string path = IniPath();
  if (path.empty()) return std::nullopt;
  std::string key = kd::tk::LowerAscii(Trim(name));
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  Refresh(c, path);
  for (const Line& l : c.lines) {
    if (!l.key.empty() && l.key == key) return l.value;
  }
  return std::nullopt;
}

long EnvGetLong(const std::string& name, long fallback) {
  auto v = EnvGet(name);
  if (!v) return fallback;
  const char* s = v->c_str();
  char* end = nullptr;
  errno = 0;
  long n = strtol(s, &end, 10);
  if (end == s || errno == ERANGE) return fallback;
  return n;
}

}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

BOOL OSGetEnvironmentString(const char* name, char* retValue, WORD bufLen) {
  if (retValue != nullptr && bufLen > 0) retValue[0] = '\0';
  if (name == nullptr) return FALSE;
  auto v = EnvGet(name);
  if (!v) return FALSE;
  if (retValue != nullptr && bufLen > 0) {
    size_t n = v->size() < static_cast<size_t>(bufLen - 1) ? v->size() : bufLen - 1u;
    memcpy(retValue, v->data(), n);
    retValue[n] = '\0';
  }
  return TRUE;
}

long OSGetEnvironmentLong(const char* name) {
  if (name == nullptr) return 0;
  return EnvGetLong(name, 0);
}

STATUS OSSetEnvironmentVariable(const char* name, const char* value) {
  if (!Initialized() || DataDir().empty()) return ERR_NOT_INITIALIZED;
  if (!ValidName(name)) return ERR_BAD_PARAM;
  // A value may not carry a line break: it would add settings of its own.
  if (value != nullptr && strpbrk(value, "\r\n") != nullptr) return ERR_BAD_PARAM;
  const std::string path = IniPath();
  const std::string lockPath = DataDir() + "/.notes.ini.lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return ERR_IO;
  while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }

  std::string text;
  ReadFile(path, &text);  // a missing file is an empty one
  std::vector<Line> lines = Parse(text);
  std::string key = kd::tk::LowerAscii(Trim(name));
  std::string out;
  bool written = false;
  for (const Line& l : lines) {
    if (!l.key.empty() && l.key == key) {
      if (!written && value != nullptr) out += Trim(name) + "=" + value + "\n";
      written = true;  // later lines of the same name are dropped
      continue;
    }
    out += l.raw + "\n";
  }
  if (!written && value != nullptr) out += Trim(name) + "=" + value + "\n";

  STATUS st = NOERROR;
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    st = ERR_IO;
  } else {
    bool ok = kd::tk::WriteAll(fd, out.data(), out.size()) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      unlink(tmp.c_str());
      st = ERR_IO;
    }
  }
  close(lockFd);
  return st;
}

}  // extern "C"
