// embedded.cc - the embedded-object scan (see attach.h).
//
// An embedded object is stored as several hidden "$File" attachments: an
// index file (named in the object's $OLEOBJINFO item) that lists the parts,
// and the parts, whose contents concatenated make the object's file. The
// scan extracts every attachment, rebuilds each object in a private work
// directory (so no attachment's name can be the object file's, and no link
// planted in the temporary directory is ever written through), scans it
// and, when an object is cleaned, cuts the cleaned file back into parts of
// the sizes they had and attaches them again.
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
#include "common/viruslog.h"
#include "scanbridge/scanbridge.h"
#include "platform/toolkit.h"

namespace kd::scan {

using namespace detail;

namespace {

constexpr std::size_t kIndexHeader = 32;
constexpr std::size_t kAssembleChunk = 8192;
constexpr std::size_t kReattachChunk = 128 * 1024;
constexpr const char* kObjectInfoItem = "$OLEOBJINFO";
constexpr const char* kSealDataItem = "$SealData";
constexpr const char* kObjectFile = "Tempfile.doc";
constexpr const char* kWorkDirPattern = ".kdobj-XXXXXX";

// The entry of the extraction list with that attachment name (compared
// without regard to case, as the names in an index were written on a file
// system that ignores case), or -1.
int FindEntryByName(const std::vector<ExtractEntry>& list, const char* name) {
  char safe[kFileNameSize];
  SafeFileName(name, safe, sizeof safe);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (strcasecmp(list[i].name, safe) == 0) return static_cast<int>(i);
  }
  return -1;
}

// stem + suffix + ext in at most `room` bytes: the stem is cut first (never
// inside a UTF-8 character), then the extension.
std::string FitName(std::string stem, const std::string& suffix, std::string ext,
                    std::size_t room) {
  auto cut = [](std::string* t, std::size_t n) { kd::tk::Utf8Cut(*t, n); };
  if (stem.size() + suffix.size() + ext.size() > room) {
    std::size_t keep = room > suffix.size() + ext.size() ? room - suffix.size() - ext.size() : 0;
    if (keep == 0) {
      ext.clear();
      keep = room > suffix.size() ? room - suffix.size() : 0;
    }
    cut(&stem, keep);
  }
  std::string name = stem + suffix + ext;
  if (name.empty() || name == "." || name == "..") name = "_" + suffix;
  return name;
}

// A path in the temporary directory for an attachment name (made safe)
// that no entry of the list uses yet. A name too long for a path the
// engine accepts is shortened rather than left unscanned.
bool FreeExtractPath(const std::vector<ExtractEntry>& list, const char* safe, char* out,
                     std::size_t size) {
  std::string stem, ext;
  SplitExtension(safe, &stem, &ext);
  const char* dir = State().temp_dir;
  std::size_t dir_len = std::strlen(dir);
  if (dir_len > 0 && dir[dir_len - 1] != '/') ++dir_len;
  constexpr std::size_t kMinName = 8;
  if (dir_len + kMinName >= size) return false;
  std::size_t room = std::min(size - 1 - dir_len, kExtractNameMax);
  for (std::size_t i = 0; i <= list.size(); ++i) {
    std::string suffix = i == 0 ? std::string() : "-" + std::to_string(i);
    std::string candidate = FitName(stem, suffix, ext, room);
    if (!JoinPath(dir, candidate.c_str(), out, size)) return false;
    bool used = std::any_of(list.begin(), list.end(),
                            [&](const ExtractEntry& e) { return std::strcmp(e.path, out) == 0; });
    // Nor the work directory's own name.
    std::string work = State().work_dir;
    if (!work.empty() && work.back() == '/') work.pop_back();
    if (!used && work != out) return true;
  }
  return false;
}

uint32_t FileSize(const char* path) {
  struct stat sb;
  if (::stat(path, &sb) != 0) return 0;
  return static_cast<uint32_t>(std::min<off_t>(sb.st_size, MAXDWORD));
}

void SetMarks(int32_t from, int32_t to) {
  for (ExtractEntry& e : State().extracts) {
    if (e.mark == from) e.mark = to;
  }
}

bool AnyRemoved() {
  for (const ExtractEntry& e : State().extracts) {
    if (e.mark < 0) return true;
  }
  return false;
}

// What became of the rebuilding of one object's file.
enum class Assembled {
  kWhole,        // the index ended: the object file holds every part
  kNoIndex,      // the index is not in the document (or cannot be read)
  kNoWorkFile,   // the object file cannot be written
  kPartMissing,  // a part the index names is not in the document
};

// Builds the k-th object's file from its index and parts. Only files of
// the extraction list are read, and never the object file itself, so an
// index cannot make the object read its own growing output.
Assembled AssembleObject(const std::string& storage, const char* objectPath, int32_t k) {
  ScanState& st = State();
  if (storage.empty()) return Assembled::kNoIndex;
  int index_entry = FindEntryByName(st.extracts, storage.c_str());
  if (index_entry < 0) return Assembled::kNoIndex;
  std::FILE* index = std::fopen(st.extracts[index_entry].path, "rb");
  if (index == nullptr) return Assembled::kNoIndex;
  // The object file is made new, never opened through a link: the work
  // directory is private, and an earlier object's file there goes first.
  ::unlink(objectPath);
  int fd = ::open(objectPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* object = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (object == nullptr) {
    if (fd >= 0) ::close(fd);
    std::fclose(index);
    return Assembled::kNoWorkFile;
  }
  struct stat object_stat;
  ::fstat(fileno(object), &object_stat);

  Assembled result = Assembled::kWhole;
  IndexReader reader(index);
  std::string name;
  std::vector<char> buf(kAssembleChunk);
  while (reader.Next(&name)) {
    int entry = FindEntryByName(st.extracts, name.c_str());
    if (entry < 0) {
      result = Assembled::kPartMissing;
      break;
    }
    std::FILE* part = std::fopen(st.extracts[entry].path, "rb");
    if (part == nullptr) {
      result = Assembled::kPartMissing;
      break;
    }
    struct stat part_stat;
    if (::fstat(fileno(part), &part_stat) != 0 ||
        (part_stat.st_dev == object_stat.st_dev && part_stat.st_ino == object_stat.st_ino)) {
      std::fclose(part);
      result = Assembled::kPartMissing;
      break;
    }
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), part)) > 0) {
      if (std::fwrite(buf.data(), 1, got, object) != got) {
        result = Assembled::kNoWorkFile;
        break;
      }
    }
    std::fclose(part);
    if (result != Assembled::kWhole) break;
    st.extracts[entry].mark = k;
  }
  std::fclose(index);
  if (std::fclose(object) != 0 && result == Assembled::kWhole) result = Assembled::kNoWorkFile;
  return result;
}

