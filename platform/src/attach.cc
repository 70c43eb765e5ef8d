// attach.cc - file attachments: "$File" items holding a file object, and the
// objects themselves in the database's object store. New objects wait in a
// private spool file of the note handle until the note is stored, so a note
// closed without storing leaves nothing behind. Objects move between files
// and the store in pieces (SQLite's incremental blob I/O, zlib streams),
// never whole in memory, so a large attachment costs no more memory than a
// small one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "db_internal.h"
#include "internal.h"

namespace kd::plat {
namespace {

// Offsets inside the file object (after the item's type word).
constexpr size_t kObjType = 0, kObjId = 2, kNameLen = 6, kHostType = 8, kCompression = 10,
                 kFileSize = 16, kCreated = 20, kModified = 28;
constexpr int kDeflateLevel = 6;

// Reads n bytes of a stored form at off.
using ReadAt = std::function<STATUS(uint64_t off, void* buf, size_t n)>;

STATUS WriteAll(int fd, const void* data, size_t len) {
  return tk::WriteAll(fd, data, len) ? NOERROR : ERR_IO;
}

STATUS PreadAll(int fd, uint64_t off, void* buf, size_t len) {
  return tk::PreadAll(fd, buf, len, off) ? NOERROR : ERR_IO;
}

// A buffer of one piece, or less for data smaller than that.
std::unique_ptr<uint8_t[]> Piece(uint64_t dataSize = kObjectPiece) {
  size_t n = size_t(std::clamp<uint64_t>(dataSize, 1, kObjectPiece));
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]);
}

// The note's spool, made in the directory of its database file when it has
// none yet: nameless where the file system allows (O_TMPFILE), else named
// only for the moment of its creation.
STATUS NoteSpool(Note& note, std::shared_ptr<Spool>* out) {
  if (note.spool) {
    *out = note.spool;
    return NOERROR;
  }
  std::string dbFsPath = note.db ? note.db->fsPath : std::string();
  size_t slash = dbFsPath.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : dbFsPath.substr(0, slash);
  if (dir.empty()) dir = "/";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string tmpl = dir + "/.spoolXXXXXX";
    fd = mkostemp(tmpl.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return ERR_IO;
    unlink(tmpl.c_str());
  }
  try {
    note.spool = std::make_shared<Spool>(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    return ERR_MEMORY;
  }
  *out = note.spool;
  return NOERROR;
}

STATUS PwriteAll(int fd, uint64_t off, const void* data, size_t len) {
  return tk::PwriteAll(fd, data, len, off) ? NOERROR : ERR_IO;
}

// Puts the next n bytes of a stored form.
using Put = std::function<STATUS(const void* data, size_t n)>;

// Writes `size` bytes read through `read` through `put`, deflated when
// `compress`; answers the bytes put.
STATUS Pack(const ReadAt& read, uint64_t size, bool compress, const Put& put, uint64_t* written) {
  *written = 0;
  auto in = Piece(size);
  if (!in) return ERR_MEMORY;
  if (!compress) {
    for (uint64_t off = 0; off < size;) {
      size_t n = size_t(std::min<uint64_t>(kObjectPiece, size - off));
      if (STATUS s = read(off, in.get(), n); s != NOERROR) return s;
      if (STATUS s = put(in.get(), n); s != NOERROR) return s;
      off += n;
      *written += n;
    }
    return NOERROR;
  }
  const size_t outCap = size_t(std::clamp<uint64_t>(size, 64, kObjectPiece));
  auto out = Piece(outCap);
  if (!out) return ERR_MEMORY;
  z_stream z{};
  if (deflateInit(&z, kDeflateLevel) != Z_OK) return ERR_MEMORY;
  STATUS status = NOERROR;
  uint64_t off = 0;
  int flush = Z_NO_FLUSH;
  while (true) {
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      size_t n = size_t(std::min<uint64_t>(kObjectPiece, size - off));
      if (n > 0 && (status = read(off, in.get(), n)) != NOERROR) break;
      off += n;
      z.next_in = in.get();
      z.avail_in = uInt(n);
      if (off == size) flush = Z_FINISH;
    }
    z.next_out = out.get();
    z.avail_out = uInt(outCap);
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) {
      status = ERR_MEMORY;
      break;
    }
    size_t have = outCap - z.avail_out;
    if ((status = put(out.get(), have)) != NOERROR) break;
    *written += have;
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return status;
}

