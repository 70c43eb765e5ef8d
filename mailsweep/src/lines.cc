// lines.cc - where the mail task's texts go: the status line and the server
// log (string 13058 with the text as its argument), the console (standard
// output), and the platform-error report of mail processing.
#include <cstdio>

#include "mailsweep.h"
#include "platform/notes.h"

namespace kd::mail {

void ServerLog(const char* text) { AddInLogMessage(kStringId, 0, text); }
void StatusLine(const char* text) { AddInSetStatus(kStringId, text); }
void Console(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void PlatformError(STATUS status) {
  char text[256];
  OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
  char line[512];
  std::snprintf(line, sizeof line, "%s %s \n", text, kMailBox);
  std::fputs(line, stdout);
  std::fflush(stdout);
  std::snprintf(line, sizeof line, "%s %s ", text, kMailBox);
  ServerLog(line);
}

}  // namespace kd::mail
