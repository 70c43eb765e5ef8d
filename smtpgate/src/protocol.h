// protocol.h - the pieces of the SMTP conversation that work on text alone:
// a command line taken apart, a mail path with its parameters, and the
// scanner that finds the end of a message in the data the client sends.
//
// Everything here is outside input handled by pure functions: no I/O, no
// platform, so the unit tests and the fuzz targets drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::smtp {

enum class Verb {
  kUnknown,
  kEhlo,
  kHelo,
  kMail,
  kRcpt,
  kData,
  kRset,
  kNoop,
  kQuit,
  kVrfy,
  kExpn,
  kHelp,
  kStartTls,
};

struct Command {
  Verb verb = Verb::kUnknown;
  std::string word;  // the command word as sent, upper-cased (for replies)
  std::string arg;   // what follows the word and its blank, trailing blanks cut
};

// One command line without its CRLF. The word is matched without regard to
// case; "MAIL FROM:" and "RCPT TO:" keep everything after the colon in arg.
// A MAIL or RCPT line without its "FROM:"/"TO:" is kUnknown with word set.
Command ParseCommand(std::string_view line);

// A path of MAIL or RCPT: "<local@domain>" with optional ESMTP parameters
// after it. The null reverse path "<>" has an empty address.
struct Path {
  std::string address;   // local@domain, local part as sent (quotes removed)
  std::string local;     // the local part
  std::string domain;    // the domain, lower case
  std::vector<std::pair<std::string, std::string>> params;  // keyword upper-cased, value
};

// Parses the argument of MAIL FROM: or RCPT TO:. `allowNull` accepts "<>"
// (MAIL only). RCPT TO:<Postmaster> (no domain) is accepted when
// `allowPostmaster`. A source route ("<@a,@b:x@y>") is accepted and
// dropped, as RFC 5321 asks. False with a reason when the path is not
// well-formed: missing brackets, an empty or overlong local part or domain,
// characters a mailbox cannot hold, a parameter without a keyword.
bool ParsePath(std::string_view arg, bool allowNull, bool allowPostmaster, Path* out,
               std::string* why);

// Extracts the data of one message from what the client sends after DATA.
// Lines end with CRLF; the message ends with a line holding a single "."
// that follows a CRLF (CRLF "." CRLF), and nothing else ends it: a bare LF
// or CR never ends a line for this purpose, so "\n.\r\n" or "\r\n.\n" are
// part of the data. Such bare line ends are counted, as are lines longer
// than the limit; a message that has any is refused by the session once it
// has ended, so nothing smuggled inside it takes effect. A leading dot of a
// line is removed (dot-stuffing). Data beyond `maxSize` bytes is counted
// but not kept.
class DataScanner {
 public:
  DataScanner(std::size_t maxSize, std::size_t maxLine) : maxSize_(maxSize), maxLine_(maxLine) {}

  // Takes bytes; answers how many were used. When the end of the message
  // is reached, done() turns true and the rest of the input (after the
  // terminating CRLF) is left unused: it belongs to the next command.
  std::size_t Feed(const char* data, std::size_t n);

  bool done() const { return done_; }
  const std::string& message() const { return message_; }
  std::string& message() { return message_; }
  std::uint64_t total() const { return total_; }  // bytes of message, kept or not
  bool oversize() const { return total_ > maxSize_; }
  std::size_t bareLineEnds() const { return bare_; }
  std::size_t longLines() const { return longLines_; }

 private:
  void Keep(const char* p, std::size_t n);

  std::size_t maxSize_;
  std::size_t maxLine_;
  std::string line_;        // a held leading "." or ".\r" of a line
  std::size_t lineLen_ = 0; // its full length
  bool atLineStart_ = true; // the previous line ended with CRLF (or data began)
  bool pendingCr_ = false;  // the last byte seen was a CR
  bool done_ = false;
  std::string message_;
  std::uint64_t total_ = 0;
  std::size_t bare_ = 0;
  std::size_t longLines_ = 0;
};

// The value of the SIZE parameter, false when it is not a decimal number.
bool ParseSize(std::string_view value, std::uint64_t* out);

// A text made safe to show in a log line: control bytes as '?', cut to
// `limit` bytes.
std::string Printable(std::string_view text, std::size_t limit = 200);

}  // namespace kd::smtp
