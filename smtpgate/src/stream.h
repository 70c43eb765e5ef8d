// stream.h - one client connection: a non-blocking socket, and OpenSSL on it
// once the client has asked for STARTTLS. Every wait has a deadline and
// looks at the task's stop flag about once a second.
//
// One thread uses a stream at a time. OpenSSL writes with write(), so the
// process must ignore SIGPIPE (the task does).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kd::smtp {

using Clock = std::chrono::steady_clock;

enum class IoResult { kOk, kClosed, kTimeout, kStopped, kError };

class Stream {
 public:
  // Takes the socket over (made non-blocking, closed by the destructor).
  // `stop`, when given, ends every wait with kStopped once it is true.
  Stream(int fd, const std::atomic<bool>* stop);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads what is there (at most n bytes, at least one) into buf.
  IoResult Read(char* buf, std::size_t n, std::size_t* got, Clock::time_point deadline);
  IoResult Write(std::string_view data, Clock::time_point deadline);
  // The server side of a TLS handshake; false with OpenSSL's reason.
  bool StartTls(SSL_CTX* ctx, Clock::time_point deadline, std::string* why);
  bool tls() const { return ssl_ != nullptr; }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" once TLS is up.
  std::string TlsDescription() const;
  int fd() const { return fd_; }

 private:
  IoResult Wait(short events, Clock::time_point deadline);

  int fd_;
  const std::atomic<bool>* stop_;
  SSL* ssl_ = nullptr;
};

// A TLS server context from PEM files; nullptr with the reason.
SSL_CTX* MakeTlsContext(const std::string& certFile, const std::string& keyFile, std::string* why);

}  // namespace kd::smtp
