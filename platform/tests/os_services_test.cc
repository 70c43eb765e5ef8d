// The OS services of the platform: status texts, text translation,
// notes.ini, lists, stored record forms, time texts, paths and user name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os_child.h"
#include "platform/notes.h"

namespace {

using kd::test::TempData;

// Runs the platform's C calls inside a session that the fixture opens on a fresh data directory
// and closes after the test body. Load and Entries turn results written through buffers and
// pointers into strings that the tests can compare. Shared state is the notes.ini in that
// directory, which tests rewrite behind the session's back, and which child processes in the
// ini_writer role edit at the same time. Those children are this same program, diverted before
// main by the dispatcher on the last line. The user name test stays outside the fixture because it
// needs sessions opened without a name.
class OsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body. The member data_ is constructed before
  // SetUp, so notes.ini already exists when the session opens.
  void SetUp() override { ASSERT_EQ(NotesInitDataDir(data_.path().c_str(), "Jane Doe/Org"), NOERROR); }
  void TearDown() override { NotesTerm(); }
  // Destroyed after TearDown, so the directory outlives the session that uses it.
  TempData data_;
};

// Checks on each call that the returned count equals the length of the terminated text. A len of 0
// still gets a one-byte buffer so that data() is valid, and then the expected count is 0.
std::string Load(STATUS id, WORD len = 256) {
  std::vector<char> buf(len ? len : 1, '#');
  WORD n = OSLoadString(NULLHANDLE, id, buf.data(), len);
  std::string s = len ? std::string(buf.data()) : std::string();
  EXPECT_EQ(n, s.size());
  return s;
}

TEST_F(OsTest, EveryStatusHasItsOwnTextAndHighBitsAreMasked) {
  const STATUS codes[] = {
      ERR_INVALID_HANDLE, ERR_BAD_PARAM,      ERR_MEMORY,          ERR_NOT_INITIALIZED,
      ERR_FILE_NOT_FOUND, ERR_PATH_OUTSIDE,   ERR_NOT_A_DATABASE,  ERR_DB_DAMAGED,
      ERR_DB_EXISTS,      ERR_IO,             ERR_SERVER_NOT_REACHABLE, ERR_DB_BUSY,
      ERR_ITEM_NOT_FOUND, ERR_NOTE_NOT_FOUND, ERR_CONFLICT,        ERR_NOTE_LOCKED,
      ERR_NOT_TEXT,       ERR_NOT_OBJECT,     ERR_ATTACH_SOURCE,   ERR_OBJECT_MISSING,
      ERR_ITEM_TOO_LARGE, ERR_LIST_INDEX,     ERR_HOOK_REFUSED,    ERR_FORMULA_COMPILE,
      ERR_NO_USER,        ERR_NO_RECIPIENTS,  ERR_MAIL_NOT_OPEN,   ERR_QUEUE_NOT_FOUND,
      ERR_QUEUE_FULL,     ERR_QUEUE_OWNED,    ERR_EVENT_TOO_LARGE, ERR_QUEUE_EMPTY,
      ERR_SHARED_MEMORY,  ERR_NO_SLOT};
  std::set<std::string> seen;
  for (STATUS c : codes) {
    SCOPED_TRACE(c);
    std::string text = Load(c);
    EXPECT_FALSE(text.empty());
    // Leaving out the first letter matches both "Unknown" and "unknown", so a code that falls
    // through to a generic text is caught.
    EXPECT_EQ(text.find("nknown"), std::string::npos) << text;
    EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
    // 0xC000 sets the top two bits of the status word; the lookup has to ignore them and give the
    // same text.
    EXPECT_EQ(Load(static_cast<STATUS>(c | 0xC000)), text);
  }
}

TEST_F(OsTest, UnknownNumbersAndProgramStrings) {
  // A number without a text must show itself in decimal, here 10940 for 0x2ABC.
  EXPECT_NE(Load(0x2ABC).find(std::to_string(0x2ABC)), std::string::npos) << Load(0x2ABC);
  const OS_STRING_ENTRY table[] = {{13056, "Keldor Probe"}, {13058, "%s"}, {13060, "caf\xc3\xa9s"}};
  OSRegisterStrings(table, 3);
  EXPECT_EQ(Load(13056), "Keldor Probe");
  // The text has to come back verbatim, which would fail if it were used as a format string.
  EXPECT_EQ(Load(13058), "%s");
  // Cut to the buffer, never inside a character: "caf" + 2-byte "é" + "s".
  struct Case {
    WORD len;
    const char* want;
  };
  // The length includes the terminator: 5 leaves room for 4 bytes, which would split the é after
  // its first byte, so the result stays "caf"; 6 leaves room for all 5 bytes.
  for (const Case& c : {Case{1, ""}, Case{4, "caf"}, Case{5, "caf"}, Case{6, "caf\xc3\xa9"},
                        Case{7, "caf\xc3\xa9s"}}) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(Load(13060, c.len), c.want);
  }
  char untouched = 'x';
  // With length 0 there is no room even for a terminator, so the byte must stay as it was.
  EXPECT_EQ(OSLoadString(NULLHANDLE, ERR_IO, &untouched, 0), 0);
  EXPECT_EQ(untouched, 'x');
}

