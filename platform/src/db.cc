// db.cc - databases: paths in the data directory, the SQLite files behind
// them, and their identities (build version, title, DBID, replica ID).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_internal.h"
#include "internal.h"

namespace kd::plat {

// ---------------------------------------------------------------- helpers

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

TIMEDATE NowTimedate() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return IntToTimedate(int64_t(ts.tv_sec) * 100 + ts.tv_nsec / 10000000);
}
int64_t TimedateToInt(const TIMEDATE& t) {
  return int64_t((uint64_t(t.Innards[1]) << 32) | t.Innards[0]);
}
TIMEDATE IntToTimedate(int64_t v) {
  TIMEDATE t;
  t.Innards[0] = DWORD(uint64_t(v) & 0xFFFFFFFFu);
  t.Innards[1] = DWORD(uint64_t(v) >> 32);
  return t;
}

void RandomBytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n <= 0) continue;
    p += n;
    len -= size_t(n);
  }
}

std::vector<uint8_t> UnidBytes(const ORIGINATORID& oid) {
  std::vector<uint8_t> b(16);
  PutDword(&b[0], oid.File.Innards[0]);
  PutDword(&b[4], oid.File.Innards[1]);
  PutDword(&b[8], oid.Note.Innards[0]);
  PutDword(&b[12], oid.Note.Innards[1]);
  return b;
}

void FillOid(DbFile&, ORIGINATORID* oid) {
  std::memset(oid, 0, sizeof *oid);
  // A random universal ID: 128 bits, never all zero in its note part.
  do {
    RandomBytes(&oid->File, sizeof oid->File);
    RandomBytes(&oid->Note, sizeof oid->Note);
  } while (oid->Note.Innards[0] == 0 && oid->Note.Innards[1] == 0);
  oid->Sequence = 1;
  oid->SequenceTime = NowTimedate();
}

namespace {

// The clock's records: the last until handed out, and the highest modified
// time a store took ahead of the clock (a store in the same tick as that
// until). Both 0 when none.
STATUS ClockRecords(DbFile& f, int64_t* until, int64_t* ahead) {
  *until = *ahead = 0;
  Stmt st(f, "SELECT key, value FROM meta WHERE key IN ('until', 'ahead')");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) *(st.Text(0) == "until" ? until : ahead) = st.Int(1);
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(rc);
}

STATUS SetClockRecord(DbFile& f, const char* key, int64_t value) {
  Stmt st(f, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, std::string(key)).Bind(2, value);
  int rc = st.Step();
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(rc);
}

}  // namespace

STATUS TakeUntil(DbFile& f, TIMEDATE* out) {
  int64_t last, ahead;
  if (STATUS s = ClockRecords(f, &last, &ahead); s != NOERROR) return s;
  // At or after every committed note, and never below an until handed out
  // before, should the clock step back.
  int64_t until = std::max({TimedateToInt(NowTimedate()), last, ahead});
  if (until != last) {
    if (STATUS s = SetClockRecord(f, "until", until); s != NOERROR) return s;
  }
  *out = IntToTimedate(until);
  return NOERROR;
}

STATUS StoreTime(DbFile& f, TIMEDATE* out) {
  int64_t last, ahead;
  if (STATUS s = ClockRecords(f, &last, &ahead); s != NOERROR) return s;
  int64_t now = TimedateToInt(NowTimedate());
  if (now <= last) {
    // Still the tick of an until handed out: the note takes the next one,
    // and the next until is taken at or after it.
    now = last + 1;
    if (ahead < now) {
      if (STATUS s = SetClockRecord(f, "ahead", now); s != NOERROR) return s;
    }
  }
  *out = IntToTimedate(now);
  return NOERROR;
}

bool NameEquals(const std::string& a, const char* b, size_t bLen) {
  return a.size() == bLen && strncasecmp(a.data(), b, bLen) == 0;
}

