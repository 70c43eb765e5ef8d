// db_bench - the cost of the database layer against plain SQLite.
//
// Four operations, each timed through libnotes and through plain SQLite in
// the same run, interleaved run by run, on fresh files in one scratch
// directory:
//   store:  a document of 10 items with a 100 KB attachment read from its
//           file with plain read(2) calls on both sides, committed durably
//           (WAL, synchronous=FULL on both);
//   open:   the document again by its universal ID, with its items;
//   reopen: open a database, read one value, close it again, as a task does
//           for each mail with its configuration; against plain SQLite
//           reading the same value through a connection it keeps open (a
//           prepared statement, stepped and reset);
//   wait:   a small durable write while another process takes the write
//           lock for 1 ms at a time; against plain SQLite's busy timeout.
// Prints the median per-operation time of each side and their ratio; the
// goal is a ratio within 1.5 for store and open, and below 1 for a write
// under another's lock.
//
// Usage: db_bench [documents-per-run] [runs]
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/notes.h"
#include "platform/toolkit.h"

#include "../bench_stats.h"
#include "../bench_usage.h"

namespace {

using kd::bench::Median;

// A setup step that fails ends the bench: figures measured without it would
// mean nothing.
void Must(STATUS s, const char* what) {
  if (s == NOERROR) return;
  std::fprintf(stderr, "bench: %s failed: status %u\n", what, unsigned(ERR(s)));
  std::abort();
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

const char* kNames[10] = {"Form",       "Subject",    "From",       "SendTo",
                          "CopyTo",     "PostedDate", "$MessageID", "Categories",
                          "Importance", "Body"};
std::string ItemValue(int i, int doc) {
  return std::string(kNames[i]) + " value " + std::to_string(doc * 7 + i);
}

// The whole file with plain read(2) calls, as the attach reads it.
std::vector<char> ReadAll(const std::string& path) {
  std::vector<char> data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) std::abort();
  data.resize(size_t(st.st_size));
  for (size_t got = 0; got < data.size();) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n <= 0) std::abort();
    got += size_t(n);
  }
  close(fd);
  return data;
}

struct Times {
  double store, open;
};

