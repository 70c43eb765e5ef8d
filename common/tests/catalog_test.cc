// Tests of the message catalogue reader against real files.
#include "common/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace cf = kd::catalog;
namespace fs = std::filesystem;

// Writes message files into a fresh temporary directory and checks what the catalogue reader makes
// of them, damaged and oversized ones included. Tests gather encoded records in bytes_; Loaded()
// writes these to path_ and loads catalog_ from there, handing over Capture as the error sink.
// Reported messages land in g_lines, a global because Capture receives nothing but the line; SetUp
// empties it so that one test's messages do not count in the next. The last test goes through the
// process-wide Lookup instead of catalog_.
std::vector<std::string> g_lines;
void Capture(const char* line) { g_lines.emplace_back(line); }

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    // mkdtemp overwrites the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kd_catalog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "messages.bin").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Appends one record as the compiler writes it.
  void Add(std::int32_t number, const std::string& text) {
    std::uint8_t raw[cf::kRecordSize];
    cf::EncodeRecord(number, text, raw);
    bytes_.insert(bytes_.end(), raw, raw + sizeof raw);
  }
  // Appends a record with its raw length field and 80 text bytes as given.
  void AddRaw(std::int32_t number, char fill, std::int32_t length) {
    std::uint8_t raw[cf::kRecordSize];
    cf::StoreLe32(raw, number);
    for (std::size_t i = 0; i < cf::kTextBytes; ++i) {
      // Stored text is shifted by kTextOffset. Adding it here makes the reader give back fill
      // itself.
      raw[cf::kTextOffsetInRecord + i] = static_cast<std::uint8_t>(fill + cf::kTextOffset);
    }
    cf::StoreLe32(raw + cf::kLengthOffsetInRecord, length);
    bytes_.insert(bytes_.end(), raw, raw + sizeof raw);
  }
  void Write() {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes_.empty()) {
      ASSERT_EQ(std::fwrite(bytes_.data(), 1, bytes_.size(), f), bytes_.size());
    }
    std::fclose(f);
  }
  // The file is rewritten from the whole of bytes_ and the same catalog_ loads it, so a test may
  // change bytes_ and call this again.
  cf::Catalog& Loaded() {
    Write();
    catalog_.Load(path_.c_str(), Capture);
    return catalog_;
  }

  fs::path dir_;
  std::string path_;
  std::vector<std::uint8_t> bytes_;
  cf::Catalog catalog_;
};

TEST_F(CatalogTest, MissingFileReportsOnceAndLoadsNothing) {
  catalog_.Load(path_.c_str(), Capture);
  EXPECT_EQ(catalog_.size(), 0u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "Keldor: Can't open message file\n");
}

TEST_F(CatalogTest, EmptyFileIsNoError) {
  EXPECT_EQ(Loaded().size(), 0u);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(CatalogTest, RecordsDecodeWithFirstOfANumberWinning) {
  Add(1000, "Starting");
  Add(107, "");
  Add(1000, "second of the same number");
  Add(-5, "negative numbers are numbers too");
  Add(79, std::string(79, 'x'));
  cf::Catalog& c = Loaded();
  EXPECT_TRUE(g_lines.empty());
  // The duplicate 1000 still counts towards the size; it is Find that settles on the first.
  EXPECT_EQ(c.size(), 5u);
  EXPECT_STREQ(c.Find(1000), "Starting");
  ASSERT_NE(c.Find(107), nullptr);  // length 0: an empty text, not a miss
  EXPECT_STREQ(c.Find(107), "");
  EXPECT_STREQ(c.Find(-5), "negative numbers are numbers too");
  EXPECT_EQ(std::string(c.Find(79)), std::string(79, 'x'));
  EXPECT_EQ(c.Find(1001), nullptr);
}

TEST_F(CatalogTest, TextEndsAtItsLengthWhateverTheStoredBytes) {
  // 80 text bytes with no terminator, and lengths a damaged file may hold.
  struct Case {
    std::int32_t number;
    std::int32_t length;
    std::size_t expected;
  };
  // Lengths are limited at both ends: 80 and 1000000 come down to 79, -1 and INT32_MIN go up to 0.
  // Comparing them as unsigned would turn -1 into a huge value and give 79.
  const Case cases[] = {{1, 3, 3}, {2, 0, 0}, {3, 79, 79}, {4, 80, 79},
                        {5, 1000000, 79}, {6, -1, 0}, {7, INT32_MIN, 0}};
  for (const Case& k : cases) AddRaw(k.number, 'a', k.length);
  cf::Catalog& c = Loaded();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    ASSERT_NE(c.Find(k.number), nullptr);
    EXPECT_EQ(std::string(c.Find(k.number)), std::string(k.expected, 'a'));
  }
}