std::shared_ptr<Database> GetDb(DBHANDLE h) {
  return HandleTable::Instance().GetAs<Database>(h, HandleKind::kDatabase);
}
std::shared_ptr<Note> GetNote(NOTEHANDLE h) {
  return HandleTable::Instance().GetAs<Note>(h, HandleKind::kNote);
}

// ---------------------------------------------------------------- paths

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Exists(const std::string& p, struct stat* st) { return lstat(p.c_str(), st) == 0; }

// The entry of `dir` named `name` without regard to case; "" when none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::string found;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

bool IsLocalServer(const std::string& server) {
  char own[MAXUSERNAME] = {0};
  if (OSGetEnvironmentString("ServerName", own, sizeof own) && own[0])
    return strcasecmp(own, server.c_str()) == 0;
  return strcasecmp(UserName().c_str(), server.c_str()) == 0;
}

// Every open database file of this process, so handles share one connection.
std::mutex registry_mu;
std::unordered_map<std::string, std::weak_ptr<DbFile>>& Registry() {
  static auto* r = new std::unordered_map<std::string, std::weak_ptr<DbFile>>();
  return *r;
}

// The connections used last, most recent first. Holding them keeps them open
// after their last handle closes; the one used longest ago goes first.
constexpr size_t kKeptFiles = 16;
std::vector<std::shared_ptr<DbFile>>& Kept() {
  static auto* k = new std::vector<std::shared_ptr<DbFile>>();
  return *k;
}

// Moves `f` to the front of the kept list (registry_mu held). Answers the
// connection that falls off its end, to be closed once the lock is let go.
std::shared_ptr<DbFile> KeepLocked(const std::shared_ptr<DbFile>& f) {
  auto& kept = Kept();
  auto it = std::find(kept.begin(), kept.end(), f);
  if (it == kept.end()) {
    kept.insert(kept.begin(), f);
  } else {
    std::rotate(kept.begin(), it, it + 1);
  }
  if (kept.size() <= kKeptFiles) return nullptr;
  std::shared_ptr<DbFile> dropped = std::move(kept.back());
  kept.pop_back();
  if (dropped.use_count() == 1) Registry().erase(dropped->fsPath);
  return dropped;
}

// Drops the kept connection of a path (registry_mu held); answers it so
// that it closes after the lock is let go.
std::shared_ptr<DbFile> UnkeepLocked(const std::string& fsPath) {
  auto& kept = Kept();
  auto it = std::find_if(kept.begin(), kept.end(),
                         [&](const std::shared_ptr<DbFile>& f) { return f->fsPath == fsPath; });
  if (it == kept.end()) return nullptr;
  std::shared_ptr<DbFile> dropped = std::move(*it);
  kept.erase(it);
  return dropped;
}

