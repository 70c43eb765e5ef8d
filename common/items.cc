// items.cc - the attachment information of a "$File" item: the name in its
// file object and, in old databases, the damaged-attachment test (see
// attach.h).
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

namespace kd::scan {

using namespace detail;

namespace {
constexpr WORD kDamagedTestBelow = 140;
}  // namespace

bool detail::ReadFileObject(WORD type, BLOCKID value, DWORD valueLen, FILEOBJECT* fo, std::string* name) {
  if (type != TYPE_OBJECT) return false;
  const BYTE* v = static_cast<const BYTE*>(OSLockBlock(value));
  if (v == nullptr) return false;
  bool ok = valueLen >= 2u + FILEOBJECT_SIZE;
  if (ok) {
    const void* p = v + 2;
    ODSReadMemory(&p, _FILEOBJECT, fo, 1);
    ok = fo->Header.ObjectType == OBJECT_FILE;
  }
  if (ok) {
    std::size_t have = valueLen - 2u - FILEOBJECT_SIZE;
    name->assign(reinterpret_cast<const char*>(v + 2 + FILEOBJECT_SIZE),
                 std::min<std::size_t>(fo->FileNameLength, have));
  }
  OSUnlockBlock(value);
  return ok;
}

STATUS AttachmentInfo(NOTEHANDLE note, BLOCKID item, WORD type, BLOCKID value, DWORD valueLen) {
  ScanState& st = State();
  st.damaged = false;
  FILEOBJECT fo;
  std::string name;
  if (!ReadFileObject(type, value, valueLen, &fo, &name)) return 0;
  STATUS status = 0;
  if (st.build_version < kDamagedTestBelow) {
    DBHANDLE db = NULLHANDLE;
    NSFNoteGetInfo(note, _NOTE_DB, &db);
    DWORD stored = 0;
    WORD cls = 0;
    WORD privileges = 0;
    status = NSFDbGetObjectSize(db, fo.Header.RRV, fo.Header.ObjectType, &stored, &cls,
                                &privileges);
    if (ERR(status) != 0) {
      // No stored object at all: nothing of it can be extracted.
      st.damaged = true;
    } else {
      // An empty file has no ratio to test; only the size check applies.
      if (fo.FileSize > 0) {
        float percent = static_cast<float>(stored) / static_cast<float>(fo.FileSize) * 100.0f;
        if (percent < 20.0f) st.damaged = true;
      }
      if (fo.CompressionType == COMPRESS_NONE && stored != fo.FileSize) st.damaged = true;
    }
  }
  std::size_t n = std::min<std::size_t>(name.size(), kFileNameSize - 1);
  std::memcpy(st.attach_name, name.data(), n);
  st.attach_name[n] = '\0';
  return status;
}


}  // namespace kd::scan
