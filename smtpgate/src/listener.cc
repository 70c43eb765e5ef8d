// listener.cc - connections and the delivery into mail.box (see listener.h).
#include "listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "memo.h"
#include "mime.h"
#include "platform/notes.h"

namespace kd::smtp {
namespace {

std::string PeerText(const sockaddr_storage& ss) {
  char host[NI_MAXHOST] = {0};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return "unknown";
  return host;
}

}  // namespace

Gate::Gate(const Settings& settings, SSL_CTX* tls, std::string tempDir)
    : settings_(settings), tempDir_(std::move(tempDir)), directory_(settings.domains, settings.postmaster) {
  config_.hostName = settings.hostName;
  config_.limits = settings.limits;
  config_.tls = tls;
}

Gate::~Gate() {
  if (listenFd_ >= 0) close(listenFd_);
}

bool Gate::Listen(std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = settings_.listenHost.empty() ? nullptr : settings_.listenHost.c_str();
  if (int rc = getaddrinfo(host, settings_.listenPort.c_str(), &hints, &res); rc != 0) {
    *why = "the address " + settings_.listenHost + " cannot be resolved: " + gai_strerror(rc);
    return false;
  }
  std::string last = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
      listenFd_ = fd;
      break;
    }
    last = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(res);
  if (listenFd_ < 0) {
    *why = "cannot listen on " + settings_.listenHost + ":" + settings_.listenPort + ": " + last;
    return false;
  }
  where_ = (settings_.listenHost.find(':') != std::string::npos ? "[" + settings_.listenHost + "]"
                                                                 : settings_.listenHost) +
           ":" + settings_.listenPort;
  return true;
}

void Gate::Serve(const std::atomic<bool>* stop) {
  while (!stop->load()) {
    pollfd p{listenFd_, POLLIN, 0};
    int rc = poll(&p, 1, 250);
    if (rc <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the connection waits in the backlog
      // until some end, instead of the loop spinning on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string peer = PeerText(ss);
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::size_t& mine = perClient_[peer];
      if (active_ >= settings_.maxConnections || mine >= settings_.maxPerClient) {
        if (mine == 0) perClient_.erase(peer);
        static const char kBusy[] = "421 4.7.0 too many connections, try again later\r\n";
        ssize_t ignored = send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        close(fd);
        continue;
      }
      ++active_;
      ++mine;
    }
    try {
      std::thread([this, fd, peer, stop] { RunConnection(fd, peer, stop); }).detach();
    } catch (const std::system_error&) {
      static const char kBusy[] = "421 4.3.0 out of resources, try again later\r\n";
      ssize_t ignored = send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
      if (--perClient_[peer] == 0) perClient_.erase(peer);
      ended_.notify_all();
    }
  }
  close(listenFd_);
  listenFd_ = -1;
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [this] { return active_ == 0; });
}

void Gate::RunConnection(int fd, std::string peer, const std::atomic<bool>* stop) {
  {
    Stream stream(fd, stop);
    Session session(&stream, config_, this, peer);
    session.Run();
  }
  std::lock_guard<std::mutex> lock(mu_);
  --active_;
  if (--perClient_[peer] == 0) perClient_.erase(peer);
  ended_.notify_all();
}

Delivery::Rcpt Gate::Recipient(const Path& path, std::string* name) { return directory_.Find(path, name); }

bool Gate::Store(const Envelope& envelope, std::string* message, std::string* id, std::string* why) {
  MemoContent content = ParseMessage(*message);
  message->clear();
  message->shrink_to_fit();
  bool local = !envelope.nullSender && directory_.IsLocal(envelope.sender);
  if (!StoreMemo(envelope, content, local, tempDir_, id, why)) return false;
  accepted_.fetch_add(1);
  AddInLogMessageText("SMTP: message %s from <%s> (%s [%s]) for %zu recipient(s) stored in mail.box", NOERROR,
                      id->c_str(), Printable(envelope.sender, 200).c_str(),
                      Printable(envelope.helo, 100).c_str(), envelope.peer.c_str(), envelope.rcptNames.size());
  return true;
}

void Gate::Log(const std::string& line) { AddInLogMessageText("%s", NOERROR, line.c_str()); }

}  // namespace kd::smtp
