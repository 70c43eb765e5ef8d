// roadhelp.h - a fresh data directory with a running server, and the nsf
// tool as the tests' way into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace road {

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs a program (no shell) to its end with a time limit.
Result Run(const std::vector<std::string>& args, int timeout_seconds = 60);
std::string Bin(const std::string& name);
std::string Slurp(const std::string& path);
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// The EICAR test file, and a zip of named members.
std::string Eicar();
void WriteFile(const std::string& path, const std::string& bytes);
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members);
std::vector<std::string> ZipMembers(const std::string& path);

// Writes notes.ini into a data directory before the server's first start:
// the settings a new server would write for itself, then the `extra` lines
// ("Name=value"). The server keeps an existing notes.ini as it is, and the
// shared segment reads its sizes from it when the server first starts.
void WriteServerSettings(const std::string& dir, const std::vector<std::string>& extra);

class Server {
 public:
  // Prepares `dir` by starting notesd on it; waits until mailsweep runs.
  explicit Server(const std::string& dir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // nsf --data DIR [--user USER] args...
  Result Nsf(const std::vector<std::string>& args, const std::string& user = "") const;
  nlohmann::json Json(const std::vector<std::string>& args) const;
  // The documents of a database (nsf ls --json); empty when it has none.
  nlohmann::json List(const std::string& db) const;
  nlohmann::json Show(const std::string& db, const std::string& note) const;
  // The server log so far.
  std::string Log() const;
  // Pid of a running task (from /proc), 0 when none.
  pid_t TaskPid(const std::string& program) const;
  void Stop();

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace road
