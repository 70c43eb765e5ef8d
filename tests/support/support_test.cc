// support_test.cc - the shared test helpers do what the suites rely on: a
// program's status, output and environment as it had them, a hung program
// killed at its limit, temporary directories gone unless kept, and a server
// that cannot come up reported at once.
#include "support/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using namespace std::chrono_literals;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // A null value means the variable is absent for the whole scope, which differs from being set to
  // an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Remembers whether the variable existed at all, so that one set to "" comes back as "" and
    // one that was absent is removed again. The text is copied into old_ because the pointer from
    // getenv may not survive the setenv below.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Each row is a shell script with the options it runs under and the status, output and error text
// expected of it.
TEST(Run, StatusOutputAndEnvironmentOfTheProgram) {
  ts::TempDir dir("support-run");
  ASSERT_FALSE(dir.path().empty());
  ScopedEnv keep("KD_SUPPORT_KEEP", "inherited");
  ScopedEnv drop("KD_SUPPORT_DROP", "inherited");
  struct Case {
    const char* what;
    std::string script;
    ts::RunOptions options;
    int code;
    std::string out, err;
  };
  ts::RunOptions env;
  // The value holds a blank and a backslash, a b\c once the literal is read, and must arrive
  // unaltered.
  env.env = {{"KD_SUPPORT_NEW", "a b\\c"}, {"KD_SUPPORT_KEEP", "replaced"}};
  env.unset = {"KD_SUPPORT_DROP"};
  ts::RunOptions cwd;
  cwd.cwd = dir.path();
  ts::RunOptions merged;
  merged.merge_err = true;
  ts::RunOptions toFile;
  toFile.out_file = dir.Sub("out.txt");
  // A signal shows as 128 plus its number, so SIGTERM gives 143. The binary row passes the length
  // 3 explicitly, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"exit status and both streams apart", "echo out; echo err >&2; exit 3", {}, 3, "out\n", "err\n"},
      {"ended by a signal", "kill -TERM $$", {}, 128 + 15, "", ""},
      {"binary output kept whole", "printf 'a\\000b'", {}, 0, std::string("a\0b", 3), ""},
      {"standard input is empty", "cat; echo done", {}, 0, "done\n", ""},
      {"environment inherited", "echo $KD_SUPPORT_KEEP", {}, 0, "inherited\n", ""},
      {"variables set, replaced and left out",
       "printf '%s|%s|%s\\n' \"$KD_SUPPORT_NEW\" \"$KD_SUPPORT_KEEP\" \"${KD_SUPPORT_DROP-none}\"", env, 0,
       "a b\\c|replaced|none\n", ""},
      {"working directory", "pwd", cwd, 0, dir.path() + "\n", ""},
      {"standard error joins output in order", "echo 1; echo 2 >&2; echo 3", merged, 0, "1\n2\n3\n", ""},
      {"standard output to a file", "echo to file; echo err >&2", toFile, 0, "", "err\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::Result r = ts::Run({"/bin/sh", "-c", c.script}, c.options);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The row with out_file left its output here, so this can be read only after the loop.
  EXPECT_EQ(ts::Slurp(dir.Sub("out.txt")), "to file\n");
  // A program that does not exist.
  EXPECT_EQ(ts::Run({dir.Sub("nothing-here")}).code, -1);
}

TEST(Run, AProgramPastItsLimitIsKilled) {
  auto start = std::chrono::steady_clock::now();
  // The exec turns the shell itself into sleep, so the killed process is the sleeper and no child
  // lives on holding the output pipe.
  ts::Result r = ts::Run({"/bin/sh", "-c", "echo started; exec sleep 30"}, 1);
  auto took = std::chrono::steady_clock::now() - start;
  // SIGKILL is 9, so the status is 137. Output written before the kill must still be returned.
  EXPECT_EQ(r.code, 128 + 9);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, 10s);
  // The lower bound shows that the program had its second; 900ms leaves some slack for timing.
  EXPECT_GE(took, 900ms);
}

TEST(TempDir, GoesWithEverythingInItUnlessKept) {
  std::string gone, kept;
  {
    // Declared before the directory and therefore destroyed after it, so the variable is still in
    // this state when the TempDir destructor runs. The same order matters in the second block.
    ScopedEnv unset("KELDOR_KEEP_TEST_DATA", nullptr);
    ts::TempDir d("support-temp");
    gone = d.path();
    ASSERT_TRUE(fs::is_directory(gone));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(fs::path(gone).filename().string().rfind("support-temp-", 0), 0u) << gone;
    fs::create_directories(d.Sub("a/b"));
    ASSERT_TRUE(ts::WriteFile(d.Sub("a/b/file"), "x"));
  }
  EXPECT_FALSE(fs::exists(gone));
  {
    ScopedEnv keep("KELDOR_KEEP_TEST_DATA", "1");
    ts::TempDir d("support-temp");
    kept = d.path();
    ASSERT_TRUE(ts::WriteFile(d.Sub("file"), "x"));
  }
  EXPECT_EQ(ts::Slurp(kept + "/file"), "x");
  std::error_code ec;
  // The kept directory is the test's own to remove; the error_code form does not throw.
  fs::remove_all(kept, ec);
}

TEST(Server, AServerThatEndsAtOnceIsReportedWithoutWaitingOut) {
  ts::TempDir dir("support-server");
  ts::Server::Options options;
  options.args = {"--no-such-option"};
  // The limit is twice the 10s allowed below, so passing proves that Start did not sit it out.
  options.limit = 20s;
  ts::Server s(dir.Sub("data"), options);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Start());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(s.running());
  std::string report = s.Report();
  EXPECT_NE(report.find("notesd ended with status"), std::string::npos) << report;
  EXPECT_NE(report.find("--no-such-option"), std::string::npos) << report;  // its own complaint
}

}  // namespace