// Cuts each cleaned object back into its parts, in the order and sizes the
// parts had, and attaches them. The last part takes whatever the cleaned
// file holds beyond the earlier parts, so no cleaned byte is lost when
// cleaning made the file longer. A file that cannot be opened ends the whole
// re-attachment; the note is saved by the caller either way.
void ReattachCleaned(NOTEHANDLE note) {
  ScanState& st = State();
  std::vector<char> buf(kReattachChunk);
  for (const CleanedEntry& c : st.cleaned) {
    int index_entry = FindEntryByName(st.extracts, c.storage);
    if (index_entry < 0) return;
    std::FILE* index = std::fopen(st.extracts[index_entry].path, "rb");
    if (index == nullptr) return;
    std::FILE* cleaned = std::fopen(c.path, "rb");
    if (cleaned == nullptr) {
      std::fclose(index);
      return;
    }
    std::vector<int> parts;
    IndexReader reader(index);
    std::string name;
    while (reader.Next(&name)) {
      int entry = FindEntryByName(st.extracts, name.c_str());
      if (entry >= 0) parts.push_back(entry);
    }
    std::fclose(index);

    for (std::size_t i = 0; i < parts.size(); ++i) {
      const ExtractEntry& e = st.extracts[parts[i]];
      bool last = i + 1 == parts.size();
      // A part that cannot be written still takes its bytes, so the parts
      // after it get theirs.
      std::FILE* out = std::fopen(e.path, "wb");
      uint64_t left = e.size;
      while (last || left > 0) {
        std::size_t want = buf.size();
        if (!last) want = static_cast<std::size_t>(std::min<uint64_t>(left, want));
        std::size_t got = std::fread(buf.data(), 1, want, cleaned);
        if (got == 0) break;
        if (out != nullptr) std::fwrite(buf.data(), 1, got, out);
        if (!last) left -= got;
      }
      if (out == nullptr) continue;
      std::fclose(out);
      // Stored under the part's own name, whatever path held it here.
      // A part that cannot be attached again is left out; the note is saved
      // without it.
      (void)NSFNoteAttachFile(note, ATTACH_ITEM_NAME, NameLen(ATTACH_ITEM_NAME), e.path, e.name,
                              HOST_LOCAL | COMPRESS_NONE);
    }
    std::fclose(cleaned);
  }
}

