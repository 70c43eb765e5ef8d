// answer.h - the text side of the pattern download: the results, the
// update host's address, the request and the parser of the update server's
// answer. No sockets and no files here, so every piece can be tested (and
// fuzzed) on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::sig {

// Results of a download: the installed version (100..999) or one of these.
enum : int32_t {
  kNoSocket = -1,       // no socket could be created
  kProxyFailed = -2,    // no connection to the proxy
  kHostFailed = -3,     // no connection to the update host, or a body of another length
  kSendFailed = -4,     // the request was not sent (or cannot be built)
  kWorkFile = -5,       // a work file or the pattern file cannot be written
  kTextAnswer = -6,     // the answer is a text page
  kEmptyAnswer = -7,    // the answer announces a length of 0
  kNotPatterns = -8,    // the file does not load as a pattern set
  kBadAnswer = -9,      // no valid length or version, or a header out of bounds
  kTooLarge = -10,      // the announced length is over the limit
  kTimedOut = -11,      // the server stopped answering within the time limit
  kBusy = -12,          // another update of the directory is running
};

// Catalogue number of a failure result; 0 for a result that is not one.
int32_t MessageFor(int32_t result);

// The pattern version bounds and the file name of a version.
inline constexpr int kMinVersion = 100;
inline constexpr int kMaxVersion = 999;
inline constexpr char kPatternPrefix[] = "sgt$pkg.";
std::string PatternFileName(int version);
// The version of a bare file name "sgt$pkg.NNN" (the prefix in any case,
// NNN three digits from 100 to 999); -1 for any other name.
int VersionOfName(std::string_view name);
// The version text "NNN" (exactly three digits, 100..999) as a number; -1 otherwise.
int VersionOfText(std::string_view text);

// A host with its port.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};
// "host", "host:port", "[v6]" or "[v6]:port"; the port 1..65535, else
// defaultPort. Host names are letters, digits, '-', '.' and '_'. False with
// a reason for anything else.
bool ParseEndpoint(std::string_view text, uint16_t defaultPort, Endpoint* out, std::string* why);
// A port text: decimal 1..65535 with nothing else.
bool ParsePort(std::string_view text, uint16_t* port);

// The request buffer's size (the request with its terminator fits).
inline constexpr size_t kRequestBuffer = 2028;

// The request of a download. Through a proxy the target is the absolute
// URL "http://" + update host + CGI path + ...; directly it is the path
// alone. False with a reason when a value would change the request's shape
// (blanks or control characters) or the request does not fit its buffer.
bool BuildRequest(std::string_view updateHost, std::string_view cgiPath, std::string_view version,
                  bool viaProxy, std::string* out, std::string* why);

// The update server's answer, fed as it arrives. The header ends at the
// first empty line (LF or CR LF); an answer without one is all header.
// Field names are compared without regard to case, at the start of a line.
// A refusal is final: later bytes are ignored.
class AnswerParser {
 public:
  struct Limits {
    uint64_t maxBody = 1ull << 30;  // announced lengths above it are refused
    size_t maxLine = 8192;          // one header line, its line break included
    size_t maxHeader = 65536;       // the whole header
  };
  enum class State { kHeader, kBody, kRefused };

  AnswerParser() : AnswerParser(Limits{}) {}
  explicit AnswerParser(const Limits& limits) : limits_(limits) {}

  // Takes the next bytes. The part of them that belongs to the body is
  // answered in *body (empty when none); a body longer than announced is
  // refused here, before its extra bytes are kept.
  State Feed(const char* data, size_t n, std::string_view* body);
  // The server closed the connection: 0 when the answer is whole and valid,
  // else the result that refuses it.
  int32_t Finish();

  State state() const { return state_; }
  int32_t refusal() const { return refusal_; }
  // Why it was refused, for the log.
  const std::string& why() const { return why_; }
  int version() const { return version_; }
  uint64_t length() const { return length_; }
  bool hasLength() const { return hasLength_; }
  uint64_t bodyReceived() const { return body_; }

 private:
  void Line(std::string_view line);
  void EndOfHeader();
  void Refuse(int32_t result, std::string why);

  Limits limits_;
  State state_ = State::kHeader;
  int32_t refusal_ = 0;
  std::string why_;
  std::string line_;        // the header line being received
  size_t header_ = 0;       // header bytes so far
  bool first_ = true;       // the status line is next
  bool hasLength_ = false;
  uint64_t length_ = 0;
  int version_ = -1;
  uint64_t body_ = 0;
};

}  // namespace kd::sig
