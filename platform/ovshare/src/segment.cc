// segment.cc - opening, mapping and setting up the shared segment.
#include "segment.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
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

void InitSlot(Slot* slot) {
  tk::InitRobustMutex(&slot->mu);
  slot->noteID = -1;
  slot->owner = tk::ProcessId{};
  slot->path[0] = '\0';
}

// The table is rewritten whole under the lock; a holder that died left at
// worst a stale entry, which the liveness checks take out.
void LockUsers(Segment* seg) { tk::LockRobust(&seg->usersMu); }

// Enters this process as a user; false when the segment was removed.
bool Join(Segment* seg) {
  LockUsers(seg);
  bool ok = seg->removed == 0;
  if (ok) {
    const tk::ProcessId self = tk::SelfProcess();
    tk::ProcessId* free = nullptr;
    bool present = false;
    for (tk::ProcessId& u : seg->users) {
      if (tk::SameProcess(u, self)) present = true;
      else if (u.pid != 0 && !tk::IsLive(u)) u = tk::ProcessId{};
      if (u.pid == 0 && !free) free = &u;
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
  const tk::ProcessId self = tk::SelfProcess();
  bool others = false;
  for (tk::ProcessId& u : seg->users) {
    if (tk::SameProcess(u, self) || (u.pid != 0 && !tk::IsLive(u))) u = tk::ProcessId{};
    if (u.pid != 0) others = true;
  }
  if (!others && seg->removed == 0) {
    seg->removed = 1;
    shm_unlink(name.c_str());
  }
  pthread_mutex_unlock(&seg->usersMu);
}

Segment* Map(const std::string& name) {
  tk::SegmentLayout layout;
  layout.magic = kMagic;
  layout.layout = kLayoutVersion;
  layout.minSize = sizeof(Segment);
  layout.createSize = [] { return sizeof(Segment); };
  layout.init = [](void* base, size_t) {
    auto* seg = static_cast<Segment*>(base);
    tk::InitRobustMutex(&seg->usersMu);
    seg->removed = 0;
    std::memset(seg->users, 0, sizeof seg->users);
    for (auto& task : seg->slots)
      for (Slot& slot : task) InitSlot(&slot);
  };
  layout.fits = [](const void*, size_t size) { return size == sizeof(Segment); };
  layout.join = [](void* base) {
    return Join(static_cast<Segment*>(base)) ? tk::SegmentLayout::kJoined
                                             : tk::SegmentLayout::kRemoved;
  };
  tk::SegmentMapping m;
  if (tk::OpenSegment(name, layout, &m) != tk::SegmentOpen::kOk) return nullptr;
  return static_cast<Segment*>(m.base);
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
  const uint64_t h = kd::tk::Fnv1a64(absDir, 1469598103934665603ull);
  char name[64];
  std::snprintf(name, sizeof name, "/keldor-ovs4-%016llx", static_cast<unsigned long long>(h));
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
  if (tk::LockRobust(&slot->mu)) {
    // Its holder died half-way through a change: what it left is not to
    // be trusted, so the slot starts over empty.
    slot->noteID = -1;
    slot->owner = tk::ProcessId{};
    slot->path[0] = '\0';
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
