// settings.cc - the task's configuration: the ReplicationConfiguration
// documents of kdconf.nsf, reloaded before every event, the scan state
// pointed at them, and the task's notes.ini settings.
#include <cstdlib>

#include "common/config.h"
#include "common/profile.h"
#include "common/scanstate.h"
#include "repsweep.h"

KD_EXPORT_PRINT_FIELDS()

namespace kd::rep {
namespace {

// A whole number from notes.ini within [0, max], else `fallback`.
unsigned Setting(const char* name, unsigned fallback, unsigned max) {
  char value[32];
  if (OSGetEnvironmentString(name, value, sizeof value) && value[0]) {
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && v >= 0 && static_cast<unsigned long>(v) <= max)
      return static_cast<unsigned>(v);
  }
  return fallback;
}

}  // namespace

void LoadSettings() {
  thread_local bool started = false;  // the profile is each thread's own
  if (!started) {
    kd::config::SelectTask(kd::config::ConfigTask::kReplication, kd::config::kReplicationForm);
    kd::scan::StartTask(kd::scan::kReplicationProfile);
    started = true;
  }
  kd::config::LoadConfiguration();
  // Settings, the temporary and quarantine directories (defaults REPTEMP/
  // and DIRTY/ under the data directory, every missing level made 0700).
  kd::scan::BindConfiguration(kd::config::Config());
  kd::scan::State().log_db = kd::config::kLogDatabase;
}

// Tests shorten both; a site leaves them alone.
unsigned ReadyWaitSeconds() { return Setting("RepsweepReadyWait", 10, 600); }
unsigned QuietDelayLimitMs() { return Setting("RepsweepQuietDelay", 10000, 10000); }

}  // namespace kd::rep
