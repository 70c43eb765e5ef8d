// support.h - what the end-to-end tests share: running a built program as a
// real process, waiting for a condition, files read and written whole, a
// temporary directory that removes itself, and a running notesd on a data
// directory with the nsf tool as the way into it.
//
// Free of the test framework, so that benchmarks can use it too. Not thread
// safe where it says so; everything else may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kd::testsupport {

// What a finished program left: its exit status (128 + signal when a signal
// ended it, -1 when it could not be started) and what it wrote.
struct Result {
  int code = -1;
  std::string out, err;
};

struct RunOptions {
  // A program still running after this long is killed (SIGKILL).
  std::chrono::seconds timeout{60};
  // The program's working directory; empty: this process's.
  std::string cwd;
  // Variables set for the program, and names left out of its environment;
  // the rest of this process's environment is passed on.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
  // Standard output goes to this file (opened for writing, truncated)
  // instead of into Result::out.
  std::string out_file;
  // Standard error joins standard output, in the order written.
  bool merge_err = false;
};

// Runs args[0] (a path; no shell, no search) with the arguments that follow,
// standard input /dev/null, to its end or its time limit.
Result Run(const std::vector<std::string>& args, int timeout_seconds = 60);
Result Run(const std::vector<std::string>& args, const RunOptions& options);

// A program of the build: $KELDOR_BIN/name, else the build's own bin path.
std::string Bin(const std::string& name);

// nsf --data DATA [--user USER] args...; no --user when `user` is empty.
Result Nsf(const std::string& data, const std::vector<std::string>& args,
           const std::string& user = "", const RunOptions& options = {});

// Polls `ready` every 50 ms until it holds or `limit` has passed; answers
// its last value.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// A file's bytes ("" when it cannot be read); its lines without their ends.
std::string Slurp(const std::string& path);
std::vector<std::string> Lines(const std::string& path);
// Writes (replaces) a file with these bytes; false when it cannot.
bool WriteFile(const std::string& path, const std::string& bytes);
// Writes notes.ini into a data directory before a server's first start: the
// settings a new server writes for itself (server name, domain, the note
// hook) with these ServerTasks, then the `extra` lines ("Name=value"). The
// server keeps an existing notes.ini as it is.
void WriteServerSettings(const std::string& dir, const std::string& tasks,
                         const std::vector<std::string>& extra);

// The standard anti-virus test file.
std::string Eicar();

// Of a document as `nsf show --json` gives it: the item of that name (the
// first, when it has several; null json when none), and the names of its
// attachments in order.
nlohmann::json ItemOf(const nlohmann::json& note, const std::string& name);
std::vector<std::string> Attachments(const nlohmann::json& note);

// A fresh directory under $TMPDIR (else /tmp), named `tag`-XXXXXX, removed
// with everything in it when the object goes, unless KELDOR_KEEP_TEST_DATA
// is set: then it stays, and its path is written to standard error.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "keldor");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// notesd on one data directory, as a child of this process. Not thread safe.
// A loopback TCP port that was free a moment ago (for a server a test
// starts; another process may take it meanwhile, as with any such port).
int FreePort();

class Server {
 public:
  // When the server counts as up, asked every 50 ms after it is started.
  using Ready = std::function<bool(const Server&)>;

  struct Options {
    // Further notesd arguments, after --data DIR.
    std::vector<std::string> args;
    // File for the server's standard output and error (appended to, so a
    // restart adds to it); empty: notesd.out beside the data directory.
    std::string output;
    // Empty: the server answers `nsf server status`.
    Ready ready;
    std::chrono::milliseconds limit{30000};
  };

  // Up once `program` runs as the server's task and the status says it is
  // ready (a task says so once it has set itself up, e.g. owns its queue).
  static Ready TaskReady(const std::string& program);

  explicit Server(std::string dir);
  Server(std::string dir, Options options);
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts notesd --data DIR (making DIR when missing) and waits until it is
  // up. False when it could not be started, ended, or was not up in time
  // (it is then still stopped by Stop or the destructor); Report() says why.
  bool Start();
  // SIGTERM, then SIGKILL after 10 s; nothing when not running.
  void Stop();
  bool running() const { return pid_ > 0; }

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // nsf on the server's data directory.
  Result Nsf(const std::vector<std::string>& args, const std::string& user = "") const;
  // The parsed standard output of a successful nsf; null json otherwise.
  nlohmann::json Json(const std::vector<std::string>& args) const;
  // The documents of a database (nsf ls --json); empty when it has none.
  nlohmann::json List(const std::string& db) const;
  // One document (nsf show --json); null json when it cannot be shown.
  nlohmann::json Show(const std::string& db, const std::string& note) const;

  // The server's logs so far (the data directory's *.log files).
  std::string Log() const;
  // What the server wrote to its standard output and error so far.
  std::string Output() const;
  // Both, for a failure message.
  std::string Report() const;
  // Pid of a running task of this server by program name, 0 when none.
  pid_t TaskPid(const std::string& program) const;
  // Sets `setting=value` in the data directory's notes.ini (in place of an
  // earlier line of it), tells the task to quit and loads it again, so that
  // it reads it. False when the task did not come back ready in time.
  bool RestartTask(const std::string& program, const std::string& setting, const std::string& value);

 private:
  std::string dir_;
  Options options_;
  pid_t pid_ = 0;
  std::string failure_;
};

}  // namespace kd::testsupport
