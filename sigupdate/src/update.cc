// update.cc - the update run shared by sigfetch and libsigloader.
#include "update.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "answer.h"
#include "common/catalog.h"
#include "download.h"
#include "install.h"
#include "settings.h"

namespace kd::sig {
namespace {

constexpr int kSettingsUnreadable = 6000;
constexpr int kComplete = 6015;
constexpr int kRefusedFile = 6021;
constexpr int kNothingNew = 6022;
constexpr int kDatabaseUnreadable = 6023;

std::string Msg(int number) { return kd::catalog::Lookup(number); }

std::string StatusText(STATUS s) {
  char text[256] = {0};
  OSLoadString(NULLHANDLE, ERR(s), text, sizeof text);
  return text;
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : ".";
}

}  // namespace

int MessageCall(const std::string& caption, const std::string& text, Tone tone) {
  std::fprintf(stderr, "%s%s: %s\n", tone == Tone::kError ? "[error] " : "", caption.c_str(), text.c_str());
  std::fflush(stderr);
  return 1;
}

int32_t DownloadWithSettings(const char* version, const char* directory, const char* proxyHost,
                             const char* proxyPort, std::string* detail) {
  const UpdateSettings& s = Settings();
  DownloadRequest rq;
  rq.updateHost = s.Register_URL;
  rq.cgiPath = s.Register_CgiPath;
  rq.version = version ? version : "0";
  rq.directory = directory && *directory ? directory : ".";
  rq.proxyHost = proxyHost ? proxyHost : "";
  rq.proxyPort = proxyPort ? proxyPort : "";
  Outcome o = Download(rq, ReadLimits());
  if (detail) *detail = o.detail;
  return o.result;
}

int RunUpdate(Packaging packaging, Reporter report) {
  if (STATUS s = ReadSettings()) {
    // The library stops here; the program goes on with what it has, and an
    // empty update host fails the download with its own line.
    report(Tone::kError, Msg(kSettingsUnreadable) + " (" + StatusText(s) + ")");
    if (packaging == Packaging::kLibrary) return 1;
  }
  const UpdateSettings& settings = Settings();
  const std::string dir = CurrentDirectory();
  const int installed = InstalledVersion(dir);
  const std::string versionText = std::to_string(installed);
  const Limits limits = ReadLimits();

  if (settings.PatternSource[0] == '1') {
    FetchOutcome f = FetchPattern(dir, versionText, packaging, limits);
    if (f.busy) {
      report(Tone::kError, Msg(MessageFor(kBusy)));
      return 1;
    }
    for (const std::string& line : f.refused) report(Tone::kError, Msg(kRefusedFile) + line);
    // The installed version is the highest file there now, whatever order
    // the documents gave their files in.
    if (f.installed > 0) return report(Tone::kSuccess, Msg(kComplete) + std::to_string(InstalledVersion(dir)));
    if (f.status != NOERROR) {
      report(Tone::kError, Msg(kDatabaseUnreadable) + " (" + StatusText(f.status) + ")");
      return 1;
    }
    if (!f.refused.empty()) return 1;
    return report(Tone::kPlain, Msg(kNothingNew) + versionText);
  }

  std::string detail;
  int32_t r = DownloadWithSettings(versionText.c_str(), dir.c_str(), settings.ProxyIPNumber, settings.ProxyPort,
                                   &detail);
  if (r < 0) {
    std::string line = Msg(MessageFor(r));
    if (!detail.empty()) line += " (" + detail + ")";
    report(r == kEmptyAnswer ? Tone::kPlain : Tone::kError, line);
    return 1;
  }
  const std::string version = std::to_string(r);
  // The database's state does not change the outcome of the download.
  (void)StorePattern(dir, version);
  return report(Tone::kSuccess, Msg(kComplete) + version);
}

}  // namespace kd::sig
