// command.h - the server's console commands, as typed on its console or
// sent by `nsf server` over the control socket:
//
//   show tasks | status            the tasks with their status lines
//   load TASK [ARGS...]            start a task
//   tell TASK quit|stop|exit       ask a task to stop
//   quit | exit                    stop the server
//   help
//
// Words are separated by blanks; case does not matter for the keywords.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kd::server {

struct Command {
  enum Kind { kNone, kShowTasks, kLoad, kTell, kQuit, kHelp, kBad } kind = kNone;
  std::string task;               // kLoad, kTell
  std::vector<std::string> args;  // kLoad
  std::string error;              // kBad: what is wrong
};

Command ParseCommand(std::string_view line);

inline constexpr const char kHelpText[] =
    "show tasks               the tasks and their status lines\n"
    "load TASK [ARGS...]      start a task\n"
    "tell TASK quit           ask a task to stop\n"
    "quit                     stop the server\n";

}  // namespace kd::server
