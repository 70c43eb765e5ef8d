// The request and the answer parser, on bytes alone.
#include "answer.h"

#include <gtest/gtest.h>

#include <string>

namespace kd::sig {
namespace {

// A direct request names only the path, while a proxy needs the absolute URL with host and port to
// know where to forward it. The CGI path is joined as it stands: with an empty one the target is
// plain patdownload.cgi, without a leading slash.
TEST(SigRequest, DirectAndThroughAProxy) {
  std::string r, why;
  ASSERT_TRUE(BuildRequest("updates.example", "/cgi-bin/", "412", false, &r, &why)) << why;
  EXPECT_EQ(r, "GET /cgi-bin/patdownload.cgi?Version=412&vxcore=no HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(BuildRequest("updates.example:8080", "/cgi-bin/", "412", true, &r, &why)) << why;
  EXPECT_EQ(r, "GET http://updates.example:8080/cgi-bin/patdownload.cgi?Version=412&vxcore=no HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(BuildRequest("h", "", "0", false, &r, &why));
  EXPECT_EQ(r, "GET patdownload.cgi?Version=0&vxcore=no HTTP/1.0\r\n\r\n");
}

// Host, path and version all end up in the request line, where a blank would split the target and
// a line break would start a new header. Each is therefore refused rather than escaped.
TEST(SigRequest, ValuesThatWouldChangeItsShapeAreRefused) {
  std::string r, why;
  EXPECT_FALSE(BuildRequest("h", "/x HTTP/1.0\r\nHost: evil\r\n\r\n", "1", false, &r, &why));
  EXPECT_FALSE(BuildRequest("h h", "/", "1", true, &r, &why));
  EXPECT_FALSE(BuildRequest("h", "/", "1\n", false, &r, &why));
  // Nothing in these 2000 letters is a forbidden character, so only the length can be the cause,
  // and the reason has to say so.
  EXPECT_FALSE(BuildRequest("h", std::string(2000, 'a'), "1", false, &r, &why));
  EXPECT_NE(why.find("longer"), std::string::npos);
}

// The second argument of ParseEndpoint, 80 here, is the port used when the text names none.
// Brackets mark an IPv6 address and are stripped from the host. A port must be plain digits from 1
// to 65535: 65536 would wrap to 0 in a uint16_t, and a sign or trailing letter is refused too.
TEST(SigEndpoint, HostAndPortForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"updates.example", true, "updates.example", 80},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:81", true, "::1", 81},
      {"[::1]", true, "::1", 80},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:+80", false, "", 0},
      {"host:80x", false, "", 0},
      {"", false, "", 0},
      {":80", false, "", 0},
      {"a/b", false, "", 0},
      {"a b", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const Case& c : cases) {
    Endpoint e;
    std::string why;
    EXPECT_EQ(ParseEndpoint(c.text, 80, &e, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(e.host, c.host) << c.text;
      EXPECT_EQ(e.port, c.port) << c.text;
    } else {
      // A refusal must come with a reason, whichever part of the text caused it.
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

// The version is exactly three digits starting at 100, so 099, 41 and 4135 all answer -1. The
// prefix matches in any case, but the whole name must match: a path in front or a slash behind is
// refused, which keeps a supplied name from pointing outside the pattern directory.
TEST(SigNames, PatternFileNamesAndVersions) {
  EXPECT_EQ(PatternFileName(413), "sgt$pkg.413");
  EXPECT_EQ(VersionOfName("sgt$pkg.413"), 413);
  EXPECT_EQ(VersionOfName("SGT$PKG.413"), 413);
  for (const char* bad : {"sgt$pkg.099", "sgt$pkg.4135", "sgt$pkg.41", "../sgt$pkg.413", "sgt$pkg.41a",
                          "x/sgt$pkg.413", "sgt$pkg.413/"})
    EXPECT_EQ(VersionOfName(bad), -1) << bad;
}

// MessageFor answers 0 where there is no message to show: for a zero result, for a positive
// result, which is a version such as 413, and for the negative code -13.
TEST(SigResults, EveryFailureHasItsCatalogueNumber) {
  EXPECT_EQ(MessageFor(kNoSocket), 6006);
  EXPECT_EQ(MessageFor(kEmptyAnswer), 6012);
  EXPECT_EQ(MessageFor(kNotPatterns), 6016);
  EXPECT_EQ(MessageFor(kBusy), 6020);
  EXPECT_EQ(MessageFor(0), 0);
  EXPECT_EQ(MessageFor(413), 0);
  EXPECT_EQ(MessageFor(-13), 0);
}

// Feeds the whole answer in pieces of `step` bytes; answers the result and
// the body as the parser handed it out.
int32_t Parse(const std::string& answer, size_t step, std::string* body, AnswerParser* p) {
  // With an empty answer the loop never runs and Finish alone decides, which is how the "nothing
  // at all" case reaches kBadAnswer.
  for (size_t i = 0; i < answer.size(); i += step) {
    std::string_view piece;
    std::string chunk = answer.substr(i, step);
    if (p->Feed(chunk.data(), chunk.size(), &piece) == AnswerParser::State::kRefused) return p->refusal();
    // The piece is only a view, so its bytes are copied while chunk is still alive.
    body->append(piece);
  }
  // Some verdicts can be reached only at the end of the input, such as a body one byte short of
  // its stated length.
  return p->Finish();
}

// Each header passed in must bring its own line end; only the empty line that closes the header
// block is added here.
std::string Answer(const std::string& headers, const std::string& body) {
  return "HTTP/1.0 200 OK\r\n" + headers + "\r\n" + body;
}

// Refused rows carry version -1 as a filler that is not compared; for them only the result code
// and a non-empty reason count.
TEST(SigAnswer, HeadersAndBodies) {
  const std::string kb(1024, 'p');
  struct Case {
    const char* what;
    std::string answer;
    int32_t result;
    int version;
  } cases[] = {
      {"the plain answer",
       Answer("Content-type: application/octet-stream\r\nContent-length: 1024\r\nPattern-Version: 413\r\n", kb), 0,
       413},
      {"names in any case, blanks around values",
       Answer("CONTENT-TYPE:application/octet-stream\r\ncontent-length:   1024 \r\npattern-version:\t413\r\n", kb), 0,
       413},
      {"bare LF line ends", "HTTP/1.0 200 OK\nContent-Length: 1024\nPattern-Version: 413\n\n" + kb, 0, 413},
      {"a text page", Answer("Content-type: text/html\r\nContent-length: 1024\r\nPattern-Version: 413\r\n", kb),
       kTextAnswer, -1},
      {"a text page, as a web server spells it",
       Answer("Content-Type: text/html; charset=utf-8\r\nContent-Length: 1024\r\nPattern-Version: 413\r\n", kb),
       kTextAnswer, -1},
      {"a body one byte short", Answer("Content-length: 1024\r\nPattern-Version: 413\r\n", kb.substr(1)),
       kHostFailed, -1},
      {"a body one byte long", Answer("Content-length: 1024\r\nPattern-Version: 413\r\n", kb + "x"), kHostFailed,
       -1},
      {"length 0", Answer("Content-length: 0\r\nPattern-Version: 413\r\n", ""), kEmptyAnswer, -1},
      {"no length", Answer("Pattern-Version: 413\r\n", kb), kBadAnswer, -1},
      {"no version", Answer("Content-length: 1024\r\n", kb), kBadAnswer, -1},
      {"version 4135", Answer("Content-length: 1024\r\nPattern-Version: 4135\r\n", kb), kBadAnswer, -1},
      {"version 099", Answer("Content-length: 1024\r\nPattern-Version: 099\r\n", kb), kBadAnswer, -1},
      {"version with text", Answer("Content-length: 1024\r\nPattern-Version: 41x\r\n", kb), kBadAnswer, -1},
      {"length with text", Answer("Content-length: 10x\r\nPattern-Version: 413\r\n", kb), kBadAnswer, -1},
      {"negative length", Answer("Content-length: -1\r\nPattern-Version: 413\r\n", kb), kBadAnswer, -1},
      {"two lengths",
       Answer("Content-length: 1024\r\nContent-length: 1023\r\nPattern-Version: 413\r\n", kb), kBadAnswer, -1},
      {"over the limit", Answer("Content-length: 4096\r\nPattern-Version: 413\r\n", ""), kTooLarge, -1},
      {"a length far over any number",
       Answer("Content-length: 99999999999999999999999\r\nPattern-Version: 413\r\n", ""), kBadAnswer, -1},
      {"no empty line: all header", "HTTP/1.0 200 OK\r\nContent-length: 1024\r\nPattern-Version: 413\r\n", kHostFailed,
       -1},
      {"a name inside another field is not the field",
       Answer("X-Note: Content-length: 0\r\nContent-length: 1024\r\nPattern-Version: 413\r\n", kb), 0, 413},
      {"the status line is not a field", "Content-length: 0\r\nContent-length: 1024\r\nPattern-Version: 413\r\n\r\n" + kb,
       0, 413},
      {"nothing at all", "", kBadAnswer, -1},
  };
  AnswerParser::Limits limits;
  // The limit lies between the 1024 bytes of the good bodies and the 4096 of the "over the limit"
  // row. That row sends no body at all, so kTooLarge has to come from the stated length alone. The
  // 23-digit length is kBadAnswer instead, as it is not accepted as a number.
  limits.maxBody = 2048;
  for (const Case& c : cases) {
    // Pieces of 1 byte cut through every name, number and CR LF pair, 7 puts the cuts at shifting
    // places, and 100000 is more than the longest answer here, so it arrives whole. The result
    // must not depend on how the bytes were split.
    for (size_t step : {size_t{1}, size_t{7}, size_t{100000}}) {
      AnswerParser p(limits);
      std::string body;
      int32_t r = Parse(c.answer, step, &body, &p);
      EXPECT_EQ(r, c.result) << c.what << " (pieces of " << step << "): " << p.why();
      if (c.result == 0) {
        EXPECT_EQ(body, kb) << c.what;
        EXPECT_EQ(p.version(), c.version) << c.what;
      } else {
        EXPECT_FALSE(p.why().empty()) << c.what;
      }
    }
  }
}

// Each filler line is 112 bytes: 10 for the name and blank, 100 letters and the line end. None of
// them is wrong by itself, so only their sum can bring the refusal.
TEST(SigAnswer, EndlessHeadersAreCutOff) {
  AnswerParser::Limits limits;
  AnswerParser p(limits);
  std::string_view body;
  std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
  AnswerParser::State s = p.Feed("HTTP/1.0 200 OK\r\n", 17, &body);
  size_t fed = 17;
  // The second condition ends the loop at ten times the limit, so a parser that never refuses
  // fails the test instead of hanging it.
  while (s == AnswerParser::State::kHeader && fed < 10 * limits.maxHeader) {
    s = p.Feed(line.data(), line.size(), &body);
    fed += line.size();
  }
  EXPECT_EQ(s, AnswerParser::State::kRefused);
  EXPECT_EQ(p.refusal(), kBadAnswer);
  // The refusal must come no later than the line that crosses maxHeader, hence the allowance of
  // one line.
  EXPECT_LE(fed, limits.maxHeader + line.size());

  // A new parser is needed because the first has already refused. This input has no line end, so
  // the limit must apply to a line still being collected.
  AnswerParser q(limits);
  std::string longLine(limits.maxLine + 1, 'x');
  EXPECT_EQ(q.Feed(longLine.data(), longLine.size(), &body), AnswerParser::State::kRefused);
}

// The stated length 5 fits "hello", so the text type is the only ground for refusal. None of the
// body may be handed out, later input must not revive the parser, and Finish must still give the
// first reason.
TEST(SigAnswer, ARefusalIsFinal) {
  AnswerParser p;
  std::string_view body;
  std::string a = Answer("Content-type: text/plain\r\nContent-length: 5\r\nPattern-Version: 413\r\n", "hello");
  EXPECT_EQ(p.Feed(a.data(), a.size(), &body), AnswerParser::State::kRefused);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(p.Feed("more", 4, &body), AnswerParser::State::kRefused);
  EXPECT_EQ(p.Finish(), kTextAnswer);
}

}  // namespace
}  // namespace kd::sig
