// workers.cc - the worker count of a scan task (see scanstate.h).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/scanstate.h"
#include "ovshare/ovshare.h"
#include "platform/notes.h"

namespace kd::scan {

// Reads the worker count from the named setting if its whole value is a decimal number of at least
// 1, capped at OVS_MAX_WORKERS; otherwise falls back to the number of online cores.
int ConfiguredWorkers(const char* name) {
  constexpr int kMaxWorkers = OVS_MAX_WORKERS;
  char value[32] = {};
  if (OSGetEnvironmentString(name, value, sizeof value) && value[0] != '\0') {
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && v >= 1) return static_cast<int>(std::min<long>(v, kMaxWorkers));
    char line[160];
    std::snprintf(line, sizeof line, "%s=%s is not a number from 1 to %d; the default is used", name,
                  VisibleText(value).c_str(), kMaxWorkers);
    AddInLogMessageText("%s", NOERROR, line);
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 when the number of cores is unknown; the lower bound turns that into 1
  // worker.
  return static_cast<int>(std::clamp<long>(cores, 1, kMaxWorkers));
}

}  // namespace kd::scan