TEST_F(CatalogTest, TrailingPartialRecordIsIgnored) {
  Add(1, "one");
  Add(2, "two");
  bytes_.resize(bytes_.size() - 1);  // the second record loses its last byte
  cf::Catalog& c = Loaded();
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(c.size(), 1u);
  EXPECT_STREQ(c.Find(1), "one");
  EXPECT_EQ(c.Find(2), nullptr);
}

TEST_F(CatalogTest, RecordLimit) {
  struct Case {
    std::size_t records;
    std::size_t partial_bytes;  // a short piece after the records
    std::size_t loaded;
    bool corrupted;
  };
  // 87 bytes are one short of a record (4 for the number, 80 of text, 4 for the length), so they
  // do not count against the limit. One whole record too many discards the complete table, not
  // just the surplus.
  const Case cases[] = {{cf::kMaxRecords, 0, cf::kMaxRecords, false},
                        {cf::kMaxRecords, 87, cf::kMaxRecords, false},
                        {cf::kMaxRecords + 1, 0, 0, true},
                        {cf::kMaxRecords + 3, 10, 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.records);
    // The rows share one fixture: without this the records would pile up. catalog_ still holds the
    // previous row's full table, which a corrupted file must empty.
    bytes_.clear();
    g_lines.clear();
    for (std::size_t i = 0; i < k.records; ++i) Add(static_cast<std::int32_t>(i), "t");
    bytes_.resize(bytes_.size() + k.partial_bytes, 0);
    cf::Catalog& c = Loaded();
    EXPECT_EQ(c.size(), k.loaded);
    if (k.corrupted) {
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_EQ(g_lines[0], "Keldor: Messages file is corrupted\n");
      EXPECT_EQ(c.Find(0), nullptr);
    } else {
      EXPECT_TRUE(g_lines.empty());
      EXPECT_STREQ(c.Find(static_cast<std::int32_t>(cf::kMaxRecords - 1)), "t");
    }
  }
}

TEST_F(CatalogTest, ReloadReplacesTheTable) {
  Add(1, "one");
  EXPECT_EQ(Loaded().size(), 1u);
  // The second load fails on the missing file, and the old entries must be gone even so.
  fs::remove(path_);
  catalog_.Load(path_.c_str(), Capture);
  EXPECT_EQ(catalog_.Find(1), nullptr);
}

// The process-wide lookup: read from the current directory, once.
TEST_F(CatalogTest, ProcessLookupLoadsOnceFromTheCurrentDirectory) {
  Add(1001, "Ready");
  Add(0, "zero");
  Write();
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // The sink has to be in place before the first Lookup, since that call does the loading.
  cf::SetErrorSink(Capture);
  EXPECT_STREQ(cf::Lookup(1001), "Ready");
  fs::current_path(before);
  fs::remove(path_);  // loaded already: a changed file has no effect
  EXPECT_STREQ(cf::Lookup(1001), "Ready");
  EXPECT_STREQ(cf::Lookup(0), "zero");
  // A number without a record comes back as its own decimal text, sign included.
  EXPECT_STREQ(cf::Lookup(1002), "1002");
  EXPECT_STREQ(cf::Lookup(-17), "-17");
  EXPECT_STREQ(cf::Lookup(INT32_MIN), "-2147483648");
  EXPECT_STREQ(cf::Lookup(INT32_MAX), "2147483647");
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace
