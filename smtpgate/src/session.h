// session.h - one SMTP conversation, from the greeting to QUIT.
//
// States: connected (greeting sent) -> greeted (after EHLO/HELO) -> in a
// transaction (after MAIL) -> with recipients (after an accepted RCPT) ->
// DATA -> back to greeted once the message has been answered. RSET and a
// new EHLO/HELO go back to greeted; STARTTLS goes back to connected with
// everything forgotten, and what the client sent after STARTTLS before the
// handshake is thrown away (it was not protected).
//
// Replies are queued and written when the client has nothing more queued
// for us (PIPELINING): the client may send a group of commands at once and
// read the replies after.
//
// The message is answered 250 only after the delivery has stored it; any
// failure to store answers 451, so the sender keeps it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"
#include "stream.h"

namespace kd::smtp {

struct Limits {
  std::size_t maxMessage = 25u << 20;  // bytes of message data
  std::size_t maxRecipients = 100;     // per message
  std::size_t maxLine = 4096;          // bytes of one data line, CRLF apart
  std::chrono::seconds commandTimeout{300};
  std::chrono::seconds dataTimeout{600};  // for the whole of the data
  int maxErrors = 20;                     // bad commands before we hang up
};

struct SessionConfig {
  std::string hostName = "localhost";
  Limits limits;
  SSL_CTX* tls = nullptr;  // STARTTLS is offered when set
};

// What one accepted message carries besides its data.
struct Envelope {
  std::string peer;          // client address
  std::string helo;          // what the client called itself
  std::string sender;        // reverse path; empty for the null sender
  bool nullSender = false;
  std::vector<std::string> rcptAddresses;  // accepted forward paths
  std::vector<std::string> rcptNames;      // the person of each, as the directory names them
  bool tls = false;
  bool esmtp = false;
};

// What the session asks of the rest of the task.
class Delivery {
 public:
  virtual ~Delivery() = default;
  enum class Rcpt { kAccept, kUnknown, kRelay, kTryLater };
  // Whether mail to that address is taken; *name gets the person it is for.
  virtual Rcpt Recipient(const Path& path, std::string* name) = 0;
  // Stores the message durably; false with the reason when it did not.
  // On success *id names the stored message for the reply and the log.
  virtual bool Store(const Envelope& envelope, std::string* message, std::string* id,
                     std::string* why) = 0;
  // A line for the server log.
  virtual void Log(const std::string& line) = 0;
};

class Session {
 public:
  Session(Stream* stream, const SessionConfig& config, Delivery* delivery, std::string peer);
  // Runs the conversation until QUIT, the client going away, a timeout, a
  // fatal error or the stop flag of the stream.
  void Run();

  // What happened, for the tests and the log.
  std::size_t accepted() const { return accepted_; }

 private:
  enum class Line { kOk, kTooLong, kEnd };
  Line ReadCommandLine(std::string* line);
  bool Flush();
  void Reply(const std::string& text);
  void ResetTransaction();
  bool HandleData();
  void HandleMail(const Command& c);
  void HandleRcpt(const Command& c);
  void HandleEhlo(const Command& c, bool extended);
  bool HandleStartTls(const Command& c);
  void Closing(IoResult why);

  Stream* stream_;
  const SessionConfig& config_;
  Delivery* delivery_;
  std::string peer_;
  std::string in_;         // received, not yet used
  std::string out_;        // replies not yet written
  bool greeted_ = false;
  bool esmtp_ = false;
  bool inTransaction_ = false;
  bool quit_ = false;
  bool broken_ = false;    // the connection failed: nothing more is written
  int errors_ = 0;
  Envelope envelope_;
  std::size_t accepted_ = 0;
};

}  // namespace kd::smtp