// Reads an item's text into a fixed field ("" when the item is missing).
void ReadText(NOTEHANDLE note, const char* name, char* out, std::size_t size) {
  out[0] = '\0';
  if (HasItem(note, name)) NSFItemGetText(note, name, out, static_cast<WORD>(size));
}


}  // namespace

// ---------------------------------------------------------------- objects

IndexReader::IndexReader(std::FILE* file) : file_(file) {}

bool IndexReader::Next(std::string* name) {
  name->clear();
  if (!started_) {
    started_ = true;
    for (std::size_t i = 0; i < kIndexHeader; ++i) {
      if (std::fgetc(file_) == EOF) return false;
    }
  }
  int c;
  do {
    c = std::fgetc(file_);
  } while (c == 0);
  if (c == EOF) return false;
  while (c != EOF && c != 0) {
    if (name->size() < kFileNameSize - 1) name->push_back(static_cast<char>(c));
    c = std::fgetc(file_);
  }
  return true;
}

std::string StorageName(const void* value, DWORD valueLen) {
  constexpr std::size_t kAt = 50;
  constexpr std::size_t kLen = 8;
  if (value == nullptr || valueLen < kAt + kLen) return {};
  const char* p = static_cast<const char*>(value) + kAt;
  std::size_t n = 0;
  while (n < kLen && p[n] != '\0') ++n;
  return std::string(p, n);
}

