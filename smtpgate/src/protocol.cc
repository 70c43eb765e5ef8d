// protocol.cc - SMTP command lines, paths and the end of the data (see
// protocol.h).
#include "protocol.h"

#include <cstring>

namespace kd::smtp {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Upper(s[i]) != Upper(prefix[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 5321 atext (the characters of a dot-atom local part).
bool IsAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

// A domain: labels of letters, digits and '-', separated by dots, or an
// address literal in brackets. UTF-8 labels are let through (SMTPUTF8 mail
// names them); control bytes, blanks and the like are not.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '[') {
    if (d.back() != ']' || d.size() < 3) return false;
    for (char c : d.substr(1, d.size() - 2)) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= ' ' || u >= 127 || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  std::size_t label = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c >= 0x80;
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

Command ParseCommand(std::string_view line) {
  static const struct {
    const char* word;
    Verb verb;
  } kWords[] = {{"EHLO", Verb::kEhlo}, {"HELO", Verb::kHelo}, {"MAIL", Verb::kMail},
                {"RCPT", Verb::kRcpt}, {"DATA", Verb::kData}, {"RSET", Verb::kRset},
                {"NOOP", Verb::kNoop}, {"QUIT", Verb::kQuit}, {"VRFY", Verb::kVrfy},
                {"EXPN", Verb::kExpn}, {"HELP", Verb::kHelp}, {"STARTTLS", Verb::kStartTls}};
  Command c;
  std::size_t end = 0;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  std::string_view word = line.substr(0, end);
  for (char ch : word.substr(0, 16)) c.word.push_back(Upper(ch));
  std::string_view rest = TrimBlanks(line.substr(end));
  for (const auto& w : kWords) {
    if (c.word == w.word) c.verb = w.verb;
  }
  if (c.verb == Verb::kMail || c.verb == Verb::kRcpt) {
    // "MAIL FROM:<x>": the keyword and its colon, blanks tolerated around
    // the colon as many clients send them.
    std::string_view key = c.verb == Verb::kMail ? "FROM" : "TO";
    if (!StartsNoCase(rest, key)) {
      c.verb = Verb::kUnknown;
      return c;
    }
    std::string_view after = TrimBlanks(rest.substr(key.size()));
    if (after.empty() || after.front() != ':') {
      c.verb = Verb::kUnknown;
      return c;
    }
    rest = TrimBlanks(after.substr(1));
  }
  c.arg = std::string(rest);
  return c;
}

bool ParsePath(std::string_view arg, bool allowNull, bool allowPostmaster, Path* out,
               std::string* why) {
  *out = Path{};
  arg = TrimBlanks(arg);
  if (arg.empty() || arg.front() != '<') {
    *why = "the address must be enclosed in <>";
    return false;
  }
  // The closing bracket: the first '>' outside a quoted local part.
  std::size_t close = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    char c = arg[i];
    if (quoted && c == '\\' && i + 1 < arg.size()) {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '>') {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) {
    *why = "the address must be enclosed in <>";
    return false;
  }
  std::string_view inner = arg.substr(1, close - 1);
  std::string_view params = arg.substr(close + 1);
  if (!params.empty() && params.front() != ' ') {
    *why = "a blank must separate the address from its parameters";
    return false;
  }
  // Source route: "@a,@b:" is dropped.
  if (!inner.empty() && inner.front() == '@') {
    std::size_t colon = inner.find(':');
    if (colon == std::string_view::npos) {
      *why = "malformed source route";
      return false;
    }
    inner = inner.substr(colon + 1);
  }
  if (inner.empty()) {
    if (!allowNull) {
      *why = "an empty address is not allowed here";
      return false;
    }
  } else {
    // Local part: dot-atom or quoted string; then "@" and the domain.
    std::string local;
    std::size_t i = 0;
    if (inner[0] == '"') {
      for (i = 1; i < inner.size() && inner[i] != '"'; ++i) {
        unsigned char c = static_cast<unsigned char>(inner[i]);
        if (c == '\\' && i + 1 < inner.size()) c = static_cast<unsigned char>(inner[++i]);
        if (c < ' ' || c == 127) {
          *why = "control characters in the address";
          return false;
        }
        local.push_back(static_cast<char>(c));
      }
      if (i >= inner.size()) {
        *why = "unterminated quoted local part";
        return false;
      }
      ++i;
    } else {
      for (; i < inner.size() && inner[i] != '@'; ++i) {
        unsigned char c = static_cast<unsigned char>(inner[i]);
        if (!IsAtext(c) && c != '.' && c < 0x80) {
          *why = "characters an address cannot hold";
          return false;
        }
        local.push_back(static_cast<char>(c));
      }
      if (local.empty() || local.front() == '.' || local.back() == '.' ||
          local.find("..") != std::string::npos) {
        *why = "malformed local part";
        return false;
      }
    }
    if (local.empty() || local.size() > 64) {
      *why = "the local part must have 1 to 64 characters";
      return false;
    }
    if (i == inner.size()) {
      // Only <Postmaster> may come without a domain.
      if (!(allowPostmaster && StartsNoCase(local, "postmaster") && local.size() == 10)) {
        *why = "the address needs a domain";
        return false;
      }
    } else {
      if (inner[i] != '@') {
        *why = "malformed address";
        return false;
      }
      std::string_view domain = inner.substr(i + 1);
      if (!ValidDomain(domain)) {
        *why = "malformed domain";
        return false;
      }
      for (char c : domain) out->domain.push_back(Lower(c));
    }
    out->local = local;
    out->address = out->domain.empty() ? local : local + "@" + out->domain;
  }
  // Parameters: KEYWORD[=VALUE] separated by blanks.
  std::string_view p = TrimBlanks(params);
  while (!p.empty()) {
    std::size_t sp = p.find(' ');
    std::string_view one = p.substr(0, sp);
    p = sp == std::string_view::npos ? std::string_view{} : TrimBlanks(p.substr(sp));
    std::size_t eq = one.find('=');
    std::string_view key = one.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : one.substr(eq + 1);
    if (key.empty()) {
      *why = "a parameter without a keyword";
      return false;
    }
    std::string k;
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
        *why = "malformed parameter keyword";
        return false;
      }
      k.push_back(Upper(c));
    }
    for (char c : value) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 33 || u > 126) {
        *why = "malformed parameter value";
        return false;
      }
    }
    out->params.emplace_back(std::move(k), std::string(value));
  }
  return true;
}

