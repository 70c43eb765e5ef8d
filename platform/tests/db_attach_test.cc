// Attachments: the file object of a "$File" item, its object in the store,
// and their round trip through attach, store, extract and detach.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "db_test_util.h"
#include "platform/toolkit.h"

namespace {

using dbtest::DataDirTest;

class DbAttachTest : public DataDirTest {
 protected:
  // Rows in the object store of a database, read with plain SQLite.
  int ObjectRows(const char* file) {
    sqlite3* db;
    EXPECT_EQ(sqlite3_open_v2(Path(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM objects", -1, &st, nullptr);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  // Runs a statement on a database with plain SQLite; answers the first
  // column of its first row as text ("" when none).
  std::string Sql(const char* file, const std::string& sql,
                  const std::string& blob = std::string(), bool bindBlob = false) {
    sqlite3* db;
    EXPECT_EQ(sqlite3_open_v2(Path(file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (bindBlob) sqlite3_bind_blob64(st, 1, blob.data(), blob.size(), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    std::string out;
    if (rc == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // The object ID in the file object of a note's first "$File" item.
  DWORD ObjectIdOf(NOTEHANDLE n, BLOCKID* item) {
    BLOCKID value;
    if (NSFItemInfo(n, "$File", 5, item, nullptr, &value, nullptr) != NOERROR) return 0;
    return Dword(static_cast<const uint8_t*>(OSLockBlock(value)) + 2 + 2);
  }
  static uint16_t Word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
  static uint32_t Dword(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
};

std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "Quarterly report line " + std::to_string(s.size() % 97) + "\n";
  s.resize(n);
  return s;
}

TEST_F(DbAttachTest, RoundTripThroughStoreExtractAndDetach) {
  const struct {
    const char* label;
    WORD encoding;
    std::string content;
  } cases[] = {
      {"plain random", COMPRESS_NONE, RandomBytes(100 * 1024)},
      {"compressed text", COMPRESS_LZ, Compressible(100 * 1024)},
      {"compressed random", HOST_LOCAL | COMPRESS_LZ, RandomBytes(3000)},
      {"plain empty", COMPRESS_NONE, ""},
      {"compressed empty", COMPRESS_LZ, ""},
  };
  DBHANDLE h = CreateOpen("att.nsf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile("src.bin", c.content);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    ASSERT_EQ(NSFNoteAttachFile(n, ATTACH_ITEM_NAME, 5, Path("src.bin").c_str(),
                                "C:\\Users\\x/Report.DOC", c.encoding),
              NOERROR);
    // The file object behind the type word, in its little-endian byte form.
    BLOCKID item, value;
    WORD type;
    DWORD len;
    ASSERT_EQ(NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len), NOERROR);
    EXPECT_EQ(type, TYPE_OBJECT);
    ASSERT_EQ(len, 2u + FILEOBJECT_SIZE + 10);
    auto* p = static_cast<const uint8_t*>(OSLockBlock(value));
    EXPECT_EQ(Word(p), TYPE_OBJECT);
    const uint8_t* fo = p + 2;
    EXPECT_EQ(Word(fo + 0), OBJECT_FILE);
    EXPECT_EQ(Word(fo + 6), 10);
    bool compressed = (c.encoding & 0xFF) != COMPRESS_NONE;
    EXPECT_EQ(Word(fo + 10) != 0, compressed);
    EXPECT_EQ(Dword(fo + 16), c.content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fo + 36), 10), "Report.DOC");

    // Extracting works before the note is stored, too.
    ASSERT_EQ(NSFNoteExtractFile(n, item, Path("before.out").c_str(), nullptr), NOERROR);
    EXPECT_EQ(ReadFile(Path("before.out")), c.content);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID id;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    ASSERT_EQ(NSFNoteClose(n), NOERROR);

    ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
    ASSERT_EQ(NSFItemInfo(n, "$File", 5, &item, &type, &value, &len), NOERROR);
    fo = static_cast<const uint8_t*>(OSLockBlock(value)) + 2;
    DWORD objectId = Dword(fo + 2);
    EXPECT_NE(objectId, 0u);
    DWORD stored = 0;
    ASSERT_EQ(NSFDbGetObjectSize(h, objectId, OBJECT_FILE, &stored, nullptr, nullptr), NOERROR);
    if (compressed && c.content.size() > 10000 && c.content[0] == 'Q') {
      EXPECT_LT(stored, c.content.size() / 5);
    }
    if (!compressed) {
      EXPECT_EQ(stored, c.content.size());
    }
    ASSERT_EQ(NSFNoteExtractFile(n, item, Path("after.out").c_str(), nullptr), NOERROR);
    EXPECT_EQ(ReadFile(Path("after.out")), c.content);
    struct stat st;
    ASSERT_EQ(stat(Path("after.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Detaching removes the item, and the object once the note is stored.
    ASSERT_EQ(NSFNoteDetachFile(n, item), NOERROR);
    EXPECT_EQ(NSFItemInfo(n, "$File", 5, nullptr, nullptr, nullptr, nullptr), 546);
    ASSERT_EQ(NSFDbGetObjectSize(h, objectId, OBJECT_FILE, &stored, nullptr, nullptr), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    EXPECT_EQ(NSFDbGetObjectSize(h, objectId, OBJECT_FILE, &stored, nullptr, nullptr),
              ERR_OBJECT_MISSING);
    kd::tk::CloseNoteQuietly(n);
  }
  EXPECT_EQ(ObjectRows("att.nsf"), 0);
  // Nothing but the extracted files (no temporary leftovers).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().find(".out") != std::string::npos)
      names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after.out", "before.out"}));
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbAttachTest, ObjectsExistOnlyWhileAStoredNoteHoldsThem) {
  DBHANDLE h = CreateOpen("orphans.nsf");
  WriteFile("a.txt", "alpha");
  WriteFile("b.txt", "bravo");
  // Closed without storing: no object is left behind.
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  ASSERT_EQ(NSFNoteAttachFile(n, "$File", 5, Path("a.txt").c_str(), "a.txt", 0), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  EXPECT_EQ(ObjectRows("orphans.nsf"), 0);

  // Two attachments; deleting one item by BLOCKID drops its object on update.
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  ASSERT_EQ(NSFNoteAttachFile(n, "$File", 5, Path("a.txt").c_str(), "a.txt", 0), NOERROR);
  ASSERT_EQ(NSFNoteAttachFile(n, "$File", 5, Path("b.txt").c_str(), "b.txt", COMPRESS_LZ),
            NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  EXPECT_EQ(ObjectRows("orphans.nsf"), 2);
  BLOCKID first;
  ASSERT_EQ(NSFItemInfo(n, "$File", 5, &first, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(NSFItemDeleteByBLOCKID(n, first), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  EXPECT_EQ(ObjectRows("orphans.nsf"), 1);
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  kd::tk::CloseNoteQuietly(n);

  // Copying takes the object along; deleting the original leaves the copy whole.
  DBHANDLE log = CreateOpen("log.nsf");
  NOTEID copyId = 0;
  WORD cls = 0;
  ASSERT_EQ(NSFDbCopyNote(h, nullptr, nullptr, id, log, nullptr, nullptr, &copyId, &cls),
            NOERROR);
  EXPECT_NE(copyId, 0u);
  EXPECT_EQ(cls, NOTE_CLASS_DOCUMENT);
  ASSERT_EQ(NSFNoteDelete(h, id, 0), NOERROR);
  EXPECT_EQ(ObjectRows("orphans.nsf"), 0);
  ASSERT_EQ(NSFNoteOpen(log, copyId, 0, &n), NOERROR);
  BLOCKID item;
  ASSERT_EQ(NSFItemInfo(n, "$File", 5, &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(NSFNoteExtractFile(n, item, Path("copy.out").c_str(), nullptr), NOERROR);
  EXPECT_EQ(ReadFile(Path("copy.out")), "bravo");
  kd::tk::CloseNoteQuietly(n);
  EXPECT_EQ(ObjectRows("log.nsf"), 1);
  kd::tk::CloseDbQuietly(log);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbAttachTest, BadSourcesAndTargetsChangeNothing) {
  DBHANDLE h = CreateOpen("bad.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  std::filesystem::create_directories(Path("adir"));
  for (const char* src : {"missing.bin", "adir"}) {
    SCOPED_TRACE(src);
    EXPECT_EQ(NSFNoteAttachFile(n, "$File", 5, Path(src).c_str(), src, 0), ERR_ATTACH_SOURCE);
    EXPECT_EQ(NSFItemInfo(n, "$File", 5, nullptr, nullptr, nullptr, nullptr), 546);
  }
  ASSERT_EQ(NSFItemSetText(n, "Subject", "text", MAXWORD), NOERROR);
  BLOCKID text;
  ASSERT_EQ(NSFItemInfo(n, "Subject", 7, &text, nullptr, nullptr, nullptr), NOERROR);
  EXPECT_EQ(NSFNoteExtractFile(n, text, Path("x.out").c_str(), nullptr), ERR_NOT_OBJECT);
  EXPECT_EQ(NSFNoteDetachFile(n, text), ERR_NOT_OBJECT);
  NOTEHANDLE target;
  ASSERT_EQ(NSFNoteCreate(h, &target), NOERROR);
  EXPECT_EQ(NSFNoteCopyAttachment(n, text, target), ERR_NOT_OBJECT);
  BLOCKID any, next;
  EXPECT_NE(NSFItemInfoNext(target, BLOCKID{NULLHANDLE, 0}, nullptr, 0, &any, nullptr, &next, nullptr), NOERROR);
  kd::tk::CloseNoteQuietly(target);
  WriteFile("ok.txt", "fine");
  ASSERT_EQ(NSFNoteAttachFile(n, "$File", 5, Path("ok.txt").c_str(), "dir\\", 0), ERR_BAD_PARAM);
  ASSERT_EQ(NSFNoteAttachFile(n, "$File", 5, Path("ok.txt").c_str(), nullptr, 0), NOERROR);
  BLOCKID item;
  ASSERT_EQ(NSFItemInfo(n, "$File", 5, &item, nullptr, nullptr, nullptr), NOERROR);
  EXPECT_EQ(NSFNoteExtractFile(n, item, Path("no/such/dir/x.out").c_str(), nullptr), ERR_IO);
  EXPECT_FALSE(std::filesystem::exists(Path("x.out")));
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

// Files of several pieces, with tails that end inside a piece, go through
// attach, extract before and after the store, and a copy into another
// database byte for byte; objects stored in one piece by earlier builds
// read the same, and a damaged compressed object is an error, not a file.
TEST_F(DbAttachTest, LargeFilesMoveInPiecesByteExact) {
  const size_t kMiB = 1024 * 1024;
  const struct {
    const char* label;
    WORD encoding;
    std::string content;
  } cases[] = {
      {"plain, odd tail", COMPRESS_NONE, RandomBytes(3 * kMiB + 4093)},
      {"compressed text, odd tail", COMPRESS_LZ, Compressible(5 * kMiB + 1)},
      {"compressed random (stored form larger than the file)", COMPRESS_LZ,
       RandomBytes(2 * kMiB + 333)},
      {"plain, whole pieces", COMPRESS_NONE, RandomBytes(2 * kMiB)},
  };
  DBHANDLE h = CreateOpen("big.nsf");
  DBHANDLE other = CreateOpen("other.nsf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile("big.bin", c.content);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    ASSERT_EQ(NSFNoteAttachFile(n, "$File", 5, Path("big.bin").c_str(), "big.bin", c.encoding),
              NOERROR);
    // The attach took the file as it was: changing it afterwards changes nothing.
    WriteFile("big.bin", "changed");
    BLOCKID item;
    ASSERT_EQ(NSFItemInfo(n, "$File", 5, &item, nullptr, nullptr, nullptr), NOERROR);
    ASSERT_EQ(NSFNoteExtractFile(n, item, Path("pending.out").c_str(), nullptr), NOERROR);
    EXPECT_TRUE(ReadFile(Path("pending.out")) == c.content);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID id;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    kd::tk::CloseNoteQuietly(n);

    ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
    DWORD objectId = ObjectIdOf(n, &item);
    ASSERT_NE(objectId, 0u);
    ASSERT_EQ(NSFNoteExtractFile(n, item, Path("stored.out").c_str(), nullptr), NOERROR);
    EXPECT_TRUE(ReadFile(Path("stored.out")) == c.content);
    kd::tk::CloseNoteQuietly(n);

    NOTEID copyId = 0;
    ASSERT_EQ(NSFDbCopyNote(h, nullptr, nullptr, id, other, nullptr, nullptr, &copyId, nullptr),
              NOERROR);
    ASSERT_EQ(NSFNoteOpen(other, copyId, 0, &n), NOERROR);
    ASSERT_NE(ObjectIdOf(n, &item), 0u);
    ASSERT_EQ(NSFNoteExtractFile(n, item, Path("copy.out").c_str(), nullptr), NOERROR);
    EXPECT_TRUE(ReadFile(Path("copy.out")) == c.content);
    kd::tk::CloseNoteQuietly(n);

    // The attachment alone, into a note of the other database, as stored.
    ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
    ASSERT_NE(ObjectIdOf(n, &item), 0u);
    NOTEHANDLE one;
    ASSERT_EQ(NSFNoteCreate(other, &one), NOERROR);
    ASSERT_EQ(NSFNoteCopyAttachment(n, item, one), NOERROR);
    kd::tk::CloseNoteQuietly(n);
    ASSERT_EQ(NSFNoteUpdate(one, 0), NOERROR);
    BLOCKID copied;
    ASSERT_NE(ObjectIdOf(one, &copied), 0u);
    ASSERT_EQ(NSFNoteExtractFile(one, copied, Path("one.out").c_str(), nullptr), NOERROR);
    EXPECT_TRUE(ReadFile(Path("one.out")) == c.content);
    kd::tk::CloseNoteQuietly(one);

    if ((c.encoding & 0xFF) != COMPRESS_NONE) {
      // The stored form written whole, as one zlib buffer.
      uLongf len = compressBound(uLong(c.content.size()));
      std::string whole(len, '\0');
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(whole.data()), &len,
                          reinterpret_cast<const Bytef*>(c.content.data()), uLong(c.content.size()),
                          9),
                Z_OK);
      whole.resize(len);
      std::string where = " WHERE id=" + std::to_string(objectId);
      Sql("big.nsf", "UPDATE objects SET data=?" + where, whole, true);
      ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
      ObjectIdOf(n, &item);
      ASSERT_EQ(NSFNoteExtractFile(n, item, Path("whole.out").c_str(), nullptr), NOERROR);
      EXPECT_TRUE(ReadFile(Path("whole.out")) == c.content);
      // Cut short, or with a flipped byte in the middle: damaged, and no file.
      std::string flipped = whole;
      flipped[flipped.size() / 2] = char(~flipped[flipped.size() / 2]);
      for (const std::string& bad : {whole.substr(0, whole.size() - 7), flipped}) {
        Sql("big.nsf", "UPDATE objects SET data=?" + where, bad, true);
        EXPECT_EQ(NSFNoteExtractFile(n, item, Path("bad.out").c_str(), nullptr), ERR_DB_DAMAGED);
        EXPECT_FALSE(std::filesystem::exists(Path("bad.out")));
      }
      kd::tk::CloseNoteQuietly(n);
    }
  }
  // No spool or partial file is left in the data directory.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    std::string name = e.path().filename();
    EXPECT_TRUE(name.find(".spool") == std::string::npos && name.find(".out.") == std::string::npos)
        << name;
  }
  kd::tk::CloseDbQuietly(other);
  kd::tk::CloseDbQuietly(h);
}

// A memo composed in another mail file (new, or stored there first) takes
// its attachments along into mail.box, small and large alike.
TEST_F(DbAttachTest, AMemoFromAnotherMailFileKeepsItsAttachments) {
  const std::string small = RandomBytes(5000), large = Compressible(3 * 1024 * 1024 + 11);
  WriteFile("small.bin", small);
  WriteFile("large.bin", large);
  ASSERT_EQ(NSFDbCreate("mail\\own.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  for (bool storedFirst : {false, true}) {
    SCOPED_TRACE(storedFirst ? "stored in its mail file first" : "new");
    DBHANDLE own;
    ASSERT_EQ(MailOpenMessageFile("mail\\own.nsf", &own), NOERROR);
    NOTEHANDLE msg;
    ASSERT_EQ(MailCreateMessage(own, &msg), NOERROR);
    const char* to[] = {"Jane Doe/Org"};
    ASSERT_EQ(NSFItemSetTextList(msg, "Recipients", to, 1), NOERROR);
    ASSERT_EQ(NSFNoteAttachFile(msg, "$File", 5, Path("small.bin").c_str(), "small.bin", 0), NOERROR);
    ASSERT_EQ(NSFNoteAttachFile(msg, "$File", 5, Path("large.bin").c_str(), "large.bin", COMPRESS_LZ),
              NOERROR);
    if (storedFirst) {
      ASSERT_EQ(NSFNoteUpdate(msg, 0), NOERROR);
      NOTEID id;
      NSFNoteGetInfo(msg, _NOTE_ID, &id);
      ASSERT_EQ(MailCloseMessage(msg), NOERROR);
      ASSERT_EQ(NSFNoteOpen(own, id, 0, &msg), NOERROR);
    }
    ASSERT_EQ(MailTransferMessageLocal(msg), NOERROR);
    ASSERT_EQ(MailCloseMessage(msg), NOERROR);
    ASSERT_EQ(MailCloseMessageFile(own), NOERROR);

    NOTEID inBox = NOTEID(std::stoul(Sql("mail.box", "SELECT max(id) FROM notes")));
    DBHANDLE box;
    ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteOpen(box, inBox, 0, &n), NOERROR);
    BLOCKID item, value;
    std::vector<std::string> got;
    for (STATUS st = NSFItemInfo(n, "$File", 5, &item, nullptr, &value, nullptr); st == NOERROR;
         st = NSFItemInfoNext(n, item, "$File", 5, &item, nullptr, &value, nullptr)) {
      ASSERT_EQ(NSFNoteExtractFile(n, item, Path("memo.out").c_str(), nullptr), NOERROR);
      got.push_back(ReadFile(Path("memo.out")));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == small);
    EXPECT_TRUE(got[1] == large);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(box);
  }
}

// Attachments that do not wait in memory (too large, or more small ones
// than memory is given for) share the note's one spool: a note may hold
// far more of them than the process may have open files.
TEST_F(DbAttachTest, ManyNewAttachmentsNeedNoOpenFileEach) {
  kd::tk::CloseDbQuietly(CreateOpen("many.nsf"));
  constexpr int kFiles = 100;
  auto content = [](int i) {
    return "content " + std::to_string(i) + Compressible(i % 3 ? 300 * 1024 : 200 * 1024);
  };
  for (int i = 0; i < kFiles; ++i) WriteFile("f" + std::to_string(i), content(i));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit few = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(9);
    if (NotesInitDataDir(dir_.c_str(), "Many") != NOERROR) _exit(10);
    DBHANDLE h;
    NOTEHANDLE n;
    if (NSFDbOpen("many.nsf", &h) != NOERROR || NSFNoteCreate(h, &n) != NOERROR) _exit(11);
    for (int i = 0; i < kFiles; ++i) {
      std::string f = "f" + std::to_string(i);
      if (NSFNoteAttachFile(n, "$File", 5, Path(f).c_str(), f.c_str(), i % 2 ? COMPRESS_LZ : 0) != NOERROR)
        _exit(12);
    }
    if (NSFNoteUpdate(n, 0) != NOERROR) _exit(13);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(h);
    NotesTerm();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ObjectRows("many.nsf"), kFiles);
  DBHANDLE h;
  ASSERT_EQ(NSFDbOpen("many.nsf", &h), NOERROR);
  NOTEID id = NOTEID(std::stoul(Sql("many.nsf", "SELECT id FROM notes")));
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
  BLOCKID item, value;
  int i = 0;
  for (STATUS s = NSFItemInfo(n, "$File", 5, &item, nullptr, &value, nullptr); s == NOERROR;
       s = NSFItemInfoNext(n, item, "$File", 5, &item, nullptr, &value, nullptr), ++i) {
    ASSERT_EQ(NSFNoteExtractFile(n, item, Path("one.out").c_str(), nullptr), NOERROR);
    EXPECT_TRUE(ReadFile(Path("one.out")) == content(i)) << i;
  }
  EXPECT_EQ(i, kFiles);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

// A store whose object cannot be written whole, because the file size
// limit stops the write part of the way through, either fails (the write
// error reported) or ends the process; in both cases the database holds
// neither the note nor any part of its object, and stays sound.
TEST_F(DbAttachTest, AWriteStoppedPartWayLeavesNoHalfObject) {
  const std::string content = RandomBytes(6 * 1024 * 1024 + 17);
  WriteFile("big.bin", content);
  const struct {
    const char* label;
    const char* db;
    bool dies;  // SIGXFSZ left at its default: the process ends mid-write
  } cases[] = {{"the write fails", "cut.nsf", false}, {"the process dies", "died.nsf", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kd::tk::CloseDbQuietly(CreateOpen(c.db));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (NotesInitDataDir(dir_.c_str(), "Cutter") != NOERROR) _exit(10);
      DBHANDLE h;
      NOTEHANDLE n;
      if (NSFDbOpen(c.db, &h) != NOERROR || NSFNoteCreate(h, &n) != NOERROR) _exit(11);
      if (NSFItemSetText(n, "Form", "Big", MAXWORD) != NOERROR ||
          NSFNoteAttachFile(n, "$File", 5, Path("big.bin").c_str(), "big.bin", 0) != NOERROR)
        _exit(12);
      signal(SIGXFSZ, c.dies ? SIG_DFL : SIG_IGN);
      struct stat db, wal;
      if (stat(Path(c.db).c_str(), &db) != 0) _exit(13);
      if (stat((Path(c.db) + "-wal").c_str(), &wal) != 0) wal.st_size = 0;
      struct rlimit lim;
      getrlimit(RLIMIT_FSIZE, &lim);
      struct rlimit cut = lim;
      cut.rlim_cur = rlim_t(std::max(db.st_size, wal.st_size) + 1024 * 1024);
      setrlimit(RLIMIT_FSIZE, &cut);
      if (NSFNoteUpdate(n, 0) == NOERROR) _exit(14);
      // Once the limit is lifted the same note stores, from the same handle.
      setrlimit(RLIMIT_FSIZE, &lim);
      if (NSFNoteUpdate(n, 0) != NOERROR) _exit(15);
      kd::tk::CloseNoteQuietly(n);
      kd::tk::CloseDbQuietly(h);
      NotesTerm();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.dies) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      EXPECT_EQ(Sql(c.db, "SELECT count(*) FROM notes"), "0");
      EXPECT_EQ(ObjectRows(c.db), 0);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      // Only the store that succeeded: one note, one whole object.
      EXPECT_EQ(Sql(c.db, "SELECT count(*) FROM notes"), "1");
      EXPECT_EQ(ObjectRows(c.db), 1);
      EXPECT_EQ(Sql(c.db, "SELECT length(data) FROM objects"), std::to_string(content.size()));
    }
    EXPECT_EQ(Sql(c.db, "PRAGMA integrity_check"), "ok");
  }
  // The object the surviving note holds extracts whole.
  DBHANDLE h;
  ASSERT_EQ(NSFDbOpen("cut.nsf", &h), NOERROR);
  NOTEID id = NOTEID(std::stoul(Sql("cut.nsf", "SELECT id FROM notes")));
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
  BLOCKID item;
  ASSERT_NE(ObjectIdOf(n, &item), 0u);
  ASSERT_EQ(NSFNoteExtractFile(n, item, Path("cut.out").c_str(), nullptr), NOERROR);
  EXPECT_TRUE(ReadFile(Path("cut.out")) == content);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(h);
}

}  // namespace
