// Fuzz target: what a client sends, as command lines and as message data.
// The command and path parsers must take any line; the end of the data must
// be found the same way whatever the pieces the bytes arrive in, and only
// ever right after CRLF "." CRLF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each line as a command, its argument as both kinds of path.
  std::size_t start = 0;
  while (start < in.size()) {
    std::size_t lf = in.find('\n', start);
    std::string_view line = in.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    kd::smtp::Command c = kd::smtp::ParseCommand(line);
    kd::smtp::Path p;
    std::string why;
    if (kd::smtp::ParsePath(c.arg, true, true, &p, &why)) {
      if (p.local.size() > 64 || p.domain.size() > 255) std::abort();
    } else if (why.empty()) {
      std::abort();  // a refusal always says why
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // The data: whole, and one byte at a time.
  const std::size_t maxSize = 4096, maxLine = 64;
  kd::smtp::DataScanner whole(maxSize, maxLine), bytes(maxSize, maxLine);
  std::size_t usedWhole = whole.Feed(in.data(), in.size());
  std::size_t usedBytes = 0;
  while (usedBytes < in.size() && !bytes.done()) usedBytes += bytes.Feed(in.data() + usedBytes, 1);
  if (whole.done() != bytes.done() || usedWhole != usedBytes || whole.message() != bytes.message() ||
      whole.bareLineEnds() != bytes.bareLineEnds() || whole.longLines() != bytes.longLines())
    std::abort();
  if (whole.done()) {
    std::string_view used = in.substr(0, usedWhole);
    bool atStart = used == ".\r\n";
    bool afterCrLf = used.size() >= 5 && used.substr(used.size() - 5) == "\r\n.\r\n";
    if (!atStart && !afterCrLf) std::abort();
  } else if (usedWhole != in.size()) {
    std::abort();
  }
  if (whole.message().size() > maxSize) std::abort();
  return 0;
}
