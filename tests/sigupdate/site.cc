// site.cc - the shared pieces of the pattern update suites.
#include "site.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cud.h"

namespace fs = std::filesystem;
namespace ts = kd::testsupport;

namespace kd::sigtest {
namespace {

// Two lower-case digits per byte, so "KEL" becomes "4b454c". The unsigned loop variable matters: a
// signed char of 0x80 or more would be widened to a negative int and print as eight digits.
std::string Hex(const std::string& s) {
  std::string hex;
  for (unsigned char c : s) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

// Forks and runs args[0], which must be a full path because execv does not search PATH. Standard
// output and error both go to the end of `out`, which WaitUp quotes when the server fails to come
// up. Returns the child's pid, or -1 when fork fails, a value Stop ignores.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which live on in the child until execv
    // replaces it.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv failed. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which would otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

// Asks with SIGTERM, looks 100 times at 20 ms intervals (about 2 s), then kills and reaps. Setting
// *pid to 0 makes a second call harmless, so a pid the system has since given to another process
// is not signalled.
void Stop(pid_t* pid) {
  // 0 means not started and -1 a failed fork; kill would take them as the process group or all
  // processes.
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = 0;
      return;
    }
    usleep(20000);
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  *pid = 0;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Ends the wait on either of two events, the port accepting or the child ending, and then tells
// them apart by connecting once more. On failure `why` gets the port and all the server printed.
bool WaitUp(pid_t pid, int port, std::string* why, const std::string& what, const std::string& out) {
  bool up = ts::WaitFor(
      [&] {
        // Returning true here spares the full ten seconds when a server exits at once, say over
        // its configuration.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;  // ended: checked below
        return Accepts(port);
      },
      std::chrono::seconds(10));
  if (!up || !Accepts(port)) {
    *why = what + " did not come up on port " + std::to_string(port) + ": " + ts::Slurp(out);
    return false;
  }
  return true;
}

}  // namespace

// The one signature line reads name:target:offset:hex, so version 412 with kOldMarker gives
// "Test.Update.412:0:*:4b454c444f52...". Target 0 and offset * let it match in a file of any type
// at any position.
std::string PatternSet(int version, const std::string& marker) {
  std::string out, why;
  mkpattern::BuildCud(version,
                      {{"update.ndb", "Test.Update." + std::to_string(version) + ":0:*:" + Hex(marker) + "\n"}},
                      1700000000, &out, &why);
  return out;
}

// Sorted, because directory_iterator gives no particular order and callers need a stable list to
// compare.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void PrepareDataDir(const std::string& dir, const std::vector<std::string>& ini) {
  ts::WriteServerSettings(dir, "", ini);
  fs::copy_file(ts::Bin("../share/messages.bin"), dir + "/messages.bin", fs::copy_options::overwrite_existing);
  ts::Nsf(dir, {"config", "init"});
  ts::Nsf(dir, {"create", "kdency.nsf"});
  // The number in the file name and the version inside the set have to agree, here 412.
  ts::WriteFile(dir + "/sgt$pkg.412", PatternSet(412, kOldMarker));
}

bool SetUpdateSettings(const std::string& dir, const std::vector<std::string>& assignments) {
  std::vector<std::string> args = {"config", "set", "MailConfiguration"};
  args.insert(args.end(), assignments.begin(), assignments.end());
  return ts::Nsf(dir, args).code == 0;
}

std::string FetchRun::Joined() const {
  std::string all;
  for (const std::string& l : log) all += l + "\n";
  return all + result.out + result.err;
}

// Finds the new log lines by count, so it relies on keldor.log growing only at its end: with 12
// lines before and 15 after, indexes 12 to 14 are taken.
FetchRun RunSigfetch(const std::string& dir) {
  const std::vector<std::string> before = ts::Lines(dir + "/keldor.log");
  ts::RunOptions o;
  o.cwd = dir;
  o.env = {{"KELDOR_DATA", dir}};
  o.timeout = std::chrono::seconds(60);
  FetchRun run;
  run.result = ts::Run({ts::Bin("sigfetch")}, o);
  std::vector<std::string> after = ts::Lines(dir + "/keldor.log");
  for (size_t i = before.size(); i < after.size(); ++i) run.log.push_back(after[i]);
  return run;
}

// ---- lighttpd ----

WebServer::WebServer(const std::string& root, const std::string& setFile, int version) : root_(root) {
  fs::create_directories(root_ + "/www/cgi-bin");
  const std::string cgi = root_ + "/www/cgi-bin/patdownload.cgi";
  // The version and paths are written into the script now, but setFile is read at each request.
  // For version 413, "Version=412&a=b" is cut to 412 and gets the set, 413 gets an empty body, and
  // a missing or non-numeric version counts as 0.
  ts::WriteFile(cgi,
                "#!/bin/sh\n"
                "# The update server's CGI: the set for an older Version, nothing for the current.\n"
                "printf '%s\\n' \"$QUERY_STRING\" >> '" + root_ + "/queries'\n"
                "v=${QUERY_STRING#Version=}; v=${v%%&*}\n"
                "case \"$v\" in ''|*[!0-9]*) v=0 ;; esac\n"
                "if [ \"$v\" -lt " + std::to_string(version) + " ]; then\n"
                "  printf 'Content-Type: application/octet-stream\\r\\nContent-Length: %s\\r\\nPattern-Version: " +
                    std::to_string(version) + "\\r\\n\\r\\n' \"$(stat -c %s '" + setFile + "')\"\n"
                "  cat '" + setFile + "'\n"
                "else\n"
                "  printf 'Content-Type: application/octet-stream\\r\\nContent-Length: 0\\r\\n\\r\\n'\n"
                "fi\n");
  // cgi.assign names no interpreter for .cgi, so lighttpd executes the script itself and needs the
  // x bit.
  chmod(cgi.c_str(), 0755);
}

WebServer::~WebServer() { Stop(&pid_); }

// The port goes into the configuration before the launch. -D keeps lighttpd in the foreground, so
// pid_ is the server itself and Stop reaches it.
bool WebServer::Start(std::string* why) {
  port_ = FreePort();
  const std::string conf = root_ + "/lighttpd.conf";
  ts::WriteFile(conf, "server.document-root = \"" + root_ + "/www\"\n"
                      "server.bind = \"127.0.0.1\"\n"
                      "server.port = " + std::to_string(port_) + "\n"
                      "server.modules = (\"mod_cgi\", \"mod_accesslog\")\n"
                      "cgi.assign = (\".cgi\" => \"\")\n"
                      "server.errorlog = \"" + root_ + "/error.log\"\n"
                      "accesslog.filename = \"" + root_ + "/access.log\"\n");
  const std::string out = root_ + "/lighttpd.out";
  pid_ = Spawn({"/usr/sbin/lighttpd", "-D", "-f", conf}, out);
  return WaitUp(pid_, port_, why, "lighttpd", out);
}

std::string WebServer::AccessLog() const { return ts::Slurp(root_ + "/access.log"); }
std::vector<std::string> WebServer::Queries() const { return ts::Lines(root_ + "/queries"); }

// ---- tinyproxy ----

Proxy::Proxy(const std::string& root) : root_(root) { fs::create_directories(root_); }
Proxy::~Proxy() { Stop(&pid_); }

// -d keeps tinyproxy in the foreground, for Stop's sake, and with no LogFile set its log lands in
// tinyproxy.out, where Log() reads it.
bool Proxy::Start(std::string* why) {
  port_ = FreePort();
  const std::string conf = root_ + "/tinyproxy.conf";
  ts::WriteFile(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
                      "MaxClients 10\nAllow 127.0.0.1\n");
  const std::string out = root_ + "/tinyproxy.out";
  pid_ = Spawn({"/usr/bin/tinyproxy", "-d", "-c", conf}, out);
  return WaitUp(pid_, port_, why, "tinyproxy", out);
}

std::string Proxy::Log() const { return ts::Slurp(root_ + "/tinyproxy.out"); }

// ---- the raw server ----

RawServer::RawServer(Answer answer) : answer_(std::move(answer)) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_, 8);
  // Port 0 was bound, so the kernel chose a free one; getsockname tells which.
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  // Started last, since Loop uses the listening socket and the pipe set up above.
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  if (stop_[1] >= 0 && write(stop_[1], "x", 1) != 1) {
  }
  // Waits for Loop and the conversations it joins, so a held answer can delay this. The
  // descriptors are closed afterwards because Loop polls them until it ends.
  thread_.join();
  close(listen_);
  close(stop_[0]);
  close(stop_[1]);
}

