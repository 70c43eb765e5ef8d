// inflight.cc - what the engine was scanning when a scan task last ended
// (see inflight.h).
#include "common/inflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/attach.h"
#include "common/scanstate.h"
#include "ovshare/ovshare.h"
#include "platform/toolkit.h"
#include "platform/unid.h"

namespace kd::scan {
namespace {

constexpr char kFailedName[] = "failed";
// One slot for the main thread and one for each worker.
constexpr int kSlots = OVS_MAX_WORKERS + 1;
// "<32 hex digits> <5 digits> <A|S>\n": alone or beside others.
constexpr std::size_t kRecord = 32 + 1 + 5 + 1 + 1 + 1;
// The largest number that fits the five digits of a slot record. InflightScanning clamps to it so
// that a record keeps its length, and ReadFailed drops lines above it.
constexpr int kMaxNumber = 99999;

// One scan that ended the task while it ran alone. Number 0 stands for the embedded-object scan;
// attachments carry their own number.
struct Failed {
  std::string unid;  // text form
  int number = 0;
};

// The lock guards the failed list. The directory and the texts are read without it by SlotPath and
// Log, so InflightStart has to finish before other threads scan. The atomics are what the scanning
// threads share without the lock.
struct InflightState {
  std::mutex mu;
  std::string dir = "scan.inflight";  // relative to the data directory
  std::string label = "Scan";
  std::string noun = "note";
  std::vector<Failed> failed;  // what made the engine fail, not yet forgotten
  std::atomic<bool> alone{false};
  std::atomic<unsigned> started{0};  // starts so far: a thread's slot opened before is opened anew
  std::atomic<bool> write_failed{false};  // said once
};

InflightState& Inflight() {
  static InflightState st;
  return st;
}

std::string SlotPath(int slot) { return Inflight().dir + "/slot-" + std::to_string(slot); }
std::string FailedPath() { return Inflight().dir + "/" + kFailedName; }

// No list of ours is longer; a longer one is read as far as this.
constexpr std::size_t kMaxFile = 1u << 20;

void Log(const std::string& text) { AddInLogMessageText("%s", NOERROR, (Inflight().label + ": " + text).c_str()); }

// Signals a process usually gets through its own fault. Others, such as SIGTERM or SIGKILL, come
// from outside and must not put the blame on the document being scanned.
bool IsCrash(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGSYS:
    case SIGTRAP:
      return true;
    default:
      return false;
  }
}

// The record a slot holds: false for an empty or cleared one.
bool ReadSlot(int slot, std::string* unid, int* number, bool* alone) {
  std::string bytes;
  if (!kd::tk::ReadSmallFile(SlotPath(slot), kRecord, &bytes) || bytes.size() != kRecord) return false;
  UNID parsed;
  // The offsets follow the record: ID in 0 to 31, blank at 32, number in 33 to 37, blank at 38,
  // letter at 39, line end at 40. The dashes InflightReturned writes have the full 41 bytes but
  // fail here at offset 32, so such a slot counts as empty.
  if (bytes[32] != ' ' || bytes[38] != ' ' || bytes[40] != '\n' || !kd::UnidFromHexText(bytes.substr(0, 32), &parsed))
    return false;
  int n = 0;
  for (std::size_t i = 33; i < 38; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    n = n * 10 + (bytes[i] - '0');
  }
  if (bytes[39] != 'A' && bytes[39] != 'S') return false;
  *unid = bytes.substr(0, 32);
  *number = n;
  *alone = bytes[39] == 'A';
  return true;
}

// Lines that do not parse are skipped one by one, so a single bad line does not cost the rest of
// the list. Entries are appended; the caller empties the list first.
void ReadFailed(std::vector<Failed>* out) {
  std::string bytes;
  if (!kd::tk::ReadSmallFile(FailedPath(), kMaxFile, &bytes)) return;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short counts as none
    const std::string line = bytes.substr(at, end - at);
    at = end + 1;
    UNID unid;
    // 34 is the shortest valid line: 32 hex digits, a blank and one digit.
    if (line.size() < 34 || line[32] != ' ' || !kd::UnidFromHexText(line.substr(0, 32), &unid)) continue;
    char* rest = nullptr;
    const long n = std::strtol(line.c_str() + 33, &rest, 10);
    if (rest == line.c_str() + 33 || *rest != '\0' || n < 0 || n > kMaxNumber) continue;
    out->push_back({line.substr(0, 32), static_cast<int>(n)});
  }
}

