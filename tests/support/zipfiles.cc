// zipfiles.cc - zip archives for the end-to-end tests (see zipfiles.h).
#include "support/zipfiles.h"

#include <zip.h>

#include <stdexcept>

namespace kd::testsupport {

void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  // ZIP_TRUNCATE drops the contents of an archive already at this path, so old members do not mix
  // with the new ones.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open " + path);
  for (const auto& [name, bytes] : members) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so members
    // must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it must be
      // freed here.
      if (src) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add " + name);
    }
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be released.
    zip_discard(z);
    throw std::runtime_error("zip_close " + path);
  }
}

std::vector<std::string> ZipMembers(const std::string& path) {
  std::vector<std::string> names;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return names;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) names.push_back(zip_get_name(z, i, 0));
  zip_discard(z);
  return names;
}

}  // namespace kd::testsupport
