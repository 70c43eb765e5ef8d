// settings.h - the update settings of the configuration database kdconf.nsf.
#pragma once

#include "platform/notes.h"

namespace kd::sig {

// The five settings, each a text of at most 511 characters. Process-wide:
// they stay loaded after a read (for a later bare download).
struct UpdateSettings {
  char PatternSource[512];
  char ProxyIPNumber[512];
  char ProxyPort[512];
  char Register_URL[512];
  char Register_CgiPath[512];
};
UpdateSettings& Settings();

// Reads every document of kdconf.nsf: each of the five items a document has
// replaces the setting, later documents over earlier ones. Answers the
// masked status of the open or the search (0 on success).
STATUS ReadSettings();

}  // namespace kd::sig
