// update.h - one pattern update as the program and the library run it.
#pragma once

#include <cstdint>
#include <string>

#include "patterndb.h"

namespace kd::sig {

// How an outcome is shown: an error, a plain note, or the success.
enum class Tone { kError, kPlain, kSuccess };

// Where the outcome lines go: the server log (sigfetch) or the message call
// (sigloader). Answers what the reader answered (1 for OK).
using Reporter = int (*)(Tone tone, const std::string& text);

// The bare download with the loaded settings (DnLoadPtnFile): the result,
// and in *detail what happened.
int32_t DownloadWithSettings(const char* version, const char* directory, const char* proxyHost,
                             const char* proxyPort, std::string* detail);

// One whole update: the settings, then the fetch or the download with its
// store. Settings that cannot be read stop the library; the program goes on
// with empty ones. Answers 1 after a failure, else the reporter's answer to
// the success line.
int RunUpdate(Packaging packaging, Reporter report);

// The platform's message call: caption and text on standard error; the
// answer is OK (1).
int MessageCall(const std::string& caption, const std::string& text, Tone tone);

}  // namespace kd::sig