Times RunNotes(const std::string& dir, const std::string& attachment, int docs) {
  Must(NotesInitDataDir(dir.c_str(), "Bench"), "NotesInitDataDir");
  Must(NSFDbCreate("bench.nsf", DBCLASS_NOTEFILE, TRUE), "NSFDbCreate");
  DBHANDLE h;
  if (NSFDbOpen("bench.nsf", &h) != NOERROR) std::abort();
  std::vector<UNID> unids;
  double t0 = Now();
  for (int d = 0; d < docs; ++d) {
    NOTEHANDLE n;
    Must(NSFNoteCreate(h, &n), "NSFNoteCreate");
    for (int i = 0; i < 9; ++i)
      Must(NSFItemSetText(n, kNames[i], ItemValue(i, d).c_str(), MAXWORD), "NSFItemSetText");
    if (NSFNoteAttachFile(n, "$File", 5, attachment.c_str(), "report.bin", COMPRESS_NONE) ||
        NSFNoteUpdate(n, 0))
      std::abort();
    ORIGINATORID oid;
    NSFNoteGetInfo(n, _NOTE_OID, &oid);
    unids.push_back(UNID{oid.File, oid.Note});
    kd::tk::CloseNoteQuietly(n);
  }
  double t1 = Now();
  size_t check = 0;
  for (const UNID& u : unids) {
    NOTEHANDLE n;
    if (NSFNoteOpenByUNID(h, &u, 0, &n)) std::abort();
    char buf[64];
    check += NSFItemGetText(n, "Subject", buf, sizeof buf);
    kd::tk::CloseNoteQuietly(n);
  }
  double t2 = Now();
  if (check == 0) std::abort();
  kd::tk::CloseDbQuietly(h);
  NotesTerm();
  return {(t1 - t0) / docs, (t2 - t1) / docs};
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

Times RunPlain(const std::string& dir, const std::string& attachment, int docs) {
  std::string path = dir + "/plain.db";
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
  sqlite3* db;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 10000);
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
           "CREATE TABLE notes(id INTEGER PRIMARY KEY, unid BLOB UNIQUE, cls INT);"
           "CREATE TABLE items(note_id INT, ord INT, name TEXT, type INT, value BLOB,"
           " PRIMARY KEY(note_id, ord)) WITHOUT ROWID;"
           "CREATE TABLE objects(id INTEGER PRIMARY KEY, data BLOB);");
  sqlite3_stmt *insObj, *insNote, *insItem, *selNote, *selItems;
  sqlite3_prepare_v2(db, "INSERT INTO objects(data) VALUES(?)", -1, &insObj, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO notes(unid, cls) VALUES(?, 1)", -1, &insNote, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?, ?, ?, ?, ?)", -1, &insItem, nullptr);
  sqlite3_prepare_v2(db, "SELECT id, cls FROM notes WHERE unid=?", -1, &selNote, nullptr);
  sqlite3_prepare_v2(db, "SELECT name, type, value FROM items WHERE note_id=? ORDER BY ord", -1,
                     &selItems, nullptr);
  std::mt19937_64 gen(1);
  std::vector<std::vector<uint8_t>> unids;
  double t0 = Now();
  for (int d = 0; d < docs; ++d) {
    std::vector<char> data = ReadAll(attachment);
    std::vector<uint8_t> unid(16);
    for (auto& b : unid) b = uint8_t(gen());
    Exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_blob(insObj, 1, data.data(), int(data.size()), SQLITE_STATIC);
    sqlite3_step(insObj);
    sqlite3_reset(insObj);
    sqlite3_int64 obj = sqlite3_last_insert_rowid(db);
    sqlite3_bind_blob(insNote, 1, unid.data(), 16, SQLITE_STATIC);
    sqlite3_step(insNote);
    sqlite3_reset(insNote);
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    for (int i = 0; i < 10; ++i) {
      std::string v = i < 9 ? ItemValue(i, d) : std::to_string(obj);
      sqlite3_bind_int64(insItem, 1, id);
      sqlite3_bind_int(insItem, 2, i);
      sqlite3_bind_text(insItem, 3, kNames[i], -1, SQLITE_STATIC);
      sqlite3_bind_int(insItem, 4, i < 9 ? TYPE_TEXT : TYPE_OBJECT);
      sqlite3_bind_blob(insItem, 5, v.data(), int(v.size()), SQLITE_TRANSIENT);
      sqlite3_step(insItem);
      sqlite3_reset(insItem);
    }
    Exec(db, "COMMIT");
    unids.push_back(std::move(unid));
  }
  double t1 = Now();
  size_t check = 0;
  for (const auto& u : unids) {
    sqlite3_bind_blob(selNote, 1, u.data(), 16, SQLITE_STATIC);
    if (sqlite3_step(selNote) != SQLITE_ROW) std::abort();
    sqlite3_int64 id = sqlite3_column_int64(selNote, 0);
    sqlite3_reset(selNote);
    sqlite3_bind_int64(selItems, 1, id);
    while (sqlite3_step(selItems) == SQLITE_ROW) check += size_t(sqlite3_column_bytes(selItems, 2));
    sqlite3_reset(selItems);
  }
  double t2 = Now();
  if (check == 0) std::abort();
  for (auto* st : {insObj, insNote, insItem, selNote, selItems}) sqlite3_finalize(st);
  sqlite3_close(db);
  return {(t1 - t0) / docs, (t2 - t1) / docs};
}

// NSFDbOpen, one read, NSFDbClose, `cycles` times; seconds per cycle.
double ReopenNotes(const std::string& dir, int cycles) {
  Must(NotesInitDataDir(dir.c_str(), "Bench"), "NotesInitDataDir");
  Must(NSFDbCreate("reopen.nsf", DBCLASS_NOTEFILE, TRUE), "NSFDbCreate");
  WORD version = 0;
  double t0 = Now();
  for (int i = 0; i < cycles; ++i) {
    DBHANDLE h;
    if (NSFDbOpen("reopen.nsf", &h) || NSFDbGetBuildVersion(h, &version)) std::abort();
    kd::tk::CloseDbQuietly(h);
  }
  double t1 = Now();
  NotesTerm();
  return (t1 - t0) / cycles;
}

// The same read through one SQLite connection kept open for all cycles.
double ReopenPlain(const std::string& dir, int cycles) {
  std::string path = dir + "/reopen.db";
  unlink(path.c_str());
  sqlite3* db;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) std::abort();
  sqlite3_busy_timeout(db, 10000);
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS meta(key TEXT"
           " PRIMARY KEY, value TEXT) WITHOUT ROWID; INSERT OR REPLACE INTO meta VALUES('v', '166');");
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='v'", -1, &st, nullptr)) std::abort();
  double t0 = Now();
  for (int i = 0; i < cycles; ++i) {
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    sqlite3_reset(st);
  }
  double t1 = Now();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return (t1 - t0) / cycles;
}

// A process that takes the write lock of `path` for 1 ms, lets it go for
// 0.3 ms, and so on until it is killed.
pid_t StartLockHolder(const std::string& path) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  sqlite3* db;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)) _exit(1);
  sqlite3_busy_timeout(db, 10000);
  for (;;) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    usleep(1000);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    usleep(300);
  }
}

