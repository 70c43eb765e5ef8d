// addin.cc - server-task services: the server log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal.h"
#include "services.h"

namespace kd::plat {

void ServerLog(const std::string& text) {
  std::string line = FormatTimedate(NowTimedate100(), true, true) + " ";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  const std::string& dir = DataDir();
  if (!dir.empty()) {
    std::string path = dir + "/" + kServerLogFile;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // One write per line: with O_APPEND, lines of concurrent writers
      // never interleave.
      ssize_t w;
      do {
        w = write(fd, line.data(), line.size());
      } while (w < 0 && errno == EINTR);
      close(fd);
    }
  }
  flockfile(stdout);
  fputs(line.c_str(), stdout);
  fflush(stdout);
  funlockfile(stdout);
}

}  // namespace kd::plat
