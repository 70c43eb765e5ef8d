// cmd_server.cc - steering the running server of a data directory: server
// status, load, tell, stop. Each command goes over the server's control
// socket as one command line, and the text of the answer is printed here
// (server/control.h holds the protocol).
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nsf.h"
#include "server/control.h"

namespace nsf {
namespace {

namespace control = kd::control;
using control::Command;

std::string DataDir() {
  const std::string& d = Globals().dataDir;
  if (!d.empty()) return d;
  const char* env = getenv("KELDOR_DATA");
  return env && *env ? env : ".";
}

// Sends one command and prints the answer. `waitForEnd`: keep reading until
// the server closes (it does so for a stop once it has ended).
int Send(const Command& command, bool waitForEnd) {
  std::string line, why;
  if (!control::FormatCommand(command, &line, &why)) return UsageError(why);
  std::string dir = DataDir();
  sockaddr_un addr;
  if (!control::SocketAddress(dir + "/" + control::kSocketName, &addr)) {
    // A deep data directory: name the socket from inside it.
    if (chdir(dir.c_str()) != 0) return Fail("cannot enter the data directory " + dir);
    control::SocketAddress(control::kSocketName, &addr);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("cannot make a socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return Fail("no server runs in " + dir);
  }
  if (!control::WriteRequest(fd, line)) {
    close(fd);
    return Fail("the server did not take the command");
  }
  control::Answer answer;
  bool answered = control::ReadAnswer(
      fd, waitForEnd ? control::kStopTimeout : control::kAnswerTimeout, &answer, &why);
  close(fd);
  if (!answered) return Fail(why);
  bool ok = answer.status == control::Status::kDone;
  std::fputs(answer.text.c_str(), ok ? stdout : stderr);
  return ok ? kExitOk : kExitFailed;
}

void AddServerCommands(CLI::App& app) {
  CLI::App* server = app.add_subcommand("server", "Steer the running server (notesd)");
  server->require_subcommand(1);

  CLI::App* status = server->add_subcommand("status", "Show the tasks and their status lines");
  OnRun(status, [] { return Send({.kind = Command::kShowTasks}, false); });

  CLI::App* load = server->add_subcommand("load", "Start a server task");
  auto task = std::make_shared<std::string>();
  auto args = std::make_shared<std::vector<std::string>>();
  load->add_option("TASK", *task, "Task program (beside notesd)")->required();
  load->add_option("ARGS", *args, "Arguments of the task");
  load->allow_extras(false);
  OnRun(load, [task, args] {
    return Send({.kind = Command::kLoad, .task = *task, .args = *args}, false);
  });

  CLI::App* tell = server->add_subcommand("tell", "Ask a task to stop: tell TASK quit");
  auto tellTask = std::make_shared<std::string>();
  auto verb = std::make_shared<std::string>();
  tell->add_option("TASK", *tellTask, "Task name")->required();
  tell->add_option("VERB", *verb, "quit")->required()->check(CLI::IsMember({control::kWordQuit}));
  // Both values must outlive the parse, which writes them.
  OnRun(tell, [tellTask, verb] { return Send({.kind = Command::kTell, .task = *tellTask}, false); });

  CLI::App* stop = server->add_subcommand("stop", "Stop the server; returns once it has ended");
  OnRun(stop, [] { return Send({.kind = Command::kQuit}, true); });
}

NSF_COMMAND_GROUP(server, AddServerCommands);

}  // namespace
}  // namespace nsf
