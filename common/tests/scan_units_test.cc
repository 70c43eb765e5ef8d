// Unit tests of the scan services' pure parts: names made safe, temporary
// names, the storage index and object information, log dates, virus-name
// lists, the side-file rule and the body report's rich-text records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/attach.h"
#include "common/notify.h"
#include "common/scanstate.h"
#include "common/viruslog.h"

namespace kd::scan {
namespace {

// The return value says whether the name came through unchanged, so a caller can tell an altered
// name from an original one. A slash or backslash becomes one underscore, which turns
// "../evil.exe" into ".._evil.exe": the dots stay, but no component boundary is left. A name that
// is just dots, or empty, becomes "_", because it could not name a file.
TEST(ScanSafeFileNameTest, KeepsOneComponentInsideTheDirectory) {
  struct Case {
    std::string in;
    std::string out;
    bool unchanged;
  };
  // The literal with \x01 is written in two pieces because a hex escape takes in all hex digits
  // that follow: "\x01b" would be the single byte 0x1B. Bytes of a two-byte UTF-8 character pass
  // unchanged, while 0x01 and 0x7F are each replaced.
  const Case cases[] = {
      {"report.exe", "report.exe", true},
      {"Report Q3 (final).DOC", "Report Q3 (final).DOC", true},
      {"../evil.exe", ".._evil.exe", false},
      {"..\\..\\evil.exe", ".._.._evil.exe", false},
      {"/etc/passwd", "_etc_passwd", false},
      {"..", "_", false},
      {".", "_", false},
      {"", "_", false},
      {"a\x01" "b\x7f", "a_b_", false},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt", true},
      {std::string(300, 'a'), std::string(255, 'a'), false},
      // Cut before a two-byte character that would not fit whole.
      {std::string(254, 'a') + "\xc3\xa9", std::string(254, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The buffer is larger than the 255-byte results need, so in the two long cases the cut comes
    // from the function's own limit and not from the size passed in.
    char out[kFileNameSize * 2];
    EXPECT_EQ(SafeFileName(c.in.c_str(), out, sizeof out), c.unchanged);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(std::strchr(out, '/'), nullptr);
  }
  // Here the size passed in is the limit: four bytes hold three characters and the terminator.
  char small[4];
  SafeFileName("abcdef", small, sizeof small);
  EXPECT_STREQ(small, "abc");
}

TEST(ScanVisibleTextTest, ControlCharactersBecomeVisibleAndFieldsCutWholeUnits) {
  struct Case {
    std::string in, out;
  };
  // A backslash already in the text stays single, so a path such as mail\jdoe.nsf remains
  // readable. Line feed, carriage return and tab get their short escapes; the other control
  // characters here get \x and two uppercase digits.
  const Case cases[] = {
      {"report.exe", "report.exe"},
      {"a\nFile: forged.exe\r", "a\\nFile: forged.exe\\r"},
      {"tab\there", "tab\\there"},
      {"bell\x07\x7f", "bell\\x07\\x7F"},
      {"mail\\jdoe.nsf", "mail\\jdoe.nsf"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VisibleText(c.in.c_str()), c.out);
  }
  // A fixed field holds whole escapes and characters only.
  char field[8];
  // Eight bytes leave room for seven characters. Five letters and the two-character escape \n make
  // seven and fit; with six letters the escape would need an eighth place, so it is dropped whole.
  // The four-character escape \x01 fits after three letters but not after four, and a two-byte
  // character follows the same rule.
  CopyVisible(field, sizeof field, "abcde\n");
  EXPECT_STREQ(field, "abcde\\n");
  CopyVisible(field, sizeof field, "abcdef\n");
  EXPECT_STREQ(field, "abcdef");
  CopyVisible(field, sizeof field, "abcd\x01");
  EXPECT_STREQ(field, "abcd");
  CopyVisible(field, sizeof field, "abc\x01");
  EXPECT_STREQ(field, "abc\\x01");
  CopyVisible(field, sizeof field, "abcde\xc3\xa9");
  EXPECT_STREQ(field, "abcde\xc3\xa9");
  CopyVisible(field, sizeof field, "abcdef\xc3\xa9");
  EXPECT_STREQ(field, "abcdef");
}

TEST(ScanJoinPathTest, AddsOneSeparatorAndRefusesOverflow) {
  char out[16];
  ASSERT_TRUE(JoinPath("tmp/", "a.XXX", out, sizeof out));
  EXPECT_STREQ(out, "tmp/a.XXX");
  ASSERT_TRUE(JoinPath("tmp", "a.XXX", out, sizeof out));
  EXPECT_STREQ(out, "tmp/a.XXX");
  // An empty directory adds no separator; with one, the relative name would turn into a path from
  // the root.
  ASSERT_TRUE(JoinPath("", "a.XXX", out, sizeof out));
  EXPECT_STREQ(out, "a.XXX");
  // A refused join also empties the output, so the result of the call before cannot be mistaken
  // for this one.
  EXPECT_FALSE(JoinPath("a-long-directory", "name", out, sizeof out));
  EXPECT_STREQ(out, "");
  // Exactly full: 15 characters and the terminator.
  EXPECT_TRUE(JoinPath("0123456789", "abcd", out, sizeof out));
}

TEST(ScanTempNameTest, PrefixByTaskAndNoNameFromThousandOn) {
  struct Case {
    const ScanProfile* profile;
    int number;
    const char* name;  // nullptr: none
  };
  const Case cases[] = {
      {&kMailProfile, 1, "T/qzatt1.XXX"},
      {&kMailProfile, 999, "T/qzatt999.XXX"},
      {&kMailProfile, 1000, nullptr},
      {&kReplicationProfile, 7, "T/qzdb7.XXX"},
      {&kDatabaseProfile, 999, "T/qzdb999.XXX"},
      {&kDatabaseProfile, 1000, nullptr},
  };
  // TempName gets no profile as an argument: it takes the prefix from the task that StartTask made
  // current, so StartTask has to run first in each round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile->name + std::string(" ") + std::to_string(c.number));
    StartTask(*c.profile);
    // The buffer starts with junk to prove that a refusal clears it and does not merely leave it
    // alone.
    char out[kFileNameSize] = "junk";
    std::string expected = std::string(Msg(c.profile->msg_temp_overflow)) + "\n";
    // Capture ends before the first expectation, since a failure message of the test framework
    // also goes to standard output and would otherwise be swallowed.
    testing::internal::CaptureStdout();
    bool ok = TempName("T/", c.number, out, sizeof out);
    std::string printed = testing::internal::GetCapturedStdout();
    if (c.name != nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_STREQ(out, c.name);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(out, "");
      EXPECT_EQ(printed, expected);
    }
  }
}

// The name occupies bytes 50 to 57, so 58 bytes is the shortest value that holds it and 57 gives
// an empty name. A zero byte inside the field ends the name early.
TEST(ScanStorageNameTest, EightBytesAtFifty) {
  std::string value(80, 'x');
  value.replace(50, 8, "ABCDEFGH");
  EXPECT_EQ(StorageName(value.data(), 80), "ABCDEFGH");
  EXPECT_EQ(StorageName(value.data(), 58), "ABCDEFGH");
  EXPECT_EQ(StorageName(value.data(), 57), "");
  // The explicit length 8 keeps the embedded zero; built from the plain literal, the string would
  // stop after "Ab".
  value.replace(50, 8, std::string("Ab\0cdefg", 8));
  EXPECT_EQ(StorageName(value.data(), 80), "Ab");
}

// Runs an IndexReader over bytes in memory and collects names until Next returns false. The stream
// is opened for reading, so casting away const does not lead to a write into the string. This
// helper opens the stream and closes it again.
std::vector<std::string> ReadIndex(const std::string& bytes) {
  std::vector<std::string> names;
  std::FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (f == nullptr) return names;
  IndexReader r(f);
  std::string name;
  while (r.Next(&name)) names.push_back(name);
  std::fclose(f);
  return names;
}

TEST(ScanIndexReaderTest, NamesAfterTheHeader) {
  // The header is filled with a non-zero byte so that a reader which failed to skip all 32 bytes
  // would return some of them as a name.
  const std::string header(32, '\x7f');
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string bytes;
    Names names;
  };
  // A one-byte string is needed for the separator: appending the literal "\0" would add nothing,
  // as it counts as an empty C string. In the long-name case the 400 characters are cut to 259 and
  // the remainder is skipped, so the next name is "r" and not the tail of the first.
  const std::string z(1, '\0');
  const Case cases[] = {
      {"one zero between", header + "p1" + z + "p2" + z, {"p1", "p2"}},
      {"two zeros between", header + "p1" + z + z + "p2" + z + z, {"p1", "p2"}},
      {"last name unterminated", header + "p1" + z + "p2", {"p1", "p2"}},
      {"zeros before the first", header + z + z + z + "p1", {"p1"}},
      {"header only", header, {}},
      {"short header", std::string(20, 'a'), {}},
      {"header bytes are not names", std::string(32, 'n') + "p" + z, {"p"}},
      {"long name cut", header + std::string(400, 'q') + z + "r", {std::string(259, 'q'), "r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadIndex(c.bytes), c.names);
  }
}

TEST(ScanLogDateTest, FormatsByTask) {
  // The tm fields count months from 0 and years from 1900, so month 6 and year 98 stand for July
  // 1998. The single-digit values show the difference between padding with a space and with a
  // zero.
  std::tm t{};
  t.tm_year = 98;
  t.tm_mon = 6;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  char out[32];
  FormatLogDate(DateStyle::kPaddedFourDigitYear, t, out, sizeof out);
  EXPECT_STREQ(out, " 7/ 4/1998");
  FormatLogDate(DateStyle::kTwoDigitFields, t, out, sizeof out);
  EXPECT_STREQ(out, "07/04/98");
  // Year 100 is 2000, which the two-digit style must print as 00, and month 11 is December.
  t.tm_year = 100;
  t.tm_mon = 11;
  t.tm_mday = 31;
  FormatLogDate(DateStyle::kTwoDigitFields, t, out, sizeof out);
  EXPECT_STREQ(out, "12/31/00");
  FormatLogTime(t, out, sizeof out);
  EXPECT_STREQ(out, "09:07:03");
  EXPECT_EQ(kMailProfile.date_style, DateStyle::kPaddedFourDigitYear);
  EXPECT_EQ(kReplicationProfile.date_style, DateStyle::kTwoDigitFields);
  EXPECT_EQ(kDatabaseProfile.date_style, DateStyle::kTwoDigitFields);
}

// A findings list made here: the limit needs more findings than a real scan
// gives.
std::vector<VirusInfo> MakeList(const std::vector<std::string>& names) {
  // The next pointers lead into the vector's own storage. They survive the return and the later
  // assignment from a temporary because these hand over the same storage; a copied or resized
  // vector would have links into the old one.
  std::vector<VirusInfo> list(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Zeroing the whole entry also clears the fields this helper does not set.
    std::memset(&list[i], 0, sizeof list[i]);
    std::snprintf(list[i].virusName, sizeof list[i].virusName, "%s", names[i].c_str());
    list[i].next = i + 1 < names.size() ? &list[i + 1] : nullptr;
  }
  return list;
}

TEST(ScanVirusNamesTest, EmptyNamesSkippedAndLimitKept) {
  auto list = MakeList({"Eicar", "", "Other"});
  char out[kVirusListSize];
  // Each name counts with the space behind it: 6 for "Eicar " and 6 for "Other ". The empty entry
  // adds neither a name nor a space.
  EXPECT_EQ(BuildVirusNames(list.data(), out, sizeof out), 12u);
  EXPECT_STREQ(out, "Eicar Other ");
  EXPECT_EQ(BuildVirusNames(nullptr, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");

  // 19-character names: 409 of them take 8180 characters; the 410th would
  // reach 8199 and is left out, as is every later one.
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) {
    // V and 18 digits are 19 characters, which with the terminator fill the array exactly.
    char n[20];
    std::snprintf(n, sizeof n, "V%018d", i);
    many.push_back(n);
  }
  auto big = MakeList(many);
  std::size_t len = BuildVirusNames(big.data(), out, sizeof out);
  EXPECT_LT(len, kVirusListLimit);
  EXPECT_EQ(len, 409u * 20u);
  EXPECT_EQ(std::string(out, 20), many[0] + " ");
  EXPECT_EQ(std::string(out + len - 20, 20), many[408] + " ");
  // A short name after the cut still fits.
  many[450] = "Tiny";
  // The list is rebuilt because the names are copied into it. After 8180 characters "Tiny" still
  // ends below the limit, so a name that does not fit is passed over without ending the walk.
  big = MakeList(many);
  len = BuildVirusNames(big.data(), out, sizeof out);
  EXPECT_EQ(std::string(out + len - 5), "Tiny ");
}

class ScanSideFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/keldor-side.d-XXXXXX";  // a dot in the directory name
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Touch(const std::string& name) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned.
    std::ofstream(p) << "x";
    return p;
  }
  bool Has(const std::string& name) { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }
  std::string dir_;
};

TEST_F(ScanSideFileTest, RemovesTheSideFileOrTheCleanedFileItself) {
  struct Case {
    const char* cleaned;
    const char* side;     // also present before the call, or nullptr
    int result;
    const char* gone;     // removed by the call, or nullptr
    const char* stays;    // must still be there, or nullptr
  };
  // The side file's name is the cleaned file's name up to its first dot plus ".vXX", as
  // report.tar.gz shows. A name without a dot selects nothing. A file that itself ends in .vxx, in
  // any mix of case, is removed and gives 1; the other cases give 0 whether or not a side file
  // existed.
  const Case cases[] = {
      {"qzdb3.XXX", "qzdb3.vXX", 0, "qzdb3.vXX", "qzdb3.XXX"},
      {"qzdb4.XXX", nullptr, 0, nullptr, "qzdb4.XXX"},
      {"file.vxx", nullptr, 1, "file.vxx", nullptr},
      {"FILE.VxX", nullptr, 1, "FILE.VxX", nullptr},
      {"noext", "noext.vXX", 0, nullptr, "noext.vXX"},
      {"report.tar.gz", "report.vXX", 0, "report.vXX", "report.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cleaned);
    std::string path = Touch(c.cleaned);
    if (c.side) Touch(c.side);
    EXPECT_EQ(SideFileRule(path.c_str()), c.result);
    if (c.gone) {
      EXPECT_FALSE(Has(c.gone));
    }
    if (c.stays) {
      EXPECT_TRUE(Has(c.stays));
    }
  }
  // The dot in the directory name never selects a file outside it.
  std::string parent = dir_.substr(0, dir_.rfind('.'));
  std::string outside = parent + ".vXX";
  std::ofstream(outside) << "keep";
  SideFileRule(Touch("qzdb9.XXX").c_str());
  EXPECT_EQ(access(outside.c_str(), F_OK), 0);
  // It lies outside dir_, so TearDown would leave it behind.
  unlink(outside.c_str());
}

TEST_F(ScanSideFileTest, CleanedFileTest) {
  std::string p = Touch("qzatt1.XXX");
  EXPECT_EQ(CleanedFileGone(p.c_str()), 0);
  unlink(p.c_str());
  EXPECT_EQ(CleanedFileGone(p.c_str()), 1);
}

TEST(ScanBodyReportRecordsTest, DefinitionsThenParagraphsWithPaddedTexts) {
  const std::string lines[4] = {"Date:\t 7/ 4/1998 09:07:03", "Virus:\tEicar ",
                                "File:\treport.exe", "Action:\tdeleted"};
  // "Virus:", a tab and "Eicar " are 13 characters; an odd length is what makes the padding checks
  // below take effect.
  ASSERT_EQ(lines[1].size() % 2, 1u) << "the virus line must be odd for this test";
  std::vector<BYTE> buf =
      BodyReportRecords(lines[0].c_str(), lines[1].c_str(), lines[2].c_str(), lines[3].c_str());
  // ODSReadMemory moves this pointer past each record it reads, so the reads must follow the order
  // of the records in the buffer.
  const void* p = buf.data();
  auto at = [&] { return static_cast<const BYTE*>(p) - buf.data(); };
  // All four definitions come before the first paragraph, numbered 1 to 4, so that each line can
  // refer to one of its own.
  for (WORD id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    CDPABDEFINITION def;
    ODSReadMemory(&p, _CDPABDEFINITION, &def, 1);
    EXPECT_EQ(def.Header.Signature, SIG_CD_PABDEFINITION);
    EXPECT_EQ(def.Header.Length, ODSLength(_CDPABDEFINITION));
    EXPECT_EQ(def.PABID, id);
    EXPECT_EQ(def.LeftMargin, 1440);
    EXPECT_EQ(def.FirstLineLeftMargin, 1440);
    EXPECT_EQ(def.RightMargin, 0);
    EXPECT_EQ(def.Tabs, 0);
    EXPECT_EQ(def.Tab[0], 720);
    EXPECT_EQ(def.JustifyMode, 0);
    EXPECT_EQ(def.LineSpacing, 0);
    EXPECT_EQ(def.Flags, 0);
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    CDPARAGRAPH para;
    ODSReadMemory(&p, _CDPARAGRAPH, &para, 1);
    EXPECT_EQ(para.Header.Signature, SIG_CD_PARAGRAPH);
    CDPABREFERENCE ref;
    ODSReadMemory(&p, _CDPABREFERENCE, &ref, 1);
    EXPECT_EQ(ref.Header.Signature, SIG_CD_PABREFERENCE);
    // The reference ties line i to definition i + 1, as the definitions are numbered from 1.
    EXPECT_EQ(ref.PABID, i + 1);
    CDTEXT text;
    ODSReadMemory(&p, _CDTEXT, &text, 1);
    EXPECT_EQ(text.Header.Signature, SIG_CD_TEXT);
    // The recorded length leaves out the pad byte: the virus line counts 13 text bytes here
    // although it takes up 14.
    EXPECT_EQ(text.Header.Length, ODSLength(_CDTEXT) + lines[i].size());
    EXPECT_EQ(text.FontID.Face, FONT_FACE_SWISS);
    EXPECT_EQ(text.FontID.PointSize, 12);
    // The virus line alone has its own attribute and colour; the other three share one style.
    if (i == 1) {
      EXPECT_EQ(text.FontID.Attrib, 5);
      EXPECT_EQ(text.FontID.Color, NOTES_COLOR_RED);
    } else {
      EXPECT_EQ(text.FontID.Attrib, ISBOLD);
      EXPECT_EQ(text.FontID.Color, NOTES_COLOR_BLUE);
    }
    // Stops the test before it reads text beyond the end of the buffer.
    ASSERT_LE(at() + lines[i].size(), buf.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), lines[i].size()), lines[i]);
    std::size_t padded = lines[i].size() + lines[i].size() % 2;
    if (padded != lines[i].size()) {
      EXPECT_EQ(static_cast<const BYTE*>(p)[lines[i].size()], 0);
    }
    // The text follows its record directly and was not read through ODSReadMemory, so the pointer
    // is moved by hand, pad byte included, to reach the next record on an even offset.
    p = static_cast<const BYTE*>(p) + padded;
  }
  // Ending exactly at the buffer's end shows that nothing follows the last line.
  EXPECT_EQ(static_cast<std::size_t>(at()), buf.size());
}

}  // namespace
}  // namespace kd::scan
