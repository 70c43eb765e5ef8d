// The mail and replication event: every text form written, carried in a
// record through an event block and read back; what the strict readers
// refuse; how the record reader treats blocks that are shorter than their
// record claims.
#include "notehook/event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kd::event {
namespace {

constexpr uint32_t kMax = 4294967295u;

// A block exactly `bytes.size()` bytes long on the heap, so that a read past
// its end is a read past the allocation.
struct Block {
  explicit Block(const std::vector<unsigned char>& bytes)
      : size(static_cast<DWORD>(bytes.size())), data(new unsigned char[bytes.size() + 1]) {
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  DWORD size;
  std::unique_ptr<unsigned char[]> data;
};

// The platform's header (filler), then `record` as it was posted.
std::vector<unsigned char> Posted(const unsigned char* record, std::size_t len) {
  std::vector<unsigned char> b(kDataOffset, 0xEE);
  b.insert(b.end(), record, record + len);
  return b;
}

// The platform's header, a length word `announced`, then `text` bytes
// (no zero byte: the block ends where the text ends).
std::vector<unsigned char> Raw(std::size_t announced, const std::string& text) {
  std::vector<unsigned char> b(kDataOffset, 0xEE);
  b.push_back(static_cast<unsigned char>(announced & 0xFF));
  b.push_back(static_cast<unsigned char>(announced >> 8));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

bool SameWords(const UnidWords& a, const UnidWords& b) {
  return std::memcmp(a.w, b.w, sizeof a.w) == 0;
}

// Every form the hook writes goes through the record and a block and is
// read back as it was written: the mail reader on the mail queue's texts,
// the replication reader on the replication queue's.
TEST(NotehookEvent, EveryFormRoundTripsThroughTheBlock) {
  const std::string longest_path(MAXPATH - 1, 'p');
  struct Case {
    const char* what;
    UnidWords words;
    bool rep;
    std::string path;
    std::string text;    // as written
    std::size_t record;  // bytes posted
  };
  const std::vector<Case> cases = {
      {"mail, all zero", {{0, 0, 0, 0}}, false, "", "0;0;0;0", 10},
      {"mail, largest words", {{kMax, kMax, kMax, kMax}}, false, "",
       "4294967295;4294967295;4294967295;4294967295", 46},
      {"mail, example", {{12, 3456, 1, kMax}}, false, "", "12;3456;1;4294967295", 23},
      {"rep, all zero", {{0, 0, 0, 0}}, true, "a.nsf", "0;0;0;0;a.nsf", 16},
      {"rep, example", {{12, 3456, 1, kMax}}, true, "mail\\jdoe.nsf",
       "12;3456;1;4294967295;mail\\jdoe.nsf", 37},
      {"rep, blanks and ';' in the path", {{1, 2, 3, 4}}, true, " old mail\\a;b c;;.nsf ",
       "1;2;3;4; old mail\\a;b c;;.nsf ", 33},
      {"rep, path that is a ';'", {{1, 2, 3, 4}}, true, ";", "1;2;3;4;;", 12},
      {"rep, longest", {{kMax, kMax, kMax, kMax}}, true, longest_path,
       "4294967295;4294967295;4294967295;4294967295;" + longest_path, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char text[kTextSize];
    const std::size_t n = c.rep ? FormatRepText(c.words, c.path, text)
                                : FormatMailText(c.words, text);
    EXPECT_EQ(std::string(text, n), c.text);
    EXPECT_EQ(n + 3, c.record);

    unsigned char record[kRecordSize];
    ASSERT_EQ(BuildRecord(std::string_view(text, n), record, sizeof record), c.record);
    EXPECT_EQ(record[0], n & 0xFF);
    EXPECT_EQ(record[1], n >> 8);  // the high byte of the length comes second
    EXPECT_EQ(std::memcmp(record + 2, c.text.data(), n), 0);
    EXPECT_EQ(record[2 + n], 0);

    // The one-step writer posts the same bytes.
    const Record whole = c.rep ? RepRecord(c.words, c.path) : MailRecord(c.words);
    ASSERT_EQ(whole.size, c.record);
    EXPECT_EQ(std::memcmp(whole.bytes, record, c.record), 0);

    const Block block(Posted(record, c.record));
    const ReadResult got = ReadRecord(block.data.get(), block.size);
    ASSERT_FALSE(got.damaged);
    EXPECT_EQ(got.size, block.size);
    EXPECT_EQ(got.announced, n);
    EXPECT_EQ(std::string(got.text), c.text);

    UnidWords words{{7, 7, 7, 7}};
    std::string_view path;
    if (c.rep) {
      ASSERT_TRUE(ParseRepText(got.text, &words, &path));
      EXPECT_EQ(path, c.path);
      EXPECT_FALSE(ParseMailText(got.text, &words)) << "a replication text is no mail text";
    } else {
      ASSERT_TRUE(ParseMailText(got.text, &words));
      EXPECT_FALSE(ParseRepText(got.text, &words, &path)) << "a mail text names no database";
    }
    EXPECT_TRUE(SameWords(words, c.words));
  }
}

TEST(NotehookEvent, WordsInStorageOrder) {
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  oid.File.Innards[0] = 1;
  oid.File.Innards[1] = 2;
  oid.Note.Innards[0] = 3;
  oid.Note.Innards[1] = 4;
  oid.Sequence = 99;
  char text[kTextSize];
  FormatMailText(WordsOf(oid), text);
  EXPECT_STREQ(text, "1;2;3;4");

  UnidWords words{};
  ASSERT_TRUE(ParseMailText("1;2;3;4", &words));
  const UNID unid = UnidOf(words);
  EXPECT_EQ(unid.File.Innards[0], 1u);
  EXPECT_EQ(unid.File.Innards[1], 2u);
  EXPECT_EQ(unid.Note.Innards[0], 3u);
  EXPECT_EQ(unid.Note.Innards[1], 4u);
  EXPECT_TRUE(SameWords(WordsOf(unid), words));
}

// A word is 1 to 10 digits within 32 bits; leading zeros are digits like
// any other.
TEST(NotehookEvent, ReaderAcceptsWordsUpToTenDigits) {
  UnidWords words{};
  ASSERT_TRUE(ParseMailText("0000000012;03456;1;4294967295", &words));
  EXPECT_TRUE(SameWords(words, UnidWords{{12, 3456, 1, kMax}}));
}

TEST(NotehookEvent, StrictReaderRefusals) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> mail = {
      {"empty", ""},
      {"too few separators", "1;2;3"},
      {"no separator", "1234"},
      {"a fifth word", "1;2;3;4;5"},
      {"a separator at the end", "1;2;3;4;"},
      {"empty word", "1;2;;4"},
      {"empty first word", ";2;3;4"},
      {"empty last word", "1;2;3;"},
      {"non-digit", "1;x;3;4"},
      {"digits then a letter", "1;2;3;4a"},
      {"hex", "0x1;2;3;4"},
      {"plus sign", "+1;2;3;4"},
      {"minus sign", "1;-2;3;4"},
      {"leading blank", " 1;2;3;4"},
      {"trailing blank", "1;2;3;4 "},
      {"blank inside", "1; 2;3;4"},
      {"tab", "1;2;3;4\t"},
      {"beyond 32 bits", "1;2;3;4294967296"},
      {"eleven digits", "1;2;3;99999999999"},
      {"eleven digits of small value", "00000000001;2;3;4"},
      {"NUL inside", std::string("1;2;3;4\0", 8)},
      {"over-long", "1;2;3;4" + std::string(kMaxText, '0')},
  };
  for (const Case& c : mail) {
    SCOPED_TRACE(std::string("mail: ") + c.what);
    UnidWords words{{7, 7, 7, 7}};
    EXPECT_FALSE(ParseMailText(c.text, &words));
    EXPECT_TRUE(SameWords(words, UnidWords{{7, 7, 7, 7}})) << "untouched";
  }

  const std::vector<Case> rep = {
      {"empty", ""},
      {"missing path", "1;2;3;4"},
      {"empty path", "1;2;3;4;"},
      {"too few separators", "1;2;3;p.nsf"},
      {"empty word", "1;2;;4;p.nsf"},
      {"non-digit", "1;2;3;x;p.nsf"},
      {"sign", "-1;2;3;4;p.nsf"},
      {"blank before a word", "1;2;3; 4;p.nsf"},
      {"beyond 32 bits", "4294967296;2;3;4;p.nsf"},
      {"path longer than a path may be", "1;2;3;4;" + std::string(MAXPATH, 'p')},
      {"over-long", "1;2;3;4;" + std::string(kMaxText, 'p')},
      {"NUL in the path", std::string("1;2;3;4;a\0b", 11)},
  };
  for (const Case& c : rep) {
    SCOPED_TRACE(std::string("rep: ") + c.what);
    UnidWords words{{7, 7, 7, 7}};
    std::string_view path = "untouched";
    EXPECT_FALSE(ParseRepText(c.text, &words, &path));
    EXPECT_TRUE(SameWords(words, UnidWords{{7, 7, 7, 7}}));
    EXPECT_EQ(path, "untouched");
  }
}

// The writer refuses what no reader would take, and never cuts.
TEST(NotehookEvent, WriterRefusesWhatCannotBePosted) {
  const UnidWords u{{kMax, kMax, kMax, kMax}};
  char text[kTextSize];
  EXPECT_EQ(FormatRepText(u, std::string(MAXPATH, 'p'), text), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(FormatRepText(u, std::string_view("a\0b", 3), text), 0u);
  EXPECT_EQ(FormatRepText(u, "", text), 0u);
  EXPECT_EQ(RepRecord(u, "").size, 0u);

  unsigned char rec[kRecordSize];
  const std::string biggest(kMaxText, 'x');
  EXPECT_EQ(BuildRecord(biggest, rec, sizeof rec), kMaxText + 3);
  EXPECT_EQ(BuildRecord(biggest + "x", rec, sizeof rec), 0u);
  unsigned char small[5];
  EXPECT_EQ(BuildRecord("ab", small, sizeof small), 5u);
  EXPECT_EQ(BuildRecord("abc", small, sizeof small), 0u);
  EXPECT_EQ(BuildRecord("ab", nullptr, 5), 0u);
}

// A block is damaged when it has no whole length word behind the header or
// when its size (header included) is less than the announced length plus
// 2; otherwise the text is what the block holds of it, at most 319.
TEST(NotehookEvent, RecordReaderDamageAndCuts) {
  const std::string mail = "12;3456;1;4294967295";
  struct Case {
    const char* what;
    std::vector<unsigned char> block;
    bool damaged;
    std::string text;
    int announced;  // -1: not looked at
  };
  std::vector<unsigned char> le(kDataOffset, 0);
  le.push_back(0x02);
  le.push_back(0x01);  // 0x0102
  le.resize(le.size() + 258, 'a');
  const std::size_t whole = kDataOffset + 2 + mail.size();  // block size of Raw(n, mail)
  const std::vector<Case> cases = {
      {"header only", std::vector<unsigned char>(kDataOffset, 0), true, "", -1},
      {"shorter than the header", std::vector<unsigned char>(10, 0), true, "", -1},
      {"shorter than the length word", std::vector<unsigned char>(kDataOffset + 1, 0x14), true,
       "", -1},
      {"announced far beyond the block", Raw(400, mail), true, "", 400},
      {"block size one short of announced + 2", Raw(whole - 1, mail), true, "",
       static_cast<int>(whole - 1)},
      // Within the block's size but past the text: cut where the block ends.
      {"block size exactly announced + 2", Raw(whole - 2, mail), false, mail,
       static_cast<int>(whole - 2)},
      {"text cut at the block end", Raw(mail.size(), mail.substr(0, 10)), false,
       mail.substr(0, 10), static_cast<int>(mail.size())},
      {"exact record without its zero byte", Raw(mail.size(), mail), false, mail,
       static_cast<int>(mail.size())},
      {"announced zero", Raw(0, mail), false, "", 0},
      {"text of 400 keeps 319", Raw(400, std::string(400, '7')), false, std::string(319, '7'),
       400},
      {"length word least significant byte first", le, false, std::string(258, 'a'), 0x0102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Block block(c.block);
    const ReadResult r = ReadRecord(block.data.get(), block.size);
    EXPECT_EQ(r.damaged, c.damaged);
    EXPECT_EQ(r.size, block.size);
    if (c.announced >= 0) {
      EXPECT_EQ(r.announced, c.announced);
    }
    EXPECT_EQ(std::string(r.text), c.text);
  }
  const ReadResult none = ReadRecord(nullptr, 0);
  EXPECT_TRUE(none.damaged);
  EXPECT_STREQ(none.text, "");

  // A cut mail text is not a mail text.
  const Block cut(Raw(mail.size(), mail.substr(0, 10)));
  UnidWords words{};
  EXPECT_FALSE(ParseMailText(ReadRecord(cut.data.get(), cut.size).text, &words));
}

}  // namespace
}  // namespace kd::event
