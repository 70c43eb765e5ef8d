// Databases, notes and items on real SQLite files in a temporary data
// directory.
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <thread>

#include "db_test_util.h"
#include "platform/toolkit.h"

// Every sync this program asks of the kernel is counted, whoever asks:
// the database library's commits reach the disk through these two.
// A test may also look at what the file holds while a sync is under way,
// or make the sync fail (the routine answers true).
std::atomic<int> g_syncs{0};

// The test's callback on every sync (true: the sync fails with EIO). The
// process's own threads, the log copier among them, may call it at any
// time, so it is changed only while no call runs.
class SyncCallback {
 public:
  SyncCallback& operator=(std::function<bool(int fd)> fn) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    fn_ = std::move(fn);
    return *this;
  }
  bool operator()(int fd) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return fn_ && fn_(fd);
  }

 private:
  std::shared_mutex mu_;
  std::function<bool(int fd)> fn_;
};
SyncCallback g_duringSync;

bool DuringSync(int fd) {
  thread_local bool inside = false;
  if (inside) return false;
  inside = true;
  const bool fail = g_duringSync(fd);
  inside = false;
  return fail;
}

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  ++g_syncs;
  if (DuringSync(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  ++g_syncs;
  if (DuringSync(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

namespace {

using dbtest::DataDirTest;

// The documents that a plain SQLite connection of the test sees in a file.
int DocumentsSeenBy(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM notes WHERE cls=1", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return n;
}

// The file a descriptor of this process names.
std::string PathOfFd(int fd) {
  char link[64], target[PATH_MAX] = {0};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return std::string(target, std::max<ssize_t>(0, readlink(link, target, sizeof target - 1)));
}

class DbCoreTest : public DataDirTest {};

TEST_F(DbCoreTest, CreateOpenKeepsIdentityAndPathForms) {
  ASSERT_EQ(NSFDbCreate("Mail\\JDoe.NSF", DBCLASS_NOTEFILE, FALSE), NOERROR);
  // The file name on disk is lower case; the directory level was made.
  struct stat st;
  ASSERT_EQ(stat(Path("mail/jdoe.nsf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(NSFDbCreate("mail/jdoe.nsf", DBCLASS_NOTEFILE, FALSE), ERR_DB_EXISTS);

  DBHANDLE h1 = NULLHANDLE, h2 = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("MAIL/JDOE.nsf", &h1), NOERROR);
  ASSERT_EQ(NSFDbOpen("Alpha/Keldor!!mail\\jdoe.nsf", &h2), NOERROR);
  char canonical[MAXPATH], expanded[MAXPATH];
  ASSERT_EQ(NSFDbPathGet(h1, canonical, expanded), NOERROR);
  EXPECT_STREQ(canonical, "MAIL\\JDOE.nsf");
  EXPECT_EQ(std::string(expanded), Path("mail/jdoe.nsf"));
  ASSERT_EQ(NSFDbPathGet(h2, canonical, nullptr), NOERROR);
  EXPECT_STREQ(canonical, "mail\\jdoe.nsf");

  WORD build = 0;
  ASSERT_EQ(NSFDbGetBuildVersion(h1, &build), NOERROR);
  EXPECT_GE(build, 140);
  ASSERT_EQ(NSFDbSetBuildVersion(h1, 139), NOERROR);
  ASSERT_EQ(NSFDbTitleSet(h1, "John's mail"), NOERROR);
  DBID id1{}, id2{};
  ASSERT_EQ(NSFDbIDGet(h1, &id1), NOERROR);
  EXPECT_NE(id1.Innards[0] | id1.Innards[1], 0u);
  DBREPLICAINFO rep1{};
  ASSERT_EQ(NSFDbReplicaInfoGet(h1, &rep1), NOERROR);
  ASSERT_EQ(NSFDbClose(h1), NOERROR);
  ASSERT_EQ(NSFDbClose(h2), NOERROR);
  EXPECT_EQ(NSFDbClose(h2), ERR_INVALID_HANDLE);

  // All of it is stored, not cached in the handle.
  ASSERT_EQ(NSFDbOpen("mail/jdoe.nsf", &h1), NOERROR);
  ASSERT_EQ(NSFDbGetBuildVersion(h1, &build), NOERROR);
  EXPECT_EQ(build, 139);
  char title[6];
  ASSERT_EQ(NSFDbTitleGet(h1, title, sizeof title), NOERROR);
  EXPECT_STREQ(title, "John'");
  ASSERT_EQ(NSFDbIDGet(h1, &id2), NOERROR);
  EXPECT_EQ(std::memcmp(&id1, &id2, sizeof id1), 0);
  DBREPLICAINFO rep2{};
  ASSERT_EQ(NSFDbReplicaInfoGet(h1, &rep2), NOERROR);
  EXPECT_EQ(std::memcmp(&rep1.ID, &rep2.ID, sizeof rep1.ID), 0);
  ASSERT_EQ(NSFDbClose(h1), NOERROR);

  // Force replaces the database with an empty one.
  ASSERT_EQ(NSFDbOpen("mail/jdoe.nsf", &h1), NOERROR);
  AddDoc(h1, "Memo", "old");
  ASSERT_EQ(NSFDbClose(h1), NOERROR);
  ASSERT_EQ(NSFDbCreate("mail/jdoe.nsf", DBCLASS_NOTEFILE, TRUE), NOERROR);
  ASSERT_EQ(NSFDbOpen("mail/jdoe.nsf", &h1), NOERROR);
  EXPECT_EQ(NSFDbGetNoteInfo(h1, 1, nullptr, nullptr, nullptr), ERR_NOTE_NOT_FOUND);
  ASSERT_EQ(NSFDbClose(h1), NOERROR);
  ASSERT_EQ(NSFDbDelete("mail/jdoe.nsf"), NOERROR);
  EXPECT_EQ(NSFDbOpen("mail/jdoe.nsf", &h1), ERR_FILE_NOT_FOUND);
}

// Writes bytes over a file from an offset to its end (or a fixed length).
void Scribble(const std::string& path, off_t from, size_t len) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> junk(len);
  for (size_t i = 0; i < len; ++i) junk[i] = char(0xA5 ^ (i * 31));
  ASSERT_EQ(pwrite(fd, junk.data(), len, from), ssize_t(len));
  close(fd);
}

TEST_F(DbCoreTest, BadPathsAndForeignOrDamagedFilesAreRefused) {
  DBHANDLE h = CreateOpen("good.nsf");
  for (int i = 0; i < 20; ++i) AddDoc(h, "Memo", std::string(500, 'x').c_str());
  ASSERT_EQ(NSFDbClose(h), NOERROR);
  namespace fs = std::filesystem;
  auto copyGood = [&](const char* name) {
    fs::copy_file(Path("good.nsf"), Path(name), fs::copy_options::overwrite_existing);
    return Path(name);
  };
  WriteFile("text.nsf", "this is not a database at all, just some words\n");
  WriteFile("empty.nsf", "");
  {
    sqlite3* db;
    ASSERT_EQ(sqlite3_open(Path("foreign.nsf").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  Scribble(copyGood("pages.nsf"), 4096, fs::file_size(Path("good.nsf")) - 4096);
  Scribble(copyGood("header.nsf"), 16, 84);
  fs::resize_file(copyGood("short.nsf"), 4096);
  fs::create_directories(Path("sub"));

  const struct {
    const char* path;
    STATUS want;
  } cases[] = {
      {"../outside.nsf", ERR_PATH_OUTSIDE},
      {"sub/../../outside.nsf", ERR_PATH_OUTSIDE},
      {"..\\outside.nsf", ERR_PATH_OUTSIDE},
      {"/etc/passwd", ERR_PATH_OUTSIDE},
      {"\\etc\\passwd", ERR_PATH_OUTSIDE},
      {"C:\\notes\\data\\x.nsf", ERR_PATH_OUTSIDE},
      {"missing.nsf", ERR_FILE_NOT_FOUND},
      {"sub/missing.nsf", ERR_FILE_NOT_FOUND},
      {"Beta/Keldor!!good.nsf", ERR_SERVER_NOT_REACHABLE},
      {"text.nsf", ERR_NOT_A_DATABASE},
      {"empty.nsf", ERR_NOT_A_DATABASE},
      {"foreign.nsf", ERR_NOT_A_DATABASE},
      {"notes.ini", ERR_NOT_A_DATABASE},
      {"pages.nsf", ERR_DB_DAMAGED},
      {"header.nsf", ERR_DB_DAMAGED},
      {"short.nsf", ERR_DB_DAMAGED},
      {"GOOD.NSF", NOERROR},
      {"alpha/keldor!!good.nsf", NOERROR},
      {"./sub/../good.nsf", NOERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string before = ReadFile(Path("text.nsf")) + ReadFile(Path("empty.nsf"));
    h = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen(c.path, &h), c.want);
    if (c.want == NOERROR) {
      EXPECT_EQ(NSFDbClose(h), NOERROR);
    } else {
      EXPECT_EQ(h, NULLHANDLE);
    }
    // Refusing a foreign file never writes to it.
    EXPECT_EQ(ReadFile(Path("text.nsf")) + ReadFile(Path("empty.nsf")), before);
  }
  EXPECT_EQ(NSFDbCreate("../x.nsf", DBCLASS_NOTEFILE, FALSE), ERR_PATH_OUTSIDE);
  EXPECT_EQ(NSFDbDelete("../good.nsf"), ERR_PATH_OUTSIDE);
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "x.nsf"));
}

TEST_F(DbCoreTest, DamagedMetaRecordsAnswerDamagedNotACrash) {
  // Each record as another program (or a disk fault) could leave it.
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"dbid", "not a number"},
      {"dbid", "12x"},
      {"replica_id", "-1"},
      {"replica_id", "99999999999999999999999"},
      {"build_version", "abc"},
      {"build_version", " 166"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ASSERT_EQ(NSFDbCreate("meta.nsf", DBCLASS_NOTEFILE, TRUE), NOERROR);
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(Path("meta.nsf").c_str(), &db), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE meta SET value=? WHERE key=?", -1, &st, nullptr),
                SQLITE_OK);
      sqlite3_bind_text(st, 1, c.value, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, c.key, -1, SQLITE_STATIC);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      EXPECT_EQ(sqlite3_changes(db), 1);
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    DBHANDLE h = NULLHANDLE;
    STATUS opened = NSFDbOpen("meta.nsf", &h);
    if (std::string(c.key) == "dbid") {
      // Read on every open: a file without an identity is not opened.
      EXPECT_EQ(opened, ERR_DB_DAMAGED);
      EXPECT_EQ(h, NULLHANDLE);
      continue;
    }
    ASSERT_EQ(opened, NOERROR);
    WORD version = 0;
    DBREPLICAINFO info{};
    DBID id{};
    if (std::string(c.key) == "build_version") {
      EXPECT_EQ(NSFDbGetBuildVersion(h, &version), ERR_DB_DAMAGED);
      EXPECT_EQ(NSFDbReplicaInfoGet(h, &info), NOERROR);
    } else {
      EXPECT_EQ(NSFDbReplicaInfoGet(h, &info), ERR_DB_DAMAGED);
      EXPECT_EQ(NSFDbGetBuildVersion(h, &version), NOERROR);
    }
    EXPECT_EQ(NSFDbIDGet(h, &id), NOERROR);
    EXPECT_EQ(NSFDbClose(h), NOERROR);
  }
}

TEST_F(DbCoreTest, NotesKeepIdentityAcrossReopen) {
  DBHANDLE h = CreateOpen("docs.nsf");
  NOTEID a = AddDoc(h, "Memo", "first");
  NOTEID b = AddDoc(h, "Memo", "second");
  EXPECT_GT(a, 0u);
  EXPECT_GT(b, a);
  ORIGINATORID oidA{};
  TIMEDATE modA{};
  WORD cls = 0;
  ASSERT_EQ(NSFDbGetNoteInfo(h, a, &oidA, &modA, &cls), NOERROR);
  EXPECT_EQ(cls, NOTE_CLASS_DOCUMENT);
  ASSERT_EQ(NSFDbClose(h), NOERROR);
  NotesTerm();
  ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Tester"), NOERROR);

  ASSERT_EQ(NSFDbOpen("docs.nsf", &h), NOERROR);
  UNID unid{oidA.File, oidA.Note};
  NOTEHANDLE n = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpenByUNID(h, &unid, 0, &n), NOERROR);
  NOTEID id = 0;
  ORIGINATORID oid{};
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteGetInfo(n, _NOTE_OID, &oid);
  EXPECT_EQ(id, a);
  EXPECT_EQ(std::memcmp(&oid, &oidA, 16), 0);
  char buf[32];
  EXPECT_EQ(NSFItemGetText(n, "subject", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "first");

  // An update keeps the universal ID and the note ID; a new note gets the next ID.
  ASSERT_EQ(NSFItemSetText(n, "Subject", "changed", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  ASSERT_EQ(NSFNoteClose(n), NOERROR);
  ASSERT_EQ(NSFNoteOpenByUNID(h, &unid, 0, &n), NOERROR);
  EXPECT_EQ(NSFItemGetText(n, "Subject", buf, sizeof buf), 7);
  ASSERT_EQ(NSFNoteClose(n), NOERROR);
  ASSERT_EQ(NSFNoteOpen(h, b, 0, &n), NOERROR);
  EXPECT_EQ(NSFItemGetText(n, "Subject", buf, sizeof buf), 6);
  ASSERT_EQ(NSFNoteClose(n), NOERROR);
  EXPECT_GT(AddDoc(h, "Memo", "third"), b);

  UNID unknown{};
  unknown.Note.Innards[0] = 42;
  EXPECT_EQ(NSFNoteOpenByUNID(h, &unknown, 0, &n), ERR_NOTE_NOT_FOUND);
  EXPECT_EQ(NSFNoteOpen(h, 9999, 0, &n), ERR_NOTE_NOT_FOUND);

  // Generated originator IDs are distinct.
  ORIGINATORID g1{}, g2{};
  ASSERT_EQ(NSFDbGenerateOID(h, &g1), NOERROR);
  ASSERT_EQ(NSFDbGenerateOID(h, &g2), NOERROR);
  EXPECT_NE(std::memcmp(&g1, &g2, 16), 0);
  ASSERT_EQ(NSFDbClose(h), NOERROR);
}

TEST_F(DbCoreTest, ANewOriginatorIdSetBeforeStoringIsKept) {
  DBHANDLE h = CreateOpen("box.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  ORIGINATORID fresh{};
  ASSERT_EQ(NSFDbGenerateOID(h, &fresh), NOERROR);
  NSFNoteSetInfo(n, _NOTE_OID, &fresh);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  ASSERT_EQ(NSFNoteClose(n), NOERROR);
  UNID unid{fresh.File, fresh.Note};
  ASSERT_EQ(NSFNoteOpenByUNID(h, &unid, 0, &n), NOERROR);
  ASSERT_EQ(NSFNoteClose(n), NOERROR);
  ASSERT_EQ(NSFDbClose(h), NOERROR);
}

TEST_F(DbCoreTest, LostRaceIsAConflictUnlessForced) {
  DBHANDLE h = CreateOpen("race.nsf");
  NOTEID id = AddDoc(h, "Memo", "v1");
  NOTEHANDLE first, second;
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &first), NOERROR);
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &second), NOERROR);
  ASSERT_EQ(NSFItemSetText(first, "Subject", "by first", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(first, 0), NOERROR);
  // The same handle may store again: it holds the stored version now.
  ASSERT_EQ(NSFNoteUpdate(first, 0), NOERROR);
  ASSERT_EQ(NSFItemSetText(second, "Subject", "by second", MAXWORD), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(second, 0), ERR_CONFLICT);
  NOTEHANDLE check;
  char buf[32];
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &check), NOERROR);
  NSFItemGetText(check, "Subject", buf, sizeof buf);
  EXPECT_STREQ(buf, "by first");
  kd::tk::CloseNoteQuietly(check);
  EXPECT_EQ(NSFNoteUpdate(second, UPDATE_FORCE), NOERROR);
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &check), NOERROR);
  NSFItemGetText(check, "Subject", buf, sizeof buf);
  EXPECT_STREQ(buf, "by second");
  kd::tk::CloseNoteQuietly(check);

  // A note deleted meanwhile is a conflict too.
  ASSERT_EQ(NSFNoteDelete(h, id, 0), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(first, 0), ERR_CONFLICT);
  EXPECT_EQ(NSFNoteOpen(h, id, 0, &check), ERR_NOTE_NOT_FOUND);
  EXPECT_EQ(NSFNoteDelete(h, id, 0), ERR_NOTE_NOT_FOUND);
  kd::tk::CloseNoteQuietly(first);
  kd::tk::CloseNoteQuietly(second);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbCoreTest, ItemWalksTypesAndTextLists) {
  DBHANDLE h = CreateOpen("items.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  const char* names[] = {"Alice", "Bob", "Carol"};
  ASSERT_EQ(NSFItemSetTextList(n, "SendTo", names, 3), NOERROR);
  NUMBER num = 2.5;
  ASSERT_EQ(NSFItemSetNumber(n, "Size", &num), NOERROR);
  TIMEDATE when{{12345, 678}};
  ASSERT_EQ(NSFItemSetTime(n, "PostedDate", &when), NOERROR);
  ASSERT_EQ(NSFItemAppend(n, 0, "Tag", 3, TYPE_TEXT, "one", 3), NOERROR);
  ASSERT_EQ(NSFItemAppend(n, 0, "Other", 5, TYPE_TEXT, "x", 1), NOERROR);
  ASSERT_EQ(NSFItemAppend(n, 0, "TAG", 3, TYPE_TEXT, "two", 3), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  kd::tk::CloseNoteQuietly(n);
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);

  // The list form of the value block: type word, count, lengths, texts.
  BLOCKID item, value;
  WORD type;
  DWORD len;
  ASSERT_EQ(NSFItemInfo(n, "SendTo", 6, &item, &type, &value, &len), NOERROR);
  EXPECT_EQ(type, TYPE_TEXT_LIST);
  const uint8_t want[] = {0x01, 0x05, 3, 0, 5, 0, 3, 0, 5, 0, 'A', 'l', 'i', 'c', 'e',
                          'B', 'o', 'b', 'C', 'a', 'r', 'o', 'l'};
  ASSERT_EQ(len, sizeof want);
  EXPECT_EQ(std::memcmp(OSLockBlock(value), want, sizeof want), 0);
  OSUnlockBlock(value);
  char buf[64];
  EXPECT_EQ(NSFItemGetText(n, "SendTo", buf, sizeof buf), 15);
  EXPECT_STREQ(buf, "Alice;Bob;Carol");
  EXPECT_EQ(NSFItemGetTextListEntries(n, "SendTo"), 3);
  EXPECT_EQ(NSFItemGetTextListEntry(n, "SendTo", 1, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "Bob");
  EXPECT_EQ(NSFItemGetTextListEntry(n, "SendTo", 3, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  NUMBER got = 0;
  EXPECT_TRUE(NSFItemGetNumber(n, "size", &got));
  EXPECT_EQ(got, 2.5);
  EXPECT_EQ(NSFItemGetText(n, "Size", buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "2.5");
  TIMEDATE t{};
  EXPECT_TRUE(NSFItemGetTime(n, "PostedDate", &t));
  EXPECT_EQ(t.Innards[0], 12345u);
  EXPECT_EQ(t.Innards[1], 678u);
  EXPECT_FALSE(NSFItemGetNumber(n, "SendTo", &got));

  // A walk by name visits both "Tag" items in order and ends with 546.
  ASSERT_EQ(NSFItemInfo(n, "tag", 3, &item, &type, &value, &len), NOERROR);
  EXPECT_EQ(std::string(static_cast<char*>(OSLockBlock(value)) + 2, len - 2), "one");
  ASSERT_EQ(NSFItemInfoNext(n, item, "tag", 3, &item, &type, &value, &len), NOERROR);
  EXPECT_EQ(std::string(static_cast<char*>(OSLockBlock(value)) + 2, len - 2), "two");
  EXPECT_EQ(NSFItemInfoNext(n, item, "tag", 3, &item, nullptr, nullptr, nullptr), 546);
  EXPECT_EQ(NSFItemInfo(n, "Nothing", 7, &item, nullptr, nullptr, nullptr), 546);

  // A walk over every item, with names from NSFItemQuery.
  std::vector<std::string> seen;
  BLOCKID prev{NULLHANDLE, 0};
  while (NSFItemInfoNext(n, prev, nullptr, 0, &item, nullptr, nullptr, nullptr) == NOERROR) {
    char name[8];
    WORD nameLen = 0;
    ASSERT_EQ(NSFItemQuery(n, item, name, sizeof name, &nameLen, nullptr, nullptr, nullptr,
                           nullptr),
              NOERROR);
    EXPECT_EQ(std::strlen(name), std::min<size_t>(nameLen, sizeof name - 1));
    seen.push_back(name);
    prev = item;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"SendTo", "Size", "PostedD", "Tag", "Other",
                                            "TAG"}));

  // Deleting by name takes every item of that name; by BLOCKID just one.
  ASSERT_EQ(NSFItemDelete(n, "TAG", 3), NOERROR);
  EXPECT_EQ(NSFItemDelete(n, "Tag", 3), ERR_ITEM_NOT_FOUND);
  ASSERT_EQ(NSFItemInfo(n, "Other", 5, &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(NSFItemDeleteByBLOCKID(n, item), NOERROR);
  EXPECT_EQ(NSFItemDeleteByBLOCKID(n, item), ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(OSLockBlock(item), nullptr);
  // Setting text replaces the first item of that name where it stands.
  ASSERT_EQ(NSFItemSetText(n, "sendto", "Dave", MAXWORD), NOERROR);
  EXPECT_EQ(NSFItemGetTextListEntries(n, "SendTo"), 1);
  ASSERT_EQ(NSFItemInfoNext(n, BLOCKID{NULLHANDLE, 0}, nullptr, 0, &item, &type, nullptr,
                            nullptr),
            NOERROR);
  EXPECT_EQ(type, TYPE_TEXT);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbCoreTest, TextCopiesAreCutToTheBufferNeverOverrun) {
  DBHANDLE h = CreateOpen("cut.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Subject", "Hello world", MAXWORD), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Umlaut", "abc\xC3\xA4", MAXWORD), NOERROR);  // "abcä"
  const char* list[] = {"one", "two"};
  ASSERT_EQ(NSFItemSetTextList(n, "List", list, 2), NOERROR);
  const struct {
    const char* item;
    WORD bufLen;
    const char* want;
  } cases[] = {
      {"Subject", 1, ""},         {"Subject", 2, "H"},        {"Subject", 11, "Hello worl"},
      {"Subject", 12, "Hello world"}, {"List", 4, "one"},     {"List", 5, "one;"},
      {"List", 8, "one;two"},     {"Umlaut", 5, "abc"},       {"Umlaut", 6, "abc\xC3\xA4"},
      {"Missing", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + std::to_string(c.bufLen));
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(NSFItemGetText(n, c.item, buf, c.bufLen), std::strlen(c.want));
    EXPECT_STREQ(buf, c.want);
    for (size_t i = c.bufLen; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << i;
    std::memset(buf, '#', sizeof buf);
    NSFItemGetTextListEntry(n, c.item, 0, buf, c.bufLen);
    for (size_t i = c.bufLen; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << i;
  }
  char one = '#';
  EXPECT_EQ(NSFItemGetText(n, "Subject", &one, 0), 0);
  EXPECT_EQ(one, '#');
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbCoreTest, SignedSealedAndInfo) {
  DBHANDLE h = CreateOpen("seal.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  BOOL isSigned = TRUE, isSealed = TRUE;
  EXPECT_FALSE(NSFNoteIsSignedOrSealed(n, &isSigned, &isSealed));
  EXPECT_FALSE(isSigned);
  EXPECT_FALSE(isSealed);
  ASSERT_EQ(NSFItemAppend(n, 0, "$SealData", 9, TYPE_TEXT, "x", 1), NOERROR);
  EXPECT_FALSE(NSFNoteIsSignedOrSealed(n, nullptr, nullptr));
  ASSERT_EQ(NSFItemAppend(n, 0, "$Seal", 5, TYPE_TEXT, "x", 1), NOERROR);
  EXPECT_TRUE(NSFNoteIsSignedOrSealed(n, &isSigned, &isSealed));
  EXPECT_FALSE(isSigned);
  EXPECT_TRUE(isSealed);
  ASSERT_EQ(NSFItemAppend(n, 0, "$Signature", 10, TYPE_TEXT, "x", 1), NOERROR);
  EXPECT_TRUE(NSFNoteIsSignedOrSealed(n, &isSigned, nullptr));
  EXPECT_TRUE(isSigned);
  WORD cls = NOTE_CLASS_FORM;
  NSFNoteSetInfo(n, _NOTE_CLASS, &cls);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  DBHANDLE owner = NULLHANDLE;
  NSFNoteGetInfo(n, _NOTE_DB, &owner);
  EXPECT_EQ(owner, h);
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  WORD stored = 0;
  ASSERT_EQ(NSFDbGetNoteInfo(h, id, nullptr, nullptr, &stored), NOERROR);
  EXPECT_EQ(stored, NOTE_CLASS_FORM);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbCoreTest, NoteLockCountsOnlyWhileItsProcessLives) {
  DBHANDLE h = CreateOpen("lock.nsf");
  NOTEID id = AddDoc(h, "Memo", "locked");
  kd::tk::CloseDbQuietly(h);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child locks the note, reports, and waits to be told to end.
    DBHANDLE ch;
    NOTEHANDLE cn;
    char ok = 'n';
    if (NotesInitDataDir(dir_.c_str(), "Child") == NOERROR &&
        NSFDbOpen("lock.nsf", &ch) == NOERROR && NSFNoteOpen(ch, id, 0, &cn) == NOERROR &&
        NSFNoteLock(cn) == NOERROR)
      ok = 'y';
    (void)!write(toParent[1], &ok, 1);
    char c;
    (void)!read(toChild[0], &c, 1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  ASSERT_EQ(NSFDbOpen("lock.nsf", &h), NOERROR);
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
  EXPECT_EQ(NSFNoteCheck(n), ERR_NOTE_LOCKED);
  EXPECT_EQ(NSFNoteLock(n), ERR_NOTE_LOCKED);
  (void)!write(toChild[1], "x", 1);
  int status;
  waitpid(child, &status, 0);
  // The holder is gone: its lock no longer counts, and ours may be taken.
  EXPECT_EQ(NSFNoteCheck(n), NOERROR);
  EXPECT_EQ(NSFNoteLock(n), NOERROR);
  EXPECT_EQ(NSFNoteCheck(n), NOERROR);  // our own lock does not hold us back
  EXPECT_EQ(NSFNoteUnlock(n), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbCoreTest, MemoryAndIdTables) {
  DHANDLE m;
  ASSERT_EQ(OSMemAlloc(0, 16, &m), NOERROR);
  auto* p = static_cast<char*>(OSLockObject(m));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789abcdef", 16);
  EXPECT_TRUE(OSUnlockObject(m));
  ASSERT_EQ(OSMemRealloc(m, 64), NOERROR);
  DWORD size = 0;
  ASSERT_EQ(OSMemGetSize(m, &size), NOERROR);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(std::memcmp(OSLockObject(m), "0123456789abcdef", 16), 0);
  OSUnlockObject(m);
  EXPECT_EQ(OSMemFree(m), NOERROR);
  EXPECT_EQ(OSMemFree(m), ERR_INVALID_HANDLE);
  EXPECT_EQ(OSLockObject(m), nullptr);

  DHANDLE t;
  ASSERT_EQ(IDCreateTable(sizeof(NOTEID), &t), NOERROR);
  BOOL inserted;
  for (DWORD id : {30u, 10u, 20u}) {
    ASSERT_EQ(IDInsert(t, id, &inserted), NOERROR);
    EXPECT_TRUE(inserted);
  }
  ASSERT_EQ(IDInsert(t, 20, &inserted), NOERROR);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(IDEntries(t), 3u);
  struct Seen {
    std::vector<DWORD> ids;
  } seen;
  auto collect = [](void* param, DWORD id) -> STATUS {
    static_cast<Seen*>(param)->ids.push_back(id);
    return id == 20 ? ERR_BAD_PARAM : NOERROR;
  };
  EXPECT_EQ(IDEnumerate(t, collect, &seen), ERR_BAD_PARAM);
  EXPECT_EQ(seen.ids, (std::vector<DWORD>{10, 20}));
  EXPECT_EQ(OSMemFree(t), NOERROR);
  EXPECT_EQ(IDEntries(t), 0u);
  EXPECT_EQ(IDInsert(t, 1, nullptr), ERR_INVALID_HANDLE);
}

TEST_F(DbCoreTest, InitTakesDataDirectoryAndUserFromTheEnvironment) {
  NotesTerm();
  std::string cwd = std::filesystem::current_path();
  std::filesystem::create_directories(Path("sub"));
  const struct {
    const char* envData;  // nullptr: unset ($KELDOR_DATA wins over the current directory)
    const char* envUser;  // nullptr: unset (then notes.ini ServerName)
    std::string wantDir;
    const char* wantUser;
  } cases[] = {
      {dir_.c_str(), "Client/Keldor", dir_, "Client/Keldor"},
      {dir_.c_str(), nullptr, dir_, "Alpha/Keldor"},
      {nullptr, nullptr, Path("sub"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantDir);
    auto put = [](const char* name, const char* value) {
      value ? setenv(name, value, 1) : unsetenv(name);
    };
    put("KELDOR_DATA", c.envData);
    put("KELDOR_USER", c.envUser);
    std::filesystem::current_path(Path("sub"));
    ASSERT_EQ(NotesInitExtended(0, nullptr), NOERROR);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(std::string(OSGetDataDirectory()),
              std::filesystem::canonical(c.wantDir).string());
    char user[MAXUSERNAME] = "?";
    // Without a user the name is empty and the status says there is none.
    EXPECT_EQ(SECKFMGetUserName(user), *c.wantUser ? NOERROR : ERR_NO_USER);
    EXPECT_STREQ(user, c.wantUser);
    NotesTerm();
  }
  unsetenv("KELDOR_DATA");
  unsetenv("KELDOR_USER");
  EXPECT_EQ(NotesInitDataDir(Path("missing").c_str(), nullptr), ERR_FILE_NOT_FOUND);
  DBHANDLE h;
  EXPECT_EQ(NSFDbOpen("x.nsf", &h), ERR_NOT_INITIALIZED);
  ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Tester"), NOERROR);
}

TEST_F(DbCoreTest, ThreadsWithTheirOwnHandlesShareOneFile) {
  kd::tk::CloseDbQuietly(CreateOpen("threads.nsf"));
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      DBHANDLE h;
      if (NSFDbOpen("threads.nsf", &h) != NOERROR) {
        ++failures;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        NOTEHANDLE n;
        std::string tag = std::to_string(t) + ":" + std::to_string(i);
        if (NSFNoteCreate(h, &n) != NOERROR || NSFItemSetText(n, "Tag", tag.c_str(), MAXWORD) ||
            NSFNoteUpdate(n, 0) != NOERROR)
          ++failures;
        kd::tk::CloseNoteQuietly(n);
      }
      kd::tk::CloseDbQuietly(h);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  DBHANDLE h;
  ASSERT_EQ(NSFDbOpen("threads.nsf", &h), NOERROR);
  size_t count = 0;
  auto counter = [](void* p, SEARCH_MATCH*, ITEM_TABLE*) -> STATUS {
    ++*static_cast<size_t*>(p);
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_ALL, nullptr, counter, &count,
                      nullptr),
            NOERROR);
  EXPECT_EQ(count, size_t(3 * kPerThread));
  kd::tk::CloseDbQuietly(h);
}

// An update that asks not to wait for the disk is committed and seen at
// once without a sync; the updates after it sync as before, and so does a
// batch in which one store did not ask. The database can be made durable
// on demand.
TEST_F(DbCoreTest, AnUpdateThatDoesNotWaitForTheDiskIsCommittedWithoutASync) {
  DBHANDLE h = CreateOpen("nosync.nsf");
  (void)AddDoc(h, "Memo", "first");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Path("nosync.nsf").c_str(), &other), SQLITE_OK);
  auto seen = [&] { return DocumentsSeenBy(other); };
  auto store = [&](WORD flags) -> STATUS {
    DBHANDLE own;
    if (NSFDbOpen("nosync.nsf", &own) != NOERROR) return ERR_IO;
    NOTEHANDLE n = NULLHANDLE;
    STATUS s = NSFNoteCreate(own, &n);
    if (s == NOERROR) s = NSFItemSetText(n, "Subject", "one", MAXWORD);
    if (s == NOERROR) s = NSFNoteUpdate(n, flags);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(own);
    return s;
  };
  struct Case {
    WORD flags;
    bool syncs;
  } cases[] = {{UPDATE_NOCOMMIT, false}, {0, true}, {UPDATE_NOCOMMIT | UPDATE_NOREVISION, false}, {0, true}};
  int count = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const int before = g_syncs.load();
    ASSERT_EQ(store(c.flags), NOERROR);
    EXPECT_EQ(g_syncs.load() > before, c.syncs);
    EXPECT_EQ(seen(), ++count);
  }
  // What was stored without a sync is synced on demand, adding no note.
  ASSERT_EQ(store(UPDATE_NOCOMMIT), NOERROR);
  const int unsynced = g_syncs.load();
  EXPECT_EQ(NSFDbMakeDurable(h), NOERROR);
  EXPECT_GT(g_syncs.load(), unsynced);
  EXPECT_EQ(seen(), ++count);

  // Three stores wait for another connection's write lock: the first
  // leads alone, the other two (one asking for no sync, one not) commit
  // together afterwards, and that commit syncs.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const int before = g_syncs.load();
  std::vector<STATUS> results(3, ERR_IO);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { results[0] = store(UPDATE_NOCOMMIT); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  threads.emplace_back([&] { results[1] = store(UPDATE_NOCOMMIT); });
  threads.emplace_back([&] { results[2] = store(0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  for (auto& th : threads) th.join();
  for (STATUS r : results) EXPECT_EQ(r, NOERROR);
  EXPECT_GT(g_syncs.load(), before);
  EXPECT_EQ(seen(), count + 3);
  sqlite3_close(other);
  kd::tk::CloseDbQuietly(h);
}

// A synced commit waits for the disk once it has let go of the file's write
// lock, so that another writer, of any process, can write its own commit
// meanwhile; the update still returns only after its log is synced. The
// same holds for a deletion and for making the file durable on demand.
TEST_F(DbCoreTest, ACommitSyncsItsLogAfterLettingGoOfTheWriteLock) {
  DBHANDLE h = CreateOpen("overlap.nsf");
  NOTEID first = AddDoc(h, "Memo", "first");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Path("overlap.nsf").c_str(), &other), SQLITE_OK);
  int logSyncs = 0, otherSyncs = 0, lockTaken = 0;
  g_duringSync = [&](int fd) {
    const std::string path = PathOfFd(fd);
    if (path != Path("overlap.nsf-wal")) {
      ++otherSyncs;
      return false;
    }
    ++logSyncs;
    if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      ++lockTaken;
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return false;
  };
  NOTEID second = AddDoc(h, "Memo", "second");
  EXPECT_EQ(logSyncs, 1);
  ASSERT_EQ(NSFNoteDelete(h, first, 0), NOERROR);
  EXPECT_EQ(logSyncs, 2);
  ASSERT_EQ(NSFDbMakeDurable(h), NOERROR);
  EXPECT_EQ(logSyncs, 3);
  g_duringSync = nullptr;
  EXPECT_EQ(lockTaken, logSyncs) << "a sync ran while the commit held the write lock";
  EXPECT_EQ(otherSyncs, 0);
  EXPECT_NE(second, NOTEID(0));
  sqlite3_close(other);
  kd::tk::CloseDbQuietly(h);
}

// Stores of two threads of a process into one file: the second is written
// while the first's batch waits for the disk, instead of queueing behind
// its sync.
TEST_F(DbCoreTest, ABatchWaitsForTheDiskAfterHandingOnTheLead) {
  DBHANDLE h = CreateOpen("pipe.nsf");
  (void)AddDoc(h, "Memo", "first");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Path("pipe.nsf").c_str(), &other), SQLITE_OK);
  auto seen = [&] { return DocumentsSeenBy(other); };
  std::atomic<STATUS> secondResult{ERR_IO};
  auto storeOwn = [&] {
    DBHANDLE own;
    if (NSFDbOpen("pipe.nsf", &own) != NOERROR) return;
    NOTEHANDLE n = NULLHANDLE;
    STATUS s = NSFNoteCreate(own, &n);
    if (s == NOERROR) s = NSFItemSetText(n, "Subject", "second", MAXWORD);
    if (s == NOERROR) s = NSFNoteUpdate(n, 0);
    secondResult = s;
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(own);
  };
  std::atomic<bool> armed{true};
  bool writtenMeanwhile = false;
  std::thread second;
  g_duringSync = [&](int fd) {
    const std::string path = PathOfFd(fd);
    if (path != Path("pipe.nsf-wal") || !armed.exchange(false)) return false;
    second = std::thread(storeOwn);
    for (int i = 0; i < 200 && !writtenMeanwhile; ++i) {
      writtenMeanwhile = seen() == 3;
      if (!writtenMeanwhile) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  NOTEHANDLE n = NULLHANDLE;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Subject", "first of two", MAXWORD), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  if (second.joinable()) second.join();
  g_duringSync = nullptr;
  EXPECT_FALSE(armed.load()) << "the store made no sync of its own";
  EXPECT_TRUE(writtenMeanwhile) << "the second store waited for the first one's sync";
  EXPECT_EQ(secondResult.load(), NOERROR);
  EXPECT_EQ(seen(), 3);
  sqlite3_close(other);
  kd::tk::CloseDbQuietly(h);
}

// A sync of the log that fails fails what waited for it: a store, a
// change of the file's records, making the file durable; a store that did
// not wait for the disk is not touched. Once syncs work again, so do stores.
TEST_F(DbCoreTest, WhatWaitedForAFailedSyncOfTheLogFails) {
  DBHANDLE h = CreateOpen("eio.nsf");
  (void)AddDoc(h, "Memo", "first");
  auto store = [&](WORD flags) -> STATUS {
    NOTEHANDLE n = NULLHANDLE;
    STATUS s = NSFNoteCreate(h, &n);
    if (s == NOERROR) s = NSFItemSetText(n, "Subject", "one", MAXWORD);
    if (s == NOERROR) s = NSFNoteUpdate(n, flags);
    kd::tk::CloseNoteQuietly(n);
    return s;
  };
  const std::string log = Path("eio.nsf-wal");
  g_duringSync = [&](int fd) { return PathOfFd(fd) == log; };
  EXPECT_NE(store(0), NOERROR);
  EXPECT_EQ(store(UPDATE_NOCOMMIT), NOERROR);
  EXPECT_NE(NSFDbTitleSet(h, "failing"), NOERROR);
  EXPECT_NE(NSFDbMakeDurable(h), NOERROR);
  g_duringSync = nullptr;
  EXPECT_EQ(store(0), NOERROR);
  EXPECT_EQ(NSFDbMakeDurable(h), NOERROR);
  kd::tk::CloseDbQuietly(h);
}

// A commit that does not wait for the disk leaves copying a long log back
// into the file, which syncs, to the next commit that waits.
TEST_F(DbCoreTest, AnUpdateThatDoesNotWaitForTheDiskLeavesTheLogToTheNextSyncedCommit) {
  std::string bytes(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile("big.bin", bytes);
  DBHANDLE h = CreateOpen("long.nsf");
  auto store = [&](WORD flags, bool big) {
    NOTEHANDLE n = NULLHANDLE;
    STATUS s = NSFNoteCreate(h, &n);
    if (s == NOERROR) s = NSFItemSetText(n, "Subject", "one", MAXWORD);
    if (s == NOERROR && big) s = NSFNoteAttachFile(n, "$FILE", 5, Path("big.bin").c_str(), "big.bin", COMPRESS_NONE);
    if (s == NOERROR) s = NSFNoteUpdate(n, flags);
    kd::tk::CloseNoteQuietly(n);
    return s;
  };
  // A reader that holds part of the log keeps it long: each commit then
  // finds more than SQLite's 1,000 pages in it and copies what it can.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(Path("long.nsf").c_str(), &reader), SQLITE_OK);
  auto read = [&](const char* sql) { return sqlite3_exec(reader, sql, nullptr, nullptr, nullptr); };
  ASSERT_EQ(store(0, true), NOERROR);
  ASSERT_EQ(read("BEGIN; SELECT count(*) FROM notes;"), SQLITE_OK);
  ASSERT_EQ(store(0, true), NOERROR);
  ASSERT_EQ(store(0, true), NOERROR);
  ASSERT_EQ(read("COMMIT; BEGIN; SELECT count(*) FROM notes;"), SQLITE_OK);
  const int before = g_syncs.load();
  ASSERT_EQ(store(UPDATE_NOCOMMIT, false), NOERROR);
  EXPECT_EQ(g_syncs.load(), before) << "the commit copied the log back";
  ASSERT_EQ(store(0, false), NOERROR);
  EXPECT_GT(g_syncs.load(), before);
  ASSERT_EQ(read("COMMIT"), SQLITE_OK);
  sqlite3_close(reader);
  kd::tk::CloseDbQuietly(h);
}

// A long log is copied back into the file beside the process's stores:
// while the copy waits for the file's sync, another store goes through.
TEST_F(DbCoreTest, ALongLogIsCopiedBackWhileStoresGoOn) {
  std::string bytes(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile("big.bin", bytes);
  DBHANDLE h = CreateOpen("copy.nsf");
  (void)AddDoc(h, "Memo", "first");
  auto store = [&](bool big) {
    NOTEHANDLE n = NULLHANDLE;
    STATUS s = NSFNoteCreate(h, &n);
    if (s == NOERROR) s = NSFItemSetText(n, "Subject", "one", MAXWORD);
    if (s == NOERROR && big) s = NSFNoteAttachFile(n, "$FILE", 5, Path("big.bin").c_str(), "big.bin", COMPRESS_NONE);
    if (s == NOERROR) s = NSFNoteUpdate(n, 0);
    kd::tk::CloseNoteQuietly(n);
    return s;
  };
  std::atomic<bool> armed{true}, copied{false}, stored{false}, storedMeanwhile{false};
  std::thread other;
  g_duringSync = [&](int fd) {
    // The first sync of the file itself comes from copying the log into it.
    if (PathOfFd(fd) != Path("copy.nsf") || !armed.exchange(false)) return false;
    other = std::thread([&] { stored = store(false) == NOERROR; });
    for (int i = 0; i < 200 && !stored; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    storedMeanwhile = stored.load();
    copied = true;
    return false;
  };
  // Some 1,500 pages: the log is long after the second.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(store(true), NOERROR);
  for (int i = 0; i < 500 && !copied; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_duringSync = nullptr;
  if (other.joinable()) other.join();
  EXPECT_TRUE(copied.load()) << "the log was not copied back";
  EXPECT_TRUE(storedMeanwhile.load()) << "the store waited for the copy";
  EXPECT_TRUE(stored.load());
  kd::tk::CloseDbQuietly(h);
}

// Stores of several threads that come while another process holds the
// file's write lock are committed together once it lets go; one of them
// that lost a race fails alone and the others are stored.
TEST_F(DbCoreTest, StoresThatWaitTogetherCommitTogetherAndAConflictFailsAlone) {
  DBHANDLE h = CreateOpen("group.nsf");
  NOTEID id = AddDoc(h, "Memo", "v1");
  NOTEHANDLE fresh, stale;
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &fresh), NOERROR);
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &stale), NOERROR);
  ASSERT_EQ(NSFItemSetText(fresh, "Subject", "by fresh", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(fresh, 0), NOERROR);
  ASSERT_EQ(NSFItemSetText(stale, "Subject", "by stale", MAXWORD), NOERROR);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Path("group.nsf").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  constexpr int kNew = 6;
  std::vector<STATUS> results(kNew, ERR_IO);
  std::vector<NOTEID> ids(kNew, 0);
  STATUS staleResult = NOERROR;
  auto storeNew = [&](int i) {
    DBHANDLE own;
    if (NSFDbOpen("group.nsf", &own) != NOERROR) return;
    NOTEHANDLE n = NULLHANDLE;
    std::string tag = "new " + std::to_string(i);
    if (NSFNoteCreate(own, &n) == NOERROR &&
        NSFItemSetText(n, "Subject", tag.c_str(), MAXWORD) == NOERROR) {
      results[i] = NSFNoteUpdate(n, 0);
      NSFNoteGetInfo(n, _NOTE_ID, &ids[i]);
    }
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(own);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(storeNew, 0);  // waits for the lock alone
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 1; i < kNew; ++i) threads.emplace_back(storeNew, i);
  threads.emplace_back([&] { staleResult = NSFNoteUpdate(stale, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  for (auto& th : threads) th.join();

  EXPECT_EQ(staleResult, ERR_CONFLICT);
  for (int i = 0; i < kNew; ++i) {
    EXPECT_EQ(results[i], NOERROR) << i;
    NOTEHANDLE check;
    char buf[32] = "";
    ASSERT_EQ(NSFNoteOpen(h, ids[i], 0, &check), NOERROR) << i;
    NSFItemGetText(check, "Subject", buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "new " + std::to_string(i));
    kd::tk::CloseNoteQuietly(check);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  NOTEHANDLE check;
  char buf[32] = "";
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &check), NOERROR);
  NSFItemGetText(check, "Subject", buf, sizeof buf);
  EXPECT_STREQ(buf, "by fresh");
  kd::tk::CloseNoteQuietly(check);
  // The loser may store again once it is forced.
  EXPECT_EQ(NSFNoteUpdate(stale, UPDATE_FORCE), NOERROR);
  sqlite3_close(other);
  kd::tk::CloseNoteQuietly(fresh);
  kd::tk::CloseNoteQuietly(stale);
  kd::tk::CloseDbQuietly(h);
}

}  // namespace
