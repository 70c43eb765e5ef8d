// kdtesttask - a server task for the server's tests: it says it started,
// logs that it is up, shows a status line, and idles until the server asks
// it to stop. With the argument "fail" it ends at once with a failure
// status, before it comes up; with "crash" it comes up (its first idle
// call) and then dies by a signal.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "platform/notes.h"

STATUS AddInMain(DHANDLE, int argc, char* argv[]) {
  if (argc > 1 && std::strcmp(argv[1], "fail") == 0) {
    std::printf("failing on purpose\n");
    return ERR_BAD_PARAM;
  }
  std::printf("started\n");
  std::fflush(stdout);
  AddInLogMessageText("%s", NOERROR, "kdtesttask is up");
  AddInSetStatusText("Idle");
  while (!AddInIdle()) {
    if (argc > 1 && std::strcmp(argv[1], "crash") == 0) raise(SIGKILL);
  }
  AddInSetStatusText("Stopping");
  std::printf("stopping on request\n");
  std::fflush(stdout);
  return NOERROR;
}
