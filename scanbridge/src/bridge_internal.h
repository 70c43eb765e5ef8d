// Seams of scanbridge for its tests: the engine operations and the settings.
#ifndef SCANBRIDGE_SRC_BRIDGE_INTERNAL_H
#define SCANBRIDGE_SRC_BRIDGE_INTERNAL_H

#include <cstdint>

#include "vxcore/vxcore.h"

namespace scanbridge {

// The four engine operations plus the limits call, as the library uses them.
struct EngineOps {
  int32_t (*load)(int32_t mode, const char* spec, int32_t param);
  int32_t (*unload)();
  int32_t (*scan)(VxScanRequest* request);
  int32_t (*clean)(const char* path, uint16_t code1, const unsigned char* data, int32_t, int32_t);
  int32_t (*configure)(const VxSettings* settings);
};

// Replaces the engine (null restores libvxcore). Call before scan_init.
void SetEngineOps(const EngineOps* ops);

// Reads one notes.ini setting into buf; false when it is not set.
using SettingReader = bool (*)(const char* name, char* buf, uint16_t len);
// Replaces the notes.ini reader (null restores the platform's).
void SetSettingReader(SettingReader reader);

// Quiet time after a pattern file change before the reload, and the first
// and longest pause between reloads of a set that does not load.
struct WatcherPacing {
  int quietMs = 300;
  int firstRetryMs = 1000;
  int maxRetryMs = 60000;
};
void SetWatcherPacing(const WatcherPacing& pacing);

// Limits read from settings, as handed to the engine.
VxSettings ReadSettings();

}  // namespace scanbridge

#endif  // SCANBRIDGE_SRC_BRIDGE_INTERNAL_H