TEST_F(OsTest, TranslateCopiesWithinTheBoundWithoutSplittingCharacters) {
  struct Case {
    std::string in;
    WORD inLen;
    WORD outLen;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";           // 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";      // 4 bytes
  // Input length counts bytes to read, output length includes the terminator. Two smiles into 8
  // bytes have 7 usable, so only the first 4-byte character fits; one smile into 4 bytes has 3
  // usable and gives nothing.
  const std::vector<Case> cases = {
      {"plain", 5, 64, "plain"},
      {"plain", 5, 3, "pl"},
      {"plain", 3, 64, "pla"},
      {"a" + euro + "b", 5, 64, "a" + euro + "b"},
      {"a" + euro + "b", 5, 4, "a"},  // 3 bytes of room: the euro does not fit
      {"a" + euro + "b", 5, 5, "a" + euro},
      {smile + smile, 8, 8, smile},
      {smile, 4, 4, ""},
      {"stop\0here", 9, 64, "stop"},
  };
  // Both directions run the same table, so the expected result is a bounded copy whichever way the
  // text is translated.
  for (WORD mode : {WORD{OS_TRANSLATE_NATIVE_TO_LMBCS}, WORD{OS_TRANSLATE_LMBCS_TO_NATIVE}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.in + " out " + std::to_string(c.outLen));
      // The four extra bytes keep the '#' at index outLen inside the vector, where it reveals a
      // write past the bound.
      std::vector<char> out(c.outLen + 4, '#');
      WORD n = OSTranslate(mode, c.in.data(), c.inLen, out.data(), c.outLen);
      EXPECT_EQ(std::string(out.data()), c.want);
      EXPECT_EQ(n, c.want.size());
      EXPECT_EQ(out[c.outLen], '#') << "wrote past the bound";
    }
  }
}

