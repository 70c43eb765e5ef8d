// support.cc - the end-to-end tests' shared helpers (see support.h).
#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs built programs as child processes and keeps a notesd server alive for a test, using plain
// POSIX calls. One-shot commands go through Run, which spawns with output sent to files, waits
// against a deadline and then reads the files back. Server launches its child itself and holds its
// pid, which is non-zero while there is a child still to be reaped. Its queries go through the nsf
// tool on the same data directory, so they travel the Run path too. Start must come before queries
// that need a live server, and readiness, shutdown and task restarts all rest on WaitFor polling.
extern char** environ;

namespace kd::testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A file for a child's output, named uniquely; "" when none can be made.
std::string CaptureFile() {
  std::string tmpl = TempBase() + "/kdrun-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkstemp fills in the X's in place, hence the writable, NUL-terminated copy. The descriptor is
  // closed at once because the child opens the file again by name.
  int fd = mkstemp(buf.data());
  if (fd < 0) return "";
  close(fd);
  return buf.data();
}

// The child's environment: ours without the names it replaces or drops.
std::vector<std::string> ChildEnvironment(const RunOptions& o) {
  // Compares the text before the first '=', so "PATH=/bin" is tested as "PATH"; an entry without
  // '=' is tested whole.
  auto dropped = [&](const char* entry) {
    const char* eq = std::strchr(entry, '=');
    std::string name(entry, eq ? static_cast<size_t>(eq - entry) : std::strlen(entry));
    for (const std::string& n : o.unset)
      if (n == name) return true;
    for (const auto& [n, v] : o.env)
      if (n == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  // Added after the filtering, so a replaced variable does not also keep its inherited value, and
  // a name given in both `unset` and `env` ends up set.
  for (const auto& [n, v] : o.env) env.push_back(n + "=" + v);
  return env;
}

// Waits for `pid` to end, killing it once `timeout` has passed; answers its
// wait status. A pidfd wakes us the moment it ends; without one, we poll.
int WaitChild(pid_t pid, std::chrono::seconds timeout) {
  int st = 0;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Called by number, with no need for a libc wrapper. A kernel that lacks it returns -1, which
  // selects the sleeping branch below.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    // Asked before the clock is read, so a child that has ended by the deadline is reaped with its
    // own status instead of being killed.
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      ended = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      // Waits at most a second a turn: with 2500 ms left the turns are 1000, 1000 and 500. A
      // timeout or an interrupted poll needs no handling, since the loop asks waitpid again.
      poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 1000ms).count()));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  if (pfd >= 0) close(pfd);
  if (!ended) {
    // The child has not been reaped here, so its pid cannot have passed to another process. The
    // blocking wait then collects it and leaves no zombie.
    kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  return st;
}

}  // namespace

Result Run(const std::vector<std::string>& args, int timeout_seconds) {
  RunOptions o;
  o.timeout = std::chrono::seconds(timeout_seconds);
  return Run(args, o);
}

