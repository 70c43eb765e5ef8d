// answer.cc - results, addresses, the request and the answer parser.
#include "answer.h"

#include <charconv>
#include <cstring>
#include <cstdio>


namespace kd::sig {
namespace {

// ASCII case only: header names and the pattern prefix are ASCII.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The sizes must agree before the loop, which indexes b by the length of a.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The whole text as a decimal number of that type; false otherwise.
template <class Int>
bool Decimal(std::string_view s, Int* out) {
  Int v{};
  // from_chars skips no blanks, takes no '+' and reports overflow. It stops quietly at the first
  // other character, so p must have reached the end: "80x" is refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same bytes, empty when the text is all blanks.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A token character of a header field name.
bool IsNameChar(char c) {
  // Bytes above 127 fail here whether char is signed (negative, so below the blank) or unsigned.
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Bytes shown in a reason: printable ASCII, the rest as '?', cut short.
std::string Shown(std::string_view s) {
  std::string out;
  // The text may come from the other side; control characters and line breaks in it must not reach
  // a message.
  for (char c : s.substr(0, 60)) out += (c >= ' ' && c < 127) ? c : '?';
  if (s.size() > 60) out += "...";
  return out;
}

// ':' and '%' are left out on purpose: ParseEndpoint admits them only within brackets.
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Results count down while message numbers count up, in two runs: -1 to -7 give 6006 to 6012, -8
// to -12 give 6016 to 6020. Any other value, an installed version included, gives 0.
int32_t MessageFor(int32_t result) {
  if (result <= kNoSocket && result >= kEmptyAnswer) return 6006 + (-result - 1);
  if (result <= kNotPatterns && result >= kBusy) return 6016 + (-result - 8);
  return 0;
}

// %03d pads short numbers but does not cut long ones: 1000 would get four digits, a name that
// VersionOfName refuses.
std::string PatternFileName(int version) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%03d", kPatternPrefix, version);
  return name;
}

// Exactly three digits, without sign or blanks; anything else, or a value out of range, is -1.
int VersionOfText(std::string_view text) {
  if (text.size() != 3 || !AllDigits(text)) return -1;
  int v = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  return v >= kMinVersion && v <= kMaxVersion ? v : -1;
}

// The size must match exactly, so a name with anything after the three digits is no pattern file.
// The prefix may be in any case.
int VersionOfName(std::string_view name) {
  constexpr std::string_view prefix = kPatternPrefix;
  if (name.size() != prefix.size() + 3 || !StartsNoCase(name, prefix)) return -1;
  return VersionOfText(name.substr(prefix.size()));
}

// Leading zeros pass within five characters: "00080" is 80, "000080" is refused. On failure *port
// is left as it was.
bool ParsePort(std::string_view text, uint16_t* port) {
  unsigned v = 0;
  if (text.size() > 5 || !Decimal(text, &v) || !AllDigits(text) || v == 0 || v > 65535)
    return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Takes host, host:port, [address] and [address]:port. An address with colons needs the brackets:
// "fe80::1" without them splits into host "fe80" and port ":1", which is refused. *out is written
// only on success, *why only on failure.
bool ParseEndpoint(std::string_view text, uint16_t defaultPort, Endpoint* out, std::string* why) {
  std::string_view host = text;
  std::string_view port;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      *why = "no closing ']' in \"" + Shown(text) + "\"";
      return false;
    }
    // For "[::1]:8080" close is 4, so three characters from index 1 give "::1", and the rest is
    // ":8080".
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        *why = "text after the address in \"" + Shown(text) + "\"";
        return false;
      }
      port = rest.substr(1);
      // Refused here because further down an empty port means that none was given, and the default
      // would be used.
      if (port.empty()) {
        *why = "no port after ':' in \"" + Shown(text) + "\"";
        return false;
      }
    }
    bracketed = true;
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) {
      *why = "no port after ':' in \"" + Shown(text) + "\"";
      return false;
    }
  }
  if (host.empty()) {
    *why = "no host name";
    return false;
  }
  for (char c : host) {
    if (!(HostChar(c) || (bracketed && (c == ':' || c == '%')))) {
      *why = "not a host name: \"" + Shown(text) + "\"";
      return false;
    }
  }
  uint16_t p = defaultPort;
  if (!port.empty() && !ParsePort(port, &p)) {
    *why = "not a port: \"" + Shown(port) + "\"";
    return false;
  }
  out->host = std::string(host);
  out->port = p;
  return true;
}

// No slash is added around the CGI path: "/up/" and version "712" give "GET
// /up/patdownload.cgi?Version=712&vxcore=no HTTP/1.0". The update host is checked even for a
// direct request, where it is not used.
bool BuildRequest(std::string_view updateHost, std::string_view cgiPath, std::string_view version,
                  bool viaProxy, std::string* out, std::string* why) {
  // Each value goes into the request line as it is: a blank or a control
  // character would end the target early or start another line.
  struct Value {
    const char* what;
    std::string_view text;
  } parts[] = {{"update host", updateHost}, {"CGI path", cgiPath}, {"version", version}};
  for (const Value& p : parts) {
    for (char c : p.text) {
      // Where char is signed, bytes above 127 would be negative and pass for control characters.
      auto u = static_cast<unsigned char>(c);
      if (u <= ' ' || u == 127) {
        *why = std::string("the ") + p.what + " holds a blank or a control character";
        return false;
      }
    }
  }
  std::string r = "GET ";
  // A proxy needs the whole URL as target to know where to connect; a direct request names just
  // the path.
  if (viaProxy) {
    r += "http://";
    r += updateHost;
  }
  r += cgiPath;
  r += "patdownload.cgi?Version=";
  r += version;
  r += "&vxcore=no HTTP/1.0\r\n\r\n";
  // One more than the text, for a terminating zero byte.
  if (r.size() + 1 > kRequestBuffer) {
    *why = "the request is longer than " + std::to_string(kRequestBuffer - 1) + " characters";
    return false;
  }
  *out = std::move(r);
  return true;
}

