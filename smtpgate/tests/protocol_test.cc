// Command lines, paths and the end of the data, as clients send them and as
// they should not.
#include <gtest/gtest.h>

#include <string>

#include "protocol.h"

namespace kd::smtp {
namespace {

// Checks the three parsers that face the client: ParseCommand for command lines, ParsePath and
// ParseSize for addresses and their parameters, and DataScanner for the message data. Most tests
// are tables, with SCOPED_TRACE naming the row that failed. The scanner is driven through ScanIn,
// which cuts the input into pieces, as network reads would. In the table here MAIL and RCPT need
// their FROM: or TO:, which is removed from the argument, and a line without it counts as unknown.
TEST(ParseCommand, WordsArgumentsAndCase) {
  struct Case {
    const char* line;
    Verb verb;
    const char* arg;
  } cases[] = {
      {"EHLO client.example", Verb::kEhlo, "client.example"},
      {"ehlo   client.example  ", Verb::kEhlo, "client.example"},
      {"HELO x", Verb::kHelo, "x"},
      {"MAIL FROM:<a@b.example> SIZE=10", Verb::kMail, "<a@b.example> SIZE=10"},
      {"mail from: <a@b.example>", Verb::kMail, "<a@b.example>"},
      {"MAIL FROM :<>", Verb::kMail, "<>"},
      {"RCPT TO:<jdoe@org.example>", Verb::kRcpt, "<jdoe@org.example>"},
      {"MAIL <a@b>", Verb::kUnknown, ""},
      {"RCPT FROM:<a@b>", Verb::kUnknown, ""},
      {"DATA", Verb::kData, ""},
      {"QUIT", Verb::kQuit, ""},
      {"STARTTLS", Verb::kStartTls, ""},
      {"VRFY root", Verb::kVrfy, "root"},
      {"XYZZY", Verb::kUnknown, ""},
      {"", Verb::kUnknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Command got = ParseCommand(c.line);
    EXPECT_EQ(got.verb, c.verb);
    // The argument of an unknown command is left unchecked.
    if (c.verb != Verb::kUnknown) {
      EXPECT_EQ(got.arg, c.arg);
    }
  }
}

// The domain is lower-cased and the local part keeps its case. A source route such as
// "@relay.example:" is dropped, and so are the quotes around a local part. Only Postmaster may
// come without a domain, and only when the caller allows it.
TEST(ParsePath, GoodAndBadAddresses) {
  struct Case {
    const char* arg;
    bool allowNull, postmaster, ok;
    const char* address;
  } cases[] = {
      {"<jdoe@Org.Example>", false, false, true, "jdoe@org.example"},
      {"<>", true, false, true, ""},
      {"<>", false, false, false, ""},
      {"<Postmaster>", false, true, true, "Postmaster"},
      {"<jdoe>", false, true, false, ""},
      {"<@relay.example:jdoe@org.example>", false, false, true, "jdoe@org.example"},
      {"<\"john doe\"@org.example>", false, false, true, "john doe@org.example"},
      {"jdoe@org.example", false, false, false, ""},
      {"<jdoe@org.example", false, false, false, ""},
      {"<jdoe@@org.example>", false, false, false, ""},
      {"<.jdoe@org.example>", false, false, false, ""},
      {"<jd oe@org.example>", false, false, false, ""},
      {"<jdoe@org..example>", false, false, false, ""},
      {"<jdoe@[127.0.0.1]>", false, false, true, "jdoe@[127.0.0.1]"},
      {"<jdoe@org.example>SIZE=1", false, false, false, ""},
      {"<jdoe@org.example> =1", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Path p;
    std::string why;
    bool ok = ParsePath(c.arg, c.allowNull, c.postmaster, &p, &why);
    EXPECT_EQ(ok, c.ok) << why;
    // On failure only the result is checked, not what was left in the path.
    if (ok) {
      EXPECT_EQ(p.address, c.address);
    }
  }
}

TEST(ParsePath, Parameters) {
  Path p;
  std::string why;
  ASSERT_TRUE(ParsePath("<a@b.example> size=1234 BODY=8BITMIME", true, false, &p, &why)) << why;
  ASSERT_EQ(p.params.size(), 2u);
  // Keywords come back in upper case ("size" as "SIZE"), so callers can compare them directly.
  EXPECT_EQ(p.params[0].first, "SIZE");
  EXPECT_EQ(p.params[0].second, "1234");
  EXPECT_EQ(p.params[1].first, "BODY");
  std::uint64_t size = 0;
  EXPECT_TRUE(ParseSize("1234", &size));
  EXPECT_EQ(size, 1234u);
  EXPECT_FALSE(ParseSize("12a", &size));
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, and must be refused rather
  // than wrapped round.
  EXPECT_FALSE(ParseSize("99999999999999999999", &size));
}

// Feeds the input in pieces of every size, so that no boundary between
// reads changes the outcome.
struct Scan {
  bool done;
  std::string message;
  // Bytes the scanner consumed; whatever follows in the input belongs to the next command.
  std::size_t used;
  std::size_t bare;
  std::size_t longLines;
};
Scan ScanIn(const std::string& in, std::size_t piece, std::size_t maxSize = 1 << 20,
            std::size_t maxLine = 1000) {
  DataScanner s(maxSize, maxLine);
  std::size_t used = 0;
  while (used < in.size() && !s.done()) {
    std::size_t n = std::min(piece, in.size() - used);
    std::size_t took = s.Feed(in.data() + used, n);
    used += took;
    // Taking less than it was given means the scanner stopped inside the piece, so the rest is not
    // offered again.
    if (took < n) break;
  }
  return {s.done(), s.message(), used, s.bareLineEnds(), s.longLines()};
}

// A dot ends the data only between two real CRLFs. After a bare LF or CR it is ordinary text, so
// in "smuggled commands" the MAIL and DATA lines stay part of the message up to the true end, and
// the 6 bytes of "QUIT\r\n" are left over. A dot that opens a line after CRLF but does not end the
// data is removed: "..leading" becomes ".leading".
TEST(DataScanner, OnlyCrLfDotCrLfEndsTheMessage) {
  struct Case {
    const char* name;
    std::string in;
    bool done;
    std::string message;
    std::size_t rest;  // bytes after the end left for the next command
    bool bare;
  } cases[] = {
      {"plain", "Subject: x\r\n\r\nhello\r\n.\r\nQUIT\r\n", true, "Subject: x\r\n\r\nhello\r\n", 6, false},
      {"empty", ".\r\n", true, "", 0, false},
      {"stuffed dot", "..leading dot\r\n.\r\n", true, ".leading dot\r\n", 0, false},
      {"stuffed lone dot", "a\r\n..\r\n.\r\n", true, "a\r\n.\r\n", 0, false},
      {"bare LF before dot", "a\n.\r\nMAIL FROM:<x@y>\r\n", false, "", 0, true},
      {"bare LF dot bare LF", "a\r\n.\nb\r\n.\r\n", true, "a\r\n\nb\r\n", 0, true},
      {"bare CR dot", "a\r.\r\nb\r\n.\r\n", true, "a\r.\r\nb\r\n", 0, true},
      {"dot CR without LF", "a\r\n.\rb\r\n.\r\n", true, "a\r\n\rb\r\n", 0, true},
      {"smuggled commands", "a\r\n\n.\r\nMAIL FROM:<e@v>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n", true,
       "a\r\n\n.\r\nMAIL FROM:<e@v>\r\nDATA\r\nx\r\n", 6, true},
      {"not yet ended", "a\r\nb\r\n", false, "a\r\nb\r\n", 0, false},
  };
  for (const Case& c : cases) {
    // Pieces of 1 to 3 bytes split the five-byte end mark at each possible place; 65536 hands over
    // each input whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1 << 16}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      Scan s = ScanIn(c.in, piece);
      EXPECT_EQ(s.done, c.done);
      // Message and rest are compared only for finished scans.
      if (c.done) {
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(c.in.size() - s.used, c.rest);
      }
      EXPECT_EQ(s.bare > 0, c.bare);
    }
  }
}

TEST(DataScanner, SizeAndLineLimits) {
  // One line of 5000 bytes goes over both limits used below, 100 for the message and 1000 for a
  // line, yet the end must still be found.
  std::string big(5000, 'x');
  Scan s = ScanIn("a\r\n" + big + "\r\n.\r\n", 7, 100, 1000);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.message.size(), 100u);  // kept up to the limit, the rest counted
  EXPECT_EQ(s.longLines, 1u);
  DataScanner d(100, 1000);
  std::string in = "a\r\n" + big + "\r\n.\r\n";
  d.Feed(in.data(), in.size());
  EXPECT_TRUE(d.oversize());
  // The total goes on counting past the limit: 3 for "a\r\n", 5000 for the long line and 2 for its
  // CRLF. The closing dot line is not included.
  EXPECT_EQ(d.total(), 3u + 5000u + 2u);
  // A line of exactly the limit is allowed, since its CRLF does not count towards the 1000.
  Scan ok = ScanIn(std::string(1000, 'y') + "\r\n.\r\n", 5, 1 << 20, 1000);
  EXPECT_EQ(ok.longLines, 0u);
}

}  // namespace
}  // namespace kd::smtp
