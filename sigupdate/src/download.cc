// download.cc - sockets with time limits, work files, the answer, the install.
#include "download.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "answer.h"
#include "install.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace kd::sig {
namespace {

using Clock = std::chrono::steady_clock;

// Fetches one pattern file over a socket and hands it to the installer. Download checks the
// addresses and builds the request before it opens anything, takes the directory lock, connects,
// sends, and then feeds each received piece to an AnswerParser that separates header from body.
// Failures come back as an Outcome with a negative result and a reason, so the reason text travels
// through the helpers as a why pointer. The socket is non-blocking throughout, and Wait with a
// deadline from MsLeft supplies the time limits.
constexpr size_t kPiece = 2024;  // bytes asked of one receive

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A time limit in seconds: a whole number from 1 to a day.
int Setting(const char* name, int fallback) {
  constexpr int kDay = 86400;
  char buf[32] = {0};
  if (!OSGetEnvironmentString(name, buf, sizeof buf)) return fallback;
  int v = 0;
  return tk::ParseDecimal(std::string_view(buf), &v) && v > 0 && v <= kDay ? v : fallback;
}

// Milliseconds left until `until`, at least 0, at most INT_MAX-ish.
int MsLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left < 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits for the descriptor; 1 ready, 0 timed out, -1 error.
int Wait(int fd, short events, int ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return 1;
  }
}

// A socket descriptor, closed on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// Resolves and connects within the time limit: answers 0, or the given
// failure result with a reason (kNoSocket when no socket could be made).
int32_t Connect(const Endpoint& to, int seconds, int32_t failure, Socket* sock, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(to.port);
  int rc = getaddrinfo(to.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *why = "cannot find " + to.host + ": " + gai_strerror(rc);
    return failure;
  }
  const std::string where = to.host + ":" + port;
  // One deadline serves all addresses: with 30 s, a first address that fails after 20 s leaves 10
  // s for the rest.
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  int32_t result = failure;
  *why = "cannot connect to " + where;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be limited.
    // The descriptor stays that way for SendAll and the receive loop, which therefore handle
    // EAGAIN.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      *why = Errno("cannot create a socket", errno);
      // Not final: a later address may still connect, or fail in its own way and set the result
      // back to the caller's failure.
      result = kNoSocket;
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        int w = Wait(fd, POLLOUT, MsLeft(until));
        socklen_t len = sizeof err;
        // Writable does not mean connected. SO_ERROR holds the outcome of the attempt, and
        // getsockopt puts it into err: 0 for a connection, else the error number.
        if (w == 0) {
          err = ETIMEDOUT;
        } else if (w < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err == 0) {
      sock->fd = fd;
      freeaddrinfo(list);
      return 0;
    }
    close(fd);
    result = failure;
    *why = err == ETIMEDOUT ? "no connection to " + where + " within " + std::to_string(seconds) + " s"
                            : Errno("cannot connect to " + where, err);
    if (Clock::now() >= until) break;
  }
  freeaddrinfo(list);
  return result;
}

// Sends the whole request, however many calls it takes, since send may accept only part of it. It
// waits only when the socket buffer is full, and that wait ends at the common deadline.
bool SendAll(int fd, const std::string& data, int seconds, std::string* why) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = Wait(fd, POLLOUT, MsLeft(until));
      if (w > 0) continue;
      *why = w == 0 ? "the request was not taken within " + std::to_string(seconds) + " s"
                    : Errno("cannot send the request", errno);
      return false;
    }
    *why = Errno("cannot send the request", errno);
    return false;
  }
  return true;
}

// A work file, created new (never through a link) and closed on every way out.
struct WorkFile {
  int fd = -1;
  std::string path;
  ~WorkFile() {
    if (fd >= 0) close(fd);
  }
  bool Create(const std::string& p, std::string* why) {
    path = p;
    // O_EXCL makes an existing name an error, so no file is ever reused or truncated. Mode 0600
    // leaves it to its owner.
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) *why = Errno("cannot create the work file " + p, errno);
    return fd >= 0;
  }
  // Loops because write may take only part of the bytes. A write of 0 bytes sets no errno, so it
  // is reported as a full disk.
  bool Write(std::string_view bytes, std::string* why) {
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *why = Errno("cannot write the work file " + path, n < 0 ? errno : ENOSPC);
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Close(std::string* why) {
    int rc = close(fd);
    // Cleared even when close failed, so that the destructor does not close a number that may
    // belong to another file by then.
    fd = -1;
    if (rc != 0) *why = Errno("cannot write the work file " + path, errno);
    return rc == 0;
  }
};

}  // namespace

Limits ReadLimits() {
  Limits l;
  l.connectSeconds = Setting("SigConnectTimeout", l.connectSeconds);
  l.sendSeconds = Setting("SigSendTimeout", l.sendSeconds);
  l.receiveSeconds = Setting("SigReceiveTimeout", l.receiveSeconds);
  l.downloadSeconds = Setting("SigDownloadTimeout", l.downloadSeconds);
  l.lockWaitSeconds = Setting("SigLockWait", l.lockWaitSeconds);
  l.checkSeconds = Setting("SigCheckTimeout", l.checkSeconds);
  char buf[32] = {0};
  uint64_t size = 0;
  // Unlike the times, the size has no upper bound here, only the demand that it is above 0.
  if (OSGetEnvironmentString("SigMaxPatternSize", buf, sizeof buf) &&
      tk::ParseDecimal(std::string_view(buf), &size) && size > 0)
    l.maxPatternSize = size;
  return l;
}

