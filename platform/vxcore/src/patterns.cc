// Pattern files: listing, recognising by content, loading into an engine.
//
// cl_load chooses its parser by the file name's ending alone, so each pattern
// file is copied into a private 0700 directory under the ending its content
// calls for. The copy also pins the content against an update running now.
#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "platform/toolkit.h"

namespace vx {
namespace {

bool AllOf(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The 7th field of a container header: a signed database carries a long
// digital signature there, ours carry a placeholder.
bool HeaderIsSigned(std::string_view head) {
  std::string_view line = head.substr(0, std::min<size_t>(head.size(), 512));
  auto fields = Split(line, ':');
  return fields.size() > 7 && fields[6].size() >= 40;
}

bool IsHashLine(std::string_view line, size_t* hexLen) {
  auto f = Split(line, ':');
  if (f.size() < 3) return false;
  if (!AllOf(f[0], isxdigit)) return false;
  if (f[1] != "*" && !AllOf(f[1], isdigit)) return false;
  if (f[2].empty()) return false;
  *hexLen = f[0].size();
  return true;
}

bool IsBodyLine(std::string_view line) {
  auto f = Split(line, ':');
  if (f.size() < 4 || f[0].empty()) return false;
  if (!AllOf(f[1], isdigit)) return false;
  return !f[3].empty() && f[2] != "";
}

bool IsLogicalLine(std::string_view line) {
  auto f = Split(line, ';');
  return f.size() >= 4 && !f[0].empty() && f[1].find("Target:") != std::string_view::npos;
}

bool CopyFile(const std::string& from, const std::string& to, std::string* why) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *why = "cannot open " + from + ": " + std::strerror(errno);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    *why = "cannot create " + to + ": " + std::strerror(errno);
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (!kd::tk::WriteAll(out, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (!ok) *why = "cannot copy " + from + ": " + std::strerror(errno);
  close(in);
  if (close(out) != 0 && ok) {
    *why = "cannot write " + to;
    ok = false;
  }
  return ok;
}

std::string ReadHead(const std::string& path, size_t max) {
  std::string head;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return head;
  head.resize(max);
  size_t n = std::fread(head.data(), 1, max, f);
  std::fclose(f);
  head.resize(n);
  return head;
}

// Errors libclamav reports while a set loads (it may still answer success).
thread_local std::string* load_errors = nullptr;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

void RemoveTree(const std::string& dir) { nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void NoteLoadError(const char* msg) {
  if (load_errors && load_errors->empty()) *load_errors = msg;
}
bool LoadInProgress() { return load_errors != nullptr; }

PatternKind SniffPattern(std::string_view head) {
  if (head.substr(0, 11) == "ClamAV-VDB:") {
    return HeaderIsSigned(head) ? PatternKind::kCvd : PatternKind::kCud;
  }
  // First line that is neither blank nor a comment decides.
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    bool complete = end != std::string_view::npos;
    std::string_view line = head.substr(pos, complete ? end - pos : std::string_view::npos);
    pos = complete ? end + 1 : head.size();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    size_t hexLen = 0;
    if (IsHashLine(line, &hexLen)) {
      if (hexLen == 32) return PatternKind::kHdb;
      if (hexLen == 40 || hexLen == 64) return PatternKind::kHsb;
      return PatternKind::kUnknown;
    }
    if (IsLogicalLine(line)) return PatternKind::kLdb;
    if (IsBodyLine(line)) return PatternKind::kNdb;
    return PatternKind::kUnknown;
  }
  return PatternKind::kUnknown;
}

const char* PatternExtension(PatternKind kind) {
  switch (kind) {
    case PatternKind::kCud: return ".cud";
    case PatternKind::kCvd: return ".cvd";
    case PatternKind::kNdb: return ".ndb";
    case PatternKind::kHdb: return ".hdb";
    case PatternKind::kHsb: return ".hsb";
    case PatternKind::kLdb: return ".ldb";
    case PatternKind::kUnknown: break;
  }
  return nullptr;
}

bool ListPatterns(const std::string& spec, PatternSet* set, std::string* why) {
  size_t slash = spec.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "." : spec.substr(0, slash);
  std::string prefix = slash == std::string::npos ? spec : spec.substr(slash + 1);
  if (dir.empty()) dir = "/";
  if (prefix.empty() || prefix.back() != '*' || prefix.find('*') != prefix.size() - 1) {
    *why = "pattern file mask must end in '*': " + spec;
    return false;
  }
  prefix.pop_back();
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *why = "cannot read pattern directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  set->files.clear();
  set->version = -1;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 3) continue;
    if (strncasecmp(name.data(), prefix.c_str(), prefix.size()) != 0) continue;
    std::string_view suffix = name.substr(prefix.size());
    if (!AllOf(suffix, isdigit)) continue;
    set->files.push_back(dir + "/" + std::string(name));
    set->version = std::max(set->version, std::atoi(std::string(suffix).c_str()));
  }
  closedir(d);
  std::sort(set->files.begin(), set->files.end());
  if (set->files.empty()) {
    *why = "no pattern files " + spec;
    return false;
  }
  return true;
}

Engine::~Engine() {
  if (cl) cl_engine_free(cl);
  // libclamav removes its per-scan directories; whatever a crash left goes too.
  if (!tempDir.empty()) RemoveTree(tempDir);
  if (tempDirLock >= 0) close(tempDirLock);
}

constexpr char kStagePrefix[] = ".vxload-";

void RemoveLeftDirs(const std::string& parent, const char* prefix, bool (*keep)(int fd)) {
  DIR* d = opendir(parent.c_str());
  if (!d) return;
  const time_t now = time(nullptr);
  const size_t prefixLen = std::strlen(prefix);
  std::vector<std::string> left;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix, prefixLen) != 0) continue;
    std::string path = parent + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_mtime + 3600 < now && !(keep && keep(fd)))
      left.push_back(std::move(path));
    close(fd);
  }
  closedir(d);
  for (const std::string& path : left) RemoveTree(path);
}

