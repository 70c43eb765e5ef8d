// stream.cc - socket and TLS I/O with deadlines (see stream.h).
#include "stream.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kd::smtp {
namespace {

// Moves bytes over a non-blocking socket, directly or through OpenSSL once StartTls has set ssl_.
// Read, Write and StartTls share one pattern: try the operation first, and only when it would
// block call Wait, then try again. Wait alone looks at the deadline and the stop flag, so data
// that is already there is delivered even when the deadline has just passed. SslErrors empties
// OpenSSL's error queue into one line for the callers that report a reason.
std::string SslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no details" : out;
}

}  // namespace

Stream::Stream(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Stream::~Stream() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // one close notify, not waited for
    // SSL_set_fd leaves the descriptor ours, so SSL_free does not close it and the close below is
    // still needed.
    SSL_free(ssl_);
  }
  if (fd_ >= 0) close(fd_);
}

IoResult Stream::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (stop_ != nullptr && stop_->load()) return IoResult::kStopped;
    auto now = Clock::now();
    if (now >= deadline) return IoResult::kTimeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The time left was cut to whole milliseconds, so one is added: with 0.4 ms to go poll waits 1
    // ms instead of spinning on 0. The cap of 1000 brings the loop back to the stop flag about
    // once a second.
    int slice = static_cast<int>(std::min<long long>(left + 1, 1000));
    pollfd p{fd_, events, 0};
    int rc = poll(&p, 1, slice);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return IoResult::kError;
    // An error or a hangup on the socket counts as ready too; the caller's next attempt finds out
    // which it was.
    if (rc > 0) return IoResult::kOk;
  }
}

IoResult Stream::Read(char* buf, std::size_t n, std::size_t* got, Clock::time_point deadline) {
  *got = 0;
  for (;;) {
    if (ssl_ != nullptr) {
      // Tried before any poll, because OpenSSL may hold decrypted bytes that the socket no longer
      // shows as readable.
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (rc > 0) {
        *got = static_cast<std::size_t>(rc);
        return IoResult::kOk;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return IoResult::kClosed;
      // A TLS read may have to send first, so OpenSSL's answer picks the event to wait for, not
      // the direction of the call.
      short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (ev == 0) {
        // SSL_get_error also looks at this thread's error queue, so an entry left behind could
        // spoil the verdict on a later call.
        ERR_clear_error();
        return IoResult::kClosed;  // a peer gone without a close notify
      }
      if (IoResult w = Wait(ev, deadline); w != IoResult::kOk) return w;
      continue;
    }
    ssize_t rc = recv(fd_, buf, n, 0);
    if (rc > 0) {
      *got = static_cast<std::size_t>(rc);
      return IoResult::kOk;
    }
    if (rc == 0) return IoResult::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kClosed;
    if (IoResult w = Wait(POLLIN, deadline); w != IoResult::kOk) return w;
  }
}

// Returns kOk only when all of the data has been handed over; any other result may come after a
// part of it was sent.
IoResult Stream::Write(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (rc > 0) {
        data.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (ev == 0) {
        ERR_clear_error();
        return IoResult::kClosed;
      }
      // Nothing was taken off data, so SSL_write is repeated with the same bytes, as OpenSSL
      // expects after a want-read or want-write.
      if (IoResult w = Wait(ev, deadline); w != IoResult::kOk) return w;
      continue;
    }
    // With MSG_NOSIGNAL a peer that has gone gives EPIPE, which ends as kClosed, instead of
    // raising SIGPIPE.
    ssize_t rc = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (rc > 0) {
      data.remove_prefix(static_cast<std::size_t>(rc));
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kClosed;
    if (IoResult w = Wait(POLLOUT, deadline); w != IoResult::kOk) return w;
  }
  return IoResult::kOk;
}

bool Stream::StartTls(SSL_CTX* ctx, Clock::time_point deadline, std::string* why) {
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    *why = SslErrors();
    return false;
  }
  for (;;) {
    int rc = SSL_accept(ssl_);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl_, rc);
    short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      *why = SslErrors();
      // Cleared again so that tls() does not report a session that was never set up.
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
    if (IoResult w = Wait(ev, deadline); w != IoResult::kOk) {
      *why = w == IoResult::kTimeout ? "handshake timed out" : "handshake ended";
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
  }
}

std::string Stream::TlsDescription() const {
  if (ssl_ == nullptr) return "";
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

SSL_CTX* MakeTlsContext(const std::string& certFile, const std::string& keyFile, std::string* why) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *why = SslErrors();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    *why = "certificate " + certFile + ": " + SslErrors();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *why = "key " + keyFile + ": " + SslErrors();
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    *why = "the key does not match the certificate: " + SslErrors();
  } else {
    return ctx;
  }
  // The three failures above meet here; on success the context has already gone to the caller, who
  // then owns it.
  SSL_CTX_free(ctx);
  return nullptr;
}

}  // namespace kd::smtp