// ---- the answer ----

void AnswerParser::Refuse(int32_t result, std::string why) {
  // The first refusal stays: a later one must not replace its result and reason.
  if (state_ == State::kRefused) return;
  state_ = State::kRefused;
  refusal_ = result;
  why_ = std::move(why);
}

// Takes the answer in pieces cut anywhere. Header lines are gathered in line_ across calls; body
// bytes are not kept but handed back as a view into data, which the caller must use before reusing
// that buffer.
AnswerParser::State AnswerParser::Feed(const char* data, size_t n, std::string_view* body) {
  *body = {};
  size_t i = 0;
  while (state_ == State::kHeader && i < n) {
    const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', n - i));
    size_t take = lf ? static_cast<size_t>(lf - (data + i)) + 1 : n - i;
    // Both limits are checked before the bytes are added, so a line that never ends cannot make
    // line_ grow past maxLine.
    if (line_.size() + take > limits_.maxLine) {
      Refuse(kBadAnswer, "a header line is longer than " + std::to_string(limits_.maxLine) + " bytes");
      break;
    }
    if (header_ + take > limits_.maxHeader) {
      Refuse(kBadAnswer, "the header is longer than " + std::to_string(limits_.maxHeader) + " bytes");
      break;
    }
    line_.append(data + i, take);
    header_ += take;
    i += take;
    // The unfinished line waits in line_ for the next piece, or for Finish.
    if (!lf) break;
    std::string_view line = line_;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      EndOfHeader();
    } else {
      Line(line);
    }
    // Only now, since line is a view into line_.
    line_.clear();
  }
  // One piece may hold the end of the header and the first body bytes; i then stands on the first
  // of these.
  if (state_ == State::kBody && i < n) {
    uint64_t rest = n - i;
    // The whole piece is withheld, but earlier pieces are already with the caller, so the body
    // counts as good only once Finish answers 0.
    if (body_ + rest > length_) {
      Refuse(kHostFailed, "the body is longer than the announced " + std::to_string(length_) + " bytes");
      return state_;
    }
    body_ += rest;
    *body = std::string_view(data + i, n - i);
  }
  return state_;
}

void AnswerParser::Line(std::string_view line) {
  if (first_) {  // the status line is not examined
    first_ = false;
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!IsNameChar(c)) return;  // not a field line; ignored like any other
  std::string_view value = Trim(line.substr(colon + 1));
  if (EqualNoCase(name, "Content-Type")) {
    if (StartsNoCase(value, "text")) Refuse(kTextAnswer, "content type " + Shown(value));
  } else if (EqualNoCase(name, "Content-Length")) {
    uint64_t v = 0;
    // Decimal is needed besides the digit check: it catches a number too large for 64 bits.
    if (!AllDigits(value) || !Decimal(value, &v)) {
      Refuse(kBadAnswer, "not a length: \"" + Shown(value) + "\"");
    } else if (hasLength_ && v != length_) {
      Refuse(kBadAnswer, "two different lengths");
    } else if (v == 0) {
      Refuse(kEmptyAnswer, "length 0");
    } else if (v > limits_.maxBody) {
      Refuse(kTooLarge, "announced length " + std::to_string(v) + " is over the limit of " +
                            std::to_string(limits_.maxBody) + " bytes");
    } else {
      // Set after all checks, so a known length lies between 1 and maxBody. The same length given
      // twice is accepted.
      hasLength_ = true;
      length_ = v;
    }
  } else if (EqualNoCase(name, "Pattern-Version")) {
    int v = VersionOfText(value);
    if (v < 0) {
      Refuse(kBadAnswer, "not a version from 100 to 999: \"" + Shown(value) + "\"");
    } else if (version_ >= 0 && v != version_) {
      Refuse(kBadAnswer, "two different versions");
    } else {
      version_ = v;
    }
  }
}

// The body begins only when both length and version are known, in whatever order their lines came.
void AnswerParser::EndOfHeader() {
  if (!hasLength_) {
    Refuse(kBadAnswer, "no length");
  } else if (version_ < 0) {
    Refuse(kBadAnswer, "no version");
  } else {
    state_ = State::kBody;
  }
}

// To be called once the other side has sent everything; 0 means that the body is complete.
int32_t AnswerParser::Finish() {
  if (state_ == State::kHeader) {
    // Without an empty line the whole answer is header, and the body empty.
    if (!line_.empty()) {
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) Line(line);
      line_.clear();
    }
    // Line may just have refused the answer; EndOfHeader would then overwrite that state with
    // kBody if length and version are known.
    if (state_ == State::kHeader) EndOfHeader();
  }
  // Catches a body that is too short, as Feed has refused one that is too long. A header without
  // its empty line ends here as well, with 0 bytes of body.
  if (state_ == State::kBody && body_ != length_) {
    Refuse(kHostFailed, "the body has " + std::to_string(body_) + " of the announced " +
                            std::to_string(length_) + " bytes");
  }
  return state_ == State::kRefused ? refusal_ : 0;
}

}  // namespace kd::sig