// Written whole under another name and renamed into place: a kill leaves
// the old list or the new. Called with the lock held.
void WriteFailed(const std::vector<Failed>& failed) {
  std::string bytes;
  for (const Failed& f : failed) bytes += f.unid + " " + std::to_string(f.number) + "\n";
  const std::string path = FailedPath();
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && kd::tk::WriteAll(fd, bytes.data(), bytes.size());
  // The close comes first in the condition so that it runs even after a failed write, and its own
  // failure also keeps the new list from being renamed into place.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    Log("the list of attachments that made the engine fail cannot be written into " + Inflight().dir +
        "; after another crash such an attachment is tried again");
  }
}

// The calling thread's slot file, opened on first use.
int SlotFd() {
  struct Slot {
    int fd = -1;
    unsigned start = 0;
    ~Slot() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Slot slot;
  const unsigned start = Inflight().started.load();
  // A descriptor from before the latest InflightStart may belong to another directory or to a slot
  // file that was unlinked, so it is used only while the start count matches.
  if (slot.fd >= 0 && slot.start == start) return slot.fd;
  if (slot.fd >= 0) ::close(slot.fd);
  const int worker = kd::scan::State().worker;
  // Worker -1 (a task with one worker) gets slot 0, worker 0 gets slot 1, and so on. A number
  // outside the range also falls back to slot 0.
  const int index = worker >= 0 && worker < kSlots - 1 ? worker + 1 : 0;
  slot.fd = ::open(SlotPath(index).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  slot.start = start;
  return slot.fd;
}

// A record is always written whole over the last one: the file never
// shrinks, so no scan waits for its block to be freed.
void WriteSlot(const char* bytes, std::size_t size) {
  const int fd = SlotFd();
  const bool ok = fd >= 0 && kd::tk::PwriteAll(fd, bytes, size, 0);
  // The exchange answers the old value, so of several threads failing at once only the first logs.
  if (!ok && !Inflight().write_failed.exchange(true)) {
    Log("what the engine is scanning cannot be written into " + Inflight().dir +
        "; an attachment that makes it fail would make the task fail again");
  }
}

}  // namespace

// The whole text must be a number from 1 to 127: "11" gives 11, while "11x", "0" or an unset
// variable give 0, which IsCrash does not take for a crash.
int LastSignal() {
  const char* text = std::getenv("KELDOR_LAST_SIGNAL");
  if (text == nullptr || text[0] == '\0') return 0;
  char* end = nullptr;
  const long sig = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && sig > 0 && sig < 128 ? static_cast<int>(sig) : 0;
}

// Turns the slots left by the last run into two results. A scan that crashed alone is certain and
// joins the failed list; one that crashed beside others is only suspected, and its document is
// returned to be run again alone, where a second crash settles it.
std::vector<UNID> InflightStart(const char* dir, const char* label, const char* noun, int last_signal) {
  InflightState& st = Inflight();
  std::lock_guard<std::mutex> lock(st.mu);
  st.dir = dir;
  st.label = label;
  st.noun = noun;
  ++st.started;
  std::vector<UNID> suspects;
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    Log("the directory " + st.dir + " cannot be made (" + std::strerror(errno) +
        "); an attachment that makes the engine fail would make the task fail again");
    return suspects;
  }
  st.failed.clear();
  ReadFailed(&st.failed);
  const bool crash = IsCrash(last_signal);
  bool changed = false;
  std::vector<std::string> seen;
  for (int slot = 0; slot < kSlots; ++slot) {
    std::string unid;
    int number = 0;
    bool alone = false;
    const bool held = ReadSlot(slot, &unid, &number, &alone);
    // A record left standing would name its scan again after a later crash.
    const std::string path = SlotPath(slot);
    // A missing file is a slot never used. If truncating fails otherwise, removing the file serves
    // as well; only when both fail is it logged.
    if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT && ::unlink(path.c_str()) != 0) {
      Log(path + " cannot be cleared (" + std::strerror(errno) +
          "); a later crash may take the scan it names for the one that failed");
    }
    // Tested after the clearing, so records left by an ordinary end are wiped too, without blaming
    // anything.
    if (!held || !crash) continue;
    if (alone) {
      const bool known = std::any_of(st.failed.begin(), st.failed.end(), [&](const Failed& f) {
        return f.unid == unid && f.number == number;
      });
      if (!known) {
        st.failed.push_back({unid, number});
        changed = true;
      }
      Log("the task ended by signal " + std::to_string(last_signal) + " while the engine scanned " +
          (number == 0 ? std::string("the embedded objects") : "attachment " + std::to_string(number)) + " of the " +
          st.noun + " " + unid + " alone; it is not scanned again and is dealt with as a finding");
    } else if (std::find(seen.begin(), seen.end(), unid) == seen.end()) {
      // Two workers may have held different attachments of the same document; it is returned once.
      seen.push_back(unid);
      UNID parsed;
      if (kd::UnidFromHexText(unid, &parsed)) suspects.push_back(parsed);
    }
  }
  if (changed) WriteFailed(st.failed);
  if (!suspects.empty()) {
    Log("the task ended by signal " + std::to_string(last_signal) + " while the engine scanned " +
        std::to_string(suspects.size()) + " " + st.noun + (suspects.size() == 1 ? "" : "s") +
        " beside others; they are processed again one at a time first");
  }
  return suspects;
}