// Makes the stored form of a new object of `note` from `size` bytes read
// through `read`: in memory when small and the note's small objects leave
// room, else appended to the note's spool. A failure leaves the spool as
// it was.
STATUS PackNew(Note& note, const ReadAt& read, uint64_t size, bool compress, PendingObject* obj) {
  uint64_t held = 0;
  for (const auto& [serial, p] : note.pending) held += p.data.size();
  uint64_t written = 0;
  if (size <= kObjectPiece && held + size <= kPendingInMemory) {
    std::vector<uint8_t> data;
    try {
      data.reserve(size_t(size));
    } catch (const std::bad_alloc&) {
      return ERR_MEMORY;
    }
    Put put = [&](const void* p, size_t n) {
      try {
        data.insert(data.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
      } catch (const std::bad_alloc&) {
        return STATUS(ERR_MEMORY);
      }
      return STATUS(NOERROR);
    };
    if (STATUS s = Pack(read, size, compress, put, &written); s != NOERROR) return s;
    obj->spool.reset();
    obj->data = std::move(data);
    obj->offset = 0;
    obj->size = written;
    return NOERROR;
  }
  std::shared_ptr<Spool> spool;
  if (STATUS s = NoteSpool(note, &spool); s != NOERROR) return s;
  const uint64_t start = spool->end;
  Put put = [&](const void* p, size_t n) { return PwriteAll(spool->fd(), start + written, p, n); };
  if (STATUS s = Pack(read, size, compress, put, &written); s != NOERROR) {
    // Give the space back; what stays past `end` is never read.
    (void)!ftruncate(spool->fd(), off_t(start));
    return s;
  }
  spool->end = start + written;
  obj->spool = std::move(spool);
  obj->data.clear();
  obj->offset = start;
  obj->size = written;
  return NOERROR;
}

// Writes the file bytes of a stored form, read through `read`, to fd.
STATUS Unpack(const ReadAt& read, uint64_t storedSize, WORD compression, DWORD fileSize, int fd) {
  auto in = Piece(storedSize);
  if (!in) return ERR_MEMORY;
  if (compression == COMPRESS_NONE) {
    if (storedSize != fileSize) return ERR_DB_DAMAGED;
    for (uint64_t off = 0; off < storedSize;) {
      size_t n = size_t(std::min<uint64_t>(kObjectPiece, storedSize - off));
      if (STATUS s = read(off, in.get(), n); s != NOERROR) return s;
      if (STATUS s = WriteAll(fd, in.get(), n); s != NOERROR) return s;
      off += n;
    }
    return NOERROR;
  }
  const size_t outCap = size_t(std::clamp<uint64_t>(fileSize, 64, kObjectPiece));
  auto out = Piece(outCap);
  if (!out) return ERR_MEMORY;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return ERR_MEMORY;
  STATUS status = NOERROR;
  uint64_t off = 0, produced = 0;
  bool ended = false;
  while (!ended) {
    if (z.avail_in == 0 && off < storedSize) {
      size_t n = size_t(std::min<uint64_t>(kObjectPiece, storedSize - off));
      if ((status = read(off, in.get(), n)) != NOERROR) break;
      off += n;
      z.next_in = in.get();
      z.avail_in = uInt(n);
    }
    z.next_out = out.get();
    z.avail_out = uInt(outCap);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t have = outCap - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR && have == 0) {
      status = ERR_DB_DAMAGED;  // the stream stops short of its end
      break;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = rc == Z_MEM_ERROR ? ERR_MEMORY : ERR_DB_DAMAGED;
      break;
    }
    produced += have;
    if (produced > fileSize) {
      status = ERR_DB_DAMAGED;
      break;
    }
    if ((status = WriteAll(fd, out.get(), have)) != NOERROR) break;
  }
  inflateEnd(&z);
  if (status == NOERROR && produced != fileSize) status = ERR_DB_DAMAGED;
  return status;
}

// The stored object `objectId` of f, read in pieces through an open blob.
// REQUIRES: f's mutex held for as long as the blob is open.
class StoredBlob {
 public:
  ~StoredBlob() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  STATUS Open(DbFile& f, DWORD objectId, WORD* compression, DWORD* fileSize) {
    Stmt st(f, "SELECT compression, size FROM objects WHERE id=?");
    if (!st.ok()) return SqlStatus(st.prepareRc());
    st.Bind(1, int64_t(objectId));
    int rc = st.Step();
    if (rc == SQLITE_DONE) return ERR_OBJECT_MISSING;
    if (rc != SQLITE_ROW) return SqlStatus(rc);
    *compression = WORD(st.Int(0));
    *fileSize = DWORD(st.Int(1));
    rc = sqlite3_blob_open(f.db, "main", "objects", "data", int64_t(objectId), 0, &blob_);
    if (rc != SQLITE_OK) {
      blob_ = nullptr;
      return SqlStatus(rc);
    }
    size_ = uint64_t(sqlite3_blob_bytes(blob_));
    return NOERROR;
  }
  uint64_t size() const { return size_; }
  STATUS Read(uint64_t off, void* buf, size_t n) {
    int rc = sqlite3_blob_read(blob_, buf, int(n), int(off));
    // A blob whose row changed under it answers SQLITE_ABORT.
    return rc == SQLITE_OK ? NOERROR : rc == SQLITE_ABORT ? ERR_OBJECT_MISSING : SqlStatus(rc);
  }
  void Close() {
    if (blob_) sqlite3_blob_close(blob_);
    blob_ = nullptr;
  }