TEST_F(OsTest, SettingsAreReadCaseInsensitivelyAndEditsAreSeen) {
  data_.WriteIni("; a comment\n[Notes]\nServerName=Test/Server\r\n  Domain = Acme Corp\n"
                 "Count=42\ncount=7\nEmpty=\nNoNumber=abc\n");
  char buf[64];
  struct Case {
    const char* name;
    bool present;
    const char* value;
  };
  // An existing but empty setting answers TRUE with an empty text, while a missing one answers
  // FALSE and still empties the buffer. The values also show that the carriage return and the
  // blanks around name and value are dropped.
  for (const Case& c : {Case{"servername", true, "Test/Server"}, Case{"DOMAIN", true, "Acme Corp"},
                        Case{"Count", true, "42"}, Case{"Empty", true, ""},
                        Case{"; a comment", false, ""}, Case{"Missing", false, ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OSGetEnvironmentString(c.name, buf, sizeof buf), c.present ? TRUE : FALSE);
    EXPECT_STREQ(buf, c.value);
  }
  // The file holds Count=42 and then count=7; names ignore case and the first line wins.
  EXPECT_EQ(OSGetEnvironmentLong("count"), 42);
  EXPECT_EQ(OSGetEnvironmentLong("NoNumber"), 0);
  EXPECT_EQ(OSGetEnvironmentLong("Missing"), 0);
  // Five bytes hold "Acme" and the terminator, so the value is cut rather than refused.
  OSGetEnvironmentString("Domain", buf, 5);
  EXPECT_STREQ(buf, "Acme");

  // Another program edits the file: a long-running process sees it.
  data_.WriteIni("ServerName=Other/Server\nNew=1\n");
  EXPECT_TRUE(OSGetEnvironmentString("ServerName", buf, sizeof buf));
  EXPECT_STREQ(buf, "Other/Server");
  EXPECT_EQ(OSGetEnvironmentLong("New"), 1);
  EXPECT_FALSE(OSGetEnvironmentString("Domain", buf, sizeof buf));
  // Rewritten in place at once with the same size: still seen.
  data_.WriteIni("ServerName=Other/Server\nNew=2\n");
  // Both versions of the file have the same length, so noticing edits by file size alone would
  // still answer 1.
  EXPECT_EQ(OSGetEnvironmentLong("New"), 2);
}

TEST_F(OsTest, WritingASettingKeepsTheRestOfTheFile) {
  data_.WriteIni("; keep me\nServerName=Test/Server\ndomain=Old\nX=1\nDOMAIN=Older\n");
  ASSERT_EQ(OSSetEnvironmentVariable("Domain", "New"), NOERROR);
  ASSERT_EQ(OSSetEnvironmentVariable("Added", "v a l"), NOERROR);
  // The first matching line is replaced in place and takes the new spelling of the name, the later
  // duplicate DOMAIN line disappears, and an unknown name is appended. Comment and unrelated lines
  // keep their order.
  EXPECT_EQ(data_.Read("notes.ini"), "; keep me\nServerName=Test/Server\nDomain=New\nX=1\nAdded=v a l\n");
  // A null value removes the setting, again ignoring case: "x" takes away the X=1 line.
  ASSERT_EQ(OSSetEnvironmentVariable("x", nullptr), NOERROR);
  EXPECT_EQ(OSGetEnvironmentLong("X"), 0);
  char buf[32];
  EXPECT_TRUE(OSGetEnvironmentString("added", buf, sizeof buf));
  EXPECT_STREQ(buf, "v a l");
  // A value or name may not add lines of its own.
  EXPECT_EQ(OSSetEnvironmentVariable("Domain", "x\nNSF_HOOKS=evil"), ERR_BAD_PARAM);
  // An '=' inside the name would move the point where the name ends when the line is read back.
  EXPECT_EQ(OSSetEnvironmentVariable("A=B", "1"), ERR_BAD_PARAM);
  EXPECT_EQ(OSSetEnvironmentVariable("", "1"), ERR_BAD_PARAM);
  // The refused call above must not have left any part of its value in the file as a setting.
  EXPECT_FALSE(OSGetEnvironmentString("NSF_HOOKS", buf, sizeof buf));
}

// Needs two arguments, the data directory and a name prefix. The child is a fresh program run, so
// it opens its own session. Exit code 2 means the session did not open and 3 that a write failed,
// which tells the two apart in the parent's WaitExit result.
KD_ROLE(ini_writer) {
  if (NotesInitDataDir(args[0].c_str(), "w") != NOERROR) return 2;
  for (int i = 0; i < 25; ++i) {
    std::string name = args[1] + "_" + std::to_string(i);
    if (OSSetEnvironmentVariable(name.c_str(), "1") != NOERROR) return 3;
  }
  NotesTerm();
  return 0;
}

// Writers in several processes at once lose none of each other's settings.
TEST_F(OsTest, ConcurrentWritersLoseNoSetting) {
  std::vector<pid_t> kids;
  // All four children are started before the first wait so that their writes can overlap. Prefixes
  // w0 to w3 with 25 numbers give 100 distinct names, from w0_0 to w3_24, so no writer
  // legitimately replaces another's setting.
  for (int k = 0; k < 4; ++k) kids.push_back(kd::test::SpawnRole("ini_writer", {data_.path(), "w" + std::to_string(k)}));
  for (pid_t p : kids) EXPECT_EQ(kd::test::WaitExit(p), 0);
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) {
      std::string name = "w" + std::to_string(k) + "_" + std::to_string(i);
      // Read through the parent's session, opened before the children wrote, so this also depends
      // on outside edits being noticed.
      EXPECT_EQ(OSGetEnvironmentLong(name.c_str()), 1) << name;
    }
  }
}

// Entries come back as a pointer into the list plus a length, so the strings are built from both
// and do not rely on a terminator. The caller must keep the list locked during the call.
std::vector<std::string> Entries(const void* list, BOOL prefix) {
  std::vector<std::string> out;
  WORD n = ListGetNumEntries(list, prefix);
  for (WORD i = 0; i < n; ++i) {
    char* p = nullptr;
    WORD len = 0;
    EXPECT_EQ(ListGetText(list, prefix, i, &p, &len), NOERROR);
    out.emplace_back(p, len);
  }
  return out;
}

