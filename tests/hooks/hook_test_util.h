// hook_test_util.h - a data directory whose notes.ini loads the test hook,
// running the probe program, and reading what the hook recorded.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/notes.h"

extern char** environ;

namespace kd::hooktest {

class DataDir {
 public:
  explicit DataDir(const std::string& hooks = "testhook") {
    char tmpl[] = "/tmp/kdhook-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
    WriteIni("ServerName=Test/Server\nDomain=Testdom\nNSF_HOOKS=" + hooks + "\n");
  }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& n) const { return path_ + "/" + n; }
  void WriteIni(const std::string& text) const { std::ofstream(file("notes.ini")) << text; }
  void Refuse(const std::string& subject) const { std::ofstream(file("testhook.refuse")) << subject << "\n"; }
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(file(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The hook's recorded calls that start with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& l : Lines("testhook.calls"))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  std::string path_;
};

struct Run {
  int code = -1;
  std::string out, err;
};

// Runs a program of the build with the data directory and user given by the
// environment, as the server starts its tasks.
inline Run RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dataDir, const std::string& user,
                      const std::string& scratch = "") {
  Run r;
  const std::string& where = scratch.empty() ? dataDir : scratch;
  std::string outPath = where + "/.run.out", errPath = where + "/.run.err";
  std::vector<std::string> all = {std::string(KELDOR_BIN) + "/" + program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"KELDOR_DATA=" + dataDir, "KELDOR_USER=" + user};
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "KELDOR_DATA=", 12) != 0 && strncmp(*e, "KELDOR_USER=", 12) != 0) env.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

inline std::string Subject(DBHANDLE hDB, NOTEID id) {
  NOTEHANDLE h = NULLHANDLE;
  if (NSFNoteOpen(hDB, id, 0, &h) != NOERROR) return "<not stored>";
  char buf[256] = {0};
  NSFItemGetText(h, "Subject", buf, sizeof buf);
  NSFNoteClose(h);
  return buf;
}

}  // namespace kd::hooktest
