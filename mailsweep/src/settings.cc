// settings.cc - the mail task's configuration: the MailConfiguration
// documents of kdconf.nsf, reloaded before every mail, and the scan state
// pointed at what they say.
#include "common/config.h"
#include "common/profile.h"
#include "common/scanstate.h"
#include "mailsweep.h"

KD_EXPORT_PRINT_FIELDS()

namespace kd::mail {

void LoadSettings() {
  static bool started = false;
  if (!started) {
    kd::config::SelectTask(kd::config::ConfigTask::kMail, kd::config::kMailForm);
    kd::scan::StartTask(kd::scan::kMailProfile);
    started = true;
  }
  kd::config::LoadConfiguration();
  kd::config::ConfigRecord& c = kd::config::Config();
  kd::scan::ScanState& s = kd::scan::State();
  DirectorySetting(s.temp_dir, sizeof s.temp_dir, c.DetachTemp, kDefaultTempDir);
  DirectorySetting(s.quarantine_dir, sizeof s.quarantine_dir, c.MessagesLogFindVirus,
                   kDefaultQuarantineDir);
  s.settings.action_on_virus = c.ActionOnVirus;
  s.settings.action_on_non_clean = c.ActionOnNonClean;
  s.settings.action_on_infected_file = c.ActionOnInfectedFile;
  s.settings.messages_user_group = c.MessagesUserGroup;
  s.log_db = kd::config::kLogDatabase;
}

const char* Setting(const char* name) {
  const kd::config::FieldInfo* field = kd::config::FindField(kd::config::ConfigTask::kMail, name);
  if (!field) return "";
  return reinterpret_cast<const char*>(&kd::config::Config()) + field->offset;
}

bool SettingOn(const char* name) { return Setting(name)[0] != 0; }
char SettingFirst(const char* name) { return Setting(name)[0]; }

}  // namespace kd::mail
