// attach.cc - file attachments: "$File" items holding a file object, and the
// objects themselves in the database's object store. New objects wait in the
// note handle until the note is stored, so a note closed without storing
// leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "db_internal.h"

namespace kd::plat {
namespace {

// Offsets inside the file object (after the item's type word).
constexpr size_t kObjType = 0, kObjId = 2, kNameLen = 6, kHostType = 8, kCompression = 10,
                 kFileSize = 16, kCreated = 20, kModified = 28;

STATUS ReadWholeFile(const char* path, std::vector<uint8_t>* out, struct stat* st) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERR_ATTACH_SOURCE;
  STATUS status = NOERROR;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    status = ERR_ATTACH_SOURCE;
  } else if (uint64_t(st->st_size) > 0xFFFFFFFFull) {
    status = ERR_ITEM_TOO_LARGE;
  } else {
    try {
      out->resize(size_t(st->st_size));
    } catch (const std::bad_alloc&) {
      close(fd);
      return ERR_MEMORY;
    }
    size_t got = 0;
    while (got < out->size()) {
      ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = ERR_ATTACH_SOURCE;
        break;
      }
      got += size_t(n);
    }
  }
  close(fd);
  return status;
}

STATUS Inflate(const std::vector<uint8_t>& in, DWORD size, std::vector<uint8_t>* out) {
  try {
    out->assign(size_t(size) + 1, 0);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  uLongf len = uLongf(out->size());
  if (uncompress(out->data(), &len, in.data(), uLong(in.size())) != Z_OK || len != size)
    return ERR_DB_DAMAGED;
  out->resize(len);
  return NOERROR;
}

STATUS WriteAtomically(const char* fileName, const std::vector<uint8_t>& data) {
  std::string tmp = std::string(fileName) + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // 0600
  if (fd < 0) return ERR_IO;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  bool ok = done == data.size();
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), fileName) != 0) ok = false;
  if (!ok) {
    unlink(tmp.c_str());
    return ERR_IO;
  }
  return NOERROR;
}

Item* AttachmentItem(Note& note, BLOCKID item, STATUS* s) {
  *s = NOERROR;
  Item* it = note.FindSerial(item.block & ~kValueBit);
  if (!it) {
    *s = ERR_ITEM_NOT_FOUND;
    return nullptr;
  }
  if (!ParseFileObject(*it, nullptr, nullptr, nullptr, nullptr)) {
    *s = ERR_NOT_OBJECT;
    return nullptr;
  }
  return it;
}

}  // namespace

bool ParseFileObject(const Item& item, DWORD* objectId, WORD* compression, DWORD* fileSize,
                     std::string* name) {
  if (item.type() != TYPE_OBJECT || item.block.size() < 2 + FILEOBJECT_SIZE) return false;
  const uint8_t* p = item.block.data() + 2;
  if (tk::Le16(p + kObjType) != OBJECT_FILE) return false;
  WORD nameLen = tk::Le16(p + kNameLen);
  if (item.block.size() < 2 + FILEOBJECT_SIZE + size_t(nameLen)) return false;
  if (objectId) *objectId = tk::Le32(p + kObjId);
  if (compression) *compression = tk::Le16(p + kCompression);
  if (fileSize) *fileSize = tk::Le32(p + kFileSize);
  if (name) name->assign(reinterpret_cast<const char*>(p + FILEOBJECT_SIZE), nameLen);
  return true;
}

void PatchObjectId(Item& item, DWORD objectId) { tk::PutLe32(item.block.data() + 2 + kObjId, objectId); }

std::vector<DWORD> ReferencedObjects(const Note& note) {
  std::vector<DWORD> ids;
  for (const Item& it : note.items) {
    DWORD id;
    if (note.pending.count(it.serial)) continue;
    if (ParseFileObject(it, &id, nullptr, nullptr, nullptr)) ids.push_back(id);
  }
  return ids;
}

STATUS ReadObject(DbFile& f, DWORD objectId, std::vector<uint8_t>* data, WORD* compression,
                  DWORD* fileSize) {
  std::lock_guard<std::mutex> lock(f.mu);
  Stmt st(f, "SELECT compression, size, data FROM objects WHERE id=?");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, int64_t(objectId));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERR_OBJECT_MISSING;
  if (rc != SQLITE_ROW) return SqlStatus(rc);
  if (compression) *compression = WORD(st.Int(0));
  if (fileSize) *fileSize = DWORD(st.Int(1));
  try {
    *data = st.Blob(2);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  return NOERROR;
}