TEST_F(OsTest, ListsWithAndWithoutTheTypePrefix) {
  for (BOOL prefix : {TRUE, FALSE}) {
    SCOPED_TRACE(prefix);
    DHANDLE h = NULLHANDLE;
    void* p = nullptr;
    WORD size = 0;
    ASSERT_EQ(ListAllocate(0, 0, prefix, &h, &p, &size), NOERROR);
    ASSERT_NE(p, nullptr);
    // An empty list is a 2-byte entry count, preceded by a 2-byte type word when the prefix is
    // asked for.
    EXPECT_EQ(size, prefix ? 4 : 2);
    OSUnlockObject(h);
    ASSERT_EQ(ListAddEntry(h, prefix, &size, 0, "bravo", 5), NOERROR);
    ASSERT_EQ(ListAddEntry(h, prefix, &size, 0, "alpha", 5), NOERROR);  // in front
    ASSERT_EQ(ListAddEntry(h, prefix, &size, 2, "", 0), NOERROR);       // empty at the end
    // Inserting at 2 pushes the empty entry back: alpha, bravo, "" becomes alpha, bravo, charlie,
    // "".
    ASSERT_EQ(ListAddEntry(h, prefix, &size, 2, "charlie", 7), NOERROR);
    EXPECT_EQ(ListAddEntry(h, prefix, &size, 9, "x", 1), ERR_LIST_INDEX);
    // Count word, four 2-byte lengths and 5+5+7+0 text bytes make 27, or 29 with the prefix. The
    // refused insert at index 9 must not have changed the size.
    EXPECT_EQ(size, (prefix ? 2 : 0) + 2 + 4 * 2 + 17);
    const auto* bytes = static_cast<const unsigned char*>(OSLockObject(h));
    if (prefix) {
      EXPECT_EQ(bytes[0] | (bytes[1] << 8), TYPE_TEXT_LIST);
    }
    EXPECT_EQ(Entries(bytes, prefix), (std::vector<std::string>{"alpha", "bravo", "charlie", ""}));
    char* text = nullptr;
    WORD len = 1;
    // Valid indexes run from 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(ListGetText(bytes, prefix, 4, &text, &len), ERR_LIST_INDEX);
    OSUnlockObject(h);
    EXPECT_EQ(OSMemFree(h), NOERROR);
  }
  EXPECT_EQ(ListAddEntry(0x12345, TRUE, nullptr, 0, "x", 1), ERR_INVALID_HANDLE);
}

