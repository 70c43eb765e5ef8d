// db.cc - databases: paths in the data directory, the files behind them
// (made and removed here, opened through the connection registry), their
// records in the meta table and their identities (build version, title,
// DBID, replica ID).
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "db_internal.h"
#include "internal.h"

namespace kd::plat {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop advances
// by what arrived and returns only when all len bytes are filled.
void RandomBytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n <= 0) continue;
    p += n;
    len -= size_t(n);
  }
}

// The 16 bytes are File's two words, then Note's two, each little-endian whatever the host.
// Changing this order would give the same ID a different key.
std::vector<uint8_t> UnidBytes(const ORIGINATORID& oid) {
  std::vector<uint8_t> b(16);
  tk::PutLe32(&b[0], oid.File.Innards[0]);
  tk::PutLe32(&b[4], oid.File.Innards[1]);
  tk::PutLe32(&b[8], oid.Note.Innards[0]);
  tk::PutLe32(&b[12], oid.Note.Innards[1]);
  return b;
}

// The database is not consulted: uniqueness rests on the random bits, and a store of a duplicate
// would hit the UNIQUE constraint on notes.unid.
void FillOid(DbFile&, ORIGINATORID* oid) {
  std::memset(oid, 0, sizeof *oid);
  // A random universal ID: 128 bits, never all zero in its note part.
  do {
    RandomBytes(&oid->File, sizeof oid->File);
    RandomBytes(&oid->Note, sizeof oid->Note);
  } while (oid->Note.Innards[0] == 0 && oid->Note.Innards[1] == 0);
  oid->Sequence = 1;
  oid->SequenceTime = tk::NowTimedate();
}

// Null when the lookup fails, which callers must test. The shared pointer keeps the Database alive
// through a call even if another thread closes the handle meanwhile.
std::shared_ptr<Database> GetDb(DBHANDLE h) {
  return HandleTable::Instance().GetAs<Database>(h, HandleKind::kDatabase);
}
std::shared_ptr<Note> GetNote(NOTEHANDLE h) {
  return HandleTable::Instance().GetAs<Note>(h, HandleKind::kNote);
}

// Takes f.mu itself, and the mutex is not recursive, so the caller must not hold it. The lock is
// declared before the statement, so the cached statement is reset before another thread can take
// it.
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

// Numbers are kept as decimal text: "166" reads as 166, an absent or empty record as 0, and text
// that does not parse is reported as damage.
STATUS ReadMetaNumber(DbFile& f, const char* key, uint64_t* value) {
  std::string text;
  if (STATUS s = ReadMeta(f, key, &text); s != NOERROR) return s;
  if (text.empty()) {
    *value = 0;
    return NOERROR;
  }
  return tk::ParseDecimal(text, value) ? NOERROR : ERR_DB_DAMAGED;
}

// The key is the table's primary key, so this creates the record or overwrites it in one
// statement. Takes f.mu like ReadMeta.
STATUS WriteMeta(DbFile& f, const char* key, const std::string& value) {
  std::lock_guard<std::mutex> lock(f.mu);
  Stmt st(f, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, std::string(key)).Bind(2, value);
  return SqlStatus(st.Step());
}

// ---------------------------------------------------------------- paths