bool ParseSize(std::string_view value, std::uint64_t* out) {
  if (value.empty() || value.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < ' ' || u == 127 ? '?' : c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

// ---- DataScanner -------------------------------------------------------------

void DataScanner::Keep(const char* p, std::size_t n) {
  if (total_ < maxSize_) {
    std::size_t room = maxSize_ - static_cast<std::size_t>(total_);
    message_.append(p, n < room ? n : room);
  }
  total_ += n;
}

std::size_t DataScanner::Feed(const char* data, std::size_t n) {
  // States at the start of a line (after CRLF): a leading '.' is held back
  // until we know whether it ends the message (".\r\n") or is stuffing.
  std::size_t i = 0;
  while (i < n && !done_) {
    char c = data[i];
    if (atLineStart_ && lineLen_ == 0 && !pendingCr_ && line_.empty()) {
      if (c == '.') {
        line_ = ".";  // held: the line began with a dot
        ++i;
        continue;
      }
    }
    if (line_ == ".") {
      // After a leading dot: CR may begin the terminator.
      if (c == '\r') {
        line_ = ".\r";
        ++i;
        continue;
      }
      line_.clear();  // the dot was stuffing
      lineLen_ = 1;
      atLineStart_ = false;
    } else if (line_ == ".\r") {
      line_.clear();
      if (c == '\n') {
        done_ = true;
        ++i;
        break;
      }
      // ".\r" and something else: a bare CR after a stuffing dot.
      lineLen_ = 1;
      atLineStart_ = false;
      pendingCr_ = true;
    }
    if (pendingCr_) {
      pendingCr_ = false;
      if (c == '\n') {
        Keep("\r\n", 2);
        ++i;
        lineLen_ = 0;
        atLineStart_ = true;
        continue;
      }
      ++bare_;
      Keep("\r", 1);
      if (++lineLen_ == maxLine_ + 1) ++longLines_;
    }
    if (c == '\r') {
      pendingCr_ = true;
      ++i;
      continue;
    }
    if (c == '\n') {
      // A bare LF: part of the data, never the end of a line that a
      // terminating dot may follow.
      ++bare_;
      Keep("\n", 1);
      ++i;
      lineLen_ = 0;
      atLineStart_ = false;
      continue;
    }
    // A run of ordinary bytes up to the next CR or LF.
    std::size_t j = i;
    while (j < n && data[j] != '\r' && data[j] != '\n') ++j;
    std::size_t run = j - i;
    if (lineLen_ <= maxLine_ && lineLen_ + run > maxLine_) ++longLines_;
    lineLen_ += run;
    atLineStart_ = false;
    Keep(data + i, run);
    i = j;
  }
  return i;
}

}  // namespace kd::smtp
