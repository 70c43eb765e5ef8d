// lines.cc - where the task's texts go: the status line and the server log
// (string 13058 with the text as its argument) and the console (standard
// output).
#include <cstdio>
#include <string>

#include "repsweep.h"

namespace kd::rep {

void ServerLog(const std::string& text) { AddInLogMessage(kStringId, 0, text.c_str()); }
void StatusLine(const char* text) { AddInSetStatus(kStringId, text); }
void Console(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

std::string StatusText(STATUS status) {
  char text[512];
  OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
  return text;
}

}  // namespace kd::rep
