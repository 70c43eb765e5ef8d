// db_registry.cc - the connections of a process: every open database file
// has one connection per lane that the handles opened on that lane share,
// and the files used last stay open after their last handle closes. Each
// thread that opens databases gets a lane of its own (up to kLanes, then
// they are shared round), so the workers of a task read and write the same
// file side by side, as separate processes do, instead of queueing on one
// connection's lock; a single-threaded program has one lane, as before. A
// fork() leaves the parent's connections to the parent.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "db_internal.h"

namespace kd::plat {
namespace {

constexpr int kLanes = 8;

// This thread's lane: given out in turn the first time it opens a file.
int Lane() {
  static std::atomic<int> next{0};
  thread_local int lane = next++ % kLanes;
  return lane;
}

std::string KeyOf(const std::string& fsPath, int lane) { return fsPath + '\n' + std::to_string(lane); }

// Every open database file of this process, by path and lane, so the
// handles of a lane share one connection.
std::mutex registry_mu;
std::unordered_map<std::string, std::weak_ptr<DbFile>>& Registry() {
  static auto* r = new std::unordered_map<std::string, std::weak_ptr<DbFile>>();
  return *r;
}

// The connections used last on each lane, most recent first. Holding them
// keeps them open after their last handle closes; the one used longest ago
// goes first.
constexpr size_t kKeptFiles = 16;
std::vector<std::shared_ptr<DbFile>>& Kept(int lane) {
  static auto* k = new std::vector<std::shared_ptr<DbFile>>[kLanes];
  return k[lane];
}

// Moves `f` to the front of the kept list (registry_mu held). Answers the
// connection that falls off its end, to be closed once the lock is let go.
std::shared_ptr<DbFile> KeepLocked(const std::shared_ptr<DbFile>& f) {
  auto& kept = Kept(f->lane);
  auto it = std::find(kept.begin(), kept.end(), f);
  if (it == kept.end()) {
    kept.insert(kept.begin(), f);
  } else {
    std::rotate(kept.begin(), it, it + 1);
  }
  if (kept.size() <= kKeptFiles) return nullptr;
  std::shared_ptr<DbFile> dropped = std::move(kept.back());
  kept.pop_back();
  if (dropped.use_count() == 1) Registry().erase(dropped->key);
  return dropped;
}

// Drops the kept connections of a path on one lane, or on all lanes when
// `lane` is -1 (registry_mu held); answers them so that they close after
// the lock is let go.
std::vector<std::shared_ptr<DbFile>> UnkeepLocked(const std::string& fsPath, int lane) {
  std::vector<std::shared_ptr<DbFile>> dropped;
  for (int l = 0; l < kLanes; ++l) {
    if (lane != -1 && l != lane) continue;
    auto& kept = Kept(l);
    for (auto it = kept.begin(); it != kept.end();) {
      if ((*it)->fsPath == fsPath) {
        dropped.push_back(std::move(*it));
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
  return dropped;
}

// The commit groups of the files this process has open, by process and
// file, so the connections of all lanes to one file share one (registry_mu
// held). A forked child's connections, opened afresh, find none of its
// parent's: they commit among the child's own threads.
using GroupKey = std::tuple<pid_t, dev_t, ino_t>;
std::map<GroupKey, std::weak_ptr<CommitGroup>>& Groups() {
  static auto* g = new std::map<GroupKey, std::weak_ptr<CommitGroup>>();
  return *g;
}

std::shared_ptr<CommitGroup> GroupLocked(const std::string& fsPath, dev_t dev, ino_t ino) {
  auto& groups = Groups();
  for (auto it = groups.begin(); it != groups.end();) {
    it = it->second.expired() ? groups.erase(it) : std::next(it);
  }
  auto& slot = groups[{getpid(), dev, ino}];
  std::shared_ptr<CommitGroup> g = slot.lock();
  if (!g) {
    g = std::make_shared<CommitGroup>();
    g->fsPath = fsPath;
    g->dev = dev;
    g->ino = ino;
    slot = g;
  }
  return g;
}

// True while the path still names the file the connection was opened on.
bool SameFile(const DbFile& f, const struct stat& st) {
  return st.st_dev == f.dev && st.st_ino == f.ino;
}

// Before fork(): connections no handle uses are closed, so that a child does
// not start with a copy of SQLite's record of our locks on those files (with
// it, the child's own connection to such a file would believe it held locks
// it does not hold). In the child the parent's connections are let go
// without closing them; they belong to the parent.
void BeforeFork() {
  registry_mu.lock();
  HoldLogCopies();
  for (int l = 0; l < kLanes; ++l) {
    auto& kept = Kept(l);
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->use_count() == 1) {
        Registry().erase((*it)->key);
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
}
void AfterForkParent() {
  ReleaseLogCopies(false);
  registry_mu.unlock();
}
void AfterForkChild() {
  for (int l = 0; l < kLanes; ++l) Kept(l).clear();
  ReleaseLogCopies(true);
  registry_mu.unlock();
}
[[maybe_unused]] const int kForkHandlers =
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);

// Reads the first `n` bytes of a connection's main file through SQLite's own
// descriptor of it.
bool ReadThrough(sqlite3* db, void* buf, size_t n) {
  sqlite3_file* file = nullptr;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
         file->pMethods && file->pMethods->xRead(file, buf, int(n), 0) == SQLITE_OK;
}

}  // namespace

void ForgetFile(const std::string& fsPath) {
  std::vector<std::shared_ptr<DbFile>> dropped;
  std::lock_guard<std::mutex> lock(registry_mu);
  dropped = UnkeepLocked(fsPath, -1);
  for (int l = 0; l < kLanes; ++l) Registry().erase(KeyOf(fsPath, l));
}

bool ReadDbFileHead(const std::string& fsPath, void* buf, size_t n) {
  struct stat st;
  if (stat(fsPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::shared_ptr<DbFile> open;
  {
    std::lock_guard<std::mutex> lock(registry_mu);
    for (const auto& [key, weak] : Registry()) {
      auto f = weak.lock();
      if (f && f->owner == getpid() && SameFile(*f, st)) {
        open = std::move(f);
        break;
      }
    }
    if (!open) {
      // No connection of this process has the file, and none is opened
      // while the lock is held: closing this descriptor drops nobody's lock.
      int fd = ::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return false;
      ssize_t got = pread(fd, buf, n, 0);
      close(fd);
      return got == ssize_t(n);
    }
  }
  std::lock_guard<std::mutex> lock(open->mu);  // the connection is not used meanwhile
  return ReadThrough(open->db, buf, n);
}

STATUS OpenDbFile(const std::string& fsPath, std::shared_ptr<DbFile>* out) {
  struct stat st;
  if (stat(fsPath.c_str(), &st) != 0) {
    ForgetFile(fsPath);
    return ERR_FILE_NOT_FOUND;
  }
  if (!S_ISREG(st.st_mode)) return ERR_NOT_A_DATABASE;
  const int lane = Lane();
  const std::string key = KeyOf(fsPath, lane);
  // Connections let go of here close after the lock is let go.
  std::vector<std::shared_ptr<DbFile>> stale;
  std::shared_ptr<DbFile> dropped;
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& reg = Registry();
  if (auto it = reg.find(key); it != reg.end()) {
    auto f = it->second.lock();
    if (f && f->owner == getpid() && SameFile(*f, st)) {
      dropped = KeepLocked(f);
      *out = std::move(f);
      return NOERROR;
    }
    // Another file by now, or the parent's connection: open afresh.
    stale = UnkeepLocked(fsPath, lane);
    reg.erase(it);
  }
  auto f = std::make_shared<DbFile>();
  f->fsPath = fsPath;
  f->key = key;
  f->lane = lane;
  f->owner = getpid();
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  int rc = sqlite3_open_v2(fsPath.c_str(), &f->db,
                           SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) return rc == SQLITE_CANTOPEN ? ERR_FILE_NOT_FOUND : SqlStatus(rc);
  // A file without SQLite's header goes no further: a -wal file left
  // beside it by a database it replaced would otherwise be read as its log,
  // and written into it when the connection closes. The header is read
  // through SQLite's own descriptor: closing one of our own would drop the
  // locks the process's other connections hold on the file.
  char head[16] = {0};
  if (!ReadThrough(f->db, head, sizeof head) || !HasSqliteMagic(head)) return ERR_NOT_A_DATABASE;
  sqlite3_extended_result_codes(f->db, 0);
  SetBusyWait(f->db, &f->busySince);
  // Read before anything may write: a file that is not ours stays untouched.
  int64_t appId = -1;
  {
    Stmt q(*f, "PRAGMA application_id");
    rc = q.ok() ? q.Step() : q.prepareRc();
    if (rc == SQLITE_ROW) appId = q.Int(0);
  }
  if (rc != SQLITE_ROW) {
    if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT) return ERR_DB_DAMAGED;
    return SqlStatus(rc);
  }
  if (appId != kApplicationId) return ERR_NOT_A_DATABASE;
  if (STATUS s = ConfigureConnection(f->db, f.get()); s != NOERROR) return s;
  std::string dbid;
  if (STATUS s = ReadMeta(*f, "dbid", &dbid); s != NOERROR) return s;
  uint64_t dbidValue = 0;
  if (!tk::ParseDecimal(dbid, &dbidValue)) return ERR_DB_DAMAGED;
  f->group = GroupLocked(f->fsPath, f->dev, f->ino);
  {
    std::lock_guard<std::mutex> copying(f->group->copyMu);
    ++f->group->files;
  }
  reg[key] = f;
  dropped = KeepLocked(f);
  *out = f;
  return NOERROR;
}

void CloseIdleDbFiles() {
  std::vector<std::shared_ptr<DbFile>> dropped;
  std::lock_guard<std::mutex> lock(registry_mu);
  for (int l = 0; l < kLanes; ++l) {
    auto& kept = Kept(l);
    dropped.insert(dropped.end(), kept.begin(), kept.end());
    kept.clear();
  }
  for (const auto& f : dropped)
    if (f.use_count() == 1) Registry().erase(f->key);
}

}  // namespace kd::plat
