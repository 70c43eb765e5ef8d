// journal.cc - the taken-event journal (see journal.h).
#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/toolkit.h"

namespace kd::rep {
namespace {

constexpr char kMagic[4] = {'K', 'D', 'R', 'J'};
constexpr char kMarkMagic[4] = {'K', 'D', 'R', 'M'};
constexpr uint32_t kVersion = 2;
constexpr char kPrefix[] = "event-";
constexpr char kSuffix[] = ".jnl";
// Files of finished entries, kept to be written again: making a file costs
// far more than renaming one on a file system that does not reuse the
// inodes of files removed moments ago.
constexpr char kSparePrefix[] = "spare-";
constexpr std::size_t kMaxSpares = 16;
// magic, version, seq, generation, serial, flags, text length, then the
// text and the check.
constexpr std::size_t kHead = 4 + 4 + 8 + 8 + 4 + 4 + 2;
// magic, generation, highest, seq, last generation, last serial, check.
constexpr std::size_t kMarkSize = 4 + 8 + 4 + 8 + 8 + 4 + 8;
constexpr std::size_t kCheck = 8;
constexpr std::size_t kMaxText = 0xFFFF;

uint64_t Fnv(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

template <typename T>
void Put(std::string* out, const T& v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
T Get(std::string_view bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// An entry's file: a longer one is no entry (its check fails on the size).
bool ReadWhole(const std::string& path, std::string* out) {
  return kd::tk::ReadSmallFile(path, kHead + kMaxText + kCheck, out);
}

// The generation and serial an entry's file name gives; false for a name
// that is none.
bool ParseName(const std::string& name, uint64_t* generation, uint32_t* serial) {
  const std::size_t pre = sizeof kPrefix - 1;
  const std::size_t suf = sizeof kSuffix - 1;
  // event-<16 hex digits>-<10 decimal digits>.jnl
  if (name.size() != pre + 16 + 1 + 10 + suf || name.compare(0, pre, kPrefix) != 0 ||
      name[pre + 16] != '-' || name.compare(name.size() - suf, suf, kSuffix) != 0)
    return false;
  uint64_t g = 0;
  for (std::size_t i = pre; i < pre + 16; ++i) {
    const char c = name[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    g = (g << 4) | static_cast<uint64_t>(v);
  }
  uint64_t n = 0;
  for (std::size_t i = pre + 17; i < pre + 27; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  if (n > UINT32_MAX) return false;
  *generation = g;
  *serial = static_cast<uint32_t>(n);
  return true;
}

// Writes a whole file under a temporary name and renames it into
// place: one of the old and the new file is always whole.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = kd::tk::WriteAll(fd, bytes.data(), bytes.size());
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

UNID LogKey(const JournalEntry& entry) {
  static_assert(sizeof(UNID) == 16, "a key is 16 bytes");
  unsigned char bytes[16];
  std::memcpy(bytes, &entry.generation, 8);
  std::memcpy(bytes + 8, &entry.serial, 4);
  std::memcpy(bytes + 12, kMagic, 4);
  UNID key;
  std::memcpy(&key, bytes, sizeof key);
  return key;
}

std::string EncodeEntry(const JournalEntry& entry) {
  std::string out;
  const std::size_t len = std::min(entry.text.size(), kMaxText);
  out.append(kMagic, sizeof kMagic);
  Put(&out, kVersion);
  Put(&out, entry.seq);
  Put(&out, entry.generation);
  Put(&out, entry.serial);
  Put(&out, static_cast<uint32_t>(entry.reported ? 1 : 0));
  Put(&out, static_cast<uint16_t>(len));
  out.append(entry.text.data(), len);
  Put(&out, Fnv(out));
  return out;
}

bool DecodeEntry(std::string_view bytes, JournalEntry* entry) {
  if (bytes.size() < kHead + kCheck) return false;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  if (Get<uint32_t>(bytes, 4) != kVersion) return false;
  const std::size_t len = Get<uint16_t>(bytes, kHead - 2);
  if (bytes.size() != kHead + len + kCheck) return false;
  if (Get<uint64_t>(bytes, kHead + len) != Fnv(bytes.substr(0, kHead + len))) return false;
  JournalEntry e;
  e.seq = Get<uint64_t>(bytes, 8);
  e.generation = Get<uint64_t>(bytes, 16);
  e.serial = Get<uint32_t>(bytes, 24);
  e.reported = (Get<uint32_t>(bytes, 28) & 1) != 0;
  e.text.assign(bytes.data() + kHead, len);
  *entry = e;
  return true;
}

std::string Journal::NameOf(uint64_t generation, uint32_t serial) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%016llx-%010u%s", kPrefix,
                static_cast<unsigned long long>(generation), static_cast<unsigned>(serial), kSuffix);
  return name;
}

std::string Journal::PathOf(uint64_t generation, uint32_t serial) const {
  return dir_ + "/" + NameOf(generation, serial);
}

Journal::~Journal() {
  if (mark_fd_ >= 0) ::close(mark_fd_);
}

bool Journal::Open(const std::string& dir) {
  dir_ = dir;
  open_ = false;
  mark_ = Mark{};
  if (mark_fd_ >= 0) ::close(mark_fd_);
  mark_fd_ = -1;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat sb;
  if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  open_ = true;
  // The mark is one small record rewritten in place. A record that fails
  // its check (torn by a machine crash) counts as no
  // mark: an event delivered again is then handled again, its log
  // documents still written once.
  const std::string mark_path = dir_ + "/" + kMarkName;
  mark_fd_ = ::open(mark_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string bytes(kMarkSize, '\0');
  if (mark_fd_ >= 0 && ::pread(mark_fd_, bytes.data(), kMarkSize, 0) == static_cast<ssize_t>(kMarkSize) &&
      std::memcmp(bytes.data(), kMarkMagic, sizeof kMarkMagic) == 0 &&
      Get<uint64_t>(bytes, kMarkSize - kCheck) == Fnv(std::string_view(bytes).substr(0, kMarkSize - kCheck))) {
    mark_.generation = Get<uint64_t>(bytes, 4);
    mark_.highest = Get<uint32_t>(bytes, 12);
    mark_.seq = Get<uint64_t>(bytes, 16);
    mark_.last_generation = Get<uint64_t>(bytes, 24);
    mark_.last_serial = Get<uint32_t>(bytes, 32);
  }
  next_seq_ = mark_.seq + 1;
  for (const JournalEntry& e : Pending()) next_seq_ = std::max(next_seq_, e.seq + 1);
  CollectSpares();
  return true;
}

void Journal::CollectSpares() {
  spares_.clear();
  spare_serial_ = 0;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  const std::size_t pre = sizeof kSparePrefix - 1;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, pre, kSparePrefix) != 0) continue;
    const std::string path = dir_ + "/" + name;
    struct stat sb;
    if (spares_.size() < kMaxSpares && ::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      spares_.push_back(path);
      spare_serial_ = std::max<uint64_t>(spare_serial_, std::strtoull(name.c_str() + pre, nullptr, 10));
    } else {
      ::unlink(path.c_str());
    }
  }
  ::closedir(d);
}

std::vector<JournalEntry> Journal::Pending(int* damaged) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JournalEntry> found;
  if (damaged != nullptr) *damaged = 0;
  if (!open_) return found;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return found;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  uint64_t generation = 0;
  uint32_t serial = 0;
  // A whole ".tmp" is an entry changed by a kill before its rename: it
  // takes the place of the entry it was to replace. One cut short goes.
  for (const std::string& name : names) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    const std::string tmp = dir_ + "/" + name;
    const std::string final_name = name.substr(0, name.size() - 4);
    std::string bytes;
    JournalEntry e;
    if (ParseName(final_name, &generation, &serial) && ReadWhole(tmp, &bytes) &&
        DecodeEntry(bytes, &e) && e.generation == generation && e.serial == serial &&
        ::rename(tmp.c_str(), (dir_ + "/" + final_name).c_str()) == 0) {
      if (std::find(names.begin(), names.end(), final_name) == names.end()) names.push_back(final_name);
    } else {
      ::unlink(tmp.c_str());
    }
  }
  for (const std::string& name : names) {
    if (!ParseName(name, &generation, &serial)) continue;
    const std::string path = dir_ + "/" + name;
    std::string bytes;
    JournalEntry e;
    if (!ReadWhole(path, &bytes) || !DecodeEntry(bytes, &e) || e.generation != generation ||
        e.serial != serial) {
      ::unlink(path.c_str());
      if (damaged != nullptr) ++*damaged;
    } else if (mark_.seq != 0 && generation == mark_.last_generation && serial == mark_.last_serial) {
      ::unlink(path.c_str());  // done: killed before its file went
    } else {
      found.push_back(e);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const JournalEntry& a, const JournalEntry& b) { return a.seq < b.seq; });
  return found;
}

Seen Journal::Check(uint64_t generation, uint32_t serial) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return Seen::kNew;
  // Serials grow in put order within a generation, and only the last event
  // taken comes again: one not above the highest done is done.
  if (mark_.seq != 0 && generation == mark_.generation && serial <= mark_.highest) return Seen::kDone;
  if (::access(PathOf(generation, serial).c_str(), F_OK) == 0) return Seen::kPending;
  return Seen::kNew;
}