namespace {

// An encrypted mail: two $SealData items on an unsigned note.
bool IsEncryptedMail(NOTEHANDLE note) {
  BOOL is_signed = FALSE;
  NSFNoteIsSignedOrSealed(note, &is_signed, nullptr);
  if (is_signed) return false;
  ItemWalk seal;
  return FirstItem(note, kSealDataItem, &seal) && NextItem(note, kSealDataItem, &seal);
}

// Makes the document's private work directory; answers the object file's
// path in it ("" when none could be made).
std::string MakeWorkDirectory() {
  ScanState& st = State();
  char work[kFileNameSize];
  char object_path[kFileNameSize] = {};
  if (JoinPath(st.temp_dir, kWorkDirPattern, work, sizeof work) && ::mkdtemp(work) != nullptr) {
    JoinPath(work, "", st.work_dir, sizeof st.work_dir);
    std::size_t n = std::strlen(st.work_dir);
    if (n + 1 < sizeof st.work_dir && (n == 0 || st.work_dir[n - 1] != '/')) {
      st.work_dir[n] = '/';
      st.work_dir[n + 1] = '\0';
    }
    JoinPath(work, kObjectFile, object_path, sizeof object_path);
  }
  return object_path;
}

// Extracts every "$File" attachment (first: the first of them) into the
// temporary directory: the extraction list.
void ExtractAttachments(NOTEHANDLE note, ItemWalk w) {
  ScanState& st = State();
  std::size_t files = 0;
  for (ItemWalk c = w;; ) {
    ++files;
    if (!NextItem(note, ATTACH_ITEM_NAME, &c)) break;
  }
  st.extracts.clear();
  st.extracts.reserve(files);
  do {
    AttachmentInfo(note, w.item, w.type, w.value, w.length);
    ExtractEntry e{};
    SafeFileName(st.attach_name, e.name, sizeof e.name);
    if (st.damaged || !FreeExtractPath(st.extracts, e.name, e.path, sizeof e.path)) continue;
    e.item = w.item;
    // Extraction writes the whole file or none; a missing part stops the
    // assembly of the object it belongs to.
    (void)NSFNoteExtractFile(note, w.item, e.path, nullptr);
    e.size = FileSize(e.path);
    e.mark = 0;
    st.extracts.push_back(e);
  } while (NextItem(note, ATTACH_ITEM_NAME, &w));
}

// Rebuilds and scans the k-th object into the current findings. False when
// there is nothing to act on: no such object in the document, or it is
// clean. An object we could not write out is a finding, not a silent pass.
bool ScanObject(const std::string& storage, const std::string& object_path, int32_t k) {
  ScanState& st = State();
  const Assembled assembled =
      object_path.empty() ? Assembled::kNoWorkFile : AssembleObject(storage, object_path.c_str(), k);
  switch (assembled) {
    case Assembled::kNoIndex:
    case Assembled::kPartMissing:
      // Nothing could open such an object; its parts are scanned as
      // attachments.
      return false;
    case Assembled::kNoWorkFile:
      SetUnscannedFinding("Unscanned.NoFile", "not scanned: no work file could be made for it");
      return true;
    case Assembled::kWhole:
      break;
  }
  ReleaseFindings();
  if (scan_file(object_path.c_str(), &st.findings) > 0) return true;
  ReleaseFindings();
  return false;
}

// Acts on an infected k-th object as ActionOnVirus says: the action text,
// and the marks of its parts (negative: removed from the note).
void ActOnObject(const std::string& storage, const std::string& object_path, int32_t k) {
  ScanState& st = State();
  const ScanProfile& prof = *st.profile;
  switch (st.settings.on_virus) {
    case kd::config::Action::kClean: {
      // Cleaned only when the cleaned file is there to be re-attached:
      // removing the parts of an object whose cleaned file is gone would
      // lose it without a trace.
      CleanedEntry c{};
      char name[32];
      std::snprintf(name, sizeof name, "Tempfile.%d", k);
      bool cleanable = !(st.findings && st.findings->engineCode3 == VI_NOT_CLEANABLE);
      bool cleaned = cleanable && clean_file(object_path.c_str()) != -1 &&
                     JoinPath(st.work_dir, name, c.path, sizeof c.path) &&
                     std::rename(object_path.c_str(), c.path) == 0;
      if (cleaned) {
        CopyText(c.storage, sizeof c.storage, storage.c_str());
        st.cleaned.push_back(c);
        CopyText(st.action, sizeof st.action, Msg(kMsgCleaned));
        SetMarks(k, -k);
      } else if (st.settings.on_non_clean == kd::config::Action::kPass) {
        CopyText(st.action, sizeof st.action, Msg(kMsgPassed));
      } else {
        CopyText(st.action, sizeof st.action, Msg(kMsgNotCleaned));
        SetMarks(k, -k);
      }
      break;
    }
    case kd::config::Action::kDelete:
      CopyText(st.action, sizeof st.action, Msg(kMsgDeleted));
      SetMarks(k, -k);
      break;
    case kd::config::Action::kQuarantine: {
      // The object's own file goes into the quarantine directory; when no
      // copy can be made the object is still removed, and logged as
      // deleted.
      std::string name = "object-" + (storage.empty() ? std::to_string(k) : storage);
      if (!object_path.empty() && QuarantineFile(object_path.c_str(), name.c_str()) == 0) {
        CopyText(st.action, sizeof st.action, Msg(prof.msg_quarantined));
      } else {
        CopyText(st.action, sizeof st.action, Msg(kMsgDeleted));
        std::string line = std::string("Keldor: the quarantine copy of an embedded object (") +
                           VisibleText(storage.c_str()) +
                           ") could not be made; the object is deleted instead";
        AddInLogMessageText("%s", 0, line.c_str());
      }
      SetMarks(k, -k);
      break;
    }
    default:
      break;
  }
}

// The banner, the findings row and the log document of an infected object.
void RecordObjectFinding(NOTEHANDLE note) {
  ScanState& st = State();
  const ScanProfile& prof = *st.profile;
  BuildVirusNames(st.findings, st.virus_names, sizeof st.virus_names);
  for (int m : prof.msg_banner) PrintMsg(m);
  if (st.embedded_count >= 1 && st.embedded_count <= prof.finding_rows) {
    FindingRow& row = st.rows[st.embedded_count - 1];
    CopyText(row.file_name, sizeof row.file_name, Msg(kMsgEmbeddedObject));
    CopyText(row.virus_names, sizeof row.virus_names, st.virus_names);
    CopyText(row.action, sizeof row.action, st.action);
  }
  if (prof.task == Task::kMail) {
    ReportFindingInMail(note, Msg(kMsgEmbeddedObject), st.action);
    LogEvent(Msg(kMsgEmbeddedObject), st.sender, st.recipients, st.action, note);
  } else {
    LogEvent(Msg(kMsgEmbeddedObject), st.db_path, "Error -->", st.action, note);
  }
}

// Removes the parts of removed objects, re-attaches the cleaned ones and
// saves the note, when anything was removed.
void RemoveAndReattach(NOTEHANDLE note) {
  ScanState& st = State();
  if (!AnyRemoved()) return;
  // Each entry knows its item, so the parts of removed objects go without
  // walking the items again.
  std::vector<BLOCKID> remove;
  for (const ExtractEntry& e : st.extracts) {
    if (e.mark < 0) remove.push_back(e.item);
  }
  // The position was read from this open note, so the item is there.
  for (const BLOCKID& b : remove) (void)NSFItemDeleteByBLOCKID(note, b);
  if (!st.cleaned.empty()) ReattachCleaned(note);
  // The findings are logged already and the scan's result does not depend
  // on this save, so a failed one is not acted on.
  (void)NSFNoteUpdate(note, UPDATE_NOREVISION);
}

}  // namespace

