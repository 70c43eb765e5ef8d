// clamd.cc - the private clamd of the benchmarks and its INSTREAM rate.
#include "clamd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kd::bench {
namespace {

using Clock = std::chrono::steady_clock;
// Largest piece of a file sent at once: 100,000 bytes go out as a chunk of 65,536 and one of
// 34,464.
constexpr size_t kChunk = 64 * 1024;

// An empty file gives an empty string with *ok true; one that cannot be opened gives the same
// string with *ok false. Launch refuses both, ClamdInstreamRate only the second.
std::string ReadAll(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  *ok = f.is_open();
  if (*ok) s << f.rdbuf();
  return s.str();
}

// Used for error messages only, so an unreadable file simply adds no text.
std::string Tail(const std::string& path, size_t max) {
  bool ok = false;
  std::string text = ReadAll(path, &ok);
  return text.size() > max ? "..." + text.substr(text.size() - max) : text;
}

// Callback for nftw in Stop. It returns 0 even when remove fails, because any other value would
// end the walk and leave the remaining entries behind.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  (void)remove(path);  // best effort: what cannot go stays in the temporary directory
  return 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// False for an empty string, so a line that starts with a colon is not taken for a hash.
bool AllHex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The name ending clamd chooses its parser by: kept from the name when it has
// one, otherwise told from the content as the scan tasks' engine does it (a
// container header, a hash line, a logical or a body signature).
std::string Kind(const std::string& path, const std::string& content) {
  static const char* const known[] = {".ndb", ".hdb", ".hsb", ".ldb", ".cud", ".cvd", ".cld", ".mdb", ".msb"};
  // A path without a slash works too: npos + 1 wraps to 0 and the whole name is kept.
  std::string name = Lower(path.substr(path.find_last_of('/') + 1));
  for (const char* ext : known) {
    size_t n = std::strlen(ext);
    // The name must be longer than the ending. The ending comes back in lower case, so "A.NDB"
    // gives ".ndb".
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return ext;
  }
  if (content.rfind("ClamAV-VDB:", 0) == 0) {
    // A signed container carries a long digital signature in its 7th field.
    std::string head = content.substr(0, std::min<size_t>(content.size(), 512));
    std::vector<std::string> fields;
    std::stringstream in(head);
    for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
    // An eighth field shows that the seventh was closed by a colon and not cut off at 512 bytes.
    return fields.size() > 7 && fields[6].size() >= 40 ? ".cvd" : ".cud";
  }
  // The first line that is neither blank nor a comment decides, and only the first 4096 bytes are
  // searched for it.
  std::stringstream lines(content.substr(0, 4096));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.find(';') != std::string::npos && line.find("Target:") != std::string::npos) return ".ldb";
    std::string first = line.substr(0, line.find(':'));
    // 32 hex digits are the length of an MD5, 40 of a SHA-1 and 64 of a SHA-256, so a line of 64
    // digits, a colon and more gives ".hsb".
    if (AllHex(first) && first.size() == 32) return ".hdb";
    if (AllHex(first) && (first.size() == 40 || first.size() == 64)) return ".hsb";
    return ".ndb";
  }
  return ".ndb";
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// clamd into a false result; without it SIGPIPE would end the benchmark.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One reply, up to its terminating NUL; false when the connection ended.
// Only one command is ever outstanding, so nothing follows the NUL.
bool ReadReply(int fd, std::string* reply) {
  reply->clear();
  char buf[512];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A reply may arrive in several pieces, so each piece is searched for the NUL and the text
    // before it is appended.
    const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
    reply->append(buf, nul ? static_cast<size_t>(nul - buf) : static_cast<size_t>(n));
    if (nul) return true;
    if (reply->size() > 4096) return false;  // no reply of clamd is this long
  }
}

