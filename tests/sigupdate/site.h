// site.h - what the pattern update suites share: pattern sets that detect a
// marker text, a data directory made ready for sigfetch, a real web server
// (lighttpd with the update CGI) and proxy (tinyproxy) on free loopback
// ports, and a raw-socket server of our own for answers no real server sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace kd::sigtest {

// A pattern container of that version whose one signature matches `marker`
// anywhere in a file (named "Test.Update.<version>").
std::string PatternSet(int version, const std::string& marker);

// A loopback TCP port free at the time of asking.
using kd::testsupport::FreePort;

// The names in a directory, and a file's bytes by name.
std::vector<std::string> Names(const std::string& dir);

// A data directory for the update: notes.ini (these extra lines), the
// catalogue, kdconf.nsf with the update settings, an empty kdency.nsf,
// and the old pattern set sgt$pkg.412 detecting kOldMarker.
inline constexpr char kOldMarker[] = "KELDOR-UPDATE-TEST-OLD-MARKER";
inline constexpr char kNewMarker[] = "KELDOR-UPDATE-TEST-NEW-MARKER";
void PrepareDataDir(const std::string& dir, const std::vector<std::string>& ini);
// nsf config set MailConfiguration NAME=VALUE...; false when refused.
bool SetUpdateSettings(const std::string& dir, const std::vector<std::string>& assignments);

// Runs sigfetch in the data directory; answers its result and the server log
// lines it added.
struct FetchRun {
  testsupport::Result result;
  std::vector<std::string> log;
  std::string Joined() const;
};
FetchRun RunSigfetch(const std::string& dir);

// lighttpd on a free loopback port serving DOCROOT/cgi-bin/patdownload.cgi:
// for a Version below `version` it answers `setFile` as that version, else
// a length of 0. Every query string is appended to queries().
class WebServer {
 public:
  WebServer(const std::string& root, const std::string& setFile, int version);
  ~WebServer();
  bool Start(std::string* why);
  int port() const { return port_; }
  std::string AccessLog() const;
  std::vector<std::string> Queries() const;

 private:
  std::string root_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// tinyproxy on a free loopback port.
class Proxy {
 public:
  explicit Proxy(const std::string& root);
  ~Proxy();
  bool Start(std::string* why);
  int port() const { return port_; }
  std::string Log() const;

 private:
  std::string root_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A raw TCP server on a free loopback port: each connection's request (up
// to its empty line) is recorded, then `answer` talks to the socket.
class RawServer {
 public:
  using Answer = std::function<void(int fd)>;
  explicit RawServer(Answer answer);
  ~RawServer();
  int port() const { return port_; }
  std::vector<std::string> Requests();

  // Answers: the bytes, then close; the bytes, then a reset; the bytes, then
  // silence until the peer closes; header lines without end.
  static Answer Send(std::string bytes);
  static Answer SendThenReset(std::string bytes);
  static Answer SendThenHold(std::string bytes);
  static Answer EndlessHeader();

 private:
  void Loop();
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  Answer answer_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// An answer as the update server sends it.
std::string Answer(const std::string& headers, const std::string& body);

}  // namespace kd::sigtest
