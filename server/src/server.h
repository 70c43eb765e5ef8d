// server.h - notesd: prepares the data directory, starts the platform with
// its note hooks, the server tasks and the router, and serves the console
// (standard input) and the control socket notesd.sock in the data
// directory (mode 0600; only processes of the directory's owner are
// answered).
//
// Control socket protocol: the client sends one command line (command.h)
// ending in "\n"; the server answers a first line "0" (done) or "1"
// (failed), then the text of the answer, and closes. For "quit" the
// connection stays open until the server has stopped, so the client can
// wait for the end.
//
// SIGTERM and SIGINT stop the server as "quit" does: the tasks are asked to
// stop and waited for (at most five seconds), then ended; the router
// finishes the mail it is on.
#pragma once

#include <chrono>
#include <string>

namespace kd::server {

inline constexpr const char kControlSocket[] = "notesd.sock";
inline constexpr const char kLockFile[] = "notesd.lock";

struct ServerOptions {
  std::string dataDir;
  std::string binDir;     // where the task programs are
  std::string shareDir;   // the build's catalogue and sample patterns
  bool console = true;    // read commands from standard input
  // The longest the router waits between passes; a change of mail.box
  // wakes it sooner (routerloop.h).
  std::chrono::milliseconds routerInterval{200};
  std::chrono::milliseconds stopGrace{5000};
};

// Runs the server until it is stopped; the process exit code.
int RunServer(const ServerOptions& options);

}  // namespace kd::server
