// nsf_fixture.h - runs the built `nsf` as a real process on a fresh data
// directory per test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace nsftest {

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string NsfPath() {
  const char* bin = getenv("KELDOR_BIN");
  return std::string(bin && *bin ? bin : KELDOR_BIN) + "/nsf";
}

class NsfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::filesystem::temp_directory_path().string() + "/nsf-test-XXXXXX";
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back('\0');
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl.data();
    data_ = root_ + "/data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // nsf --data <data> [--user <user>] args..., run from the test's root
  // directory, with an environment free of KELDOR_DATA and KELDOR_USER
  // but for what env_ sets.
  Result Nsf(const std::vector<std::string>& args, const char* user = nullptr,
             bool withData = true) {
    std::vector<std::string> full = {NsfPath()};
    if (withData) {
      full.push_back("--data");
      full.push_back(data_);
    }
    if (user) {
      full.push_back("--user");
      full.push_back(user);
    }
    full.insert(full.end(), args.begin(), args.end());
    return Run(full, root_);
  }

  // Runs a program; its standard output goes to `stdoutPath` when given.
  Result Run(const std::vector<std::string>& args, const std::string& cwd,
             const std::string& stdoutPath = "") {
    Result r;
    std::string out = stdoutPath.empty() ? root_ + "/.out" : stdoutPath;
    std::string err = root_ + "/.err";
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      unsetenv("KELDOR_DATA");
      unsetenv("KELDOR_USER");
      for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (stdoutPath.empty()) r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // Runs nsf and expects success; answers its standard output.
  std::string Ok(const std::vector<std::string>& args, const char* user = nullptr) {
    Result r = Nsf(args, user);
    EXPECT_EQ(r.code, 0) << Describe(args) << "\n" << r.err;
    return r.out;
  }

  nlohmann::json Json(const std::vector<std::string>& args) {
    std::string out = Ok(args);
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << Describe(args) << "\n" << out;
    return j;
  }

  static std::string Describe(const std::vector<std::string>& args) {
    std::string s = "nsf";
    for (const auto& a : args) s += " '" + a + "'";
    return s;
  }

  // A file of the test's root directory with these bytes; answers its path.
  std::string MakeFile(const std::string& name, const std::string& bytes) {
    std::string path = root_ + "/" + name;
    WriteFile(path, bytes);
    return path;
  }

  std::string root_, data_;
  std::vector<std::pair<std::string, std::string>> env_;  // set in the child
};

// "NT0000000A 0123...": the note ID and the universal ID of a stored note.
struct Stored {
  std::string noteid;
  std::string unid;
};

inline Stored ParseStored(const std::string& out) {
  std::smatch m;
  Stored s;
  if (std::regex_match(out, m, std::regex("(NT[0-9A-F]{8}) ([0-9A-F]{32})\n"))) {
    s.noteid = m[1];
    s.unid = m[2];
  }
  return s;
}

// The item of that name in `show --json` output (null when absent).
inline nlohmann::json ItemOf(const nlohmann::json& note, const std::string& name) {
  if (note.contains("items")) {
    for (const auto& item : note["items"]) {
      if (item.value("name", "") == name) return item;
    }
  }
  return nullptr;
}

}  // namespace nsftest
