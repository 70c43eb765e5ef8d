// main.cc - notesd: the server program.
#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string>

#include "server.h"

int main(int argc, char** argv) {
  CLI::App app{"notesd - the mail and document server of a data directory"};
  kd::server::ServerOptions options;
  app.add_option("--data", options.dataDir, "Data directory (made when it does not exist)")
      ->required();
  bool noConsole = false;
  app.add_flag("--no-console", noConsole, "Do not read commands from standard input");
  // The parser fills a plain count of milliseconds, starting from the default in options; it
  // becomes a duration again only after parsing.
  long intervalMs = options.routerInterval.count();
  app.add_option("--router-interval", intervalMs,
                 "Milliseconds between the router's passes when mail.box does not change")
      ->check(CLI::Range(10L, 3600000L));
  // This macro returns from main on --help or a bad argument, so the locals are copied into
  // options only after a good parse.
  CLI11_PARSE(app, argc, argv);
  options.console = !noConsole;
  options.routerInterval = std::chrono::milliseconds(intervalMs);

  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv[0]);
  options.binDir = self.substr(0, self.rfind('/'));
  options.shareDir = options.binDir + "/../share";
  return kd::server::RunServer(options);
}
