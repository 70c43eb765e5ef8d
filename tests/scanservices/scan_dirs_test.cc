// The directories a configuration names: a drive maps under the data
// directory, and a directory too long for the file names it must hold is
// refused for the task's default, with one server log line.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/config.h"
#include "common/scanstate.h"
#include "scan_env.h"

namespace kd::scantest {
namespace {

using scan::State;

std::string ServerLogText() {
  std::ifstream in(DataDir() + "/keldor.log");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ScanDirectoriesTest, DrivesMapUnderTheDataDirectory) {
  scan::StartTask(scan::kMailProfile);
  struct Case {
    const char* temp;
    const char* dirty;
    std::string want_temp, want_dirty;
  };
  const Case cases[] = {
      {"D:\\KDA\\", "C:\\DIRTY\\", "/KDA/", "/DIRTY/"},
      {"c:/mailtemp", "E:\\Q\\R\\", "/mailtemp/", "/Q/R/"},
      {"C:\\", "", "/MAILTEMP/", "/DIRTY/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp);
    config::ConfigRecord cfg{};
    std::strcpy(cfg.DetachTemp, c.temp);
    std::strcpy(cfg.MessagesLogFindVirus, c.dirty);
    ASSERT_EQ(scan::BindConfiguration(cfg), 0);
    EXPECT_EQ(State().temp_dir, DataDir() + c.want_temp);
    EXPECT_EQ(State().quarantine_dir, DataDir() + c.want_dirty);
    EXPECT_FALSE(fixtures::ListDir(DataDir()).empty());
  }
  for (const std::string& name : fixtures::ListDir(DataDir()))
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
}

TEST(ScanDirectoriesTest, ATooLongDirectoryGivesTheDefaultAndOneLogLine) {
  scan::StartTask(scan::kMailProfile);
  const std::string long_dir = DataDir() + "/" + std::string(230, 'l') + "/";
  config::ConfigRecord cfg{};
  std::strcpy(cfg.DetachTemp, long_dir.c_str());
  std::strcpy(cfg.MessagesLogFindVirus, long_dir.c_str());
  const std::size_t before = Occurrences(ServerLogText(), "is too long for the file names");
  for (int load = 0; load < 3; ++load) {
    ASSERT_EQ(scan::BindConfiguration(cfg), 0);
    EXPECT_EQ(State().temp_dir, DataDir() + "/MAILTEMP/");
    EXPECT_EQ(State().quarantine_dir, DataDir() + "/DIRTY/");
  }
  // Once per refused setting, not once per load.
  EXPECT_EQ(Occurrences(ServerLogText(), "is too long for the file names") - before, 2u)
      << ServerLogText();

  // A directory that leaves room is used as given.
  const std::string fits = DataDir() + "/" + std::string(150, 'f') + "/";
  std::strcpy(cfg.DetachTemp, fits.c_str());
  ASSERT_EQ(scan::BindConfiguration(cfg), 0);
  EXPECT_EQ(State().temp_dir, fits);
}

testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new ScanEnvironment);

}  // namespace
}  // namespace kd::scantest