void ForgetFile(const std::string& fsPath) {
  std::shared_ptr<DbFile> dropped;
  std::lock_guard<std::mutex> lock(registry_mu);
  dropped = UnkeepLocked(fsPath);
  Registry().erase(fsPath);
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
  auto& kept = Kept();
  for (auto it = kept.begin(); it != kept.end();) {
    if (it->use_count() == 1) {
      Registry().erase((*it)->fsPath);
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
}
void AfterForkParent() { registry_mu.unlock(); }
void AfterForkChild() {
  Kept().clear();
  registry_mu.unlock();
}
[[maybe_unused]] const int kForkHandlers =
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);

bool HasSqliteHeader(const std::string& fsPath) {
  int fd = open(fsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[16] = {0};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  return n == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
}

STATUS ReadMeta(DbFile& f, const char* key, std::string* value) {
  std::lock_guard<std::mutex> lock(f.mu);
  Stmt st(f, "SELECT value FROM meta WHERE key=?");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, std::string(key));
  int rc = st.Step();
  if (rc == SQLITE_ROW) {
    *value = st.Text(0);
    return NOERROR;
  }
  if (rc == SQLITE_DONE) {
    value->clear();
    return NOERROR;
  }
  return SqlStatus(rc);
}

STATUS WriteMeta(DbFile& f, const char* key, const std::string& value) {
  std::lock_guard<std::mutex> lock(f.mu);
  Stmt st(f, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, std::string(key)).Bind(2, value);
  return SqlStatus(st.Step());
}

const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
    "CREATE TABLE notes(id INTEGER PRIMARY KEY AUTOINCREMENT, unid BLOB NOT NULL UNIQUE,"
    " oid BLOB NOT NULL, cls INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " flags INTEGER NOT NULL, seq INTEGER NOT NULL, form TEXT, body BLOB NOT NULL);"
    "CREATE INDEX notes_form ON notes(form);"
    "CREATE TABLE objects(id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER NOT NULL,"
    " compression INTEGER NOT NULL, size INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE TABLE locks(note_id INTEGER PRIMARY KEY, pid INTEGER NOT NULL,"
    " started INTEGER NOT NULL);";

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits for another connection's lock in short sleeps: 100 us at first, for
// a writer usually lets go within a millisecond, growing slowly to 1 ms for
// long waits; gives up after 10 s in all. `arg` holds the wait's start.
constexpr int64_t kBusyLimitNs = 10'000'000'000;
int BusyWait(void* arg, int count) {
  auto* since = static_cast<int64_t*>(arg);
  int64_t now = MonotonicNs();
  if (count == 0) {
    *since = now;
  } else if (now - *since >= kBusyLimitNs) {
    return 0;
  }
  long us = count < 100 ? 100 : std::min(1000, 100 + (count - 100) * 5);
  struct timespec ts = {0, us * 1000};
  nanosleep(&ts, nullptr);
  return 1;
}

// Set on a connection before its first statement: even reading the header
// waits while another process holds the file (a writer, or one recovering
// it after a crash) instead of failing at once.
void SetBusyWait(sqlite3* db, int64_t* busySince) {
  sqlite3_busy_handler(db, BusyWait, busySince);
}

// REQUIRES: SetBusyWait was called on db.
STATUS ConfigureConnection(sqlite3* db) {
  // WAL with full syncs: an acknowledged commit survives a crash of the
  // process and of the machine.
  int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                        nullptr, nullptr);
  return SqlStatus(rc);
}

STATUS MakeParents(const std::string& fsPath) {
  const std::string& root = DataDir();
  size_t pos = root.size() + 1;
  while (true) {
    size_t slash = fsPath.find('/', pos);
    if (slash == std::string::npos) return NOERROR;
    std::string dir = fsPath.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ERR_IO;
    pos = slash + 1;
  }
}

void RemoveFiles(const std::string& fsPath) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((fsPath + suffix).c_str());
}

int64_t ParseInt(const std::string& s) { return s.empty() ? 0 : std::stoll(s); }

}  // namespace

DbFile::~DbFile() {
  // A connection inherited over fork() belongs to the parent: leave it be.
  if (!db || owner != getpid()) return;
  // SQLite itself leaves the -wal and -shm names alone when the path names
  // another file by now.
  for (auto& [sql, st] : statements) sqlite3_finalize(st);
  sqlite3_close_v2(db);
}

