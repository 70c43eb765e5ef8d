// lines.cc - where the task's texts go: the status line and the server log
// (string 13058 with the text as its argument) and the console (standard
// output); and the status line's progress while a database is scanned.
#include <cstdio>
#include <mutex>
#include <string>

#include "common/catalog.h"
#include "dbsweep.h"

namespace kd::db {

void ServerLog(const std::string& text) { AddInLogMessage(kStringId, 0, text.c_str()); }
void StatusLine(const std::string& text) { AddInSetStatus(kStringId, text.c_str()); }
void Console(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

std::string StatusText(STATUS status) {
  char text[512];
  OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
  char native[256];
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, text, MAXWORD, native, sizeof native);
  return native;
}

namespace {

std::string InHand(NOTEID note) {
  if (note == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, ", in NT%8.8X", static_cast<unsigned>(note));
  return text;
}

}  // namespace

void ShowProgress(bool now) {
  static std::mutex mu;  // the workers share the status line
  std::lock_guard<std::mutex> lock(mu);
  Run& run = TheRun();
  const auto t = std::chrono::steady_clock::now();
  if (!now && t - run.last_status < std::chrono::milliseconds(200)) return;
  run.last_status = t;
  StatusLine(std::string(kd::catalog::Lookup(msg::kScanning)) + " " +
             kd::scan::VisibleText(run.db.display.c_str()) + ": " + std::to_string(run.db_done.load()) +
             " of " + std::to_string(run.db_total) + " documents" + InHand(run.note));
}

}  // namespace kd::db
