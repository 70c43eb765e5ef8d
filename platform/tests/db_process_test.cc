// Several processes on one database: concurrent writers lose no update, a
// reader searching for changes since its last search sees every note a
// writer stores meanwhile, and a writer killed in the middle of a stream
// leaves an intact database that holds every update it acknowledged.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"
#include "platform/toolkit.h"

namespace {

using dbtest::DataDirTest;

// Stores `count` documents with a 200 KB attachment each (below).
bool StoreLarge(DBHANDLE h, const std::string& file, int count);

class DbProcessTest : public DataDirTest {
 protected:
  // The 200 KB attachment StoreLarge stores, as big.bin in the data directory.
  void WriteLargeFile() const {
    std::string bytes(200 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile("big.bin", bytes);
  }

  // Forks a process (sharing none of this one's connections) that opens
  // `db` and stores `count` large documents into it; its exit status is 0
  // when all were stored.
  pid_t ForkLargeStores(const char* db, int count) const {
    const pid_t child = fork();
    if (child != 0) return child;
    alarm(120);
    if (NotesInitDataDir(dir_.c_str(), "Child") != NOERROR) _exit(10);
    DBHANDLE c;
    if (NSFDbOpen(db, &c) != NOERROR) _exit(11);
    _exit(StoreLarge(c, Path("big.bin"), count) ? 0 : 12);
  }

  // Waits for a child of ForkLargeStores: it must have stored them all.
  static void ExpectAllStored(pid_t child) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
};

// In a child: adds `count` notes tagged with `writer`, and bumps the shared
// counter note `counter` as often, retrying on conflicts. Exit status 0
// when every step succeeded.
[[noreturn]] void Writer(const std::string& dir, int writer, int count, NOTEID counter) {
  if (NotesInitDataDir(dir.c_str(), "Writer") != NOERROR) _exit(10);
  DBHANDLE h;
  if (NSFDbOpen("shared.nsf", &h) != NOERROR) _exit(11);
  for (int i = 0; i < count; ++i) {
    NOTEHANDLE n;
    if (NSFNoteCreate(h, &n) != NOERROR) _exit(12);
    std::string tag = std::to_string(writer) + ":" + std::to_string(i);
    if (NSFItemSetText(n, "Form", "Entry", MAXWORD) != NOERROR ||
        NSFItemSetText(n, "Tag", tag.c_str(), MAXWORD) != NOERROR)
      _exit(17);
    if (NSFNoteUpdate(n, 0) != NOERROR) _exit(13);
    kd::tk::CloseNoteQuietly(n);
    for (int attempt = 0;; ++attempt) {
      if (attempt > 1000) _exit(14);
      if (NSFNoteOpen(h, counter, 0, &n) != NOERROR) _exit(15);
      NUMBER v = 0;
      NSFItemGetNumber(n, "Count", &v);
      v += 1;
      if (NSFItemSetNumber(n, "Count", &v) != NOERROR) _exit(18);
      STATUS s = NSFNoteUpdate(n, 0);
      kd::tk::CloseNoteQuietly(n);
      if (s == NOERROR) break;
      if (s != ERR_CONFLICT) _exit(16);
    }
  }
  kd::tk::CloseDbQuietly(h);
  NotesTerm();
  _exit(0);
}

TEST_F(DbProcessTest, TwoWritersAtOnceLoseNothing) {
  DBHANDLE h = CreateOpen("shared.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  NUMBER zero = 0;
  ASSERT_EQ(NSFItemSetNumber(n, "Count", &zero), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID counter;
  NSFNoteGetInfo(n, _NOTE_ID, &counter);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);

  constexpr int kPerWriter = 60;
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) Writer(dir_, w, kPerWriter, counter);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  ASSERT_EQ(NSFDbOpen("shared.nsf", &h), NOERROR);
  ASSERT_EQ(NSFNoteOpen(h, counter, 0, &n), NOERROR);
  NUMBER count = 0;
  EXPECT_TRUE(NSFItemGetNumber(n, "Count", &count));
  EXPECT_EQ(count, 2 * kPerWriter);
  kd::tk::CloseNoteQuietly(n);
  FORMULAHANDLE f;
  ASSERT_EQ(NSFFormulaCompile(nullptr, 0, "Form=\"Entry\"", 12, &f, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr),
            NOERROR);
  struct Tags {
    DBHANDLE db;
    std::set<std::string> seen;
  } tags{h, {}};
  auto collect = [](void* param, SEARCH_MATCH* m, ITEM_TABLE*) -> STATUS {
    auto* t = static_cast<Tags*>(param);
    NOTEHANDLE note;
    if (NSFNoteOpen(t->db, m->ID.NoteID, 0, &note) != NOERROR) return ERR_NOTE_NOT_FOUND;
    char tag[32];
    NSFItemGetText(note, "Tag", tag, sizeof tag);
    t->seen.insert(tag);
    kd::tk::CloseNoteQuietly(note);
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(h, f, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collect, &tags, nullptr),
            NOERROR);
  kd::tk::FreeQuietly(f);
  EXPECT_EQ(tags.seen.size(), size_t(2 * kPerWriter));
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kPerWriter; ++i)
      EXPECT_TRUE(tags.seen.count(std::to_string(w) + ":" + std::to_string(i)));
  kd::tk::CloseDbQuietly(h);
}

// A writer process stores notes steadily, each with an attachment so that
// its commit takes a while; this process searches since the until time of
// its last search, over and over, many times within one tick of the note
// clock. Every note stored must turn up exactly once.
TEST_F(DbProcessTest, SearchSinceLastUntilSeesEveryNoteOnce) {
  kd::tk::CloseDbQuietly(CreateOpen("inbox.nsf"));
  WriteFile("payload.bin", std::string(200000, 'q'));
  constexpr int kNotes = 150;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (NotesInitDataDir(dir_.c_str(), "Writer") != NOERROR) _exit(10);
    DBHANDLE h;
    if (NSFDbOpen("inbox.nsf", &h) != NOERROR) _exit(11);
    std::string payload = Path("payload.bin");
    for (int i = 0; i < kNotes; ++i) {
      NOTEHANDLE n;
      if (NSFNoteCreate(h, &n) != NOERROR) _exit(12);
      if (NSFItemSetText(n, "Form", "Memo", MAXWORD) != NOERROR ||
          NSFNoteAttachFile(n, "$File", 5, payload.c_str(), "payload.bin", 0) != NOERROR)
        _exit(14);
      if (NSFNoteUpdate(n, 0) != NOERROR) _exit(13);
      kd::tk::CloseNoteQuietly(n);
    }
    kd::tk::CloseDbQuietly(h);
    NotesTerm();
    _exit(0);
  }
  DBHANDLE h;
  ASSERT_EQ(NSFDbOpen("inbox.nsf", &h), NOERROR);
  std::map<NOTEID, int> seen;
  auto count = [](void* param, SEARCH_MATCH* m, ITEM_TABLE*) -> STATUS {
    ++(*static_cast<std::map<NOTEID, int>*>(param))[m->ID.NoteID];
    return NOERROR;
  };
  TIMEDATE until{};
  int status = 0;
  bool done = false;
  int searches = 0;
  while (!done) {
    // The writer's end is seen before the last search, which then finds
    // whatever is still new.
    done = waitpid(child, &status, WNOHANG) == child;
    TIMEDATE since = until;
    ASSERT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, count, &seen,
                        &until),
              NOERROR);
    ++searches;
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(searches, 2);
  std::map<NOTEID, int> all;
  ASSERT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, count, &all,
                      nullptr),
            NOERROR);
  ASSERT_EQ(all.size(), size_t(kNotes));
  int missed = 0, twice = 0;
  for (const auto& [id, n] : all) {
    missed += seen.count(id) == 0;
    twice += seen.count(id) && seen[id] > 1;
  }
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(twice, 0);
  kd::tk::CloseDbQuietly(h);
}

