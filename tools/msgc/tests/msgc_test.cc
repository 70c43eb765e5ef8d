// Tests of the catalogue compiler: the real program on real files, its
// output read back by the catalogue reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace cf = kd::catalog;

// What one compiler run left: its exit code, or -1 when it did not exit normally, and its whole
// standard error.
struct Outcome {
  int exit_code;
  std::string err;
};

// Gives each test a fresh directory with one source and one output path. The usual order is
// WriteSource, Compile, then Output to read the result through the catalogue reader.
class MsgcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/kd_msgc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    source_ = (dir_ / "messages.txt").string();
    output_ = (dir_ / "messages.bin").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteSource(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // compiler starts. Binary mode leaves line ends as given.
    std::ofstream(source_, std::ios::binary) << text;
  }
  // Runs the real program through the shell. Standard error goes into a file beside the output,
  // since system gives back only a status.
  Outcome Compile(const std::string& source_path) {
    const std::string errfile = (dir_ / "stderr").string();
    const std::string cmd = std::string(KELDOR_BIN) + "/msgc -o '" + output_ + "' '" +
                            source_path + "' 2>'" + errfile + "'";
    const int status = std::system(cmd.c_str());
    std::ifstream in(errfile);
    std::stringstream ss;
    ss << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
  }
  Outcome Compile() { return Compile(source_); }
  // Loads the file afresh on each call into the one catalog_ member, so call it again after every
  // compile whose result matters. Load's messages are dropped.
  cf::Catalog& Output() {
    catalog_.Load(output_.c_str(), [](const char*) {});
    return catalog_;
  }

  fs::path dir_;
  std::string source_;
  std::string output_;
  cf::Catalog catalog_;
};

// Lines(2) gives "0 text" and "1 text". The numbers all differ, so a large source meets the count
// limit and not the duplicate check.
std::string Lines(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += std::to_string(i) + " text\n";
  return s;
}

TEST_F(MsgcTest, SourceFormRoundTrips) {
  WriteSource(
      "# a comment\n"
      "\n"
      "  # an indented comment\n"
      "1000 Starting\n"
      "1001\tReady   \n"                 // tab separator, trailing blanks dropped
      "4023   \"Scanning database \"\n"  // quotes keep the blank
      "114 \" [VIRUS] \\\"x\\\" \\\\ \"\n"
      "107 \"\"\n"
      "-3 negative\r\n"                  // CRLF line end
      "6 Größe ü\n"                      // UTF-8 text
      "79 " + std::string(79, 'y') + "\n"
      "5 no newline at the end");
  const Outcome r = Compile();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  cf::Catalog& c = Output();
  // The two comments and the blank line add nothing; the other nine lines are one message each.
  EXPECT_EQ(c.size(), 9u);
  EXPECT_STREQ(c.Find(1000), "Starting");
  EXPECT_STREQ(c.Find(1001), "Ready");
  EXPECT_STREQ(c.Find(4023), "Scanning database ");
  EXPECT_STREQ(c.Find(114), " [VIRUS] \"x\" \\ ");
  // A number with an empty text must be found, unlike a missing number, for which Find gives null.
  ASSERT_NE(c.Find(107), nullptr);
  EXPECT_STREQ(c.Find(107), "");
  EXPECT_STREQ(c.Find(-3), "negative");
  EXPECT_STREQ(c.Find(6), "Größe ü");
  EXPECT_EQ(std::string(c.Find(79)), std::string(79, 'y'));
  EXPECT_STREQ(c.Find(5), "no newline at the end");
  // The catalogue is nothing but fixed-size records, with no header or trailer.
  EXPECT_EQ(fs::file_size(output_), 9 * cf::kRecordSize);
}

