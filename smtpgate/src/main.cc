// main.cc - the SMTP listener task: settings, TLS, the listening socket,
// and the idle calls through which the server asks the task to stop.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <string>
#include <thread>

#include "listener.h"
#include "platform/notes.h"
#include "settings.h"
#include "stream.h"

namespace {

const OS_STRING_ENTRY kStrings[] = {
    {13056, "Keldor SMTP listener"},
    {13057, "Version 1.0"},
    {13058, "%s"},
};

void Log(const std::string& line) { AddInLogMessageText("%s", NOERROR, line.c_str()); }

}  // namespace

STATUS AddInMain(DHANDLE, int, char*[]) {
  OSRegisterStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  signal(SIGPIPE, SIG_IGN);
  kd::smtp::Settings settings;
  std::string why;
  if (!kd::smtp::LoadSettings(&settings, &why)) {
    Log("SMTP: the listener does not start: " + why);
    return ERR_BAD_PARAM;
  }
  SSL_CTX* tls = nullptr;
  if (!settings.certFile.empty()) {
    tls = kd::smtp::MakeTlsContext(settings.certFile, settings.keyFile, &why);
    if (tls == nullptr) {
      // Mail in the clear would go where the administrator asked for TLS.
      Log("SMTP: the listener does not start: TLS cannot be set up: " + why);
      return ERR_BAD_PARAM;
    }
  }
  // Files a run killed in the middle of a store left behind: the message
  // they belonged to was not answered 250, so its sender sends it again.
  const std::string tempDir = std::string(OSGetDataDirectory()) + "/SMTPTEMP";
  if (DIR* d = opendir(tempDir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "part-", 5) == 0) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  }
  kd::smtp::Gate gate(settings, tls, tempDir);
  if (!gate.Listen(&why)) {
    Log("SMTP: the listener does not start: " + why);
    if (tls != nullptr) SSL_CTX_free(tls);
    return ERR_BAD_PARAM;
  }
  Log("SMTP: listening on " + gate.Where() + (tls != nullptr ? " (STARTTLS offered)" : ""));
  AddInSetStatusText(("Ready, listening on " + gate.Where()).c_str());

  std::atomic<bool> stop{false};
  std::thread idle([&] {
    std::uint64_t shown = 0;
    while (!stop.load()) {
      if (AddInIdle()) stop = true;
      std::uint64_t n = gate.accepted();
      if (n != shown) {
        shown = n;
        AddInSetStatusText(("Ready, listening on " + gate.Where() + "; " + std::to_string(n) + " accepted").c_str());
      }
    }
  });
  gate.Serve(&stop);
  idle.join();
  if (tls != nullptr) SSL_CTX_free(tls);
  Log("SMTP: the listener stopped");
  return NOERROR;
}