STATUS ResolveDbPath(const char* path, std::string* opened, std::string* fsPath) {
  if (!Initialized()) return ERR_NOT_INITIALIZED;
  if (!path) return ERR_BAD_PARAM;
  std::string rest = path;
  if (size_t bang = rest.find("!!"); bang != std::string::npos) {
    std::string server = rest.substr(0, bang);
    rest = rest.substr(bang + 2);
    if (!server.empty() && !IsLocalServer(server)) return ERR_SERVER_NOT_REACHABLE;
  }
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (!rest.empty() && rest[0] == '/') return ERR_PATH_OUTSIDE;
  if (rest.size() >= 2 && rest[1] == ':' && isalpha(static_cast<unsigned char>(rest[0])))
    return ERR_PATH_OUTSIDE;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    std::string part = rest.substr(start, slash - start);
    if (part == "..") {
      // Only as far back as the data directory itself.
      if (parts.empty()) return ERR_PATH_OUTSIDE;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = DataDir();
  std::string shown;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    struct stat st;
    std::string pick;
    if (last && Exists(out + "/" + Lower(part), &st)) {
      pick = Lower(part);
    } else if (Exists(out + "/" + part, &st)) {
      pick = part;
    } else {
      pick = FindNoCase(out, part);
      if (pick.empty()) pick = Lower(part);
    }
    out += "/" + pick;
    if (!shown.empty()) shown += '\\';
    shown += part;
  }
  if (shown.size() >= MAXPATH) return ERR_BAD_PARAM;
  if (opened) *opened = shown;
  if (fsPath) *fsPath = out;
  return NOERROR;
}

STATUS OpenDbFile(const std::string& fsPath, std::shared_ptr<DbFile>* out) {
  struct stat st;
  if (stat(fsPath.c_str(), &st) != 0) {
    ForgetFile(fsPath);
    return ERR_FILE_NOT_FOUND;
  }
  if (!S_ISREG(st.st_mode)) return ERR_NOT_A_DATABASE;
  // Connections let go of here close after the lock is let go.
  std::shared_ptr<DbFile> stale, dropped;
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& reg = Registry();
  if (auto it = reg.find(fsPath); it != reg.end()) {
    auto f = it->second.lock();
    if (f && f->owner == getpid() && SameFile(*f, st)) {
      dropped = KeepLocked(f);
      *out = std::move(f);
      return NOERROR;
    }
    // Another file by now, or the parent's connection: open afresh.
    stale = UnkeepLocked(fsPath);
    reg.erase(it);
  }
  auto f = std::make_shared<DbFile>();
  f->fsPath = fsPath;
  f->owner = getpid();
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  int rc = sqlite3_open_v2(fsPath.c_str(), &f->db,
                           SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) return rc == SQLITE_CANTOPEN ? ERR_FILE_NOT_FOUND : SqlStatus(rc);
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
    if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT)
      return HasSqliteHeader(fsPath) ? ERR_DB_DAMAGED : ERR_NOT_A_DATABASE;
    return SqlStatus(rc);
  }
  if (appId != kApplicationId) return ERR_NOT_A_DATABASE;
  if (STATUS s = ConfigureConnection(f->db); s != NOERROR) return s;
  std::string dbid;
  if (STATUS s = ReadMeta(*f, "dbid", &dbid); s != NOERROR) return s;
  if (dbid.empty()) return ERR_DB_DAMAGED;
  reg[fsPath] = f;
  dropped = KeepLocked(f);
  *out = f;
  return NOERROR;
}

void CloseIdleDbFiles() {
  std::vector<std::shared_ptr<DbFile>> dropped;
  std::lock_guard<std::mutex> lock(registry_mu);
  dropped.swap(Kept());
  for (const auto& f : dropped)
    if (f.use_count() == 1) Registry().erase(f->fsPath);
}

}  // namespace kd::plat

using namespace kd::plat;

namespace {

std::shared_ptr<DbFile> FileOf(DBHANDLE h, STATUS* status) {
  auto db = GetDb(h);
  if (!db) {
    *status = ERR_INVALID_HANDLE;
    return nullptr;
  }
  if (!db->file) {
    *status = ERR_BAD_PARAM;  // a directory has no notes
    return nullptr;
  }
  *status = NOERROR;
  return db->file;
}

STATUS MetaTimedate(DBHANDLE h, const char* key, TIMEDATE* out) {
  STATUS s;
  auto f = FileOf(h, &s);
  if (!f) return s;
  std::string v;
  if ((s = ReadMeta(*f, key, &v)) != NOERROR) return s;
  *out = IntToTimedate(int64_t(std::stoull(v.empty() ? "0" : v)));
  return NOERROR;
}

}  // namespace