TEST_F(MsgcTest, RefusesBadSourcesWithTheLineNumber) {
  struct Case {
    const char* name;
    std::string source;
    std::string message;
  };
  // Each message starts at the colon after the path. The quoted case shows that the quotes are not
  // counted but the blank inside them is: 79 letters and one blank make 80. In "too many", 5002
  // lines are written and only the last is over.
  const Case cases[] = {
      {"duplicate", "1 a\n2 b\n# c\n1 c\n", ":4: duplicate message number 1 (first on line 1)"},
      {"too long", "1 ok\n2 " + std::string(80, 'x') + "\n", ":2: text of 80 bytes, at most 79"},
      {"too long quoted", "7 \"" + std::string(79, 'x') + " \"\n", ":1: text of 80 bytes"},
      {"too many", Lines(cf::kMaxRecords + 1), ":5002: more than 5001 messages"},
      {"no number", "1 a\nhello\n", ":2: a line must start with a message number"},
      {"glued", "12abc\n", ":1: a blank must follow the message number"},
      {"number range", "2147483648 x\n", ":1: message number out of range"},
      {"open quote", "1 \"abc\n", ":1: unterminated quoted text"},
      {"after quote", "1 \"abc\" d\n", ":1: text after the closing quote"},
      {"bad utf-8", "1 caf\xE9\n", ":1: text is not clean UTF-8"},
      {"control", "1 a\x01z\n", ":1: text is not clean UTF-8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Removed first, so a file found afterwards can only come from this run.
    fs::remove(output_);
    WriteSource(k.source);
    const Outcome r = Compile();
    EXPECT_EQ(r.exit_code, 1);
    // Joining path and message pins the path, the line number and the reason as one run of text.
    EXPECT_NE(r.err.find(source_ + k.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(output_));
  }
}

TEST_F(MsgcTest, LimitsAreInclusive) {
  // Exactly 5001 messages, one fewer than the refused case above.
  WriteSource(Lines(cf::kMaxRecords));
  ASSERT_EQ(Compile().exit_code, 0);
  EXPECT_EQ(Output().size(), cf::kMaxRecords);
}

TEST_F(MsgcTest, FailedCompileKeepsThePreviousCatalogue) {
  WriteSource("1 first\n");
  ASSERT_EQ(Compile().exit_code, 0);
  // The duplicate makes this second compile fail while a good catalogue is already in place.
  WriteSource("1 first\n1 again\n");
  ASSERT_EQ(Compile().exit_code, 1);
  EXPECT_STREQ(Output().Find(1), "first");
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // The compiler's temporary is the output name with .tmp and six characters added. The
    // directory's own path holds "/tmp" but not ".tmp", so it cannot match.
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// The catalogue the build ships: every number the programs use has a text,
// and the texts fit where they are shown.
TEST_F(MsgcTest, ShippedCatalogueCoversEveryMessage) {
  // Compiles the source into this test's own directory, so the installed catalogue plays no part.
  const Outcome r = Compile(std::string(KELDOR_SOURCE) + "/catalog/messages.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  cf::Catalog& c = Output();
  std::vector<int> used = {4, 5, 6, 118, 2009, 3005, 3019, 3022, 3024, 3030, 4014, 4017,
                           4019, 4023, 6000, 6014, 6015};
  const std::pair<int, int> ranges[] = {
      {100, 115},   {1000, 1009}, {1103, 1109}, {1503, 1509}, {2000, 2004}, {2006, 2008},
      {2010, 2013}, {2017, 2017}, {2019, 2019}, {3000, 3003}, {3007, 3008}, {3010, 3013},
      {4000, 4003}, {4005, 4008}, {4010, 4012}, {4026, 4030}, {6006, 6012}};
  // Both ends belong to the range, so {2017, 2017} adds one number.
  for (auto [from, to] : ranges) {
    for (int n = from; n <= to; ++n) used.push_back(n);
  }
  for (int n : used) {
    SCOPED_TRACE(n);
    // Must be an ASSERT: the next line builds a string from the pointer.
    ASSERT_NE(c.Find(n), nullptr);
    EXPECT_GT(std::string(c.Find(n)).size(), 0u);
  }
  // Action texts go into a findings column of 29 characters.
  for (int n : {5, 100, 101, 102, 103, 104, 105, 106}) {
    SCOPED_TRACE(n);
    // size() counts bytes, so a text with multi-byte UTF-8 characters is held to fewer than 29
    // characters.
    EXPECT_LE(std::string(c.Find(n)).size(), 29u);
  }
  // A path or version is printed right after these texts.
  for (int n : {4000, 4023, 6015}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(std::string(c.Find(n)).back(), ' ');
  }
}

}  // namespace
