// db_internal.h - the database layer's private types.
//
// A database is a SQLite file in the data directory. The handles a thread
// of a process opens on the same file share one connection (DbFile, one
// per lane of threads: db_registry.cc), guarded by its mutex; the mutex
// is never held while a hook or a search routine runs, so those may open
// and change notes of the same database. The connections of
// the files a process used last stay open after their last handle closes,
// so that opening the same file again costs no open and no schema check.
//
// A note handle holds the whole note: its header and its items in order.
// Items are numbered per handle (BLOCKID.block); the value block of an item
// is its 2-byte data type followed by its data, the bytes OSLockBlock shows.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace kd::plat {

namespace tk = kd::tk;

// The build version stored in a new database. Attachments of databases
// below 140 get the damaged-object test of the scan tasks; ours are written
// whole, so new databases carry a current number.
constexpr WORD kCurrentBuildVersion = 166;
// PRAGMA application_id of our databases ("KDNF").
constexpr int32_t kApplicationId = 0x4B444E46;
constexpr int kSchemaVersion = 1;
// Whether the first 16 bytes of a file are SQLite's header string.
inline bool HasSqliteMagic(const void* head) { return std::memcmp(head, "SQLite format 3", 16) == 0; }
// Bit 31 of BLOCKID.block: the BLOCKID addresses the item's value.
constexpr DWORD kValueBit = 0x80000000u;

class Note;

// A note waiting to be stored, with its result once done.
struct StoreRequest {
  Note* note;
  WORD flags;
  STATUS result = NOERROR;
  bool done = false;
};

// The stores of a process's threads into one file, committed together when
// they come while another commits (note.cc). Shared by the file's
// connections of all lanes.
struct CommitGroup {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<StoreRequest*> queue;  // not taken yet, oldest first
  bool leading = false;             // a thread is committing a batch
  // The file, for the process's log copier (db_sqlite.cc), which copies
  // a long log back into it on a connection of its own.
  std::string fsPath;
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<bool> copyDue{false};  // waiting for or in the copier's hands
  std::mutex copyMu;  // held by the copier while it copies; guards files
  int files = 0;      // the process's connections to the file (DbFile)
};

// Who syncs the log after a connection's commit. Set for one transaction
// at a time, under the connection's mutex.
enum class CommitSync {
  kInCommit,  // the commit hook, before the commit returns
  kByCaller,  // the caller, once it has let go of the connection (SyncLog)
  kNone,      // nobody: the commit need not wait for the disk
};

// One open SQLite file, shared by the handles of one process.
class DbFile {
 public:
  ~DbFile();
  // A prepared statement kept for the life of the connection (mu held).
  sqlite3_stmt* Cached(const char* sql, int* rc);
  std::mutex mu;
  std::map<std::string, sqlite3_stmt*> statements;
  sqlite3* db = nullptr;
  std::string fsPath;  // absolute path on disk
  std::string key;     // in the process's registry: the path and the lane
  int lane = 0;        // of the threads that share it
  pid_t owner = 0;     // the process that opened it (a forked child opens its own)
  dev_t dev = 0;       // the file the connection was opened on
  ino_t ino = 0;
  int64_t busySince = 0;  // monotonic ns at the start of the current lock wait
  std::shared_ptr<CommitGroup> group;  // that of every lane's connection to this file
  CommitSync sync = CommitSync::kInCommit;  // read by the connection's commit hook
  std::atomic<int> logFd{-1};  // the file's log, for syncs outside mu; -1 until a commit opens it
};

// Makes every commit in the file's log so far durable, by any connection,
// without the connection's mutex once a commit has opened the log
// (OpenLogFd).
STATUS SyncLog(DbFile& f);
// After a commit on `f` (mu held): opens the log for SyncLog, when the
// file's path still names the file the connection has open.
void OpenLogFd(DbFile& f);

// Sets who syncs the commits of one transaction on `f`: kNone lets them
// skip their sync (and the checkpoint, which syncs twice; the next synced
// commit or NSFDbMakeDurable makes them durable), kByCaller leaves the
// sync to the caller. REQUIRES: f.mu held for the guard's life.
class CommitSyncScope {
 public:
  CommitSyncScope(DbFile& f, CommitSync sync) : f_(f) { f_.sync = sync; }
  ~CommitSyncScope() { f_.sync = CommitSync::kInCommit; }
  CommitSyncScope(const CommitSyncScope&) = delete;
  CommitSyncScope& operator=(const CommitSyncScope&) = delete;

