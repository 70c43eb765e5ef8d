// nsf_fixture.h - runs the built `nsf` as a real process on a fresh data
// directory per test.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace nsftest {

using kd::testsupport::Result;
using kd::testsupport::Slurp;
using kd::testsupport::WriteFile;

inline std::string NsfPath() { return kd::testsupport::Bin("nsf"); }

class NsfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<kd::testsupport::TempDir>("nsf-test");
    root_ = dir_->path();
    ASSERT_FALSE(root_.empty());
    data_ = root_ + "/data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
  }

  void TearDown() override { dir_.reset(); }

  // nsf --data <data> [--user <user>] args..., run from the test's root
  // directory, with an environment free of KELDOR_DATA and KELDOR_USER
  // but for what env_ sets.
  Result Nsf(const std::vector<std::string>& args, const char* user = nullptr) {
    return kd::testsupport::Nsf(data_, args, user ? user : "", Options(root_));
  }

  // Runs a program from `cwd` in that environment; its standard output goes
  // to `stdoutPath` when given.
  Result Run(const std::vector<std::string>& args, const std::string& cwd,
             const std::string& stdoutPath = "") {
    kd::testsupport::RunOptions o = Options(cwd);
    o.out_file = stdoutPath;
    return kd::testsupport::Run(args, o);
  }

  kd::testsupport::RunOptions Options(const std::string& cwd) const {
    kd::testsupport::RunOptions o;
    o.cwd = cwd;
    o.unset = {"KELDOR_DATA", "KELDOR_USER"};
    o.env = env_;
    return o;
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

  std::unique_ptr<kd::testsupport::TempDir> dir_;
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

using kd::testsupport::ItemOf;  // the item of that name in `show --json` output

}  // namespace nsftest