Result Run(const std::vector<std::string>& args, const RunOptions& o) {
  Result r;
  if (args.empty()) return r;
  const std::string out = o.out_file.empty() ? CaptureFile() : o.out_file;
  const std::string err = o.merge_err ? "" : CaptureFile();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (o.merge_err) {
    // Duplicating the descriptor makes both streams share one file offset. Opening the file twice
    // would give two offsets, and the streams would overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Actions run in the order added, so a relative `out_file` is resolved before the directory
  // changes. The program is executed after it, so a relative args[0] is looked up from `cwd`.
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(o);
  std::vector<char*> envp;
  // These pointers refer into `env`, which must stay alive and unchanged until the spawn has
  // returned.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself. On failure `code` keeps its -1, and the capture
  // files are still read and removed below.
  if (rc == 0) {
    int st = WaitChild(pid, o.timeout);
    // An exit with 3 gives 3; a child killed at the time limit by SIGKILL, signal 9, gives 137.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // A file named by the caller stays the caller's: it is neither read into the result nor deleted.
  if (o.out_file.empty()) {
    r.out = Slurp(out);
    unlink(out.c_str());
  }
  if (!err.empty()) {
    r.err = Slurp(err);
    unlink(err.c_str());
  }
  return r;
}

std::string Bin(const std::string& name) {
  // The quoted name is looked up in the environment at run time; the bare one below is the build's
  // default. An empty variable counts as unset.
  const char* env = std::getenv("KELDOR_BIN");
  return std::string(env && *env ? env : KELDOR_BIN) + "/" + name;
}

Result Nsf(const std::string& data, const std::vector<std::string>& args, const std::string& user,
           const RunOptions& options) {
  std::vector<std::string> full = {Bin("nsf"), "--data", data};
  if (!user.empty()) {
    full.push_back("--user");
    full.push_back(user);
  }
  full.insert(full.end(), args.begin(), args.end());
  return Run(full, options);
}

// Stops calling `ready` as soon as it answers true. Start and Stop depend on this, because their
// conditions reap the child and that can succeed once only.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last question after the deadline catches a change during the final sleep, and means that
  // even a zero limit asks once.
  return ready();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Streams to end of file without asking for a size first, which matters for /proc files, as
  // those report a size of 0.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A final newline adds no empty line, but blank lines inside the file are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the state is tested, since buffered bytes may reach the file only now and a full
  // disk would show up here.
  out.close();
  return static_cast<bool>(out);
}

std::string Eicar() {
  // Assembled, so that no source file holds a copy a scanner would flag.
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

nlohmann::json ItemOf(const nlohmann::json& note, const std::string& name) {
  if (note.is_object() && note.contains("items")) {
    for (const auto& item : note["items"]) {
      if (item.value("name", "") == name) return item;
    }
  }
  return nullptr;
}

std::vector<std::string> Attachments(const nlohmann::json& note) {
  std::vector<std::string> names;
  if (note.is_object() && note.contains("attachments")) {
    // An attachment without a name still adds "", so positions match those in the JSON array.
    for (const auto& a : note["attachments"]) names.push_back(a.value("name", ""));
  }
  return names;
}

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = TempBase() + "/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure `path_` stays empty, which tells the destructor that there is nothing to remove.
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (std::getenv("KELDOR_KEEP_TEST_DATA")) {
    std::fprintf(stderr, "test data kept in %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code form reports file system errors through `ec`; an exception leaving a destructor
  // would end the process.
  fs::remove_all(path_, ec);
}

void WriteServerSettings(const std::string& dir, const std::string& tasks,
                         const std::vector<std::string>& extra) {
  fs::create_directories(dir);
  std::string ini =
      "ServerName=Keldor/Server\nDomain=Keldor\nNSF_HOOKS=notehook\nServerTasks=" + tasks + "\n";
  for (const std::string& line : extra) ini += line + "\n";
  WriteFile(dir + "/notes.ini", ini);
}

Server::Ready Server::TaskReady(const std::string& program) {
  return [program](const Server& s) {
    // The process check comes first because it is cheap and spares starting nsf while the task
    // does not yet exist. `program` is captured by value, as the returned function outlives this
    // call.
    if (s.TaskPid(program) == 0) return false;
    Result st = s.Nsf({"server", "status"});
    if (st.code != 0) return false;
    // The named task's own row: another task's "Ready" says nothing of it.
    std::size_t at = 0;
    while (at < st.out.size()) {
      std::size_t end = st.out.find('\n', at);
      if (end == std::string::npos) end = st.out.size();
      const std::string line = st.out.substr(at, end - at);
      // The added space demands the whole name: "http " does not match a row starting with
      // "httpd".
      if (line.rfind(program + " ", 0) == 0 && line.find("Ready") != std::string::npos) return true;
      at = end + 1;
    }
    return false;
  };
}

Server::Server(std::string dir) : Server(std::move(dir), Options{}) {}

Server::Server(std::string dir, Options options) : dir_(std::move(dir)), options_(std::move(options)) {
  // Reads `dir_`, because the parameter has already been moved from. For "/tmp/x/data" the result
  // is "/tmp/x/notesd.out".
  if (options_.output.empty()) options_.output = (fs::path(dir_).parent_path() / "notesd.out").string();
}

Server::~Server() { Stop(); }

bool Server::Start() {
  failure_.clear();
  if (pid_ > 0) return true;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, options_.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {Bin("notesd"), "--data", dir_};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    failure_ = "cannot start " + args[0] + ": " + std::strerror(rc) + "\n";
    return false;
  }
  pid_ = pid;
  Ready ready = options_.ready ? options_.ready : [](const Server& s) {
    return s.Nsf({"server", "status"}).code == 0;
  };
  bool ended = false;
  // The condition also answers true when the server has died, to end the wait early; `ended` tells
  // that case from a real start.
  bool up = WaitFor(
      [&] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          ended = true;
          // The pid is reaped and may be reused, so it is forgotten at once to keep Stop from
          // signalling a stranger.
          pid_ = 0;
          failure_ = "notesd ended with status " +
                     std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) + "\n";
          return true;
        }
        return ready(*this);
      },
      options_.limit);
  if (ended) return false;
  if (!up) failure_ = "notesd was not up within " + std::to_string(options_.limit.count()) + " ms\n";
  return up;
}