TEST_F(OsTest, StoredRecordFormsAreLittleEndianAndRoundTrip) {
  FILEOBJECT fo{};
  fo.Header.ObjectType = OBJECT_FILE;
  // The bytes within these values differ, so a swapped byte order or a misplaced field shows up at
  // a definite offset in the table below.
  fo.Header.RRV = 0x11223344;
  fo.FileNameLength = 0x0506;
  fo.HostType = HOST_LOCAL;
  fo.CompressionType = COMPRESS_LZ;
  fo.FileAttributes = 0x0A0B;
  fo.Flags = 0x0C0D;
  fo.FileSize = 0x01020304;
  fo.FileCreated = {{0x21222324, 0x25262728}};
  fo.FileModified = {{0x31323334, 0x35363738}};
  ASSERT_EQ(ODSLength(_FILEOBJECT), FILEOBJECT_SIZE);
  unsigned char buf[128] = {0};
  void* w = buf;
  ODSWriteMemory(&w, _FILEOBJECT, &fo, 1);
  EXPECT_EQ(static_cast<unsigned char*>(w) - buf, FILEOBJECT_SIZE);
  struct At {
    int offset;
    std::vector<unsigned char> bytes;
  };
  for (const At& a : {At{0, {0, 0}}, At{2, {0x44, 0x33, 0x22, 0x11}}, At{6, {0x06, 0x05}},
                      At{8, {0x00, 0x07}}, At{10, {0x02, 0x00}}, At{12, {0x0B, 0x0A}},
                      At{14, {0x0D, 0x0C}}, At{16, {0x04, 0x03, 0x02, 0x01}},
                      At{20, {0x24, 0x23, 0x22, 0x21, 0x28, 0x27, 0x26, 0x25}},
                      At{28, {0x34, 0x33, 0x32, 0x31, 0x38, 0x37, 0x36, 0x35}}}) {
    SCOPED_TRACE(a.offset);
    EXPECT_EQ(std::vector<unsigned char>(buf + a.offset, buf + a.offset + a.bytes.size()), a.bytes);
  }
  FILEOBJECT back{};
  const void* r = buf;
  ODSReadMemory(&r, _FILEOBJECT, &back, 1);
  EXPECT_EQ(memcmp(&back, &fo, sizeof fo), 0);

  // Every record type: the written length is ODSLength, reading it back
  // gives the same values, and two records in a row advance twice.
  CDPABDEFINITION def{};
  def.Header = {SIG_CD_PABDEFINITION, 64};
  def.PABID = 3;
  def.LeftMargin = 1440;
  def.FirstLineLeftMargin = 1440;
  def.Tab[0] = 720;
  // Fills the last slot of the array with a negative number, so a short copy or a lost sign
  // changes the result.
  def.Tab[MAXTABS - 1] = -5;
  def.Flags = 0x8001;
  CDTEXT text{};
  // The length field stays 13 in the output although the record itself takes 8 bytes: it is stored
  // as given, not computed.
  text.Header = {SIG_CD_TEXT, 13};
  text.FontID = {FONT_FACE_SWISS, ISBOLD | ISUNDERLINE, NOTES_COLOR_RED, 12};
  CDPABREFERENCE ref{{SIG_CD_PABREFERENCE, 6}, 2};
  CDPARAGRAPH para{{SIG_CD_PARAGRAPH, 4}};
  ORIGINATORID oid{{{1, 2}}, {{3, 4}}, 5, {{6, 7}}};
  OBJECT_DESCRIPTOR od{OBJECT_FILE, 99};
  TIMEDATE td{{0xDEADBEEF, 0x01234567}};
  WORD word = 0xBEEF;
  DWORD dword = 0xCAFEF00D;
  struct Rec {
    WORD type;
    const void* value;
    size_t size;
    WORD length;
  };
  // Size is the struct in memory, length its stored form; the two are kept apart because padding
  // may make them differ.
  const Rec recs[] = {{_CDPABDEFINITION, &def, sizeof def, 64}, {_CDTEXT, &text, sizeof text, 8},
                      {_CDPABREFERENCE, &ref, sizeof ref, 6},   {_CDPARAGRAPH, &para, sizeof para, 4},
                      {_ORIGINATORID, &oid, sizeof oid, 28},    {_OBJECT_DESCRIPTOR, &od, sizeof od, 6},
                      {_TIMEDATE, &td, sizeof td, 8},           {_WORD, &word, sizeof word, 2},
                      {_DWORD, &dword, sizeof dword, 4}};
  for (const Rec& rec : recs) {
    SCOPED_TRACE(rec.type);
    EXPECT_EQ(ODSLength(rec.type), rec.length);
    std::vector<unsigned char> two(2 * rec.size + 2 * rec.length, 0);
    std::vector<unsigned char> pair(2 * rec.size);
    memcpy(pair.data(), rec.value, rec.size);
    memcpy(pair.data() + rec.size, rec.value, rec.size);
    void* out = two.data();
    ODSWriteMemory(&out, rec.type, pair.data(), 2);
    EXPECT_EQ(static_cast<unsigned char*>(out) - two.data(), 2 * rec.length);
    // The non-zero fill makes a field that the read leaves out differ in the second write.
    std::vector<unsigned char> got(2 * rec.size, 0xEE);
    const void* in = two.data();
    ODSReadMemory(&in, rec.type, got.data(), 2);
    EXPECT_EQ(static_cast<const unsigned char*>(in) - two.data(), 2 * rec.length);
    // Compare field values through a second write (padding bytes differ).
    std::vector<unsigned char> again(2 * rec.length, 0);
    void* out2 = again.data();
    ODSWriteMemory(&out2, rec.type, got.data(), 2);
    EXPECT_EQ(std::vector<unsigned char>(two.begin(), two.begin() + 2 * rec.length), again);
  }
  // The text record: signature, length, then face, attributes, colour, size.
  unsigned char t[8];
  void* tp = t;
  ODSWriteMemory(&tp, _CDTEXT, &text, 1);
  EXPECT_EQ(std::vector<unsigned char>(t, t + 8),
            (std::vector<unsigned char>{0x85, 0, 13, 0, 1, 5, 2, 12}));
  // An unknown record type has length 0.
  EXPECT_EQ(ODSLength(999), 0);
}

// Packs hundredths of a second since the Unix epoch into two 32-bit words, low word first.
// 1797604205 s and 99 hundredths give 179760420599, stored as 3666761463 and 41.
TIMEDATE FromUnix(long long secs, int hundredths = 0) {
  unsigned long long ticks = static_cast<unsigned long long>(secs) * 100 + hundredths;
  return TIMEDATE{{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)}};
}

