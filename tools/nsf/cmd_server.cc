// cmd_server.cc - steering the running server of a data directory: server
// status, load, tell, stop. The commands go over the server's control
// socket notesd.sock in the data directory as one line; the server answers
// "0" or "1" on the first line, then the text that is printed here.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nsf.h"

namespace nsf {
namespace {

constexpr const char* kSocketName = "notesd.sock";

std::string DataDir() {
  const std::string& d = Globals().dataDir;
  if (!d.empty()) return d;
  const char* env = getenv("KELDOR_DATA");
  return env && *env ? env : ".";
}

// Sends one command line and prints the answer. `waitForEnd`: keep reading
// until the server closes (it does so for a stop once it has ended).
int Send(const std::string& line, bool waitForEnd) {
  for (char c : line) {
    if (c == '\n' || c == '\r' || c == '\0') return UsageError("a command word holds a line break");
  }
  std::string dir = DataDir();
  std::string path = dir + "/" + kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    // A deep data directory: name the socket from inside it.
    if (chdir(dir.c_str()) != 0) return Fail("cannot enter the data directory " + dir);
    path = kSocketName;
  }
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("cannot make a socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return Fail("no server runs in " + dir);
  }
  std::string request = line + "\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return Fail("the server did not take the command");
  }
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitForEnd ? 60 : 10);
  for (;;) {
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    if (ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t nl = answer.find('\n');
  if (nl == std::string::npos) return Fail("the server gave no answer");
  bool ok = answer.compare(0, nl, "0") == 0;
  std::string text = answer.substr(nl + 1);
  std::fputs(text.c_str(), ok ? stdout : stderr);
  return ok ? kExitOk : kExitFailed;
}

void AddServerCommands(CLI::App& app) {
  CLI::App* server = app.add_subcommand("server", "Steer the running server (notesd)");
  server->require_subcommand(1);

  CLI::App* status = server->add_subcommand("status", "Show the tasks and their status lines");
  OnRun(status, [] { return Send("show tasks", false); });

  CLI::App* load = server->add_subcommand("load", "Start a server task");
  auto task = std::make_shared<std::string>();
  auto args = std::make_shared<std::vector<std::string>>();
  load->add_option("TASK", *task, "Task program (beside notesd)")->required();
  load->add_option("ARGS", *args, "Arguments of the task");
  load->allow_extras(false);
  OnRun(load, [task, args] {
    std::string line = "load " + *task;
    for (const std::string& a : *args) {
      if (a.find_first_of(" \t") != std::string::npos)
        return UsageError("a task argument may not hold blanks: " + a);
      line += " " + a;
    }
    return Send(line, false);
  });

  CLI::App* tell = server->add_subcommand("tell", "Ask a task to stop: tell TASK quit");
  auto tellTask = std::make_shared<std::string>();
  auto verb = std::make_shared<std::string>();
  tell->add_option("TASK", *tellTask, "Task name")->required();
  tell->add_option("VERB", *verb, "quit")->required()->check(CLI::IsMember({"quit"}));
  // Both values must outlive the parse, which writes them.
  OnRun(tell, [tellTask, verb] { return Send("tell " + *tellTask + " " + *verb, false); });

  CLI::App* stop = server->add_subcommand("stop", "Stop the server; returns once it has ended");
  OnRun(stop, [] { return Send("quit", true); });
}

NSF_COMMAND_GROUP(server, AddServerCommands);

}  // namespace
}  // namespace nsf