// The order of the locals carries the cleanup: on each return the work files close first, then the
// scratch directory is removed, then the socket closes, and the lock goes last, so no other update
// gets in while files are still being removed.
Outcome Download(const DownloadRequest& rq, const Limits& limits) {
  Outcome out;
  const bool viaProxy = !rq.proxyHost.empty();

  // Where to connect, and the request: checked before anything is opened.
  Endpoint target;
  std::string why;
  if (viaProxy) {
    uint16_t port = 0;
    if (!ParsePort(rq.proxyPort, &port)) {
      return {kProxyFailed, "the proxy port \"" + rq.proxyPort.substr(0, 20) + "\" is not a port number"};
    }
    Endpoint proxy;
    if (!ParseEndpoint(rq.proxyHost, port, &proxy, &why)) return {kProxyFailed, "the proxy: " + why};
    // Overrides a port written in the host text: "proxy:3128" with a port setting of 8080 connects
    // to 8080.
    proxy.port = port;  // the proxy port comes from its own setting
    target = proxy;
    // Parsed only to refuse a bad update host early; the connection goes to the proxy, and
    // BuildRequest gets the host as text.
    Endpoint host;
    if (!ParseEndpoint(rq.updateHost, 80, &host, &why)) return {kSendFailed, "the update host: " + why};
  } else if (!ParseEndpoint(rq.updateHost, 80, &target, &why)) {
    return {kHostFailed, "the update host: " + why};
  }
  std::string request;
  if (!BuildRequest(rq.updateHost, rq.cgiPath, rq.version, viaProxy, &request, &why)) return {kSendFailed, why};

  DirectoryLock lock;
  bool busy = false;
  if (!lock.Acquire(rq.directory, limits.lockWaitSeconds, &busy, &why)) return {busy ? kBusy : kWorkFile, why};
  // Must come after the lock: a scratch directory found now cannot belong to a running update that
  // holds it.
  RemoveStaleScratch(rq.directory);

  Socket sock;
  if (int32_t r = Connect(target, limits.connectSeconds, viaProxy ? kProxyFailed : kHostFailed, &sock, &why)) {
    return {r, why};
  }
  if (!SendAll(sock.fd, request, limits.sendSeconds, &why)) return {kSendFailed, why};

  Scratch scratch;
  if (!scratch.Make(rq.directory, &why)) return {kWorkFile, why};
  WorkFile raw, body;
  if (!raw.Create(scratch.File("ptnauto"), &why) || !body.Create(scratch.File("ptnauto2"), &why)) {
    return {kWorkFile, why};
  }

  AnswerParser::Limits pl;
  pl.maxBody = limits.maxPatternSize;
  AnswerParser parser(pl);
  const auto whole = Clock::now() + std::chrono::seconds(limits.downloadSeconds);
  char piece[kPiece];
  for (;;) {
    // The shorter limit wins. With 60 s per receive and 1800 s overall, a wait that starts at 1770
    // s lasts at most 30 s. The product fits an int, as ReadLimits takes at most 86400 s, which is
    // 86400000 ms.
    const int ms = std::min(MsLeft(whole), limits.receiveSeconds * 1000);
    int w = Wait(sock.fd, POLLIN, ms);
    if (w == 0) {
      bool overall = MsLeft(whole) == 0;
      return {kTimedOut, overall ? "the answer took longer than " + std::to_string(limits.downloadSeconds) + " s"
                                 : "nothing received for " + std::to_string(limits.receiveSeconds) + " s after " +
                                       std::to_string(parser.bodyReceived()) + " body bytes"};
    }
    ssize_t n = w < 0 ? -1 : recv(sock.fd, piece, sizeof piece, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // closed, or receiving failed: the answer ends here
    // Written before parsing, so ptnauto holds each received byte, header and refused pieces
    // included, while ptnauto2 gets only the body.
    if (!raw.Write(std::string_view(piece, static_cast<size_t>(n)), &why)) return {kWorkFile, why};
    std::string_view part;
    // No return here: Finish below gives the result for a refusal as well as for an answer that
    // ended too early.
    if (parser.Feed(piece, static_cast<size_t>(n), &part) == AnswerParser::State::kRefused) break;
    if (!part.empty() && !body.Write(part, &why)) return {kWorkFile, why};
  }
  // Closed before the check, which may run for minutes in a forked child that would otherwise
  // inherit the connection. The -1 keeps the destructor from closing the number again.
  close(sock.fd);
  sock.fd = -1;
  if (int32_t r = parser.Finish()) return {r, parser.why()};
  // Closed before the engine reads the body file, so that a write error reported only by close
  // still stops the install.
  if (!raw.Close(&why) || !body.Close(&why)) return {kWorkFile, why};

  const int version = parser.version();
  // With replace set, a file of the same version is overwritten by the new one.
  switch (CheckAndInstall(rq.directory, scratch, body.path, version, true, limits.checkSeconds, &why)) {
    case Installed::kInstalled:
    case Installed::kAlreadyThere:
      break;
    case Installed::kDoesNotLoad:
      return {kNotPatterns, PatternFileName(version) + ": " + why};
    case Installed::kWriteFailed:
      return {kWorkFile, why};
  }
  out.result = version;
  out.detail = PatternFileName(version) + " installed (" + std::to_string(parser.length()) + " bytes)";
  return out;
}

}  // namespace kd::sig
