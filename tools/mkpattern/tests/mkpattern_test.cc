// The mkpattern program and the sample pattern set it builds, loaded by the engine layer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../../platform/vxcore/tests/fixtures.h"
#include "vxcore/vxcore.h"

using namespace fixtures;

namespace {

// The request's user pointer leads back to the vector in Scan, which outlives the VxScan call.
void Collect(const VxFindingReport* r) { static_cast<std::vector<std::string>*>(r->user)->push_back(r->name); }

std::vector<std::string> Scan(const std::string& path) {
  std::vector<std::string> names;
  VxScanRequest req;
  // Fields not set below are thus zero rather than stack leftovers.
  std::memset(&req, 0, sizeof req);
  std::snprintf(req.path, sizeof req.path, "%s", path.c_str());
  req.callback = Collect;
  req.user = &names;
  VxScan(&req);
  return names;
}

// Loads in two steps: a negative result from staging is returned as it is and nothing is
// committed. Otherwise the commit's result is returned, which the tests compare with the pattern
// version, such as 42 for sgt$pkg.042.
int Load(const std::string& dir) {
  std::string spec = dir + "/sgt$pkg.*";
  int v = VxLoadPatterns(VX_LOAD_STAGE, spec.c_str(), 0);
  return v < 0 ? v : VxLoadPatterns(VX_LOAD_COMMIT, spec.c_str(), VX_COMMIT_KEY);
}

int RunTool(const std::string& cmd) {
  // system returns a wait status, so the exit code must be unpacked; -1 stands for a tool that did
  // not exit normally.
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(MkpatternTest, BuildsAContainerTheEngineLoads) {
  TempDir d;
  WriteFile(d / "eicar.ndb", kEicarNdb);
  WriteFile(d / "more.hdb", std::string("# a comment\n") + kTestFileHdb);
  std::string out = d / "sgt$pkg.042";
  // The single quotes keep the shell from expanding $pkg in the output name.
  ASSERT_EQ(RunTool(std::string(KELDOR_BIN) + "/mkpattern -V 42 -o '" + out + "' '" + (d / "eicar.ndb") + "' '" +
                (d / "more.hdb") + "'"),
            0);
  EXPECT_EQ(ReadFile(out).substr(0, 11), "ClamAV-VDB:");
  EXPECT_EQ(Load(d.path()), 42);
  WriteFile(d / "e.com", Eicar());
  // Comparing whole vectors also rules out further findings.
  EXPECT_EQ(Scan(d / "e.com"), std::vector<std::string>{"Test.EICAR.NDB"});
  // Nothing to build from: refused, nothing written.
  WriteFile(d / "empty.ndb", "# nothing\n");
  // A file of comments counts zero signatures, which BuildCud refuses before main opens its
  // temporary file.
  EXPECT_NE(RunTool(std::string(KELDOR_BIN) + "/mkpattern -V 43 -o '" + (d / "sgt$pkg.043") + "' '" + (d / "empty.ndb") +
                "' 2>/dev/null"),
            0);
  EXPECT_NE(access((d / "sgt$pkg.043").c_str(), F_OK), 0);
  VxUnload();
}

TEST(MkpatternTest, SamplePatternSetFindsEicarAndTheTestFile) {
  std::string sample = std::string(KELDOR_BIN) + "/../share/patterns";
  ASSERT_EQ(access((sample + "/sgt$pkg.001").c_str(), R_OK), 0) << "build the sample_patterns target";
  ASSERT_EQ(Load(sample), 1);
  TempDir d;
  WriteFile(d / "e.com", Eicar());
  auto names = Scan(d / "e.com");
  // The order of the findings is checked too, not just their presence.
  EXPECT_EQ(names, (std::vector<std::string>{"Test.EICAR.NDB", "Test.EICAR.HDB"}));
  const char* clam = "/usr/share/clamav-testfiles/clam.exe";
  // The scan of this file is skipped on machines that do not have it.
  if (access(clam, R_OK) == 0) {
    EXPECT_EQ(Scan(clam), std::vector<std::string>{"ClamAV-Test-File"});
  }
  // Both tests load patterns in one process, so each unloads what it loaded.
  VxUnload();
}

}  // namespace
