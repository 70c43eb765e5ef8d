// segment.cc - opening, mapping and setting up the shared segment.
#include "segment.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/notes.h"

namespace kd::ovs {
namespace {

// The data directory this process works in, as an absolute path.
std::string CurrentDataDir() {
  const char* platformDir = OSGetDataDirectory();
  if (platformDir && *platformDir) return platformDir;
  const char* env = getenv("KELDOR_DATA");
  char real[PATH_MAX];
  if (!realpath(env && *env ? env : ".", real)) return "";
  return real;
}

void InitMutex(pthread_mutex_t* mu) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mu, &attr);
  pthread_mutexattr_destroy(&attr);
}

void InitSlot(Slot* slot) {
  InitMutex(&slot->mu);
  slot->noteID = -1;
  slot->ownerPid = 0;
  slot->path[0] = '\0';
}

// Brings a freshly mapped segment to the ready state. One process sets it
// up; the others wait for it. A setter that died half-way (the state stays
// 1 for long) is replaced.
bool Ready(Segment* seg) {
  for (int spins = 0;; ++spins) {
    uint32_t s = seg->state.load(std::memory_order_acquire);
    if (s == kMagic) return seg->version == kLayoutVersion;
    if (s == 0 || (s == 1 && spins > 20000)) {
      if (seg->state.compare_exchange_strong(s, 1, std::memory_order_acq_rel)) {
        seg->version = kLayoutVersion;
        InitMutex(&seg->usersMu);
        seg->removed = 0;
        std::memset(seg->users, 0, sizeof seg->users);
        for (Slot& slot : seg->slots) InitSlot(&slot);
        seg->state.store(kMagic, std::memory_order_release);
        return true;
      }
      continue;
    }
    if (s != 1) return false;  // not our layout
    sched_yield();
  }
}

bool AliveUser(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void LockUsers(Segment* seg) {
  // The table is rewritten whole under the lock; a holder that died left
  // at worst a stale pid, which the liveness checks take out.
  if (pthread_mutex_lock(&seg->usersMu) == EOWNERDEAD) pthread_mutex_consistent(&seg->usersMu);
}

// Enters this process as a user; false when the segment was removed.
bool Join(Segment* seg) {
  LockUsers(seg);
  bool ok = seg->removed == 0;
  if (ok) {
    int32_t self = getpid();
    int32_t* free = nullptr;
    bool present = false;
    for (int32_t& u : seg->users) {
      if (u == self) present = true;
      if (u != 0 && u != self && !AliveUser(u)) u = 0;
      if (u == 0 && !free) free = &u;
    }
    // A full table only means this process is not counted: the segment
    // then stays until a later last user removes it.
    if (!present && free) *free = self;
  }
  pthread_mutex_unlock(&seg->usersMu);
  return ok;
}

// Takes this process out; the last live user removes the segment.
void Leave(Segment* seg, const std::string& name) {
  LockUsers(seg);
  int32_t self = getpid();
  bool others = false;
  for (int32_t& u : seg->users) {
    if (u == self || (u != 0 && !AliveUser(u))) u = 0;
    if (u != 0) others = true;
  }
  if (!others && seg->removed == 0) {
    seg->removed = 1;
    shm_unlink(name.c_str());
  }
  pthread_mutex_unlock(&seg->usersMu);
}

Segment* MapOnce(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  // Only a segment of our own, readable by us alone, is trusted.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return nullptr;
  }
  if (st.st_size < static_cast<off_t>(sizeof(Segment)) &&
      ftruncate(fd, sizeof(Segment)) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  auto* seg = static_cast<Segment*>(p);
  if (!Ready(seg)) {
    munmap(p, sizeof(Segment));
    return nullptr;
  }
  if (!Join(seg)) {
    munmap(p, sizeof(Segment));
    return reinterpret_cast<Segment*>(-1);  // removed meanwhile: open afresh
  }
  return seg;
}

Segment* Map(const std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Segment* seg = MapOnce(name);
    if (seg != reinterpret_cast<Segment*>(-1)) return seg;
  }
  return nullptr;
}

struct Mapped {
  std::string name;
  Segment* seg;
};

struct Cache {
  std::mutex mu;
  std::string dir;
  Segment* seg = nullptr;
  std::vector<Mapped> all;  // every segment this process joined
  pid_t pid = 0;            // the process that joined them
};

Cache& TheCache() {
  static Cache* c = new Cache();  // used by hooks until the process ends
  return *c;
}

// At the end of the process (exit, or the library unloaded) it leaves every
// segment it joined. A child made by fork joined none of them itself.
struct LeaveAtEnd {
  ~LeaveAtEnd() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.pid != getpid()) return;
    for (const Mapped& m : c.all) Leave(m.seg, m.name);
    c.all.clear();
    c.seg = nullptr;
    c.dir.clear();
  }
} gLeaveAtEnd;

}  // namespace

std::string SegmentNameFor(const std::string& absDir) {
  // FNV-1a over the path: short, stable, and free of '/'.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : absDir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/keldor-ovs2-%016llx", static_cast<unsigned long long>(h));
  return name;
}

Segment* Attach() {
  std::string dir = CurrentDataDir();
  if (dir.empty()) return nullptr;
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.pid != getpid()) {
    // A forked child: it is no user of what its parent joined; it joins
    // again in its own name.
    c.all.clear();
    c.seg = nullptr;
    c.dir.clear();
    c.pid = getpid();
  }
  if (c.seg && c.dir == dir) return c.seg;
  // A process that moves to another data directory (tests do) maps that
  // one's segment; the old mapping is kept, as callers may still hold it.
  std::string name = SegmentNameFor(dir);
  for (const Mapped& m : c.all) {
    if (m.name == name) {
      c.dir = dir;
      c.seg = m.seg;
      return m.seg;
    }
  }
  Segment* seg = Map(name);
  if (seg) {
    c.dir = dir;
    c.seg = seg;
    c.all.push_back({name, seg});
  }
  return seg;
}

void LockSlot(Slot* slot) {
  int rc = pthread_mutex_lock(&slot->mu);
  if (rc == EOWNERDEAD) {
    // Its holder died half-way through a change: what it left is not to
    // be trusted, so the slot starts over empty.
    slot->noteID = -1;
    slot->ownerPid = 0;
    slot->path[0] = '\0';
    pthread_mutex_consistent(&slot->mu);
  }
}

void UnlockSlot(Slot* slot) { pthread_mutex_unlock(&slot->mu); }

}  // namespace kd::ovs

extern "C" int ovs_segment_name(char* buf, size_t bufLen) {
  if (!buf || bufLen == 0) return -1;
  std::string dir = kd::ovs::CurrentDataDir();
  if (dir.empty()) return -1;
  std::string name = kd::ovs::SegmentNameFor(dir);
  if (name.size() >= bufLen) return -1;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return 0;
}