void Server::Stop() {
  // Also guards the call below: kill with pid 0 would signal this process's whole group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st = 0;
  // The condition both tests and reaps, so when it holds there is nothing left to wait for.
  bool gone = WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10s);
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  pid_ = 0;
}

Result Server::Nsf(const std::vector<std::string>& args, const std::string& user) const {
  // Qualified because the member function of the same name hides the free one.
  return testsupport::Nsf(dir_, args, user);
}

nlohmann::json Server::Json(const std::vector<std::string>& args) const {
  Result r = Nsf(args);
  if (r.code != 0) return nlohmann::json();
  // With exceptions turned off, malformed text comes back as a discarded value, which is turned
  // into null below.
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

nlohmann::json Server::List(const std::string& db) const {
  nlohmann::json j = Json({"ls", db, "--json"});
  return j.is_array() ? j : nlohmann::json::array();
}

nlohmann::json Server::Show(const std::string& db, const std::string& note) const {
  return Json({"show", db, note, "--json"});
}

std::string Server::Log() const {
  std::string all;
  std::error_code ec;
  // With `ec`, a missing directory yields no entries instead of throwing. Files are joined in
  // directory order, which is unspecified.
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.path().extension() == ".log") all += Slurp(entry.path().string());
  }
  return all;
}

std::string Server::Output() const { return Slurp(options_.output); }

std::string Server::Report() const {
  return failure_ + "--- notesd output\n" + Output() + "--- server log\n" + Log();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is 0, which asks the kernel to pick a free one; getsockname then reads back
  // which it chose.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

bool Server::RestartTask(const std::string& program, const std::string& setting, const std::string& value) {
  using namespace std::chrono_literals;
  // The setting is written before the task is stopped and loaded, so that the new process finds it
  // at startup.
  const std::string ini = dir_ + "/notes.ini";
  std::string text;
  for (const std::string& line : Lines(ini))
    if (line.rfind(setting + "=", 0) != 0) text += line + "\n";
  text += setting + "=" + value + "\n";
  if (!WriteFile(ini, text)) return false;
  // Remembered so that the final wait accepts a new process only. With 0 there is nothing to quit
  // and the task is just loaded.
  const pid_t old = TaskPid(program);
  if (old != 0) {
    (void)Nsf({"server", "tell", program, "quit"});
    if (!WaitFor([&] { return TaskPid(program) == 0; }, 30s)) return false;
  }
  if (Nsf({"server", "load", program}).code != 0) return false;
  return WaitFor(
      [&] {
        pid_t p = TaskPid(program);
        return p != 0 && p != old && Nsf({"server", "status"}).out.find("Ready") != std::string::npos;
      },
      30s);
}

pid_t Server::TaskPid(const std::string& program) const {
  if (pid_ <= 0) return 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    // Names that are not numbers, such as "self", convert to 0 and are skipped.
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::string stat = Slurp("/proc/" + std::string(e->d_name) + "/stat");
    // The name sits in parentheses and may itself contain some, so the last ')' is the one that
    // closes it: "42 (a) b) S 7" holds the name "a) b".
    std::size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
    if (open_paren == std::string::npos || close_paren == std::string::npos) continue;
    // The kernel keeps the first 15 bytes of a program's name.
    if (stat.substr(open_paren + 1, close_paren - open_paren - 1) != program.substr(0, 15)) continue;
    // A task of this server: its parent is the server, and it has not ended.
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // State Z is a task that has exited but is not yet reaped by the server; counting it would
    // make a finished task look alive.
    if (ppid == pid_ && state != "Z") {
      found = p;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace kd::testsupport
