// server.h - notesd: prepares the data directory, starts the platform with
// its note hooks, the server tasks and the router, and serves the console
// (standard input) and the control socket in the data directory; both take
// the command lines of server/control.h, which holds the socket's protocol.
//
// SIGTERM and SIGINT stop the server as "quit" does: the tasks are asked to
// stop and waited for (at most five seconds), then ended; the router
// finishes the mail it is on.
#pragma once

#include <chrono>
#include <string>

namespace kd::server {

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