namespace {

// lstat does not follow a symbolic link, so a link counts as existing even when its target is
// gone.
bool Exists(const std::string& p, struct stat* st) { return lstat(p.c_str(), st) == 0; }

// The entry of `dir` named `name` without regard to case; "" when none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  // A directory that is absent or unreadable answers like one without a match; ResolveDbPath then
  // falls back to the lower-case name.
  if (!d) return "";
  std::string found;
  while (struct dirent* e = readdir(d)) {
    if (tk::EqualNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

bool IsLocalServer(const std::string& server) {
  char own[MAXUSERNAME] = {0};
  // An empty ServerName setting counts as unset, and the user name is compared instead.
  if (OSGetEnvironmentString("ServerName", own, sizeof own) && own[0])
    return tk::EqualNoCase(own, server);
  return tk::EqualNoCase(UserName(), server);
}

// NSFDbCreate runs this inside the transaction it opens itself. AUTOINCREMENT keeps the IDs of
// deleted notes and objects from being given out again.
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

// Starts past the root and its slash and makes each directory that ends in a later slash. With
// root /data, the path /data/a/b.nsf makes /data/a only; the last part is left to the caller. A
// directory that is already there is no error.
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

// The log and journal go with the main file, since SQLite could otherwise apply a leftover one to
// a new database of the same name. Companions are often absent, so unlink results are ignored.
void RemoveFiles(const std::string& fsPath) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((fsPath + suffix).c_str());
}

}  // namespace

STATUS ResolveDbPath(const char* path, std::string* opened, std::string* fsPath) {
  if (!Initialized()) return ERR_NOT_INITIALIZED;
  if (!path) return ERR_BAD_PARAM;
  std::string rest = path;
  // Nothing before the "!!" means the local server, as does a path without it.
  if (size_t bang = rest.find("!!"); bang != std::string::npos) {
    std::string server = rest.substr(0, bang);
    rest = rest.substr(bang + 2);
    if (!server.empty() && !IsLocalServer(server)) return ERR_SERVER_NOT_REACHABLE;
  }
  // Done before the checks and the split below, so that both kinds of separator are covered by
  // them.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (!rest.empty() && rest[0] == '/') return ERR_PATH_OUTSIDE;
  if (rest.size() >= 2 && rest[1] == ':' && isalpha(static_cast<unsigned char>(rest[0])))
    return ERR_PATH_OUTSIDE;
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets an empty path pass through once; its empty part is skipped, so it resolves to the
  // data directory itself.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    std::string part = rest.substr(start, slash - start);
    if (part == "..") {
      // Only as far back as the data directory itself.
      if (parts.empty()) return ERR_PATH_OUTSIDE;
      // a/../b becomes b, while a/../../b finds no part left to drop and is refused.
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
    // The last part prefers its lower-case spelling, then the caller's, then any entry that
    // differs only in case. Directories begin with the caller's spelling.
    if (last && Exists(out + "/" + tk::LowerAscii(part), &st)) {
      pick = tk::LowerAscii(part);
    } else if (Exists(out + "/" + part, &st)) {
      pick = part;
    } else {
      pick = FindNoCase(out, part);
      // A name not on disk yet becomes lower case, so creating it and opening it later in another
      // case meet at the same file.
      if (pick.empty()) pick = tk::LowerAscii(part);
    }
    out += "/" + pick;
    if (!shown.empty()) shown += '\\';
    shown += part;
  }
  // Only the opened form is limited; it stays short enough for NSFDbPathGet to return it whole
  // with its terminator.
  if (shown.size() >= MAXPATH) return ERR_BAD_PARAM;
  if (opened) *opened = shown;
  if (fsPath) *fsPath = out;
  return NOERROR;
}

}  // namespace kd::plat

using namespace kd::plat;

namespace {

// Returns null exactly when *status is an error. The result holds a share of the connection, so
// closing the handle during the call does not destroy it.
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

// The record holds the tick count as decimal text; a missing one gives a TIMEDATE of zero ticks
// and no error.
STATUS MetaTimedate(DBHANDLE h, const char* key, TIMEDATE* out) {
  STATUS s;
  auto f = FileOf(h, &s);
  if (!f) return s;
  uint64_t v = 0;
  if ((s = ReadMetaNumber(*f, key, &v)) != NOERROR) return s;
  *out = tk::TimedateOfTicks(v);
  return NOERROR;
}

}  // namespace

