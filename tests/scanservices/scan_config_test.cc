// The scan state bound to the configuration record: settings and the
// temporary and quarantine directories.
#include <sys/stat.h>

#include <cstring>

#include "common/config.h"
#include "common/scanstate.h"
#include "scan_env.h"

namespace kd::scantest {
namespace {

using scan::State;

// A path that cannot be read gives 0, which no check here accepts. The mask drops the file type
// and keeps the permission bits, including setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

TEST(ScanBindConfigurationTest, SettingsAndDirectoriesByTask) {
  config::ConfigRecord cfg{};
  std::strcpy(cfg.ActionOnVirus, "A");
  std::strcpy(cfg.ActionOnNonClean, "Q");
  std::strcpy(cfg.ActionOnInfectedFile, "K");
  std::strcpy(cfg.MessagesUserGroup, "Admins");
  // A relative name with a backslash: it becomes "/spool/rep/" under the data directory.
  std::strcpy(cfg.RepDetachTemp, "spool\\rep");
  std::string absolute = DataDir() + "/abs/temp";
  std::strcpy(cfg.DetachTemp, absolute.c_str());

  struct Case {
    const scan::ScanProfile* profile;
    std::string temp;
  };
  // Mail and database tasks take DetachTemp, the replication task RepDetachTemp. The absolute path
  // is kept and only gains its closing slash.
  const Case cases[] = {
      {&scan::kMailProfile, absolute + "/"},
      {&scan::kReplicationProfile, DataDir() + "/spool/rep/"},
      {&scan::kDatabaseProfile, absolute + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile->name);
    scan::StartTask(*c.profile);
    ASSERT_EQ(scan::BindConfiguration(cfg), 0);
    EXPECT_EQ(State().temp_dir, c.temp);
    EXPECT_EQ(State().quarantine_dir, DataDir() + "/DIRTY/");
    // Binding also creates the directories, open to their owner alone.
    EXPECT_EQ(ModeOf(c.temp), 0700u);
    EXPECT_EQ(ModeOf(DataDir() + "/DIRTY"), 0700u);
    // The settings follow the record as it is reloaded.
    EXPECT_EQ(State().settings.on_virus, config::Action::kClean);
    EXPECT_EQ(State().settings.on_non_clean, config::Action::kQuarantine);
    EXPECT_TRUE(State().settings.copy_infected);
    EXPECT_EQ(State().messages_user_group, cfg.MessagesUserGroup);
  }

  // Empty settings: the task's default directories.
  config::ConfigRecord empty{};
  const std::pair<const scan::ScanProfile*, const char*> defaults[] = {
      {&scan::kMailProfile, "/MAILTEMP/"},
      {&scan::kReplicationProfile, "/REPTEMP/"},
      {&scan::kDatabaseProfile, "/DBTEMP/"},
  };
  for (const auto& [profile, dir] : defaults) {
    SCOPED_TRACE(profile->name);
    scan::StartTask(*profile);
    ASSERT_EQ(scan::BindConfiguration(empty), 0);
    EXPECT_EQ(State().temp_dir, DataDir() + dir);
    EXPECT_EQ(ModeOf(DataDir() + dir), 0700u);
  }

  // A directory that cannot be made is reported.
  fixtures::WriteFile(DataDir() + "/plainfile", "x");
  // MessagesLogFindVirus names the quarantine directory. "plainfile" is a regular file, so no
  // directory can be made below it and binding answers ERR_IO.
  std::strcpy(empty.MessagesLogFindVirus, "plainfile/sub");
  EXPECT_EQ(scan::BindConfiguration(empty), ERR_IO);
}

// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it; the variable only gives the call a place.
testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new ScanEnvironment);

}  // namespace
}  // namespace kd::scantest