 private:
  sqlite3_blob* blob_ = nullptr;
  uint64_t size_ = 0;
};

// Writes the file bytes of an attachment item (pending or stored) to fd.
STATUS UnpackAttachment(Note& note, const Item& item, int fd) {
  DWORD objectId, fileSize;
  WORD compression;
  if (!ParseFileObject(item, &objectId, &compression, &fileSize, nullptr)) return ERR_NOT_OBJECT;
  if (auto p = note.pending.find(item.serial); p != note.pending.end()) {
    const PendingObject& obj = p->second;
    ReadAt read = [&](uint64_t off, void* buf, size_t n) {
      if (!obj.spool) {
        std::memcpy(buf, obj.data.data() + off, n);
        return STATUS(NOERROR);
      }
      return PreadAll(obj.spool->fd(), obj.offset + off, buf, n);
    };
    return Unpack(read, obj.size, compression, fileSize, fd);
  }
  if (!note.db || !note.db->file) return ERR_OBJECT_MISSING;
  DbFile& f = *note.db->file;
  std::unique_lock<std::mutex> lock(f.mu);
  StoredBlob blob;
  WORD storedCompression;
  DWORD storedFileSize;
  if (STATUS s = blob.Open(f, objectId, &storedCompression, &storedFileSize); s != NOERROR) return s;
  if (blob.size() <= kObjectPiece) {
    // A small object is read at once, so the connection is not held while
    // it is written out.
    uint64_t size = blob.size();
    auto buf = Piece(size);
    if (!buf) return ERR_MEMORY;
    if (STATUS s = blob.Read(0, buf.get(), size_t(size)); s != NOERROR) return s;
    blob.Close();
    lock.unlock();
    ReadAt read = [&](uint64_t off, void* out, size_t n) {
      std::memcpy(out, buf.get() + off, n);
      return STATUS(NOERROR);
    };
    return Unpack(read, size, compression, fileSize, fd);
  }
  ReadAt read = [&](uint64_t off, void* buf, size_t n) { return blob.Read(off, buf, n); };
  return Unpack(read, blob.size(), compression, fileSize, fd);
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

Spool::~Spool() {
  if (fd_ >= 0) close(fd_);
}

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

STATUS CopyStoredObject(DbFile& f, DWORD objectId, Note& dest, PendingObject* out) {
  std::lock_guard<std::mutex> lock(f.mu);
  StoredBlob blob;
  if (STATUS s = blob.Open(f, objectId, &out->compression, &out->fileSize); s != NOERROR) return s;
  ReadAt read = [&](uint64_t off, void* buf, size_t n) { return blob.Read(off, buf, n); };
  // The stored form is copied as it is, compressed or not.
  return PackNew(dest, read, blob.size(), false, out);
}

STATUS CopyAttachmentObject(NOTEHANDLE hFrom, BLOCKID fromItem, NOTEHANDLE hTo) {
  auto from = GetNote(hFrom);
  auto to = GetNote(hTo);
  if (!from || !to) return ERR_INVALID_HANDLE;
  STATUS s;
  Item* it = AttachmentItem(*from, fromItem, &s);
  if (!it) return s == ERR_NOT_OBJECT ? NOERROR : s;
  if (to->items.empty()) return ERR_BAD_PARAM;
  const DWORD serial = to->items.back().serial;
  PendingObject obj;
  if (auto p = from->pending.find(it->serial); p != from->pending.end()) {
    obj = p->second;  // a spool may serve both notes
  } else {
    DWORD objectId = 0;
    ParseFileObject(*it, &objectId, nullptr, nullptr, nullptr);
    if (!from->db || !from->db->file) return ERR_OBJECT_MISSING;
    if ((s = CopyStoredObject(*from->db->file, objectId, *to, &obj)) != NOERROR) return s;
  }
  try {
    to->pending[serial] = std::move(obj);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  return NOERROR;
}

STATUS WriteObject(DbFile& f, const PendingObject& obj, DWORD* objectId) {
  Stmt ins(f, "INSERT INTO objects(type, compression, size, data) VALUES(?, ?, ?, ?)");
  if (!ins.ok()) return SqlStatus(ins.prepareRc());
  ins.Bind(1, OBJECT_FILE).Bind(2, obj.compression).Bind(3, obj.fileSize);
  if (!obj.spool) {
    ins.BindBlob(4, obj.data.data(), obj.data.size());
    int rc = ins.Step();
    if (rc != SQLITE_DONE) return SqlStatus(rc);
    *objectId = DWORD(sqlite3_last_insert_rowid(f.db));
    return NOERROR;
  }
  // The row is made with room for the object, which is then written into
  // it in pieces; all of it commits with the note or not at all.
  sqlite3_bind_zeroblob64(ins.get(), 4, obj.size);
  int rc = ins.Step();
  if (rc != SQLITE_DONE) return SqlStatus(rc);
  int64_t rowid = sqlite3_last_insert_rowid(f.db);
  if (obj.size == 0) {
    *objectId = DWORD(rowid);
    return NOERROR;
  }
  sqlite3_blob* blob = nullptr;
  rc = sqlite3_blob_open(f.db, "main", "objects", "data", rowid, 1, &blob);
  if (rc != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return SqlStatus(rc);
  }
  STATUS status = NOERROR;
  auto buf = Piece(obj.size);
  if (!buf) status = ERR_MEMORY;
  for (uint64_t off = 0; status == NOERROR && off < obj.size;) {
    size_t n = size_t(std::min<uint64_t>(kObjectPiece, obj.size - off));
    if ((status = PreadAll(obj.spool->fd(), obj.offset + off, buf.get(), n)) != NOERROR) break;
    rc = sqlite3_blob_write(blob, buf.get(), int(n), int(off));
    if (rc != SQLITE_OK) status = SqlStatus(rc);
    off += n;
  }
  rc = sqlite3_blob_close(blob);
  if (status == NOERROR && rc != SQLITE_OK) status = SqlStatus(rc);
  if (status == NOERROR) *objectId = DWORD(rowid);
  return status;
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
  int fd = open(pathName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERR_ATTACH_SOURCE;
  struct stat st{};
  STATUS status = NOERROR;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = ERR_ATTACH_SOURCE;
  } else if (uint64_t(st.st_size) > 0xFFFFFFFFull) {
    status = ERR_ITEM_TOO_LARGE;
  }
  PendingObject obj;
  obj.fileSize = DWORD(st.st_size);
  obj.compression = (encoding & 0xFF) == COMPRESS_NONE ? COMPRESS_NONE : COMPRESS_LZ;
  if (status == NOERROR) {
    // The file as it is now: read to its size at the attach, a short read
    // (a file cut meanwhile) fails.
    ReadAt read = [fd](uint64_t off, void* buf, size_t n) {
      STATUS s = PreadAll(fd, off, buf, n);
      return s == NOERROR ? s : STATUS(ERR_ATTACH_SOURCE);
    };
    status = PackNew(*note, read, uint64_t(st.st_size), obj.compression != COMPRESS_NONE, &obj);
  }
  close(fd);
  if (status != NOERROR) return status;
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
  // Written beside the target and renamed over it when whole, so the
  // target is either the complete file or untouched.
  std::string tmp = std::string(fileName) + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // 0600
  if (fd < 0) return ERR_IO;
  s = UnpackAttachment(*note, *it, fd);
  if (close(fd) != 0 && s == NOERROR) s = ERR_IO;
  if (s == NOERROR && rename(tmp.c_str(), fileName) != 0) s = ERR_IO;
  if (s != NOERROR) unlink(tmp.c_str());
  return s;
}

STATUS NSFNoteCopyAttachment(NOTEHANDLE hFrom, BLOCKID item, NOTEHANDLE hTo) {
  auto from = GetNote(hFrom);
  auto to = GetNote(hTo);
  if (!from || !to) return ERR_INVALID_HANDLE;
  STATUS s;
  const Item* it = AttachmentItem(*from, item, &s);
  if (!it) return s;
  DWORD serial = 0;
  try {
    serial = to->Append(it->name, it->flags, it->type(), it->block.data() + 2, it->block.size() - 2).serial;
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  s = CopyAttachmentObject(hFrom, item, hTo);
  if (s != NOERROR) to->RemoveSerial(serial);
  return s;
}

STATUS NSFNoteDetachFile(NOTEHANDLE hNote, BLOCKID item) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  STATUS s;
  Item* it = AttachmentItem(*note, item, &s);
  if (!it) return s;
  // The stored object goes when the note is stored without this item.
  note->RemoveSerial(it->serial);
  return NOERROR;
}

}  // extern "C"
