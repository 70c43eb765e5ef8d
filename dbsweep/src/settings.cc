// settings.cc - the task's configuration: the OnDemand documents of
// kdconf.nsf, or the PrescheduledConfiguration documents when the program
// runs as plansweep; read once at start.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/config.h"
#include "common/profile.h"
#include "common/scanstate.h"
#include "dbsweep.h"
#include "ovshare/ovshare.h"

KD_EXPORT_PRINT_FIELDS()

namespace kd::db {

int ConfiguredWorkers() {
  char value[32] = {};
  if (OSGetEnvironmentString("DbsweepWorkers", value, sizeof value) && value[0] != '\0') {
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && v >= 1) return static_cast<int>(std::min<long>(v, OVS_MAX_WORKERS));
    ServerLog("DBsweep: DbsweepWorkers=" + kd::scan::VisibleText(value) + " is not a number from 1 to " +
              std::to_string(OVS_MAX_WORKERS) + "; the default is used");
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp<long>(cores, 1, OVS_MAX_WORKERS));
}

STATUS LoadSettings(const char* program) {
  kd::config::SelectTask(kd::config::ConfigTask::kDatabase,
                         kd::config::FormFor(kd::config::ConfigTask::kDatabase, program));
  kd::scan::StartTask(kd::scan::kDatabaseProfile);
  return kd::config::LoadConfiguration();
}

}  // namespace kd::db