// A store waits for another process's write lock instead of failing, for as
// long as the lock is held (far beyond the short first steps of the wait),
// and its note is there once the other process lets go.
TEST_F(DbProcessTest, StoreWaitsForAnotherProcesssWriteLock) {
  kd::tk::CloseDbQuietly(CreateOpen("locked.nsf"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db;
    if (sqlite3_open_v2(Path("locked.nsf").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr))
      _exit(10);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(11);
    if (write(ready[1], "x", 1) != 1) _exit(12);
    usleep(400000);
    _exit(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 13);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  DBHANDLE h;
  ASSERT_EQ(NSFDbOpen("locked.nsf", &h), NOERROR);
  NOTEID id = AddDoc(h, "Memo", "waited");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
  char subject[16];
  NSFItemGetText(n, "Subject", subject, sizeof subject);
  EXPECT_STREQ(subject, "waited");
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

// Opening waits for another process that holds the file exclusively (as
// one recovering it after a crash does) from its very first read, instead
// of answering "busy", and sees the file as that process left it.
TEST_F(DbProcessTest, OpenWaitsForAnotherProcessHoldingTheFile) {
  DBHANDLE h = CreateOpen("held.nsf");
  AddDoc(h, "Memo", "before");
  kd::tk::CloseDbQuietly(h);
  // The connection this process kept would not read the file anew.
  NotesTerm();
  ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Tester"), NOERROR);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db;
    if (sqlite3_open_v2(Path("held.nsf").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr))
      _exit(10);
    // Exclusive locking mode on a WAL file: the file lock itself is held,
    // readers included, until the connection closes.
    if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                         "UPDATE meta SET value='held' WHERE key='title'; COMMIT;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      _exit(11);
    if (write(ready[1], "x", 1) != 1) _exit(12);
    usleep(300000);
    _exit(sqlite3_close(db) == SQLITE_OK ? 0 : 13);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(NSFDbOpen("held.nsf", &h), NOERROR);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char title[16] = {0};
  ASSERT_EQ(NSFDbTitleGet(h, title, sizeof title), NOERROR);
  EXPECT_STREQ(title, "held");
  AddDoc(h, "Memo", "after");
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbProcessTest, WriterKilledMidStreamKeepsEveryAcknowledgedUpdate) {
  kd::tk::CloseDbQuietly(CreateOpen("stream.nsf"));
  WriteFile("payload.bin", std::string(20000, 'p'));
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(acks[0]);
    if (NotesInitDataDir(dir_.c_str(), "Writer") != NOERROR) _exit(10);
    DBHANDLE h;
    if (NSFDbOpen("stream.nsf", &h) != NOERROR) _exit(11);
    std::string payload = Path("payload.bin");
    for (uint32_t i = 0;; ++i) {
      NOTEHANDLE n;
      if (NSFNoteCreate(h, &n) != NOERROR) _exit(12);
      NUMBER seq = i;
      if (NSFItemSetNumber(n, "Seq", &seq) != NOERROR ||
          NSFNoteAttachFile(n, "$File", 5, payload.c_str(), "payload.bin",
                            i % 2 ? COMPRESS_LZ : 0) != NOERROR)
        _exit(15);
      // Every third asks not to wait for the disk: the kill of a process
      // takes none of those back either.
      if (NSFNoteUpdate(n, i % 3 == 0 ? UPDATE_NOCOMMIT : 0) != NOERROR) _exit(13);
      NOTEID id;
      NSFNoteGetInfo(n, _NOTE_ID, &id);
      kd::tk::CloseNoteQuietly(n);
      // Acknowledged: stored and committed.
      uint32_t rec[2] = {id, i};
      if (write(acks[1], rec, sizeof rec) != sizeof rec) _exit(14);
    }
  }
  close(acks[1]);
  std::vector<std::pair<NOTEID, uint32_t>> acked;
  uint32_t rec[2];
  while (acked.size() < 40 && read(acks[0], rec, sizeof rec) == sizeof rec)
    acked.emplace_back(rec[0], rec[1]);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  while (read(acks[0], rec, sizeof rec) == sizeof rec) acked.emplace_back(rec[0], rec[1]);
  close(acks[0]);
  ASSERT_GE(acked.size(), 40u);

  {
    sqlite3* db;
    ASSERT_EQ(sqlite3_open(Path("stream.nsf").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  DBHANDLE h;
  ASSERT_EQ(NSFDbOpen("stream.nsf", &h), NOERROR);
  for (const auto& [id, seq] : acked) {
    SCOPED_TRACE(id);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
    NUMBER got = -1;
    EXPECT_TRUE(NSFItemGetNumber(n, "Seq", &got));
    EXPECT_EQ(got, seq);
    BLOCKID item;
    ASSERT_EQ(NSFItemInfo(n, "$File", 5, &item, nullptr, nullptr, nullptr), NOERROR);
    ASSERT_EQ(NSFNoteExtractFile(n, item, Path("check.out").c_str(), nullptr), NOERROR);
    EXPECT_EQ(ReadFile(Path("check.out")).size(), 20000u);
    kd::tk::CloseNoteQuietly(n);
  }
  // The database goes on taking updates.
  EXPECT_GT(AddDoc(h, "Memo", "after"), acked.back().first);
  kd::tk::CloseDbQuietly(h);
}

// Stores `count` documents with a 200 KB attachment each (some 50 pages of
// log per store); false on the first failure.
bool StoreLarge(DBHANDLE h, const std::string& file, int count) {
  for (int i = 0; i < count; ++i) {
    NOTEHANDLE n;
    if (NSFNoteCreate(h, &n) != NOERROR) return false;
    const bool ok = NSFItemSetText(n, "Form", "Memo", MAXWORD) == NOERROR &&
                    NSFNoteAttachFile(n, "$FILE", 5, file.c_str(), "big.bin", COMPRESS_NONE) == NOERROR &&
                    NSFNoteUpdate(n, 0) == NOERROR;
    kd::tk::CloseNoteQuietly(n);
    if (!ok) return false;
  }
  return true;
}

// The log of a busy database is copied back into it as it grows, so it
// stays within a few times SQLite's usual size instead of holding every
// store, also when a second process (forked from the first, sharing none of
// its connections) writes as much; every document of both is there.
TEST_F(DbProcessTest, TheLogStaysBoundedUnderLargeStoresFromTwoProcesses) {
  WriteLargeFile();
  DBHANDLE h = CreateOpen("busy.nsf");
  ASSERT_TRUE(StoreLarge(h, Path("big.bin"), 150));  // some 30 MB through the log
  const pid_t child = ForkLargeStores("busy.nsf", 150);
  ASSERT_GE(child, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectAllStored(child));
  const auto wal = std::filesystem::file_size(Path("busy.nsf-wal"));
  EXPECT_LT(wal, 24u * 1024 * 1024) << "the log was not checkpointed";
  EXPECT_GT(std::filesystem::file_size(Path("busy.nsf")), 40u * 1024 * 1024);
  // Every document of both processes is there.
  auto count = [](void* param, SEARCH_MATCH*, ITEM_TABLE*) -> STATUS {
    ++*static_cast<int*>(param);
    return NOERROR;
  };
  int documents = 0;
  ASSERT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, count, &documents, nullptr),
            NOERROR);
  EXPECT_EQ(documents, 300);
  kd::tk::CloseDbQuietly(h);
}

// Threads of one process that store at once, each on a handle of its own,
// keep the log bounded too: a batch's copy of the log back into the file
// must reach the log's end although the next batches keep coming.
TEST_F(DbProcessTest, TheLogStaysBoundedUnderLargeStoresFromThreadsAtOnce) {
  WriteLargeFile();
  DBHANDLE h = CreateOpen("threads.nsf");
  constexpr int kThreads = 6, kEach = 40;  // some 48 MB through the log
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      DBHANDLE own;
      if (NSFDbOpen("threads.nsf", &own) != NOERROR || !StoreLarge(own, Path("big.bin"), kEach)) ++failed;
      kd::tk::CloseDbQuietly(own);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  const auto wal = std::filesystem::file_size(Path("threads.nsf-wal"));
  EXPECT_LT(wal, 24u * 1024 * 1024) << "the log was not copied back as it grew";
  kd::tk::CloseDbQuietly(h);
}

// Processes that store into one file at once, none waiting for another,
// keep its log bounded too: with writers of several processes there may
// be no moment at which all of the log is copied and nobody adds to it.
TEST_F(DbProcessTest, TheLogStaysBoundedUnderLargeStoresFromProcessesAtOnce) {
  WriteLargeFile();
  DBHANDLE h = CreateOpen("shared.nsf");
  constexpr int kProcesses = 4, kEach = 60;  // some 48 MB through the log
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(ForkLargeStores("shared.nsf", kEach));
    ASSERT_GE(children.back(), 0);
  }
  for (pid_t child : children) ASSERT_NO_FATAL_FAILURE(ExpectAllStored(child));
  const auto wal = std::filesystem::file_size(Path("shared.nsf-wal"));
  EXPECT_LT(wal, 24u * 1024 * 1024) << "the log was not copied back as it grew";
  kd::tk::CloseDbQuietly(h);
}

}  // namespace
