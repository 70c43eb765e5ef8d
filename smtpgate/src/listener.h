// listener.h - the listening socket, the connections and what the sessions
// ask of the server: who is one of ours, and the memo stored in mail.box.
//
// One thread per connection, at most SMTPMaxConnections at once and
// SMTPMaxConnectionsPerClient from one client address; a connection beyond
// that is answered 421 and closed. Stopping: no new connections; sessions
// end at their next wait (421 to the client), one storing a message first
// finishes the store and its answer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "directory.h"
#include "session.h"
#include "settings.h"

namespace kd::smtp {

class Gate : public Delivery {
 public:
  // `tls` may be null (no STARTTLS); it stays the caller's.
  Gate(const Settings& settings, SSL_CTX* tls, std::string tempDir);
  ~Gate() override;

  // Binds and listens; false with the reason.
  bool Listen(std::string* why);
  // Accepts until *stop turns true, then waits for the sessions to end.
  void Serve(const std::atomic<bool>* stop);
  std::string Where() const { return where_; }
  std::uint64_t accepted() const { return accepted_.load(); }

  Rcpt Recipient(const Path& path, std::string* name) override;
  bool Store(const Envelope& envelope, std::string* message, std::string* id, std::string* why) override;
  void Log(const std::string& line) override;

 private:
  void RunConnection(int fd, std::string peer, const std::atomic<bool>* stop);

  Settings settings_;
  SessionConfig config_;
  std::string tempDir_;
  Directory directory_;
  int listenFd_ = -1;
  std::string where_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::size_t active_ = 0;
  std::map<std::string, std::size_t> perClient_;
  std::atomic<std::uint64_t> accepted_{0};
};

}  // namespace kd::smtp