extern "C" {

STATUS NSFDbCreate(const char* path, WORD dbClass, BOOL force) {
  std::string fsPath;
  if (STATUS s = ResolveDbPath(path, nullptr, &fsPath); s != NOERROR) return s;
  // An empty path, or one like "a/..", resolves to the data directory, which cannot be a database.
  if (fsPath == DataDir()) return ERR_BAD_PARAM;
  struct stat st;
  if (lstat(fsPath.c_str(), &st) == 0) {
    if (!force) return ERR_DB_EXISTS;
    // Even with force, only a regular file is replaced: a directory or a symbolic link stays.
    if (!S_ISREG(st.st_mode)) return ERR_DB_EXISTS;
    // The process's connection is let go before the files are removed, so that later opens do not
    // share one to the old file.
    ForgetFile(fsPath);
    RemoveFiles(fsPath);
  }
  if (STATUS s = MakeParents(fsPath); s != NOERROR) return s;
  // O_EXCL claims the name in one step: if another process creates the file after the lstat above,
  // this fails with EEXIST instead of overwriting it.
  int fd = open(fsPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? ERR_DB_EXISTS : ERR_IO;
  // Closed before SQLite opens the file, because closing any descriptor of a file drops the locks
  // this process holds on it.
  close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(fsPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  STATUS status = SqlStatus(rc);
  int64_t busySince = 0;
  if (rc == SQLITE_OK) {
    // Must come before the first statement. busySince is a local, which is enough because the
    // connection is closed before the function returns.
    SetBusyWait(db, &busySince);
    status = ConfigureConnection(db, nullptr);
    rc = status == NOERROR ? SQLITE_OK : SQLITE_ERROR;
    std::string sql = std::string("BEGIN IMMEDIATE;") + kSchema +
                      "PRAGMA application_id=" + std::to_string(kApplicationId) +
                      "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    TIMEDATE replica;
    // The random replica ID is written as an unsigned number: with all 64 bits set it is
    // 18446744073709551615, where the signed form would be -1.
    RandomBytes(&replica, sizeof replica);
    const std::pair<const char*, std::string> meta[] = {
        {"build_version", std::to_string(kCurrentBuildVersion)},
        {"title", ""},
        {"class", std::to_string(dbClass)},
        {"dbid", std::to_string(TimedateToInt(tk::NowTimedate()))},
        {"replica_id", std::to_string(uint64_t(TimedateToInt(replica)))},
    };
    for (const auto& [key, value] : meta) {
      if (rc != SQLITE_OK) break;
      Stmt ins(db, "INSERT INTO meta(key, value) VALUES(?, ?)");
      ins.Bind(1, std::string(key)).Bind(2, value);
      rc = ins.ok() ? ins.Step() : ins.prepareRc();
      // An INSERT that succeeds ends in SQLITE_DONE; it is turned into SQLITE_OK, the value the
      // loop and the COMMIT test for.
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    status = SqlStatus(rc);
  }
  // Runs after a failed open too, since SQLite may hand back a connection that still needs
  // closing. Closing also rolls back an unfinished transaction, before the files are removed.
  sqlite3_close_v2(db);
  if (status != NOERROR) RemoveFiles(fsPath);
  return status;
}

// The handle is NULLHANDLE on every failure past the first check. A directory opens too, but
// without a file, so calls that go through FileOf answer ERR_BAD_PARAM for it.
STATUS NSFDbOpen(const char* path, DBHANDLE* rethDB) {
  if (!rethDB) return ERR_BAD_PARAM;
  *rethDB = NULLHANDLE;
  std::string opened, fsPath;
  if (STATUS s = ResolveDbPath(path, &opened, &fsPath); s != NOERROR) return s;
  auto db = std::make_shared<Database>();
  db->openedPath = opened;
  db->fsPath = fsPath;
  struct stat st;
  // stat follows symbolic links, unlike the lstat in NSFDbCreate and NSFDbDelete.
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

// Drops only the handle table's reference; a Note holds its own share of the Database.
STATUS NSFDbClose(DBHANDLE hDB) {
  return HandleTable::Instance().Remove(hDB, HandleKind::kDatabase) ? NOERROR
                                                                     : ERR_INVALID_HANDLE;
}

STATUS NSFDbDelete(const char* path) {
  std::string fsPath;
  if (STATUS s = ResolveDbPath(path, nullptr, &fsPath); s != NOERROR) return s;
  struct stat st;
  // lstat judges the entry itself, so a symbolic link is refused like a directory.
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
  uint64_t v = 0;
  if ((s = ReadMetaNumber(*f, "build_version", &v)) != NOERROR) return s;
  if (retVersion) *retVersion = WORD(v);
  return NOERROR;
}

STATUS NSFDbSetBuildVersion(DBHANDLE hDB, WORD version) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  return WriteMeta(*f, "build_version", std::to_string(version));
}

// Makes commits durable that were made without waiting for the disk. f.mu is not taken here.
STATUS NSFDbMakeDurable(DBHANDLE hDB) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  return f ? SyncLog(*f) : s;
}

STATUS NSFDbIDGet(DBHANDLE hDB, DBID* retDbID) {
  if (!retDbID) return ERR_BAD_PARAM;
  return MetaTimedate(hDB, "dbid", retDbID);
}

STATUS NSFDbReplicaInfoGet(DBHANDLE hDB, DBREPLICAINFO* retInfo) {
  if (!retInfo) return ERR_BAD_PARAM;
  // Cleared before the lookup, so the fields other than ID read as zero, and so does the whole
  // structure if the lookup fails.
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
  // Leaves a byte for the terminator and cuts a longer title without an error: "Orders" with
  // bufLen 5 gives "Orde".
  size_t n = std::min<size_t>(v.size(), bufLen - 1u);
  std::memcpy(retTitle, v.data(), n);
  retTitle[n] = '\0';
  return NOERROR;
}

// A null title is stored as an empty one.
STATUS NSFDbTitleSet(DBHANDLE hDB, const char* title) {
  STATUS s;
  auto f = FileOf(hDB, &s);
  if (!f) return s;
  return WriteMeta(*f, "title", title ? title : "");
}

// Uses GetDb rather than FileOf, so it works for directories as well. Each buffer may be null,
// otherwise it must hold MAXPATH bytes; longer text is cut.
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

// Nothing is stored or reserved in the database; the handle only has to name an open file.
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
    // Zeroed first and copied up to the smaller size, so a shorter stored blob leaves the rest
    // zero and a longer one cannot overrun the structure.
    std::memset(retOID, 0, sizeof *retOID);
    std::memcpy(retOID, oid.data(), std::min(oid.size(), sizeof *retOID));
  }
  if (retModified) *retModified = IntToTimedate(st.Int(1));
  if (retNoteClass) *retNoteClass = WORD(st.Int(2));
  return NOERROR;
}

// The object is found by its ID alone. The size is the length of the stored data, and class and
// privileges are answered as 0.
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