// Decides the letter of records written from now on, and so whether a crash condemns the scan or
// only makes its document a suspect.
void InflightAlone(bool alone) { Inflight().alone = alone; }

// The record has to be written before the engine is called, since nothing can be written after a
// crash. Attachment 3 scanned alone ends in " 00003 A" and a line end, 41 bytes in all; the extra
// byte of the buffer holds the terminator, which is not written.
void InflightScanning(const UNID& unid, int number) {
  char record[kRecord + 1];
  std::snprintf(record, sizeof record, "%s %05d %c\n", kd::UnidHexText(unid).c_str(),
                std::clamp(number, 0, kMaxNumber), Inflight().alone ? 'A' : 'S');
  WriteSlot(record, kRecord);
}

// Without this, a later crash elsewhere would be blamed on a scan that had already ended.
void InflightReturned() {
  // No record: what ReadSlot takes for an empty slot.
  static const std::string none = std::string(kRecord - 1, '-') + "\n";
  WriteSlot(none.data(), kRecord);
}

AttachmentScan InflightScanAttachment(const UNID& unid, int number, const char* path) {
  if (InflightFailed(unid, number)) {
    SetUnscannedFinding(kCrashFinding, kCrashDetail);
    return AttachmentScan::kNotScanned;
  }
  // The old list is freed before scan_file is given the pointer to fill, or it could no longer be
  // reached.
  ReleaseFindings();
  InflightScanning(unid, number);
  const int32_t infected = scan_file(path, &State().findings);
  InflightReturned();
  return infected != 0 ? AttachmentScan::kFinding : AttachmentScan::kClean;
}

// Recorded under number 0. The failed list is not asked here, unlike in InflightScanAttachment.
bool InflightEmbeddedScan(const UNID& unid, NOTEHANDLE note) {
  InflightScanning(unid, 0);
  const bool found = EmbeddedScan(note) == 1;
  InflightReturned();
  return found;
}

bool InflightFailed(const UNID& unid, int number) {
  InflightState& st = Inflight();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.failed.empty()) return false;
  const std::string text = kd::UnidHexText(unid);
  // An entry with number 0 matches every attachment of its document, while an entry with number 2
  // matches only attachment 2. The IDs compare as text because slots and list both hold what
  // UnidHexText produced.
  return std::any_of(st.failed.begin(), st.failed.end(), [&](const Failed& f) {
    return f.unid == text && (f.number == number || f.number == 0);
  });
}

void InflightForget(const UNID& unid) {
  InflightState& st = Inflight();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.failed.empty()) return;
  const std::string text = kd::UnidHexText(unid);
  const auto gone = std::remove_if(st.failed.begin(), st.failed.end(), [&](const Failed& f) { return f.unid == text; });
  // Nothing of this document was listed, so the file need not be rewritten.
  if (gone == st.failed.end()) return;
  st.failed.erase(gone, st.failed.end());
  WriteFailed(st.failed);
}

}  // namespace kd::scan