std::vector<std::string> RawServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawServer::Loop() {
  std::vector<std::thread> talks;
  for (;;) {
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // Checked before accept, so a stop wins over waiting connections.
    if (fds[0].revents) break;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection on its own thread: two updates may talk at once.
    talks.emplace_back([this, fd] {
      std::string req;
      char buf[4096];
      // Stops at the empty line, after 64 KiB, on 5 s of silence or when the peer closes; whatever
      // came is recorded, even a partial request.
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before answering, so a client that has its answer finds its request in
        // Requests(). The lock ends before answer_, which may take long.
        requests_.push_back(req);
      }
      answer_(fd);
      close(fd);
    });
  }
  for (std::thread& t : talks) t.join();
}

namespace {
// send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
// error instead of a SIGPIPE that would end the test.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
// Waits until the peer closes (or 30 s pass).
void HoldUntilClosed(int fd) {
  char buf[256];
  for (int i = 0; i < 300; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
  }
}
}  // namespace

RawServer::Answer RawServer::Send(std::string bytes) {
  return [bytes](int fd) { WriteAll(fd, bytes); };
}

// The lambda just arms the socket; the reset goes out when Loop closes it. The pause before lets
// the peer read the bytes, which a reset could discard.
RawServer::Answer RawServer::SendThenReset(std::string bytes) {
  return [bytes](int fd) {
    WriteAll(fd, bytes);
    usleep(100000);
    linger l{1, 0};  // close with a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  };
}

RawServer::Answer RawServer::SendThenHold(std::string bytes) {
  return [bytes](int fd) {
    WriteAll(fd, bytes);
    HoldUntilClosed(fd);
  };
}

// Each filler line is 212 bytes, so up to about 21 MB of headers go out with no empty line, unless
// the client hangs up first.
RawServer::Answer RawServer::EndlessHeader() {
  return [](int fd) {
    WriteAll(fd, "HTTP/1.0 200 OK\r\n");
    const std::string line = "X-Filler: " + std::string(200, 'f') + "\r\n";
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
    }
  };
}

// `headers` must end each of its lines with \r\n; the empty line after them is added here. No
// Content-Length is supplied.
std::string Answer(const std::string& headers, const std::string& body) {
  return "HTTP/1.0 200 OK\r\n" + headers + "\r\n" + body;
}

}  // namespace kd::sigtest