int EmbeddedScan(NOTEHANDLE note) {
  ScanState& st = State();
  st.embedded_count = 0;
  if (!HasItem(note, kObjectInfoItem)) return 0;
  // An encrypted mail is left to the caller unscanned.
  if (IsEncryptedMail(note)) return 1;
  if (st.profile->embedded_reads_people) {
    ReadText(note, "From", st.sender, sizeof st.sender);
    ReadText(note, "Recipients", st.recipients, sizeof st.recipients);
  }
  ItemWalk first;
  if (!FirstItem(note, ATTACH_ITEM_NAME, &first)) return 1;

  // The work directory comes before any attachment is extracted, so no
  // attachment can take its name.
  const std::string object_path = MakeWorkDirectory();
  ExtractAttachments(note, first);

  int32_t k = 0;
  ItemWalk obj;
  for (bool more = FirstItem(note, kObjectInfoItem, &obj); more;
       more = NextItem(note, kObjectInfoItem, &obj)) {
    ++k;
    std::string storage;
    if (const void* v = OSLockBlock(obj.value)) {
      storage = StorageName(v, std::min<DWORD>(obj.length, 80));
      OSUnlockBlock(obj.value);
    }
    if (!ScanObject(storage, object_path, k)) continue;
    ++st.embedded_count;
    CopyText(st.action, sizeof st.action, Msg(kMsgInfected));
    if (!st.copy_made) CopyDocument(st.db, st.note_id, nullptr, note);
    ActOnObject(storage, object_path, k);
    RecordObjectFinding(note);
    ReleaseFindings();
  }
  RemoveAndReattach(note);
  return 1;
}

ExtractEntry* ExtractEntryFor(const char* attachment_name) {
  char safe[kFileNameSize];
  SafeFileName(attachment_name, safe, sizeof safe);
  for (ExtractEntry& e : State().extracts) {
    if (e.mark == 0 && std::strcmp(e.name, safe) == 0) return &e;
  }
  return nullptr;
}

void EmbeddedCleanup() {
  ScanState& st = State();
  // The object file of the last object goes too: it may hold a virus, and
  // nothing of a finished document stays in the temporary directory.
  for (const CleanedEntry& c : st.cleaned) ::unlink(c.path);
  for (const ExtractEntry& e : st.extracts) ::unlink(e.path);
  if (st.work_dir[0] != '\0') {
    char object_path[kFileNameSize];
    if (JoinPath(st.work_dir, kObjectFile, object_path, sizeof object_path)) ::unlink(object_path);
    ::rmdir(st.work_dir);
    st.work_dir[0] = '\0';
  }
  st.cleaned.clear();
  st.extracts.clear();
}

}  // namespace kd::scan