 private:
  DbFile& f_;
};

class Database : public HandleObject {
 public:
  Database() : HandleObject(HandleKind::kDatabase) {}
  std::shared_ptr<DbFile> file;  // null for a directory
  bool isDirectory = false;
  std::string openedPath;  // as opened, '\' separators, server part removed
  std::string fsPath;      // absolute path on disk (file or directory)
};

struct Item {
  DWORD serial = 0;
  std::string name;
  WORD flags = 0;
  std::vector<uint8_t> block;  // type word (little-endian) + data
  WORD type() const { return block.size() >= 2 ? tk::Le16(block.data()) : 0; }
};

// A nameless private file beside the database that holds the stored form
// (possibly compressed) of a note's new objects, one after another, from
// the attach until the note is stored, so an attachment is never held whole
// in memory. One per note handle; it goes with its last holder.
class Spool {
 public:
  explicit Spool(int fd) : fd_(fd) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  int fd() const { return fd_; }
  uint64_t end = 0;  // bytes in use; the next object goes here

 private:
  int fd_;
};

// An attachment object written when the note is stored. Its stored form
// lies in `spool` at [offset, offset + size), or, for a small object while
// the note's small objects stay within kPendingInMemory, in `data`.
struct PendingObject {
  std::shared_ptr<Spool> spool;  // null: in `data`
  std::vector<uint8_t> data;
  uint64_t offset = 0;
  uint64_t size = 0;
  WORD compression = 0;
  DWORD fileSize = 0;
};

class Note : public HandleObject {
 public:
  Note() : HandleObject(HandleKind::kNote) {}
  DBHANDLE hDB = NULLHANDLE;
  std::shared_ptr<Database> db;
  NOTEID id = 0;  // 0 until first stored
  ORIGINATORID oid{};
  WORD noteClass = NOTE_CLASS_DOCUMENT;
  TIMEDATE modified{};
  WORD flags = 0;
  int64_t seq = 0;  // change counter of the stored version this handle holds
  std::vector<Item> items;
  DWORD nextSerial = 1;
  std::map<DWORD, PendingObject> pending;  // by item serial
  std::shared_ptr<Spool> spool;            // where pending objects lie, once one is made

  Item* FindSerial(DWORD serial);
  // Removes the item and any object it brought that is not stored yet;
  // false when no item has that serial.
  bool RemoveSerial(DWORD serial);
  Item* Find(const char* name, size_t nameLen, size_t startIndex, size_t* index);
  Item& Append(std::string name, WORD flags, WORD type, const void* data, size_t len);
};

// ---- databases and their files (db.cc, db_registry.cc, db_sqlite.cc) ----

// Resolves a database path to the data directory. Answers the opened form
// ('\' separators) and the absolute file-system path (lower-case file name).
STATUS ResolveDbPath(const char* path, std::string* opened, std::string* fsPath);
// Opens (or shares) the connection of a database file we made.
STATUS OpenDbFile(const std::string& fsPath, std::shared_ptr<DbFile>* out);
// Closes every kept connection that no handle uses (platform end).
void CloseIdleDbFiles();
// Lets go of the connection of a file about to be removed or replaced.
void ForgetFile(const std::string& fsPath);
// Reads the first `n` bytes of a file that may be a database without
// dropping the locks this process's connections hold on it (closing any
// descriptor of a file drops them all): through a connection's own
// descriptor when one has the file open. False when fewer could be read.
bool ReadDbFileHead(const std::string& fsPath, void* buf, size_t n);
// Records of the meta table; a missing one reads as "", a missing number
// as 0. A number that is none (a damaged record) answers ERR_DB_DAMAGED.
STATUS ReadMeta(DbFile& f, const char* key, std::string* value);
STATUS ReadMetaNumber(DbFile& f, const char* key, uint64_t* value);
STATUS WriteMeta(DbFile& f, const char* key, const std::string& value);
// Set on a connection before its first statement: even reading the header
// waits while another process holds the file (a writer, or one recovering
// it after a crash) instead of failing at once. busySince lives as long as
// the connection.
void SetBusyWait(sqlite3* db, int64_t* busySince);
// WAL; every commit returns once it is on the disk, unless f->sync says
// otherwise for the commits being made (null f: all are synced in the
// commit). The log is synced after the commit has let go of the write
// lock; a long log is copied back into the file by the process's log
// copier when f is given, else by the commit. REQUIRES: SetBusyWait was
// called on db; *f outlives the connection.
STATUS ConfigureConnection(sqlite3* db, DbFile* f);
// Around fork(): the log copier finishes the copy it is making and starts
// no other until the fork is done; a child starts a copier of its own.
void HoldLogCopies();
void ReleaseLogCopies(bool child);
// Maps an SQLite result to a status.
STATUS SqlStatus(int rc);
std::shared_ptr<Database> GetDb(DBHANDLE h);
std::shared_ptr<Note> GetNote(NOTEHANDLE h);

