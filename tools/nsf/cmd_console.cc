// cmd_console.cc - the web console's administrator account.
//
//   nsf console password [--name NAME]   reads the new password from
//                                        standard input (asked twice,
//                                        without echo, on a terminal) and
//                                        stores its slow salted hash
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "nsf.h"
#include "webconsole/account.h"

namespace nsf {
namespace {

// One line of standard input without its line end; false at its end.
bool ReadLine(std::string* line) {
  line->clear();
  if (!std::getline(std::cin, *line)) return !line->empty();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Reads a line from the terminal with echo off.
bool ReadHidden(const char* prompt, std::string* line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = ReadLine(line);
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fputc('\n', stderr);
  return got;
}

int RunPassword(const std::string& name) {
  std::string password;
  if (isatty(STDIN_FILENO)) {
    std::string again;
    if (!ReadHidden("New console password: ", &password) ||
        !ReadHidden("The same again: ", &again)) {
      return Fail("no password given");
    }
    if (again != password) return Fail("the two passwords differ; nothing changed");
  } else if (!ReadLine(&password)) {
    return Fail("no password on standard input");
  }
  std::string hash, reason;
  const bool hashed = kd::console::HashPassword(password, &hash, &reason);
  password.assign(password.size(), '\0');
  if (!hashed) return UsageError(reason);
  if (int rc = OpenDataDir()) return rc;
  std::string what;
  if (STATUS s = kd::console::StoreAccount(name, hash, &what)) return Fail(s, what);
  std::printf("console password set\n");
  return kExitOk;
}

void AddConsoleCommands(CLI::App& app) {
  CLI::App* console = app.add_subcommand("console", "The web console's administrator account");
  console->require_subcommand(1);
  auto name = std::make_shared<std::string>();
  CLI::App* c = console->add_subcommand(
      "password", "Set the administrator's password, read from standard input");
  c->add_option("--name", *name, "The administrator's login name (default: kept, else admin)");
  OnRun(c, [name] { return RunPassword(*name); });
}

NSF_COMMAND_GROUP(console, AddConsoleCommands);

}  // namespace
}  // namespace nsf