// Returns a connected socket that the caller must close, or -1 with *why set.
int Connect(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its NUL as well, which the memcpy below copies with it.
  if (path.size() >= sizeof addr.sun_path) {
    *why = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *why = "connect " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// What one stream did.
struct Stream {
  // Each thread writes only its own Stream, and the totals are read after the join, so no lock is
  // needed.
  long scans = 0;
  Clock::time_point end{};
  std::string failure;  // empty: every reply was right
};

void RunStream(const std::string& socketPath, const std::vector<std::string>& data, const std::vector<ClamdFile>& files,
               size_t start, Clock::time_point deadline, Stream* out) {
  int fd = Connect(socketPath, &out->failure);
  if (fd < 0) return;
  // The z prefix tells clamd that commands end in NUL. They are sent with sizeof, which counts
  // that NUL; strlen would drop it and clamd would keep waiting for the end of the command.
  static const char session[] = "zIDSESSION";
  static const char instream[] = "zINSTREAM";
  static const char end[] = "zEND";
  if (!WriteAll(fd, session, sizeof session)) out->failure = "IDSESSION could not be sent";
  std::string reply;
  // The deadline is checked between files only: a scan begun before it is finished and counted, so
  // a stream can run past it.
  for (size_t k = start; out->failure.empty() && Clock::now() < deadline; ++k) {
    size_t i = k % files.size();
    const std::string& bytes = data[i];
    bool sent = WriteAll(fd, instream, sizeof instream);
    for (size_t at = 0; sent && at < bytes.size(); at += kChunk) {
      size_t n = std::min(kChunk, bytes.size() - at);
      // Every chunk is preceded by its length as four bytes in network order.
      uint32_t len = htonl(static_cast<uint32_t>(n));
      sent = WriteAll(fd, reinterpret_cast<const char*>(&len), sizeof len) && WriteAll(fd, bytes.data() + at, n);
    }
    // A chunk of length zero tells clamd that the file is complete; it does not reply with a
    // verdict before that.
    uint32_t zero = 0;
    sent = sent && WriteAll(fd, reinterpret_cast<const char*>(&zero), sizeof zero);
    if (!sent || !ReadReply(fd, &reply)) {
      out->failure = "connection to clamd ended while scanning " + files[i].path;
      break;
    }
    // "<id>: stream: OK" or "<id>: stream: <name> FOUND"; anything else is an error.
    size_t colon = reply.find(": ");
    // Drops the session's request number: "3: stream: OK" becomes "stream: OK". A reply without ":
    // " is kept whole and fails the check below.
    std::string answer = colon == std::string::npos ? reply : reply.substr(colon + 2);
    bool found = answer.size() > 6 && answer.compare(answer.size() - 6, 6, " FOUND") == 0;
    bool clean = answer == "stream: OK";
    // An error reply is neither found nor clean, so it fails for both kinds of file.
    if (files[i].infected ? !found : !clean) {
      out->failure = "clamd answered \"" + reply + "\" for " + files[i].path + ", which is " +
                     (files[i].infected ? "infected" : "clean");
      break;
    }
    ++out->scans;
  }
  // Taken before the session is closed, so that closing it does not count towards the measured
  // time.
  out->end = Clock::now();
  (void)WriteAll(fd, end, sizeof end);  // the session ends with the connection anyway
  close(fd);
}

}  // namespace

// The sbin directories come first because the PATH of an ordinary user often lacks them. Empty
// PATH entries are skipped.
std::string Clamd::Binary() {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    std::string p = d + "/clamd";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

Clamd::~Clamd() { Stop(); }

// May be called repeatedly: Launch, its timeout and the destructor all use it. The daemon is ended
// before its directory is removed, so it no longer writes there.
void Clamd::Stop() {
  if (pid_ > 0) {
    (void)kill(pid_, SIGTERM);  // it may have ended already; waitpid below collects it either way
    int status = 0;
    auto limit = Clock::now() + std::chrono::seconds(10);
    // 0 means the child is still running. Its pid or an error ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > limit) {
        (void)kill(pid_, SIGKILL);  // did not stop in time; the wait below reaps it
        (void)waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Once reaped, the number can be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  // FTW_DEPTH visits the contents before their directory, as remove needs an empty one; FTW_PHYS
  // keeps the walk from following symbolic links out of it.
  if (!dir_.empty()) {
    (void)nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);  // best effort, see RemoveEntry
    dir_.clear();
  }
}

Clamd::Status Clamd::Launch(const std::vector<std::string>& signatures, std::string* why, int waitSeconds) {
  // Ends a daemon left from an earlier Launch, so one object can be launched again, also after a
  // failure.
  Stop();
  const std::string binary = Binary();
  if (binary.empty()) {
    *why = kClamdNotInstalled;
    return Status::kNotInstalled;
  }
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kd-clamd.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    *why = std::string("cannot make a directory for clamd: ") + std::strerror(errno);
    return Status::kFailed;
  }
  // Set at once, so that whichever step fails later, the next Stop removes the directory.
  dir_ = buf.data();
  const std::string db = dir_ + "/db", tmp = dir_ + "/tmp";
  if (mkdir(db.c_str(), 0700) != 0 || mkdir(tmp.c_str(), 0700) != 0) {
    *why = std::string("cannot make clamd's directories: ") + std::strerror(errno);
    return Status::kFailed;
  }
  for (size_t i = 0; i < signatures.size(); ++i) {
    bool ok = false;
    std::string content = ReadAll(signatures[i], &ok);
    if (!ok || content.empty()) {
      *why = "cannot read the signature file " + signatures[i];
      return Status::kFailed;
    }
    // The index keeps copies apart when two files share a name: a hash file given second becomes
    // "s1.hdb".
    std::string copy = db + "/s" + std::to_string(i) + Kind(signatures[i], content);
    std::ofstream out(copy, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check, so that an error in flushing the last bytes is noticed too.
    out.close();
    if (!out) {
      *why = "cannot write " + copy;
      return Status::kFailed;
    }
  }
  socket_ = dir_ + "/clamd.sock";
  // Connect would refuse such a path on every Ping, and the launch would only fail after the whole
  // wait.
  if (socket_.size() >= sizeof(sockaddr_un::sun_path)) {
    *why = "the socket path " + socket_ + " is too long for a local socket (set TMPDIR shorter)";
    return Status::kFailed;
  }
  const std::string conf = dir_ + "/clamd.conf", output = dir_ + "/clamd.out";
  {
    // No TCP socket, no user switch, no updater: a daemon of this process alone.
    // The scan options are those of the scan tasks' engine: heuristics,
    // limits exceeded and encrypted containers are findings; no bytecode.
    std::ofstream c(conf);
    // Foreground keeps clamd in the forked process, so pid_ stays the daemon's own and waitpid and
    // kill reach it.
    c << "LocalSocket " << socket_ << "\n"
      << "LocalSocketMode 600\n"
      << "DatabaseDirectory " << db << "\n"
      << "TemporaryDirectory " << tmp << "\n"
      << "LogFile " << dir_ << "/clamd.log\n"
      << "Foreground yes\n"
      << "MaxThreads 32\n"
      << "StreamMaxLength 100M\n"
      << "DisableCache yes\n"
      << "Bytecode no\n"
      << "HeuristicAlerts yes\n"
      << "AlertExceedsMax yes\n"
      << "AlertEncrypted yes\n";
    c.close();
    if (!c) {
      *why = "cannot write " + conf;
      return Status::kFailed;
    }
  }
  // Everything the child needs is made before the fork: after it, the child
  // only redirects its output and runs clamd.
  const std::string confArg = "--config-file=" + conf;
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(confArg.c_str()), nullptr};
  // O_CLOEXEC closes this descriptor when clamd starts; the copies dup2 makes on standard output
  // and error stay open.
  int outFd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outFd < 0) {
    *why = "cannot create " + output + ": " + std::strerror(errno);
    return Status::kFailed;
  }
  // Noted before the fork: the death signal covers only a parent that ends after prctl. If it
  // ended earlier, getppid differs and the child gives up.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    close(outFd);
    return Status::kFailed;
  }
  if (pid == 0) {
    // Ends with this process, even if it ends without the destructor.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
    if (dup2(outFd, STDOUT_FILENO) < 0 || dup2(outFd, STDERR_FILENO) < 0) _exit(126);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0) _exit(126);
    execv(argv[0], argv);
    // Reached only when execv fails, and reported as "status 127". _exit leaves the parent's exit
    // handlers and its copied output buffers alone.
    _exit(127);
  }
  close(outFd);
  pid_ = pid;
  auto limit = Clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    int status = 0;
    // Checked before the ping, so a daemon that refuses its configuration or signatures is
    // reported at once with its output and not after the full wait.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      *why = "clamd ended before it answered (" +
             (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             "):\n" + Tail(output, 2000);
      return Status::kFailed;
    }
    if (Ping()) return Status::kRunning;
    if (Clock::now() > limit) {
      *why = "clamd did not answer PING within " + std::to_string(waitSeconds) + " s:\n" + Tail(output, 2000);
      // Comes after the message is built, because Stop deletes the output file that Tail reads.
      Stop();
      return Status::kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Clamd::Ping() const {
  if (pid_ <= 0) return false;
  std::string why;
  int fd = Connect(socket_, &why);
  if (fd < 0) return false;
  static const char ping[] = "zPING";
  std::string reply;
  // Sent outside a session, so the reply has no request number and must be exactly "PONG".
  bool ok = WriteAll(fd, ping, sizeof ping) && ReadReply(fd, &reply) && reply == "PONG";
  close(fd);
  return ok;
}

double ClamdInstreamRate(const Clamd& clamd, const std::vector<ClamdFile>& files, int streams, double seconds,
                         std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  // Tested before running(), so a missing clamd is reported as skipped and not as failed.
  if (Clamd::Binary().empty()) {
    reason = kClamdNotInstalled;
    return kClamdSkipped;
  }
  if (!clamd.running()) {
    reason = "clamd is not running";
    return kClamdFailed;
  }
  if (files.empty() || streams < 1) {
    reason = "nothing to scan";
    return kClamdFailed;
  }
  std::vector<std::string> data(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    bool ok = false;
    data[i] = ReadAll(files[i].path, &ok);
    if (!ok) {
      reason = "cannot read " + files[i].path;
      return kClamdFailed;
    }
  }
  // Sized before the first thread starts and not resized afterwards, as the threads hold pointers
  // to its elements.
  std::vector<Stream> out(static_cast<size_t>(streams));
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int s = 0; s < streams; ++s) {
    // Spreads the starts evenly over the list: with 400 files and 8 streams, stream 3 begins at
    // file 150.
    size_t start = files.size() * static_cast<size_t>(s) / static_cast<size_t>(streams);
    // std::thread copies its arguments, so cref passes the file contents by reference. Both
    // vectors outlive the threads, which are joined below.
    threads.emplace_back(RunStream, clamd.socket_path(), std::cref(data), std::cref(files), start, deadline,
                         &out[static_cast<size_t>(s)]);
  }
  for (auto& t : threads) t.join();
  long scans = 0;
  Clock::time_point last = t0;
  for (const Stream& s : out) {
    // One failed stream voids the whole rate; with several, the first in stream order gives the
    // reason.
    if (!s.failure.empty()) {
      reason = s.failure;
      return kClamdFailed;
    }
    scans += s.scans;
    last = std::max(last, s.end);
  }
  // Divides by the time until the last stream finished, not by the seconds asked for: 1200 scans
  // ending after 3.2 s give 375 a second, even if 3 s were asked.
  double span = std::chrono::duration<double>(last - t0).count();
  if (scans == 0 || span <= 0) {
    reason = "no file was scanned";
    return kClamdFailed;
  }
  // Removes a message left from an earlier call that used the same string.
  reason.clear();
  return static_cast<double>(scans) / span;
}

}  // namespace kd::bench