// A prepared statement that finalises itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql);
  // From the connection's statement cache; reset rather than finalised.
  Stmt(DbFile& f, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  int prepareRc() const { return rc_; }
  sqlite3_stmt* get() { return st_; }
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, const std::string& text);
  Stmt& BindBlob(int i, const void* data, size_t len);
  int Step() { return st_ ? sqlite3_step(st_) : rc_; }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  std::string Text(int col);
  std::vector<uint8_t> Blob(int col);

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  bool cached_ = false;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  int begin_rc() const { return rc_; }
  int Commit();

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

// ---- time, identities ----
// TIMEDATEs are kept in the database as their 64-bit tick count.
inline int64_t TimedateToInt(const TIMEDATE& t) { return int64_t(tk::TimedateTicks(t)); }
inline TIMEDATE IntToTimedate(int64_t v) { return tk::TimedateOfTicks(uint64_t(v)); }
void RandomBytes(void* out, size_t len);
std::vector<uint8_t> UnidBytes(const ORIGINATORID& oid);
void FillOid(DbFile& f, ORIGINATORID* oid);

// ---- the note clock ----
// A search that hands out an until time records it in the database, and a
// store takes a modified time after the last one recorded, so that a search
// since that until finds every note committed after it. Both run with the
// file's mutex held, inside a write transaction (so no store is half-way).
STATUS TakeUntil(DbFile& f, TIMEDATE* out);
STATUS StoreTime(DbFile& f, TIMEDATE* out);

// ---- note storage (note.cc) ----
std::vector<uint8_t> EncodeItems(const std::vector<Item>& items);
bool DecodeItems(const std::vector<uint8_t>& body, Note* note);
// Loads a stored note into a new Note (not registered as a handle).
STATUS LoadNote(const std::shared_ptr<Database>& db, DBHANDLE hDB, NOTEID id,
                std::shared_ptr<Note>* out);
STATUS LoadNoteByUnid(const std::shared_ptr<Database>& db, DBHANDLE hDB, const UNID& unid,
                      std::shared_ptr<Note>* out);

// ---- attachments (attach.cc) ----
// Object IDs referenced by the TYPE_OBJECT items of a note (pending excluded).
std::vector<DWORD> ReferencedObjects(const Note& note);
bool ParseFileObject(const Item& item, DWORD* objectId, WORD* compression, DWORD* fileSize,
                     std::string* name);
void PatchObjectId(Item& item, DWORD objectId);
// Attachments move between files and databases in pieces of this size.
constexpr size_t kObjectPiece = 256 * 1024;
// The new objects of one note held in memory, at most (each at most one
// piece); the others wait in the note's spool.
constexpr size_t kPendingInMemory = 1024 * 1024;
// Copies a stored object of f as a new object of `dest` (f's mutex taken
// here), for a copy of its note.
STATUS CopyStoredObject(DbFile& f, DWORD objectId, Note& dest, PendingObject* out);
// Inserts a pending object into the object store in pieces; answers its ID.
// REQUIRES: f's mutex held, inside the store's write transaction.
STATUS WriteObject(DbFile& f, const PendingObject& obj, DWORD* objectId);

// Case-insensitive ASCII comparison of item names.
inline bool NameEquals(const std::string& a, const char* b, size_t bLen) {
  return tk::EqualNoCase(a, std::string_view(b, bLen));
}

}  // namespace kd::plat
