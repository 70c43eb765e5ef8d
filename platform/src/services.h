// services.h - seams between the platform's OS services, event queues and
// server-task calls (env.cc, addin.cc, shm.cc, event.cc, hooks.cc, mail.cc).
#pragma once

#include <optional>
#include <string>

#include "platform/notes.h"

namespace kd::plat {

// notes.ini of the data directory: the value of a setting, re-read whenever
// the file changes on disk. std::nullopt when the platform is not
// initialised or the setting is absent.
std::optional<std::string> EnvGet(const std::string& name);
// A numeric setting, or `fallback` when it is absent or not a number.
long EnvGetLong(const std::string& name, long fallback);

// The server log file in the data directory (see addin.cc).
inline constexpr const char kServerLogFile[] = "keldor.log";
// One server log line: the date and time, then `text` (line breaks become
// blanks), appended to the server log in one write. In the server and its
// tasks (processes marked with AddInUseConsole) the line is shown on
// standard output as well, the server console; a client tool's standard
// output is its own and never gets log lines. kFileOnly: the caller shows
// the text itself.
enum class LogEcho { kConsole, kFileOnly };
void ServerLog(const std::string& text, LogEcho echo = LogEcho::kConsole);
// Whether this process is the server or one of its tasks.
bool ConsoleProcess();

// The environment variable by which the server hands a task the socket its
// first AddInIdle reports on (see addin.cc), and the call of the platform's
// start that takes it over.
inline constexpr const char kReadyFdVariable[] = "KELDOR_READY_FD";
void TakeReadyNotice();

// Text of a registered program string, if there is one.
std::optional<std::string> ProgramString(WORD id);

// Local time "DD.MM.YYYY HH:MM:SS" of a TIMEDATE.
std::string FormatTimedate(const TIMEDATE& t, bool date, bool time);

// Called by NotesTerm's hook clean-up so the shared segment is detached.
void SharedDetach();

}  // namespace kd::plat
