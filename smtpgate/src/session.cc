// session.cc - the SMTP state machine (see session.h).
#include "session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kd::smtp {
namespace {

constexpr std::size_t kMaxCommandLine = 1024;  // RFC 5321 asks for 512 at least
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

Session::Session(Stream* stream, const SessionConfig& config, Delivery* delivery, std::string peer)
    : stream_(stream), config_(config), delivery_(delivery), peer_(std::move(peer)) {}

void Session::Reply(const std::string& text) {
  out_ += text;
  out_ += "\r\n";
}

bool Session::Flush() {
  if (broken_) return false;
  if (out_.empty()) return true;
  IoResult r = stream_->Write(out_, Clock::now() + config_.limits.commandTimeout);
  out_.clear();
  if (r != IoResult::kOk) broken_ = true;
  return !broken_;
}

void Session::ResetTransaction() {
  inTransaction_ = false;
  envelope_.sender.clear();
  envelope_.nullSender = false;
  envelope_.rcptAddresses.clear();
  envelope_.rcptNames.clear();
}

// A command line: up to LF (a CR before it is dropped). Replies queued so
// far are written before we wait for more input.
Session::Line Session::ReadCommandLine(std::string* line) {
  const Clock::time_point deadline = Clock::now() + config_.limits.commandTimeout;
  bool overlong = false;
  for (;;) {
    std::size_t lf = in_.find('\n');
    if (lf != std::string::npos) {
      if (overlong) {
        in_.erase(0, lf + 1);
        return Line::kTooLong;
      }
      std::size_t end = lf > 0 && in_[lf - 1] == '\r' ? lf - 1 : lf;
      line->assign(in_, 0, end);
      in_.erase(0, lf + 1);
      if (line->size() > kMaxCommandLine) return Line::kTooLong;
      return Line::kOk;
    }
    if (in_.size() > kMaxCommandLine) {
      overlong = true;  // keep reading to the end of that line, drop it
      in_.clear();
    }
    if (!Flush()) return Line::kEnd;
    char buf[kReadChunk];
    std::size_t got = 0;
    IoResult r = stream_->Read(buf, sizeof buf, &got, deadline);
    if (r != IoResult::kOk) {
      Closing(r);
      return Line::kEnd;
    }
    in_.append(buf, got);
  }
}

void Session::Closing(IoResult why) {
  if (why == IoResult::kTimeout) {
    Reply("421 4.4.2 " + config_.hostName + " timeout exceeded, closing connection");
    Flush();
  } else if (why == IoResult::kStopped) {
    Reply("421 4.3.2 " + config_.hostName + " service shutting down, try again later");
    Flush();
  }
  broken_ = true;
}

void Session::HandleEhlo(const Command& c, bool extended) {
  if (c.arg.empty()) {
    Reply(std::string("501 5.5.4 ") + (extended ? "EHLO" : "HELO") + " needs a domain or address literal");
    ++errors_;
    return;
  }
  ResetTransaction();
  greeted_ = true;
  esmtp_ = extended;
  envelope_.helo = Printable(c.arg, 255);
  if (!extended) {
    Reply("250 " + config_.hostName);
    return;
  }
  Reply("250-" + config_.hostName + " greets " + Printable(c.arg, 64));
  Reply("250-SIZE " + std::to_string(config_.limits.maxMessage));
  Reply("250-8BITMIME");
  Reply("250-PIPELINING");
  if (config_.tls != nullptr && !stream_->tls()) Reply("250-STARTTLS");
  Reply("250 ENHANCEDSTATUSCODES");
}

void Session::HandleMail(const Command& c) {
  if (!greeted_) {
    Reply("503 5.5.1 EHLO or HELO first");
    ++errors_;
    return;
  }
  if (inTransaction_) {
    Reply("503 5.5.1 nested MAIL command");
    ++errors_;
    return;
  }
  Path path;
  std::string why;
  if (!ParsePath(c.arg, true, false, &path, &why)) {
    Reply("501 5.1.7 bad sender address syntax: " + why);
    ++errors_;
    return;
  }
  for (const auto& [key, value] : path.params) {
    if (!esmtp_) {
      Reply("555 5.5.4 parameters need EHLO");
      return;
    }
    if (key == "SIZE") {
      std::uint64_t size = 0;
      if (!ParseSize(value, &size)) {
        Reply("501 5.5.4 bad SIZE value");
        return;
      }
      if (size > config_.limits.maxMessage) {
        Reply("552 5.3.4 message size exceeds the limit of " +
              std::to_string(config_.limits.maxMessage) + " bytes");
        return;
      }
    } else if (key == "BODY") {
      std::string v = value;
      for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (v != "7BIT" && v != "8BITMIME") {
        Reply("555 5.5.4 unsupported BODY value");
        return;
      }
    } else {
      Reply("555 5.5.4 unsupported parameter " + Printable(key, 32));
      return;
    }
  }
  inTransaction_ = true;
  envelope_.sender = path.address;
  envelope_.nullSender = path.address.empty();
  Reply("250 2.1.0 Ok");
}

void Session::HandleRcpt(const Command& c) {
  if (!inTransaction_) {
    Reply("503 5.5.1 MAIL first");
    ++errors_;
    return;
  }
  Path path;
  std::string why;
  if (!ParsePath(c.arg, false, true, &path, &why)) {
    Reply("501 5.1.3 bad recipient address syntax: " + why);
    ++errors_;
    return;
  }
  if (!path.params.empty()) {
    Reply("555 5.5.4 unsupported parameter " + Printable(path.params.front().first, 32));
    return;
  }
  if (envelope_.rcptAddresses.size() >= config_.limits.maxRecipients) {
    Reply("452 4.5.3 too many recipients");
    return;
  }
  std::string name;
  const std::string shown = "<" + Printable(path.address, 128) + ">";
  switch (delivery_->Recipient(path, &name)) {
    case Delivery::Rcpt::kAccept:
      break;
    case Delivery::Rcpt::kUnknown:
      Reply("550 5.1.1 " + shown + ": recipient unknown");
      return;
    case Delivery::Rcpt::kRelay:
      Reply("550 5.7.1 " + shown + ": relay access denied");
      return;
    case Delivery::Rcpt::kTryLater:
      Reply("451 4.3.0 " + shown + ": recipient cannot be checked now, try again later");
      return;
  }
  envelope_.rcptAddresses.push_back(path.address);
  envelope_.rcptNames.push_back(name);
  Reply("250 2.1.5 Ok");
}

bool Session::HandleData() {
  if (!inTransaction_) {
    Reply("503 5.5.1 MAIL first");
    ++errors_;
    return true;
  }
  if (envelope_.rcptAddresses.empty()) {
    Reply("554 5.5.1 no valid recipients");
    return true;
  }
  Reply("354 End data with <CR><LF>.<CR><LF>");
  if (!Flush()) return false;
  const Clock::time_point deadline = Clock::now() + config_.limits.dataTimeout;
  DataScanner scanner(config_.limits.maxMessage, config_.limits.maxLine);
  std::size_t used = scanner.Feed(in_.data(), in_.size());
  in_.erase(0, used);
  std::vector<char> buf(kReadChunk);
  while (!scanner.done()) {
    std::size_t got = 0;
    IoResult r = stream_->Read(buf.data(), buf.size(), &got, deadline);
    if (r != IoResult::kOk) {
      if (r == IoResult::kTimeout || r == IoResult::kStopped) {
        delivery_->Log("SMTP: a message from " + peer_ + " was not complete (" +
                       (r == IoResult::kTimeout ? "data timeout" : "shutting down") +
                       "); nothing was accepted");
      }
      Closing(r);
      return false;
    }
    used = scanner.Feed(buf.data(), got);
    if (used < got) in_.append(buf.data() + used, got - used);
  }
  envelope_.tls = stream_->tls();
  envelope_.esmtp = esmtp_;
  envelope_.peer = peer_;
  if (scanner.oversize()) {
    Reply("552 5.3.4 message size exceeds the limit of " + std::to_string(config_.limits.maxMessage) +
          " bytes");
  } else if (scanner.bareLineEnds() > 0) {
    // A bare LF or CR may be read as a line end by another program on the
    // mail's way; such a message could carry commands smuggled past us.
    Reply("554 5.5.2 message refused: it holds a bare CR or LF (lines must end with CRLF)");
    delivery_->Log("SMTP: a message from " + peer_ + " with bare CR or LF was refused");
  } else if (scanner.longLines() > 0) {
    Reply("554 5.6.0 message refused: a line is longer than " + std::to_string(config_.limits.maxLine) +
          " bytes");
  } else {
    std::string id, why;
    if (delivery_->Store(envelope_, &scanner.message(), &id, &why)) {
      ++accepted_;
      Reply("250 2.0.0 Ok: queued as " + id);
    } else {
      Reply("451 4.3.0 message not stored, try again later");
      delivery_->Log("SMTP: a message from " + peer_ + " was not stored: " + why);
    }
  }
  ResetTransaction();
  return true;
}

bool Session::HandleStartTls(const Command& c) {
  if (config_.tls == nullptr) {
    Reply("502 5.5.1 STARTTLS not available");
    return true;
  }
  if (stream_->tls()) {
    Reply("503 5.5.1 TLS already active");
    return true;
  }
  if (!c.arg.empty()) {
    Reply("501 5.5.4 STARTTLS takes no parameters");
    return true;
  }
  Reply("220 2.0.0 Ready to start TLS");
  if (!Flush()) return false;
  // What came after the command was sent in the clear: it must not be taken
  // as if it had come through TLS.
  in_.clear();
  std::string why;
  if (!stream_->StartTls(config_.tls, Clock::now() + config_.limits.commandTimeout, &why)) {
    delivery_->Log("SMTP: TLS handshake with " + peer_ + " failed: " + why);
    broken_ = true;
    return false;
  }
  ResetTransaction();
  greeted_ = false;
  esmtp_ = false;
  envelope_.helo.clear();
  return true;
}

void Session::Run() {
  Reply("220 " + config_.hostName + " ESMTP ready");
  std::string line;
  while (!quit_ && !broken_) {
    if (errors_ >= config_.limits.maxErrors) {
      Reply("421 4.7.0 too many errors, closing connection");
      break;
    }
    Line got = ReadCommandLine(&line);
    if (got == Line::kEnd) break;
    if (got == Line::kTooLong) {
      Reply("500 5.5.2 line too long");
      ++errors_;
      continue;
    }
    Command c = ParseCommand(line);
    switch (c.verb) {
      case Verb::kEhlo:
        HandleEhlo(c, true);
        break;
      case Verb::kHelo:
        HandleEhlo(c, false);
        break;
      case Verb::kMail:
        HandleMail(c);
        break;
      case Verb::kRcpt:
        HandleRcpt(c);
        break;
      case Verb::kData:
        if (!c.arg.empty()) {
          Reply("501 5.5.4 DATA takes no parameters");
          break;
        }
        if (!HandleData()) return;
        break;
      case Verb::kRset:
        ResetTransaction();
        Reply("250 2.0.0 Ok");
        break;
      case Verb::kNoop:
        Reply("250 2.0.0 Ok");
        break;
      case Verb::kQuit:
        Reply("221 2.0.0 Bye");
        quit_ = true;
        break;
      case Verb::kVrfy:
        // Nothing about who is here is given away.
        Reply("252 2.5.0 cannot verify the user, but will accept the message and attempt delivery");
        break;
      case Verb::kExpn:
        Reply("502 5.5.1 EXPN not available");
        break;
      case Verb::kHelp:
        Reply("214 2.0.0 commands: EHLO HELO MAIL RCPT DATA RSET NOOP QUIT STARTTLS");
        break;
      case Verb::kStartTls:
        if (!HandleStartTls(c)) return;
        break;
      case Verb::kUnknown:
        if (c.word == "MAIL" || c.word == "RCPT") {
          Reply("501 5.5.4 syntax: " + c.word + (c.word == "MAIL" ? " FROM:<address>" : " TO:<address>"));
        } else {
          Reply("500 5.5.2 command not recognized");
        }
        ++errors_;
        break;
    }
  }
  Flush();
}

}  // namespace kd::smtp
