// quarantine.cc - copies of infected files in the quarantine directory,
// never replacing one that is there (see attach.h).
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

namespace {
constexpr std::size_t kCopyChunk = 128 * 1024;
}  // namespace

// Puts a file into the quarantine directory under `raw` (made safe), or the
// first free "stem-N.ext" when that name is taken. `fill` writes the file
// at the path it is given, inside a private directory beside the
// quarantine files; the file is then linked under its final name. link()
// never replaces an existing file, so a quarantined file is never
// overwritten, not even by another task quarantining a file of the same
// name at the same moment. On failure prints the task's message and
// answers the status.
template <typename Fill>
static STATUS PlaceInQuarantine(const std::string& raw, Fill fill, std::string* retPath) {
  ScanState& st = State();
  // Room for the name in a path of at most kFileNameSize-1 bytes, with a
  // separator and a suffix "-NNNNN".
  constexpr std::size_t kSuffixRoom = 6;
  std::size_t dir_len = std::strlen(st.quarantine_dir) + 1;
  bool fits = dir_len + kSuffixRoom + 2 <= kFileNameSize;
  std::size_t room =
      fits ? std::min(kFileNameSize - dir_len - kSuffixRoom, kExtractNameMax - kSuffixRoom + 1)
           : 2;
  char safe[kFileNameSize];
  SafeFileName(raw.c_str(), safe, room);
  char staging_dir[4096];
  STATUS status = 0;
  std::string final_path;
  if (!fits) {
    status = ERR_BAD_PARAM;
  } else if (!JoinPath(st.quarantine_dir, ".qin-XXXXXX", staging_dir, sizeof staging_dir) ||
             ::mkdtemp(staging_dir) == nullptr) {
    status = ERR_IO;
  } else {
    char staged[4096];
    if (!JoinPath(staging_dir, safe, staged, sizeof staged)) {
      status = ERR_BAD_PARAM;
    } else {
      status = fill(staged);
      if (status == 0) {
        std::string stem, ext;
        SplitExtension(safe, &stem, &ext);
        status = ERR_IO;
        for (int i = 0; i < 100000; ++i) {
          std::string candidate = i == 0 ? std::string(safe) : stem + "-" + std::to_string(i) + ext;
          char path[kFileNameSize];
          if (!JoinPath(st.quarantine_dir, candidate.c_str(), path, sizeof path)) {
            status = ERR_BAD_PARAM;
            break;
          }
          if (::link(staged, path) == 0) {
            final_path = path;
            status = 0;
            break;
          }
          if (errno != EEXIST) break;
        }
      }
      ::unlink(staged);
    }
    ::rmdir(staging_dir);
  }
  if (status != 0) {
    const std::string shown = VisibleText(raw.c_str());
    if (st.profile->msg_quarantine_failed != 0) {
      std::printf("%s '%s'.\n", Msg(st.profile->msg_quarantine_failed), shown.c_str());
    } else {
      char text[256];
      OSLoadString(NULLHANDLE, status, text, sizeof text);
      std::printf("%s for file '%s'.\n", text, shown.c_str());
    }
    return status;
  }
  if (retPath != nullptr) *retPath = final_path;
  return 0;
}

// Copies a file of ours into `to` (a new file).
static STATUS CopyFileTo(const char* from, const char* to) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return ERR_IO;
  int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return ERR_IO;
  }
  std::vector<char> buf(kCopyChunk);
  STATUS status = 0;
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) status = ERR_IO;
    if (got <= 0) break;
    if (!kd::tk::WriteAll(out, buf.data(), static_cast<std::size_t>(got))) {
      status = ERR_IO;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) status = ERR_IO;
  return status;
}

STATUS QuarantineCopy(NOTEHANDLE note, BLOCKID item, WORD type, BLOCKID value, DWORD valueLen,
                      std::string* retPath) {
  ScanState& st = State();
  if (st.damaged) return 0;
  // The name is the file object's own; read it without touching the
  // damaged flag the caller's last attachment information set.
  FILEOBJECT fo;
  std::string raw;
  if (!ReadFileObject(type, value, valueLen, &fo, &raw)) return 0;
  raw.resize(std::strlen(raw.c_str()));
  return PlaceInQuarantine(
      raw, [&](const char* staged) { return ERR(NSFNoteExtractFile(note, item, staged, nullptr)); },
      retPath);
}

STATUS QuarantineFile(const char* path, const char* name, std::string* retPath) {
  return PlaceInQuarantine(
      name, [&](const char* staged) { return CopyFileTo(path, staged); }, retPath);
}

}  // namespace kd::scan
