// sigfetch_main.cc - the update program: one update per run, its outcome in
// the server log.
#include <cstdint>
#include <string>

#include "platform/notes.h"
#include "sigupdate/sigloader.h"
#include "update.h"

namespace {

const OS_STRING_ENTRY kStrings[] = {
    {13056, "OV Patternupdate"},
    {13057, "Version 1.0"},
    {13058, "%s"},
};

int ToServerLog(kd::sig::Tone, const std::string& text) {
  AddInLogMessageText("%s", NOERROR, text.c_str());
  return 1;
}

}  // namespace

// For sanitizer builds: the engine initialises the crypto library once per
// process and never frees what that allocates; that is no leak of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

extern "C" __attribute__((visibility("default"))) int32_t DnLoadPtnFile(const char* version, const char* directory,
                                                                        const char* proxyHost, const char* proxyPort) {
  return kd::sig::DownloadWithSettings(version, directory, proxyHost, proxyPort, nullptr);
}

STATUS AddInMain(DHANDLE, int, char*[]) {
  OSRegisterStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  (void)kd::sig::RunUpdate(kd::sig::Packaging::kProgram, ToServerLog);
  return NOERROR;
}
