// install.cc - lock, scratch directory, check by loading, rename into place.
#include "install.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "answer.h"
#include "vxcore/vxcore.h"

namespace kd::sig {
namespace {

// Guards the pattern directory and moves a new file into it only after the engine has loaded it. A
// caller takes the DirectoryLock, clears stale scratch directories, makes a Scratch and puts the
// candidate there; CheckAndInstall then gives it its pattern name, has a child process load it,
// and renames it into the directory. The child reports through a pipe, so a crash or a hang in the
// engine becomes an ordinary failure with a reason.
constexpr char kScratchPrefix[] = ".sigupdate-";

// Ignores a failed removal and returns 0, because any other value would stop nftw and leave the
// rest of the tree.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;
}
// FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool SyncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The engine's first error while the check runs (in the child, on one thread).
std::string g_engineError;
// Only the first message is kept; later ones do not replace it.
void KeepEngineError(int severity, const char* text) {
  if (severity >= 2 && g_engineError.empty() && text) g_engineError = text;
}

// Loads the set named by spec in a child process: answers the version the
// engine read (negative when it refused the set) and its reason in *error.
int32_t LoadInChild(const std::string& spec, int seconds, std::string* error) {
  int fds[2];
  // Close-on-exec keeps both ends out of any program started from this process; a plain fork still
  // copies them, which the check relies on.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = Errno("cannot start the check");
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = Errno("cannot start the check");
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    g_engineError.clear();
    VxSetLogSink(KeepEngineError);
    int32_t v = VxLoadPatterns(VX_LOAD_STAGE, spec.c_str(), 0);
    // The answer is the raw bytes of the version followed by up to 1000 characters of error text.
    // Raw bytes will do, as both ends are the same program on the same machine.
    std::string answer(reinterpret_cast<const char*>(&v), sizeof v);
    answer += g_engineError.substr(0, 1000);
    const char* p = answer.data();
    size_t left = answer.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);  // no exit handlers of the parent's libraries in the child
  }
  // The parent must drop its copy of the write end, or read would never report the end of the data
  // once the child is gone.
  close(fds[1]);
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time. Timeouts and poll errors lead back to the top, where the
    // deadline decides.
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    answer.append(buf, static_cast<size_t>(r));
  }
  close(fds[0]);
  // The kill must come before waitpid, which would otherwise block for as long as the engine is
  // stuck.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child on each path, so no zombie stays behind. It also means the child's inherited
  // copy of the lock descriptor is gone before the caller releases the lock.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    *error = "the engine took longer than " + std::to_string(seconds) + " s to load it";
    return -1;
  }
  if (WIFSIGNALED(status)) {
    *error = "the engine ended on it with signal " + std::to_string(WTERMSIG(status));
    return -1;
  }
  // The child ended without a signal but wrote less than a version, for example because its write
  // failed.
  if (answer.size() < sizeof(int32_t)) {
    *error = "the check gave no answer";
    return -1;
  }
  int32_t v = 0;
  std::memcpy(&v, answer.data(), sizeof v);
  *error = answer.substr(sizeof v);
  return v;
}

}  // namespace

int InstalledVersion(const std::string& dir) {
  int found = 0;
  // Runs upwards, so the last hit is the highest: with 120 and 345 present, found ends as 345. A
  // name that stat cannot reach counts as absent.
  for (int v = kMinVersion; v <= kMaxVersion; ++v) {
    struct stat st;
    if (stat((dir + "/" + PatternFileName(v)).c_str(), &st) == 0) found = v;
  }
  return found;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

bool DirectoryLock::Acquire(const std::string& dir, int waitSeconds, bool* busy, std::string* why) {
  *busy = false;
  // The lock is on the directory itself, so no lock file appears in it.
  fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    *why = Errno("cannot open the pattern directory " + dir);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    // Tried before the deadline is looked at, so even a wait of 0 s makes one attempt. After that
    // it tries again about every 100 ms.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *why = Errno("cannot lock the pattern directory " + dir);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *busy = true;
      *why = "another update held the pattern directory for " + std::to_string(waitSeconds) + " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(fd_);
  fd_ = -1;
  return false;
}

Scratch::~Scratch() {
  // An empty path means Make did not succeed, so there is nothing to remove.
  if (!path_.empty()) RemoveTree(path_);
}

bool Scratch::Make(const std::string& dir, std::string* why) {
  std::string tmpl = dir + "/" + kScratchPrefix + "XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {  // mode 0700
    *why = Errno("cannot make a work directory in " + dir);
    return false;
  }
  path_ = buf.data();
  return true;
}

void RemoveStaleScratch(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    // sizeof counts the terminating null, so 12 - 1 = 11 characters are compared and any ending
    // matches.
    if (std::strncmp(e->d_name, kScratchPrefix, sizeof kScratchPrefix - 1) != 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so a link with such a name is left alone, as is a directory of
    // another user.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) stale.push_back(path);
  }
  closedir(d);
  // Removed only after the listing is closed, so the directory does not change while readdir walks
  // it.
  for (const std::string& p : stale) RemoveTree(p);
}

Installed CheckAndInstall(const std::string& dir, const Scratch& scratch, const std::string& candidate,
                          int version, bool replace, int checkSeconds, std::string* why) {
  const std::string name = PatternFileName(version);
  const std::string staged = scratch.File(name);
  // The rename is skipped when the candidate already bears its pattern name in the scratch
  // directory.
  if (candidate != staged && rename(candidate.c_str(), staged.c_str()) != 0) {
    *why = Errno("cannot name the work file " + staged);
    return Installed::kWriteFailed;
  }
  // Loaded alone, the file must be a pattern set of exactly that version.
  const std::string spec = scratch.path() + "/" + kPatternPrefix + "*";
  std::string error;
  int32_t loaded = LoadInChild(spec, checkSeconds, &error);
  // One test covers both failures: a refusal is negative and so differs from any pattern version,
  // and a file that loads as 346 when 345 was announced is refused too.
  if (loaded != version) {
    *why = loaded >= 0 ? "the engine read version " + std::to_string(loaded)
                       : "the engine refused it: " + (error.empty() ? std::string("no reason given") : error);
    return Installed::kDoesNotLoad;
  }
  // The contents go to disk before the rename; otherwise a power loss could leave the final name
  // on an incomplete file.
  if (!SyncPath(staged, O_RDONLY)) {
    *why = Errno("cannot write " + staged + " to disk");
    return Installed::kWriteFailed;
  }
  const std::string target = dir + "/" + name;
  // Scratch lies inside dir, so this stays on one file system and is atomic. RENAME_NOREPLACE
  // makes the test for an existing file part of the same step.
  int rc = replace ? rename(staged.c_str(), target.c_str())
                   : renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    if (!replace && errno == EEXIST) {
      *why = target + " is there already";
      return Installed::kAlreadyThere;
    }
    *why = Errno("cannot put the pattern file in place as " + target);
    return Installed::kWriteFailed;
  }
  // The new name is on disk before the update says it is done.
  (void)SyncPath(dir, O_RDONLY | O_DIRECTORY);
  return Installed::kInstalled;
}

}  // namespace kd::sig