TEST_F(OsTest, TimeTextsInLocalTime) {
  const char* oldTz = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; later oldTz is only tested for
  // null.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-18 14:30:05 UTC
  const TIMEDATE t = FromUnix(1797604205, 99);
  struct Case {
    const TFMT* fmt;
    WORD len;
    const char* want;
  };
  const TFMT both{TDFMT_FULL, TTFMT_FULL, TZFMT_NEVER, TSFMT_DATETIME};
  const TFMT date{TDFMT_FULL, TTFMT_FULL, TZFMT_NEVER, TSFMT_DATE};
  const TFMT clock{TDFMT_FULL, TTFMT_FULL, TZFMT_NEVER, TSFMT_TIME};
  // A null format behaves like date plus time. A length of 11 leaves 10 characters, exactly the
  // date, and 1 leaves only the terminator.
  for (const Case& c : {Case{nullptr, 80, "18.12.2026 14:30:05"}, Case{&both, 80, "18.12.2026 14:30:05"},
                        Case{&date, 80, "18.12.2026"}, Case{&clock, 80, "14:30:05"},
                        Case{nullptr, 11, "18.12.2026"}, Case{nullptr, 1, ""}}) {
    SCOPED_TRACE(c.want);
    char buf[96];
    memset(buf, '#', sizeof buf);
    WORD len = 999;
    EXPECT_EQ(ConvertTIMEDATEToText(nullptr, c.fmt, &t, buf, c.len, &len), NOERROR);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(len, strlen(c.want));
    EXPECT_EQ(buf[c.len], '#');
  }
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  char buf[32];
  EXPECT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &t, buf, sizeof buf, nullptr), NOERROR);
  // Berlin is one hour ahead of UTC in December, so the same instant reads 15:30:05.
  EXPECT_STREQ(buf, "18.12.2026 15:30:05");
  // The time zone belongs to the whole process, so it is put back for later tests; a variable that
  // was unset is removed, not set to empty.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  unsigned long long ticks = (static_cast<unsigned long long>(now.Innards[1]) << 32) | now.Innards[0];
  // Two seconds of tolerance cover the clock moving on between the two readings.
  EXPECT_NEAR(static_cast<double>(ticks / 100), static_cast<double>(time(nullptr)), 2.0);
}

TEST_F(OsTest, NetworkPathsAndTheUserName) {
  char path[MAXPATH];
  EXPECT_EQ(OSPathNetConstruct(nullptr, "Test/Server", "mail\\x.nsf", path), NOERROR);
  EXPECT_STREQ(path, "Test/Server!!mail\\x.nsf");
  EXPECT_EQ(OSPathNetConstruct("", "", "names.nsf", path), NOERROR);
  EXPECT_STREQ(path, "names.nsf");
  // "S" and "!!" add 3 characters, making exactly MAXPATH with no room for the terminator: the
  // shortest name that must be refused with this server.
  std::string longName(MAXPATH - 3, 'a');
  EXPECT_EQ(OSPathNetConstruct(nullptr, "S", longName.c_str(), path), ERR_BAD_PARAM);
  EXPECT_STREQ(path, "");  // never a cut path

  char user[MAXUSERNAME];
  EXPECT_EQ(SECKFMGetUserName(user), NOERROR);
  EXPECT_STREQ(user, "Jane Doe/Org");
}

TEST(OsUser, NoUserNameIsAnError) {
  TempData data("Domain=x\n");  // no ServerName
  unsetenv("KELDOR_USER");
  // Opening a session without any source for a name succeeds; the error appears only when the name
  // is asked for.
  ASSERT_EQ(NotesInitDataDir(data.path().c_str(), nullptr), NOERROR);
  char user[MAXUSERNAME] = "junk";
  EXPECT_EQ(SECKFMGetUserName(user), ERR_NO_USER);
  EXPECT_STREQ(user, "");
  NotesTerm();
  data.WriteIni("ServerName=Test/Server\n");
  // The session is opened again after the file gained a ServerName, which then serves as the user
  // name.
  ASSERT_EQ(NotesInitDataDir(data.path().c_str(), nullptr), NOERROR);
  EXPECT_EQ(SECKFMGetUserName(user), NOERROR);
  EXPECT_STREQ(user, "Test/Server");
  NotesTerm();
}

}  // namespace

// Must stay below every KD_ROLE: static objects in one file are constructed in order of
// definition, so a dispatcher placed earlier would not find ini_writer and the child would exit
// with 120.
KD_ROLES_END()
