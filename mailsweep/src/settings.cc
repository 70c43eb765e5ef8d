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
  thread_local bool started = false;  // each worker has its own state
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


}  // namespace kd::mail
