// db_sqlite.cc - the SQLite wrapper of the database layer: statements
// (one-off and cached per connection), transactions, result codes as
// statuses, and how a connection is set up (lock waits, journal).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "db_internal.h"

namespace kd::plat {

namespace {
// SQLite's count of the memory it uses takes one mutex of the process
// around every allocation, which the threads of a task would contend for;
// nothing reads the count. Set when the library loads, before any
// connection opens (later, SQLite refuses it and keeps counting).
[[maybe_unused]] const int kNoMemoryCount = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}  // namespace

Stmt::Stmt(sqlite3* db, const char* sql) {
  rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  if (rc_ != SQLITE_OK) st_ = nullptr;
}
Stmt::Stmt(DbFile& f, const char* sql) : cached_(true) { st_ = f.Cached(sql, &rc_); }
Stmt::~Stmt() {
  if (!st_) return;
  if (cached_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  } else {
    sqlite3_finalize(st_);
  }
}

sqlite3_stmt* DbFile::Cached(const char* sql, int* rc) {
  *rc = SQLITE_OK;
  auto it = statements.find(sql);
  if (it != statements.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  *rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (*rc != SQLITE_OK) return nullptr;
  statements.emplace(sql, st);
  return st;
}
Stmt& Stmt::Bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, const std::string& text) {
  if (st_) sqlite3_bind_text(st_, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindBlob(int i, const void* data, size_t len) {
  static const uint8_t kEmpty = 0;
  if (st_) sqlite3_bind_blob64(st_, i, len ? data : &kEmpty, len, SQLITE_STATIC);
  return *this;
}
std::string Stmt::Text(int col) {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
}
std::vector<uint8_t> Stmt::Blob(int col) {
  const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

Transaction::Transaction(sqlite3* db) : db_(db) {
  rc_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
}
Transaction::~Transaction() {
  if (rc_ == SQLITE_OK && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}
int Transaction::Commit() {
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) done_ = true;
  return rc;
}

STATUS SqlStatus(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return NOERROR;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERR_DB_BUSY;
    case SQLITE_NOMEM:
      return ERR_MEMORY;
    case SQLITE_CORRUPT:
      return ERR_DB_DAMAGED;
    case SQLITE_NOTADB:
      return ERR_NOT_A_DATABASE;
    case SQLITE_TOOBIG:
      return ERR_ITEM_TOO_LARGE;
    case SQLITE_CONSTRAINT:
      return ERR_CONFLICT;
    default:
      return ERR_IO;
  }
}

namespace {

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits for another connection's lock in short sleeps: 25 us for the first
// millisecond, for a writer usually lets go within one, then 100 us, growing
// slowly to 1 ms for long waits; gives up after 10 s in all. `arg` holds the wait's start.
constexpr int64_t kBusyLimitNs = 10'000'000'000;
int BusyWait(void* arg, int count) {
  auto* since = static_cast<int64_t*>(arg);
  int64_t now = MonotonicNs();
  if (count == 0) {
    *since = now;
  } else if (now - *since >= kBusyLimitNs) {
    return 0;
  }
  if (count == 0) {
    // Sleeps of a few tens of microseconds would otherwise be stretched
    // by the kernel's default slack of 50 us for this thread.
    thread_local bool slackSet = false;
    if (!slackSet) (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    slackSet = true;
  }
  long us = count < 40 ? 25 : count < 100 ? 100 : std::min(1000, 100 + (count - 100) * 5);
  struct timespec ts = {0, us * 1000};
  nanosleep(&ts, nullptr);
  return 1;
}

// How long the log copier holds the file's writers back while it waits for
// the write lock and for readers to leave the log: after that it leaves
// the log to its next run rather than stall the writers.
constexpr int64_t kHoldBackNs = 10'000'000;
constexpr int64_t kHoldBackLongLogNs = 100'000'000;
struct HoldBack {
  int64_t limitNs;
  int64_t since = 0;
};
int HoldBackWait(void* arg, int count) {
  auto* hold = static_cast<HoldBack*>(arg);
  const int64_t now = MonotonicNs();
  if (count == 0) hold->since = now;
  if (now - hold->since >= hold->limitNs) return 0;
  struct timespec ts = {0, 25'000};
  nanosleep(&ts, nullptr);
  return 1;
}

}  // namespace

void SetBusyWait(sqlite3* db, int64_t* busySince) {
  sqlite3_busy_handler(db, BusyWait, busySince);
}

namespace {

// SQLite's own default, which every connection keeps.
constexpr int kAutoCheckpointPages = 1000;
// A log this long has not started afresh for a while: the copier holds the
// writers back longer for it.
constexpr int kLongLogPages = 4 * kAutoCheckpointPages;
// The log copier's passes beside the writers at most, and what is short
// enough a rest to copy while it holds them back.
constexpr int kCopyPasses = 4;
constexpr int kShortCopyPages = kAutoCheckpointPages / 8;

// Syncs the log of database `name` ("main") of the connection: every
// commit in it so far, by any connection, is then on the disk. An SQLite
// result; SQLITE_NOTFOUND when the connection has no log open.
int SyncLogOf(sqlite3* db, const char* name) {
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db, name, SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) return rc;
  // No log open on this connection: nothing it committed waits for a sync.
  if (!log || !log->pMethods) return SQLITE_NOTFOUND;
  return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

// Whether `path` still names the file a connection was opened on.
bool PathNamesFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

int CopyBack(sqlite3* db, const char* name, int* log, int* copied) {
  return sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, log, copied);
}

// Copies long logs back into their files on a thread of its own and a
// connection of its own, so that the process's stores go on while the
// pages are copied and the file is synced. Such a copy does not reach the
// log's end while writers keep adding to it, and SQLite starts a log
// afresh only once all of it is copied and no reader uses it; with the
// writers of several processes that moment may never come, and the log
// would grow without bound. So once its passes beside the writers have
// copied the bulk, the copier copies the short rest while it holds every
// writer back (SQLite's restarting checkpoint), and the next commit
// starts the log afresh.
class LogCopier {
 public:
  // False when the copier's thread cannot be started.
  bool Request(const std::shared_ptr<CommitGroup>& g) {
    std::lock_guard<std::mutex> lock(mu_);
    if (owner_ != getpid()) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      owner_ = getpid();
    }
    if (!g->copyDue.exchange(true)) {
      queue_.push_back(g);
      wake_.notify_one();
    }
    return true;
  }
  void Hold() {
    run_.lock();
    mu_.lock();
  }
  // In a child the parent's copier thread is gone: its requests go, and
  // the child's first request starts a copier of its own.
  void Release(bool child) {
    if (child) {
      queue_.clear();
      // The copy of the condition still counts the parent's waiting thread,
      // and would wait for it for ever (destroying it too): the child makes
      // a fresh one in its place.
      new (&wake_) std::condition_variable;
    }
    mu_.unlock();
    run_.unlock();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::shared_ptr<CommitGroup> g = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        std::lock_guard<std::mutex> running(run_);
        Copy(*g);
      }
      g->copyDue = false;
      g.reset();
      lock.lock();
    }
  }

  static void Copy(CommitGroup& g) {
    std::lock_guard<std::mutex> copying(g.copyMu);
    if (g.files == 0) return;
    if (!PathNamesFile(g.fsPath, g.dev, g.ino)) return;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE: a file gone meanwhile is not made again.
    // The first read finds the file's log.
    if (sqlite3_open_v2(g.fsPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA application_id", nullptr, nullptr, nullptr) == SQLITE_OK) {
      // Each pass copies what came while the one before ran, until that is
      // short.
      int log = 0, copied = 0, before = 0;
      int rc = SQLITE_OK;
      for (int pass = 0; pass < kCopyPasses; ++pass) {
        rc = CopyBack(db, "main", &log, &copied);
        if (rc != SQLITE_OK || log - before < kShortCopyPages) break;
        before = log;
      }
      // The rest while the file's writers, of every process, wait a moment:
      // the next commit then starts the log afresh. Not while a reader
      // keeps part of the log (the last pass could not copy all it saw):
      // the log cannot start afresh before that reader ends.
      if (rc == SQLITE_OK && log >= kAutoCheckpointPages && copied == log) {
        HoldBack hold{log >= kLongLogPages ? kHoldBackLongLogNs : kHoldBackNs};
        sqlite3_busy_handler(db, HoldBackWait, &hold);
        (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      }
    }
    sqlite3_close_v2(db);
  }

  std::mutex mu_;  // guards queue_ and owner_
  std::condition_variable wake_;
  std::deque<std::shared_ptr<CommitGroup>> queue_;
  pid_t owner_ = 0;
  std::mutex run_;  // held while a copy runs, and around fork()
};

LogCopier& TheLogCopier() {
  static LogCopier* copier = new LogCopier;  // never destroyed: its thread outlives exit
  return *copier;
}

// Runs after each commit, once the commit has let go of the file's write
// lock: it syncs the log unless the commit asked not to wait for the disk,
// and has a long log copied back into the file, as SQLite's automatic
// checkpoint would (which this hook replaces). Syncing here rather than
// inside the commit lets the next writer, of any process, write its commit
// while this one waits for the disk, so the syncs of concurrent writers
// overlap instead of queueing behind the lock.
int AfterCommit(void* arg, sqlite3* db, const char* name, int frames) {
  DbFile* f = static_cast<DbFile*>(arg);
  const CommitSync sync = f ? f->sync : CommitSync::kInCommit;
  if (sync == CommitSync::kNone) return SQLITE_OK;
  // kByCaller: the caller syncs once it has let go of the connection and of
  // the lead of its process's stores.
  if (sync == CommitSync::kInCommit) {
    if (int rc = SyncLogOf(db, name); rc != SQLITE_OK) return rc;
  }
  if (frames >= kAutoCheckpointPages) {
    const bool handedOn = f && f->group && TheLogCopier().Request(f->group);
    if (!handedOn) (void)CopyBack(db, name, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace

void OpenLogFd(DbFile& f) {
  if (f.logFd >= 0 || !PathNamesFile(f.fsPath, f.dev, f.ino)) return;
  // Once through SQLite's own sync: when this connection made the log, that
  // sync also makes the log's directory entry durable, which a plain sync
  // of the log does not.
  if (SyncLogOf(f.db, "main") != SQLITE_OK) return;
  // SQLite keeps the log while any connection has the file open, ours
  // among them: the name stays that of the log it writes.
  f.logFd = open((f.fsPath + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
}

STATUS SyncLog(DbFile& f) {
  if (const int fd = f.logFd; fd >= 0) return fdatasync(fd) == 0 ? NOERROR : ERR_IO;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    int rc = SyncLogOf(f.db, "main");
    if (rc != SQLITE_NOTFOUND) return SqlStatus(rc);
  }
  // A connection that has not read the file yet has no log open: a small
  // synced record of its own syncs the log all the same.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return WriteMeta(f, "durable", std::to_string(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
}

void HoldLogCopies() { TheLogCopier().Hold(); }
void ReleaseLogCopies(bool child) { TheLogCopier().Release(child); }

STATUS ConfigureConnection(sqlite3* db, DbFile* f) {
  // WAL; a commit returns once its log is synced (AfterCommit), so an
  // acknowledged commit survives a crash of the process and of the
  // machine. Checkpoints sync the log before and the file after copying.
  int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=FAST;",
                        nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_wal_hook(db, AfterCommit, f);
  return SqlStatus(rc);
}

DbFile::~DbFile() {
  // A connection inherited over fork() belongs to the parent: leave it be.
  if (!db || owner != getpid()) return;
  if (group) {
    // Once the process's last connection to the file closes, the log copier
    // has let go of it too and takes it up no more.
    std::lock_guard<std::mutex> copying(group->copyMu);
    --group->files;
  }
  if (const int fd = logFd; fd >= 0) close(fd);
  // SQLite itself leaves the -wal and -shm names alone when the path names
  // another file by now.
  for (auto& [sql, st] : statements) sqlite3_finalize(st);
  sqlite3_close_v2(db);
}

}  // namespace kd::plat