extern "C" {

STATUS NSFDbCreate(const char* path, WORD dbClass, BOOL force) {
  std::string fsPath;
  if (STATUS s = ResolveDbPath(path, nullptr, &fsPath); s != NOERROR) return s;
  if (fsPath == DataDir()) return ERR_BAD_PARAM;
  struct stat st;
  if (lstat(fsPath.c_str(), &st) == 0) {
    if (!force) return ERR_DB_EXISTS;
    if (!S_ISREG(st.st_mode)) return ERR_DB_EXISTS;
    ForgetFile(fsPath);
    RemoveFiles(fsPath);
  }
  if (STATUS s = MakeParents(fsPath); s != NOERROR) return s;
  int fd = open(fsPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? ERR_DB_EXISTS : ERR_IO;
  close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(fsPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  STATUS status = SqlStatus(rc);
  int64_t busySince = 0;
  if (rc == SQLITE_OK) {
    SetBusyWait(db, &busySince);
    status = ConfigureConnection(db);
    rc = status == NOERROR ? SQLITE_OK : SQLITE_ERROR;
    std::string sql = std::string("BEGIN IMMEDIATE;") + kSchema +
                      "PRAGMA application_id=" + std::to_string(kApplicationId) +
                      "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    TIMEDATE replica;
    RandomBytes(&replica, sizeof replica);
    const std::pair<const char*, std::string> meta[] = {
        {"build_version", std::to_string(kCurrentBuildVersion)},
        {"title", ""},
        {"class", std::to_string(dbClass)},
        {"dbid", std::to_string(TimedateToInt(NowTimedate()))},
        {"replica_id", std::to_string(uint64_t(TimedateToInt(replica)))},
    };
    for (const auto& [key, value] : meta) {
      if (rc != SQLITE_OK) break;
      Stmt ins(db, "INSERT INTO meta(key, value) VALUES(?, ?)");
      ins.Bind(1, std::string(key)).Bind(2, value);
      rc = ins.ok() ? ins.Step() : ins.prepareRc();
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    status = SqlStatus(rc);
  }
  sqlite3_close_v2(db);
  if (status != NOERROR) RemoveFiles(fsPath);
  return status;
}

STATUS NSFDbOpen(const char* path, DBHANDLE* rethDB) {
  if (!rethDB) return ERR_BAD_PARAM;
  *rethDB = NULLHANDLE;
  std::string opened, fsPath;
  if (STATUS s = ResolveDbPath(path, &opened, &fsPath); s != NOERROR) return s;
  auto db = std::make_shared<Database>();
  db->openedPath = opened;
  db->fsPath = fsPath;
  struct stat st;
  if (stat(fsPath.c_str(), &st) != 0) return ERR_FILE_NOT_FOUND;
  if (S_ISDIR(st.st_mode)) {
    db->isDirectory = true;
  } else if (STATUS s = OpenDbFile(fsPath, &db->file); s != NOERROR) {
    return s;
  }
  DHANDLE h = HandleTable::Instance().Add(db);
  if (h == NULLHANDLE) return ERR_MEMORY;
  *rethDB = h;
  return NOERROR;
}

STATUS NSFDbClose(DBHANDLE hDB) {
  return HandleTable::Instance().Remove(hDB, HandleKind::kDatabase) ? NOERROR
                                                                     : ERR_INVALID_HANDLE;
}

STATUS NSFDbDelete(const char* path) {
  std::string fsPath;
  if (STATUS s = ResolveDbPath(path, nullptr, &fsPath); s != NOERROR) return s;
  struct stat st;
  if (lstat(fsPath.c_str(), &st) != 0) return ERR_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) return ERR_NOT_A_DATABASE;
  ForgetFile(fsPath);
  RemoveFiles(fsPath);
  return NOERROR;
}

STATUS NSFDbGetBuildVersion(DBHANDLE hDB, WORD* retVersion) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  std::string v;
  if ((s = ReadMeta(*f, "build_version", &v)) != NOERROR) return s;
  if (retVersion) *retVersion = WORD(ParseInt(v));
  return NOERROR;
}

STATUS NSFDbSetBuildVersion(DBHANDLE hDB, WORD version) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  return WriteMeta(*f, "build_version", std::to_string(version));
}

STATUS NSFDbIDGet(DBHANDLE hDB, DBID* retDbID) {
  if (!retDbID) return ERR_BAD_PARAM;
  return MetaTimedate(hDB, "dbid", retDbID);
}

STATUS NSFDbReplicaInfoGet(DBHANDLE hDB, DBREPLICAINFO* retInfo) {
  if (!retInfo) return ERR_BAD_PARAM;
  std::memset(retInfo, 0, sizeof *retInfo);
  return MetaTimedate(hDB, "replica_id", &retInfo->ID);
}

STATUS NSFDbTitleGet(DBHANDLE hDB, char* retTitle, WORD bufLen) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  if (!retTitle || bufLen == 0) return ERR_BAD_PARAM;
  std::string v;
  if ((s = ReadMeta(*f, "title", &v)) != NOERROR) return s;
  size_t n = std::min<size_t>(v.size(), bufLen - 1u);
  std::memcpy(retTitle, v.data(), n);
  retTitle[n] = '\0';
  return NOERROR;
}