// A private directory for the files the loader reads: inside the pattern
// directory when we may write there, so that the files can be linked rather
// than copied; else under TMPDIR.
std::string MakeStageDir(const PatternSet& set) {
  std::vector<std::string> parents;
  if (!set.files.empty()) {
    size_t slash = set.files[0].find_last_of('/');
    parents.push_back(slash == std::string::npos ? "." : set.files[0].substr(0, slash));
    // Killed loads' links would keep removed pattern files on the disk; a
    // load never takes an hour.
    RemoveLeftDirs(parents.back(), kStagePrefix, nullptr);
  }
  const char* base = std::getenv("TMPDIR");
  if (base && *base) parents.emplace_back(base);
  parents.emplace_back("/tmp");
  for (const auto& parent : parents) {
    std::string tmpl = parent + "/" + kStagePrefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) return buf.data();  // mkdtemp makes it 0700
  }
  return "";
}

EnginePtr LoadSet(const PatternSet& set, std::string* why) {
  std::string stageDir = MakeStageDir(set);
  if (stageDir.empty()) {
    *why = std::string("cannot make a private pattern directory: ") + std::strerror(errno);
    return nullptr;
  }

  EnginePtr engine = NewEngine();
  engine->cl = cl_engine_new();
  engine->version = set.version;
  bool ok = engine->cl != nullptr;
  if (!ok) *why = "cannot create an engine";
  std::vector<std::string> copies;
  std::string errors;
  load_errors = &errors;
  for (size_t i = 0; ok && i < set.files.size(); ++i) {
    const std::string& file = set.files[i];
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = file + " is not a regular file";
      ok = false;
      break;
    }
    // The loader knows a file's kind by its ending only: each file goes to
    // the private directory under a name with the ending its content calls
    // for. A link costs nothing and leaves nothing to free; a copy is the
    // way across file systems. What is sniffed is what is loaded.
    std::string staged = stageDir + "/p" + std::to_string(i);
    if (link(file.c_str(), staged.c_str()) != 0 && !CopyFile(file, staged, why)) {
      ok = false;
      break;
    }
    copies.push_back(staged);
    PatternKind kind = SniffPattern(ReadHead(staged, 4096));
    const char* ext = PatternExtension(kind);
    if (!ext) {
      *why = file + " is not a pattern file";
      ok = false;
      break;
    }
    std::string copy = staged + ext;
    if (rename(staged.c_str(), copy.c_str()) != 0) {
      *why = "cannot name " + staged + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    copies.back() = copy;
    unsigned signo = 0;
    // Never bytecode: signed or not, it is code we did not vet.
    unsigned options = CL_DB_STDOPT & ~(CL_DB_BYTECODE | CL_DB_BYTECODE_UNSIGNED);
    cl_error_t rc = cl_load(copy.c_str(), engine->cl, &signo, options);
    if (rc != CL_SUCCESS) {
      *why = file + ": " + cl_strerror(rc) + (errors.empty() ? "" : " (" + errors + ")");
      ok = false;
    } else if (!errors.empty()) {
      *why = file + ": " + errors;
      ok = false;
    } else if (signo == 0) {
      *why = file + " holds no signatures";
      ok = false;
    }
    engine->signatures += signo;
  }
  load_errors = nullptr;
  for (const auto& c : copies) unlink(c.c_str());
  rmdir(stageDir.c_str());
  if (!ok) return nullptr;  // a failed load leaves a half-loaded engine: drop it
  return engine;
}

}  // namespace vx
