// The private clamd of the benchmarks: it loads the signature files it is
// given whatever their names, its INSTREAM replies are checked against what
// each file should give, and it goes away with its directory.
#include "clamd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../../platform/vxcore/tests/fixtures.h"

namespace {

namespace fs = std::filesystem;
using kd::bench::Clamd;
using kd::bench::ClamdFile;
using kd::bench::ClamdInstreamRate;
using namespace fixtures;

constexpr char kTestFile[] = "/usr/share/clamav-testfiles/clam.exe";

class ClamdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Clamd::Binary().empty()) GTEST_SKIP() << kd::bench::kClamdNotInstalled;
    ASSERT_EQ(access(kTestFile, R_OK), 0) << kTestFile << " missing (clamav-testfiles)";
    WriteFile(dir_ / "eicar.com", Eicar());
    WriteFile(dir_ / "clam.exe", ReadFile(kTestFile));
    WriteFile(dir_ / "clean.bin", Filler(200 * 1000, 7));  // more than one 64 KiB chunk
    files_ = {{dir_ / "eicar.com", true}, {dir_ / "clam.exe", true}, {dir_ / "clean.bin", false}};
  }
  TempDir dir_;
  std::vector<ClamdFile> files_;
};

// Pattern files as the scan tasks name them: the kind comes from the content.
TEST_F(ClamdTest, LoadsPatternFilesByTheirContent) {
  std::string sample = std::string(KELDOR_BIN) + "/../share/patterns/sgt$pkg.001";
  ASSERT_TRUE(fs::exists(sample)) << "sample pattern set missing: " << sample;
  WriteFile(dir_ / "sgt$pkg.001", kEicarNdb);
  WriteFile(dir_ / "sgt$pkg.002", kTestFileHdb);
  WriteFile(dir_ / "both.hdb", std::string(kTestFileHdb));
  WriteFile(dir_ / "eicar.ndb", kEicarNdb);
  struct Case {
    const char* name;
    std::vector<std::string> signatures;
  } cases[] = {
      {"body and hash files named sgt$pkg.NNN", {dir_ / "sgt$pkg.001", dir_ / "sgt$pkg.002"}},
      {"the sample container set", {sample}},
      {"files named by their kind", {dir_ / "eicar.ndb", dir_ / "both.hdb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clamd clamd;
    std::string why;
    ASSERT_EQ(clamd.Launch(c.signatures, &why), Clamd::Status::kRunning) << why;
    EXPECT_GT(ClamdInstreamRate(clamd, files_, 2, 0.2, &why), 0) << why;
  }
}

TEST_F(ClamdTest, AWrongReplyIsAFailureNamingTheFile) {
  Clamd clamd;
  std::string why;
  ASSERT_EQ(clamd.Launch({dir_ / "sgt$pkg.001"}, &why), Clamd::Status::kFailed) << "no such file";
  WriteFile(dir_ / "sgt$pkg.001", kEicarNdb);
  ASSERT_EQ(clamd.Launch({dir_ / "sgt$pkg.001"}, &why), Clamd::Status::kRunning) << why;
  // The engine's test file is not infected under the body signature alone.
  EXPECT_EQ(ClamdInstreamRate(clamd, files_, 1, 0.2, &why), kd::bench::kClamdFailed);
  EXPECT_NE(why.find("clam.exe"), std::string::npos) << why;
  std::vector<ClamdFile> cleanAsInfected = {{dir_ / "clean.bin", true}};
  EXPECT_EQ(ClamdInstreamRate(clamd, cleanAsInfected, 3, 0.2, &why), kd::bench::kClamdFailed);
  EXPECT_NE(why.find("stream: OK"), std::string::npos) << why;
  std::vector<ClamdFile> right = {files_[0], files_[2]};
  EXPECT_GT(ClamdInstreamRate(clamd, right, 3, 0.2, &why), 0) << why;
}

TEST_F(ClamdTest, GoesAwayWithItsDirectory) {
  WriteFile(dir_ / "sgt$pkg.001", kEicarNdb);
  std::string socket;
  {
    Clamd clamd;
    std::string why;
    ASSERT_EQ(clamd.Launch({dir_ / "sgt$pkg.001"}, &why), Clamd::Status::kRunning) << why;
    socket = clamd.socket_path();
    ASSERT_TRUE(clamd.Ping());
  }
  EXPECT_FALSE(fs::exists(fs::path(socket).parent_path()));
  Clamd idle;
  EXPECT_FALSE(idle.Ping());
  std::string why;
  EXPECT_EQ(ClamdInstreamRate(idle, files_, 1, 0.1, &why), kd::bench::kClamdFailed);
}

}  // namespace
