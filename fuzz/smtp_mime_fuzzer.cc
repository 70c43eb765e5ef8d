// Fuzz target: a message as strangers send it, taken apart into a memo.
// Every file must have a name fit for an attachment, names must be distinct
// within the message, and the header texts must be valid UTF-8 on one line.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "mime.h"

namespace {

void CheckLine(const std::string& s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) std::abort();
  for (unsigned char c : s)
    if (c < ' ' || c == 127) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kd::smtp::MemoContent c = kd::smtp::ParseMessage(in);
  CheckLine(c.from);
  CheckLine(c.subject);
  for (const std::string& a : c.to) CheckLine(a);
  for (const std::string& a : c.cc) CheckLine(a);
  if (!g_utf8_validate(c.body.data(), static_cast<gssize>(c.body.size()), nullptr)) std::abort();
  std::set<std::string> names;
  for (const kd::smtp::MemoFile& f : c.files) {
    if (f.name.empty() || f.name.size() > 220) std::abort();
    if (f.name.find('/') != std::string::npos || f.name.find('\\') != std::string::npos) std::abort();
    if (!g_utf8_validate(f.name.data(), static_cast<gssize>(f.name.size()), nullptr)) std::abort();
    if (!names.insert(f.name).second) std::abort();
  }
  // Input that yields no message at all is kept whole.
  if (!c.parsed && size > 0 && (c.files.size() != 1 || c.files[0].bytes != in)) std::abort();
  return 0;
}
