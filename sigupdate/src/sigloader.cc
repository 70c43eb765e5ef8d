// sigloader.cc - the update library's entries: the whole update with its
// outcome shown by the platform's message call, and the bare download.
#include "sigupdate/sigloader.h"

#include <string>

#include "common/catalog.h"
#include "update.h"

namespace {

constexpr int kCaption = 6014;

int ToMessageCall(kd::sig::Tone tone, const std::string& text) {
  return kd::sig::MessageCall(kd::catalog::Lookup(kCaption), text, tone);
}

// Catalogue errors are shown as messages of their own.
void CatalogError(const char* line) {
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  kd::sig::MessageCall("PatternDownload", text, kd::sig::Tone::kError);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PatternDownLoad(void) {
  kd::catalog::SetErrorSink(CatalogError);
  return kd::sig::RunUpdate(kd::sig::Packaging::kLibrary, ToMessageCall);
}

extern "C" __attribute__((visibility("default"))) int32_t DnLoadPtnFile(const char* version, const char* directory,
                                                                        const char* proxyHost, const char* proxyPort) {
  return kd::sig::DownloadWithSettings(version, directory, proxyHost, proxyPort, nullptr);
}