void StopLockHolder(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Seconds per small durable write while another process keeps taking the
// write lock: through libnotes (`notes`) or through plain SQLite with its
// busy timeout.
double WaitWrites(const std::string& dir, int writes, bool notes) {
  Must(NotesInitDataDir(dir.c_str(), "Bench"), "NotesInitDataDir");
  Must(NSFDbCreate("wait.nsf", DBCLASS_NOTEFILE, TRUE), "NSFDbCreate");
  std::string path = dir + "/wait.nsf";
  DBHANDLE h = NULLHANDLE;
  sqlite3* db = nullptr;
  if (notes) {
    if (NSFDbOpen("wait.nsf", &h)) std::abort();
  } else {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 10000);
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  }
  pid_t holder = StartLockHolder(path);
  usleep(20000);
  double t0 = Now();
  for (int i = 0; i < writes; ++i) {
    std::string title = "title " + std::to_string(i);
    if (notes) {
      if (NSFDbTitleSet(h, title.c_str())) std::abort();
    } else {
      std::string sql = "INSERT OR REPLACE INTO meta(key, value) VALUES('title', '" + title + "')";
      Exec(db, sql.c_str());
    }
    usleep(150);  // the writer's own work between writes
  }
  double t1 = Now();
  StopLockHolder(holder);
  if (notes) kd::tk::CloseDbQuietly(h);
  if (db) sqlite3_close(db);
  NotesTerm();
  return (t1 - t0) / writes - 150e-6;
}

}  // namespace

constexpr char kUsage[] =
    "usage: db_bench [DOCS [RUNS]]\n"
    "  The database layer against plain SQLite in the same run, interleaved run\n"
    "  by run: a durable store of a document with a 100 KB attachment (read\n"
    "  with plain read calls on both sides), its open by universal ID, a re-open\n"
    "  for one read (against a kept SQLite connection), and a durable write while\n"
    "  another process keeps taking the write lock. DOCS per run (200), RUNS\n"
    "  runs (7); the median per-operation time of each side and their ratio.\n";

int main(int argc, char** argv) {
  if (kd::bench::WantsHelp(argc, argv, kUsage)) return 0;
  int docs = argc > 1 ? atoi(argv[1]) : 200;
  int runs = argc > 2 ? atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/kd_dbbench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string attachment = dir + "/attachment.bin";
  {
    std::mt19937 gen(3);
    std::string bytes(100 * 1024, '\0');
    for (char& c : bytes) c = char(gen());
    std::ofstream(attachment, std::ios::binary) << bytes;
  }
  RunNotes(dir, attachment, 10);  // warm-up
  RunPlain(dir, attachment, 10);
  std::vector<double> ns, no, ps, po, nr, pr, nw, pw;
  for (int r = 0; r < runs; ++r) {
    bool notesFirst = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == notesFirst) {
        nr.push_back(ReopenNotes(dir, 2000));
        nw.push_back(WaitWrites(dir, 200, true));
      } else {
        pr.push_back(ReopenPlain(dir, 2000));
        pw.push_back(WaitWrites(dir, 200, false));
      }
    }
    Times a = r % 2 ? RunPlain(dir, attachment, docs) : RunNotes(dir, attachment, docs);
    Times b = r % 2 ? RunNotes(dir, attachment, docs) : RunPlain(dir, attachment, docs);
    Times notes = r % 2 ? b : a, plain = r % 2 ? a : b;
    ns.push_back(notes.store);
    no.push_back(notes.open);
    ps.push_back(plain.store);
    po.push_back(plain.open);
  }
  std::filesystem::remove_all(dir);
  std::printf("%-40s %12s %12s %8s\n", "operation (median of runs)", "libnotes", "sqlite", "ratio");
  std::printf("%-40s %10.1fus %10.1fus %8.2f\n", "store document + 100 KB attachment",
              Median(ns) * 1e6, Median(ps) * 1e6, Median(ns) / Median(ps));
  std::printf("%-40s %10.1fus %10.1fus %8.2f\n", "open document by universal ID",
              Median(no) * 1e6, Median(po) * 1e6, Median(no) / Median(po));
  std::printf("%-40s %10.1fus %10.1fus %8.2f\n", "reopen, read, close / kept connection",
              Median(nr) * 1e6, Median(pr) * 1e6, Median(nr) / Median(pr));
  std::printf("%-40s %10.1fus %10.1fus %8.2f\n", "write while another takes the lock",
              Median(nw) * 1e6, Median(pw) * 1e6, Median(nw) / Median(pw));
  std::printf("goal: store and open within 1.50; write under a lock below 1.00\n");
  return 0;
}