bool Journal::Write(const JournalEntry& entry, bool fresh) {
  if (!open_) return false;
  const std::string path = PathOf(entry.generation, entry.serial);
  const std::string bytes = EncodeEntry(entry);
  if (fresh) {
    // A spare file is written whole and then renamed to the entry's name: a
    // kill before the rename leaves a spare, which is no entry, and the
    // queue hands the event out again.
    while (!spares_.empty()) {
      const std::string spare = spares_.back();
      spares_.pop_back();
      int fd = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      bool ok = kd::tk::PwriteAll(fd, bytes.data(), bytes.size(), 0) &&
                ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
      ok = ::close(fd) == 0 && ok;
      if (ok && ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
      if (ok) spares_.push_back(spare);
      if (ok || errno == EEXIST) return false;
      ::unlink(spare.c_str());
    }
    // Else a new entry is written under its own name at once: once write()
    // has returned, a process killed after it leaves the whole entry behind
    // (a write cut short fails its check and counts as none).
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = kd::tk::WriteAll(fd, bytes.data(), bytes.size());
    return ::close(fd) == 0 && ok;
  }
  // A changed entry replaces the old one by a rename; a whole ".tmp" left
  // by a kill before the rename is the newer of them and is taken by Pending.
  return ReplaceFile(path, bytes);
}

bool Journal::WriteMark(uint64_t generation, uint32_t serial, uint64_t seq) {
  if (!open_) return false;
  Mark m = mark_;
  if (m.seq != 0 && generation == m.generation) {
    m.highest = std::max(m.highest, serial);
  } else if (m.seq == 0 || seq >= m.seq) {
    // A newer generation (the segment was made anew): its serials count
    // from the start again.
    m.generation = generation;
    m.highest = serial;
  }
  m.seq = std::max(m.seq, seq);
  m.last_generation = generation;
  m.last_serial = serial;
  std::string out;
  out.append(kMarkMagic, sizeof kMarkMagic);
  Put(&out, m.generation);
  Put(&out, m.highest);
  Put(&out, m.seq);
  Put(&out, m.last_generation);
  Put(&out, m.last_serial);
  Put(&out, Fnv(out));
  // One write() of a few bytes: a kill leaves the old record or the new.
  const bool ok = mark_fd_ >= 0 &&
                  ::pwrite(mark_fd_, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  mark_ = m;
  return ok;
}

bool Journal::Take(uint64_t generation, uint32_t serial, std::string_view text,
                   JournalEntry* entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entry->seq = next_seq_++;
  entry->generation = generation;
  entry->serial = serial;
  entry->reported = false;
  entry->text.assign(text.data(), text.size());
  return Write(*entry, true);
}

bool Journal::MarkReported(JournalEntry* entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entry->reported = true;
  return Write(*entry, false);
}

bool Journal::Done(const JournalEntry& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return false;
  const bool ok = WriteMark(entry.generation, entry.serial, entry.seq);
  const std::string path = PathOf(entry.generation, entry.serial);
  // The file is kept as a spare for a later entry.
  if (spares_.size() < kMaxSpares) {
    const std::string spare = dir_ + "/" + kSparePrefix + std::to_string(++spare_serial_);
    if (::rename(path.c_str(), spare.c_str()) == 0) {
      spares_.push_back(spare);
      return ok;
    }
  }
  ::unlink(path.c_str());
  return ok;
}

bool Journal::DoneUnjournaled(uint64_t generation, uint32_t serial) {
  std::lock_guard<std::mutex> lock(mu_);
  return WriteMark(generation, serial, next_seq_++);
}

}  // namespace kd::rep
