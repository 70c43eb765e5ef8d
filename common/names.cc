// names.cc - file names of the scan services: names from documents made
// one safe component, paths joined within their bound, the temporary files
// of a document, and the files a clean leaves (see attach.h).
#include "common/attach.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attach_internal.h"
#include "common/scanstate.h"
#include "platform/toolkit.h"

namespace kd::scan {

using namespace detail;

bool SafeFileName(const char* name, char* out, std::size_t size) {
  if (size == 0) return false;
  if (name == nullptr) name = "";
  std::size_t limit = std::min(size - 1, kNameMax);
  std::size_t n = std::strlen(name);
  bool changed = false;
  if (n > limit) {
    // Never end inside a UTF-8 character: drop its leading bytes too.
    n = kd::tk::Utf8Fit(std::string_view(name, n), limit);
    changed = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
      out[i] = '_';
      changed = true;
    } else {
      out[i] = static_cast<char>(c);
    }
  }
  out[n] = '\0';
  if (n == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
    CopyText(out, size, "_");
    changed = true;
  }
  return !changed;
}

bool JoinPath(const char* dir, const char* name, char* out, std::size_t size) {
  if (size == 0) return false;
  std::size_t dl = std::strlen(dir);
  bool sep = dl > 0 && dir[dl - 1] != '/';
  int n = std::snprintf(out, size, "%s%s%s", dir, sep ? "/" : "", name);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool TempName(const char* dir, int number, char* out, std::size_t size) {
  if (size > 0) out[0] = '\0';
  if (number > kMaxTempNumber) {
    PrintMsg(State().profile->msg_temp_overflow);
    return false;
  }
  char name[64];
  std::snprintf(name, sizeof name, "%s%d.XXX", State().profile->temp_prefix, number);
  return JoinPath(dir, name, out, size);
}

void RemoveTempFiles() {
  ScanState& st = State();
  unsigned last = std::min<unsigned>(st.attachment_count, kMaxTempNumber);
  char path[kFileNameSize];
  char name[64];
  for (unsigned n = 1; n <= last; ++n) {
    std::snprintf(name, sizeof name, "%s%u.XXX", st.profile->temp_prefix, n);
    if (JoinPath(st.temp_dir, name, path, sizeof path)) ::unlink(path);
  }
}

int SideFileRule(const char* path) {
  // Only the file-name component is split at dots: a dot in a directory
  // name must never make us remove a file elsewhere.
  const char* slash = std::strrchr(path, '/');
  std::size_t base = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
  std::string p(path);
  std::size_t dot = p.find('.', base);
  if (dot == std::string::npos) return 0;
  std::size_t end = p.find('.', dot + 1);
  std::string ext = p.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
  if (ext.empty()) return 0;
  std::string stem = p.substr(0, dot);
  if (strcasecmp(ext.c_str(), "vXX") == 0) {
    ::unlink((stem + "." + ext).c_str());
    return 1;
  }
  ::unlink((stem + ".vXX").c_str());
  return 0;
}

int CleanedFileGone(const char* path) { return ::access(path, F_OK) == 0 ? 0 : 1; }

}  // namespace kd::scan
