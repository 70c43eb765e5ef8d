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
  // Settings, the temporary and quarantine directories (defaults MAILTEMP/
  // and DIRTY/ under the data directory, every missing level made 0700).
  kd::scan::BindConfiguration(kd::config::Config());
  kd::scan::State().log_db = kd::config::kLogDatabase;
}

const char* Setting(const char* name) {
  const kd::config::FieldInfo* field = kd::config::FindField(kd::config::ConfigTask::kMail, name);
  if (!field) return "";
  return reinterpret_cast<const char*>(&kd::config::Config()) + field->offset;
}

bool SettingOn(const char* name) { return Setting(name)[0] != 0; }
char SettingFirst(const char* name) { return Setting(name)[0]; }

}  // namespace kd::mail
