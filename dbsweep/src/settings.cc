// settings.cc - the task's configuration: the OnDemand documents of
// kdconf.nsf, or the PrescheduledConfiguration documents when the program
// runs as plansweep; read once at start.
#include "common/config.h"
#include "common/profile.h"
#include "common/scanstate.h"
#include "dbsweep.h"

KD_EXPORT_PRINT_FIELDS()

namespace kd::db {

int ConfiguredWorkers() { return kd::scan::ConfiguredWorkers("DbsweepWorkers"); }

STATUS LoadSettings(const char* program) {
  kd::config::SelectTask(kd::config::ConfigTask::kDatabase,
                         kd::config::FormFor(kd::config::ConfigTask::kDatabase, program));
  kd::scan::StartTask(kd::scan::kDatabaseProfile);
  return kd::config::LoadConfiguration();
}

}  // namespace kd::db