STATUS NSFDbTitleSet(DBHANDLE hDB, const char* title) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  return WriteMeta(*f, "title", title ? title : "");
}

STATUS NSFDbPathGet(DBHANDLE hDB, char* retCanonicalPath, char* retExpandedPath) {
  auto db = GetDb(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  auto put = [](char* out, const std::string& text) {
    if (!out) return;
    size_t n = std::min<size_t>(text.size(), MAXPATH - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  };
  put(retCanonicalPath, db->openedPath);
  put(retExpandedPath, db->fsPath);
  return NOERROR;
}

STATUS NSFDbGenerateOID(DBHANDLE hDB, ORIGINATORID* retOID) {
  if (!retOID) return ERR_BAD_PARAM;
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  FillOid(*f, retOID);
  return NOERROR;
}

STATUS NSFDbGetNoteInfo(DBHANDLE hDB, NOTEID noteID, ORIGINATORID* retOID, TIMEDATE* retModified,
                        WORD* retNoteClass) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  std::lock_guard<std::mutex> lock(f->mu);
  Stmt st(*f, "SELECT oid, modified, cls FROM notes WHERE id=?");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, int64_t(noteID));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERR_NOTE_NOT_FOUND;
  if (rc != SQLITE_ROW) return SqlStatus(rc);
  if (retOID) {
    std::vector<uint8_t> oid = st.Blob(0);
    std::memset(retOID, 0, sizeof *retOID);
    std::memcpy(retOID, oid.data(), std::min(oid.size(), sizeof *retOID));
  }
  if (retModified) *retModified = IntToTimedate(st.Int(1));
  if (retNoteClass) *retNoteClass = WORD(st.Int(2));
  return NOERROR;
}

STATUS NSFDbGetObjectSize(DBHANDLE hDB, DWORD objectID, WORD objectType, DWORD* retSize,
                          WORD* retClass, WORD* retPrivileges) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  std::lock_guard<std::mutex> lock(f->mu);
  Stmt st(*f, "SELECT length(data) FROM objects WHERE id=?");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, int64_t(objectID));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERR_OBJECT_MISSING;
  if (rc != SQLITE_ROW) return SqlStatus(rc);
  if (retSize) *retSize = DWORD(st.Int(0));
  if (retClass) *retClass = 0;
  if (retPrivileges) *retPrivileges = 0;
  return NOERROR;
}

}  // extern "C"