STATUS AttachmentBytes(Note& note, const Item& item, std::vector<uint8_t>* out) {
  DWORD objectId, fileSize;
  WORD compression;
  if (!ParseFileObject(item, &objectId, &compression, &fileSize, nullptr)) return ERR_NOT_OBJECT;
  std::vector<uint8_t> stored;
  if (auto p = note.pending.find(item.serial); p != note.pending.end()) {
    stored = p->second.data;
  } else {
    if (!note.db || !note.db->file) return ERR_OBJECT_MISSING;
    if (STATUS s = ReadObject(*note.db->file, objectId, &stored, nullptr, nullptr); s != NOERROR)
      return s;
  }
  if (compression == COMPRESS_NONE) {
    if (stored.size() != fileSize) return ERR_DB_DAMAGED;
    *out = std::move(stored);
    return NOERROR;
  }
  return Inflate(stored, fileSize, out);
}

}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

STATUS NSFNoteAttachFile(NOTEHANDLE hNote, const char* itemName, WORD itemNameLen,
                         const char* pathName, const char* originalPathName, WORD encoding) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!itemName || itemNameLen == 0 || !pathName) return ERR_BAD_PARAM;
  const char* original = originalPathName ? originalPathName : pathName;
  const char* base = original;
  for (const char* p = original; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  size_t nameLen = std::strlen(base);
  if (nameLen == 0 || nameLen >= MAXPATH) return ERR_BAD_PARAM;
  std::vector<uint8_t> content;
  struct stat st;
  if (STATUS s = ReadWholeFile(pathName, &content, &st); s != NOERROR) return s;
  PendingObject obj;
  obj.fileSize = DWORD(content.size());
  if ((encoding & 0xFF) == COMPRESS_NONE) {
    obj.compression = COMPRESS_NONE;
    obj.data = std::move(content);
  } else {
    obj.compression = COMPRESS_LZ;
    uLongf len = compressBound(uLong(content.size()));
    try {
      obj.data.resize(len);
    } catch (const std::bad_alloc&) {
      return ERR_MEMORY;
    }
    if (compress2(obj.data.data(), &len, content.data(), uLong(content.size()), 6) != Z_OK)
      return ERR_MEMORY;
    obj.data.resize(len);
  }
  std::vector<uint8_t> fo(FILEOBJECT_SIZE + nameLen, 0);
  tk::PutLe16(&fo[kObjType], OBJECT_FILE);
  tk::PutLe32(&fo[kObjId], 0);  // given when the note is stored
  tk::PutLe16(&fo[kNameLen], WORD(nameLen));
  tk::PutLe16(&fo[kHostType], HOST_LOCAL);
  tk::PutLe16(&fo[kCompression], obj.compression);
  tk::PutLe32(&fo[kFileSize], obj.fileSize);
  int64_t mtime = int64_t(st.st_mtim.tv_sec) * 100 + st.st_mtim.tv_nsec / 10000000;
  TIMEDATE t = IntToTimedate(mtime);
  for (size_t at : {kCreated, kModified}) {
    tk::PutLe32(&fo[at], t.Innards[0]);
    tk::PutLe32(&fo[at + 4], t.Innards[1]);
  }
  std::memcpy(&fo[FILEOBJECT_SIZE], base, nameLen);
  try {
    Item& it = note->Append(std::string(itemName, itemNameLen), ITEM_SIGN | ITEM_SEAL,
                            TYPE_OBJECT, fo.data(), fo.size());
    note->pending[it.serial] = std::move(obj);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  return NOERROR;
}

STATUS NSFNoteExtractFile(NOTEHANDLE hNote, BLOCKID item, const char* fileName,
                          void* decryptionKey) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!fileName || !*fileName) return ERR_BAD_PARAM;
  STATUS s;
  Item* it = AttachmentItem(*note, item, &s);
  if (!it) return s;
  std::vector<uint8_t> bytes;
  if ((s = AttachmentBytes(*note, *it, &bytes)) != NOERROR) return s;
  return WriteAtomically(fileName, bytes);
}

STATUS NSFNoteDetachFile(NOTEHANDLE hNote, BLOCKID item) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  STATUS s;
  Item* it = AttachmentItem(*note, item, &s);
  if (!it) return s;
  // The stored object goes when the note is stored without this item.
  DWORD serial = it->serial;
  note->pending.erase(serial);
  auto& items = note->items;
  for (auto pos = items.begin(); pos != items.end(); ++pos) {
    if (pos->serial == serial) {
      items.erase(pos);
      break;
    }
  }
  return NOERROR;
}

}  // extern "C"
