// main.cc - the web console task: listens where notes.ini ConsoleListen
// says ("host:port"; loopback when no host is named; port 0 takes a free
// one), serves the console, watches mail.box, and stops when the server
// asks it to.
#include "http.h"  // first: see http.h

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "console.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "webconsole/account.h"

namespace {

const OS_STRING_ENTRY kStrings[] = {
    {13056, "Keldor Web Console"},
    {13057, "Version 1.0"},
    {13058, "%s"},
};

// "host:port", "[v6]:port" or ":port"; false when it is none of them.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  std::string h, p;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string::npos) return false;
  }
  unsigned v = 0;
  if (!kd::tk::ParseDecimal(p, &v) || v > 65535) return false;
  *host = h.empty() ? "127.0.0.1" : h;
  *port = static_cast<int>(v);
  return true;
}

std::string BinDir() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

void Status(const std::string& text) { AddInSetStatus(13058, text.c_str()); }

}  // namespace

STATUS AddInMain(DHANDLE, int, char**) {
  OSRegisterStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  char listen[256] = {};
  OSGetEnvironmentString("ConsoleListen", listen, sizeof listen);
  std::string host;
  int port = 0;
  if (!ParseListen(listen, &host, &port)) {
    AddInLogMessageText("Web console: ConsoleListen=%s is not host:port; the console does not start",
                        NOERROR, listen);
    return ERR_BAD_PARAM;
  }
  if (!kd::console::CryptoReady()) {
    AddInLogMessageText("Web console: libsodium does not start; the console does not start", NOERROR);
    return ERR_BAD_PARAM;
  }
  char open_metrics[16] = {};
  OSGetEnvironmentString("ConsoleMetricsOpen", open_metrics, sizeof open_metrics);

  kd::console::ConsoleOptions options;
  options.metrics_open_on_loopback = open_metrics[0] == '1';
  options.bin_dir = BinDir();
  kd::console::Console console(options);
  httplib::Server server;
  // A few connections at once; the pages share one data lock anyway.
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // The port is the console's alone: no SO_REUSEPORT (the library's
  // default), with which another listener of the same user could bind the
  // same port and take the console's connections, logins included.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  console.Install(server);
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port <= 0) port = -1;
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) {
    AddInLogMessageText("Web console: cannot listen on %s: %s", NOERROR, listen, std::strerror(errno));
    return ERR_BAD_PARAM;
  }
  const bool v6 = host.find(':') != std::string::npos;
  const std::string address =
      "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
  std::thread serving([&server] { server.listen_after_bind(); });
  AddInLogMessageText("Web console: listening on %s", NOERROR, address.c_str());
  const bool loopback = host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
  if (!loopback) {
    AddInLogMessageText("Web console: %s is not a loopback address and the console speaks plain "
                        "HTTP: the password and the session cookie cross the network "
                        "unencrypted; keep it on loopback or put a TLS proxy in front",
                        NOERROR, host.c_str());
  }
  Status("Ready: " + address);

  // The mail task's counts, taken up five times a second.
  std::atomic<bool> stopping{false};
  std::thread watching([&console, &stopping] {
    while (!stopping.load()) {
      console.Watch();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  while (!AddInIdle()) {
  }
  stopping.store(true);
  watching.join();
  Status("Stopping");
  server.stop();
  serving.join();
  AddInLogMessageText("Web console: stopped", NOERROR);
  return NOERROR;
}
