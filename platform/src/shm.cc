// shm.cc - attaching to and leaving the shared segment (see shm.h).
#include "shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal.h"
#include "services.h"

namespace kd::plat::shm {
namespace {

// Keeps this process's mapping of the shared segment that belongs to its data directory, and
// guards its use. A Ref attaches on first need and holds the local lock shared for its lifetime,
// so Detach, which needs it exclusively, cannot unmap under it. The segment's own mutex guards the
// tables between processes. Its removed flag tells late joiners that the name is gone, and a
// counter used as a futex wakes waiting processes.
struct Local {
  std::shared_mutex mu;  // shared while a call uses the mapping
  std::string dir;       // data directory of the mapping
  std::string name;      // shared-memory object name
  Header* hdr = nullptr;
  size_t size = 0;
  pid_t pid = 0;  // the process the mapping was attached for
  ProcId self{};
};

// Allocated once and not freed, so it can still be used while the process exits.
Local& TheLocal() {
  static Local* l = new Local();
  return *l;
}

size_t SegmentSize(uint32_t capacity) {
  return sizeof(Header) + sizeof(EventSlot) * kMaxQueues * static_cast<size_t>(capacity);
}

// A segment's generation: random, never 0. Without a random source the
// clock and the process make one that a former segment hardly had.
uint64_t NewGeneration() {
  uint64_t g = 0;
  if (getrandom(&g, sizeof g, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof g)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    g = (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec)) ^
        (static_cast<uint64_t>(getpid()) << 40);
  }
  return g != 0 ? g : 1;
}

// The last holder died: the tables are whole at every step, so carry on.
void LockRaw(Header* h) { tk::LockRobust(&h->mu); }

void InitHeader(Header* h, uint32_t capacity, size_t size, const std::string& dir) {
  // Must come first: constructing the header later would overwrite the fields and the mutex set up
  // below.
  new (h) Header();
  CopyField(h->dir, sizeof h->dir, dir.c_str());
  h->capacity = capacity;
  h->size = size;
  h->generation = NewGeneration();
  tk::InitRobustMutex(&h->mu);
}

// Forgets processes that ended, and their status lines.
void PruneDead(Header* h) {
  // Callers hold the segment's mutex. A pid of 0 marks an entry as free; a status line loses its
  // owner only, not its other fields.
  for (Process& p : h->procs) {
    if (p.id.pid != 0 && !tk::IsLive(p.id)) p = Process{};
  }
  for (StatusLine& l : h->lines) {
    if (l.id.pid != 0 && !tk::IsLive(l.id)) l.id = ProcId{};
  }
}

// Segments of data directories that no longer exist hold nothing anyone
// can reach: a new segment clears them away.
void RemoveOrphans(const std::string& keep) {
  // The user ID limits the sweep to this user's segments: user 1000 looks for "keldor-1000-".
  // Directory entries lack the leading slash that shm_open names carry.
  const std::string prefix = "keldor-" + std::to_string(geteuid()) + "-";
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || "/" + name == keep) continue;
    int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size < static_cast<off_t>(sizeof(Header))) {
      close(fd);
      continue;
    }
    void* p = mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) continue;
    auto* h = static_cast<Header*>(p);
    // A segment still being set up, or of another layout, is passed over, as its fields and mutex
    // cannot be relied on.
    if (h->head.ready.load(std::memory_order_acquire) == kMagic && h->head.layout == kLayout) {
      h->dir[sizeof h->dir - 1] = '\0';
      struct stat ds;
      // Only ENOENT counts as gone. A directory that cannot be reached for another reason keeps
      // its segment.
      if (h->dir[0] == '/' && stat(h->dir, &ds) != 0 && errno == ENOENT) {
        LockRaw(h);
        // Checked and set under the mutex, so a segment is unlinked once; a second unlink could
        // hit a new segment of the same name.
        if (!h->removed) {
          h->removed = 1;
          shm_unlink(("/" + name).c_str());
        }
        pthread_mutex_unlock(&h->mu);
      }
    }
    munmap(p, sizeof(Header));
  }
  closedir(d);
}

// Makes this process known in the segment. Caller holds the mutex.
STATUS Register(Header* h, const ProcId& self) {
  // One pass finds an existing entry, which makes registering twice harmless, and remembers the
  // first free slot. Dead processes are looked for only when the table is full.
  Process* freeSlot = nullptr;
  for (Process& p : h->procs) {
    if (tk::SameProcess(p.id, self)) return NOERROR;
    if (p.id.pid == 0 && freeSlot == nullptr) freeSlot = &p;
  }
  if (freeSlot == nullptr) {
    PruneDead(h);
    for (Process& p : h->procs) {
      if (p.id.pid == 0) {
        freeSlot = &p;
        break;
      }
    }
  }
  if (freeSlot == nullptr) return ERR_NO_SLOT;
  freeSlot->stop = 0;
  freeSlot->id = self;
  return NOERROR;
}

// Opens (or creates) and maps the segment; registers this process.
STATUS Attach(Local& l, const std::string& dir) {
  const std::string name = SegmentName(dir);
  // Shared by the two callbacks below: createSize sets it and init stores it in the header. Only a
  // creator reads the setting; a process that attaches goes by the header's capacity.
  uint32_t capacity = kDefaultCapacity;
  STATUS joinStatus = NOERROR;
  tk::SegmentLayout layout;
  layout.magic = kMagic;
  layout.layout = kLayout;
  layout.minSize = sizeof(Header);
  layout.createSize = [&capacity] {
    long cap = EnvGetLong("EventQueueCapacity", kDefaultCapacity);
    // Kept within the range that fits accepts: a setting of 0 becomes 1.
    if (cap < 1) cap = 1;
    if (cap > static_cast<long>(kMaxCapacity)) cap = kMaxCapacity;
    capacity = static_cast<uint32_t>(cap);
    return SegmentSize(capacity);
  };
  layout.init = [&capacity, &dir](void* base, size_t size) {
    InitHeader(static_cast<Header*>(base), capacity, size, dir);
  };
  layout.fits = [](const void* base, size_t size) {
    const auto* h = static_cast<const Header*>(base);
    // The header must agree with the real size, so that slots counted from capacity stay inside
    // the mapping.
    return h->capacity >= 1 && h->capacity <= kMaxCapacity && h->size == size &&
           SegmentSize(h->capacity) == size;
  };
  layout.join = [&joinStatus](void* base) {
    auto* h = static_cast<Header*>(base);
    LockRaw(h);
    // Read under the mutex, since the last process out may have unlinked the segment after it was
    // opened here. kRemoved makes OpenSegment start over.
    if (h->removed) {
      pthread_mutex_unlock(&h->mu);
      return tk::SegmentLayout::kRemoved;
    }
    joinStatus = Register(h, tk::SelfProcess());
    pthread_mutex_unlock(&h->mu);
    return joinStatus == NOERROR ? tk::SegmentLayout::kJoined : tk::SegmentLayout::kRefused;
  };
  tk::SegmentMapping m;
  switch (tk::OpenSegment(name, layout, &m)) {
    case tk::SegmentOpen::kOk: break;
    case tk::SegmentOpen::kRefused: return joinStatus;
    case tk::SegmentOpen::kOtherLayout:
      ServerLog("Shared segment " + name + " has another layout; remove it to go on");
      return ERR_SHARED_MEMORY;
    case tk::SegmentOpen::kUnavailable: return ERR_SHARED_MEMORY;
  }
  if (m.created) RemoveOrphans(name);
  l.dir = dir;
  l.name = name;
  l.hdr = static_cast<Header*>(m.base);
  l.size = m.size;
  l.pid = getpid();
  return NOERROR;
}

// Leaves the segment; the last process out removes it when nothing in it
// is worth keeping (no queue, registration or status line). Caller holds
// l.mu exclusively.
void Detach(Local& l) {
  if (l.hdr == nullptr) return;
  Header* h = l.hdr;
  // In a forked child that has not registered, the mapping is just dropped and the parent's
  // entries stay.
  if (l.pid == getpid()) {
    LockRaw(h);
    const ProcId self = tk::SelfProcess();
    for (Process& p : h->procs) {
      if (tk::SameProcess(p.id, self)) p = Process{};
    }
    for (StatusLine& s : h->lines) {
      if (tk::SameProcess(s.id, self)) s.id = ProcId{};
    }
    // Pruned before the count, or processes that died without detaching would keep the segment
    // alive.
    PruneDead(h);
    bool keep = false;
    for (const Process& p : h->procs) keep |= p.id.pid != 0;
    for (const StatusLine& s : h->lines) keep |= s.id.pid != 0;
    for (const Queue& q : h->queues) keep |= q.name[0] != '\0';
    for (const Registration& r : h->regs) keep |= r.used != 0;
    if (!keep) {
      // Set before the mutex is released, so a process waiting in join sees it and does not settle
      // in an unlinked segment.
      h->removed = 1;
      shm_unlink(l.name.c_str());
    }
    pthread_mutex_unlock(&h->mu);
  }
  munmap(l.hdr, l.size);
  l.hdr = nullptr;
  l.size = 0;
  l.dir.clear();
  l.name.clear();
  l.pid = 0;
}

}  // namespace

// Processes of one user with the same directory string get the same name: for user 1000,
// "/keldor-1000-" and 16 hex digits.
std::string SegmentName(const std::string& dir) {
  const uint64_t h = tk::Fnv1a64(dir, 1469598103934665603ull);
  char buf[80];
  snprintf(buf, sizeof buf, "/keldor-%u-%016llx", static_cast<unsigned>(geteuid()),
           static_cast<unsigned long long>(h));
  return buf;
}

// Writes at most cap - 1 bytes and a terminator; a null src gives an empty field. Line breaks
// become blanks: "ab\ncd" is stored as "ab cd".
void CopyField(char* dst, size_t cap, const char* src) {
  if (cap == 0) return;
  size_t n = src ? tk::Utf8Fit(src, cap - 1) : 0;
  for (size_t i = 0; i < n; ++i) dst[i] = (src[i] == '\n' || src[i] == '\r') ? ' ' : src[i];
  dst[n] = '\0';
}

Ref::Ref() {
  Local& l = TheLocal();
  const std::string& dir = DataDir();
  if (!Initialized() || dir.empty()) {
    status_ = ERR_NOT_INITIALIZED;
    return;
  }
  // A shared lock cannot be turned into an exclusive one, so it is dropped, the mapping is set up
  // under the exclusive lock, and the loop takes the shared lock again and checks anew.
  for (;;) {
    lock_ = std::shared_lock<std::shared_mutex>(l.mu);
    if (l.hdr != nullptr && l.dir == dir && l.pid == getpid()) {
      hdr_ = l.hdr;
      return;
    }
    lock_.unlock();
    std::unique_lock<std::shared_mutex> excl(l.mu);
    // Another thread may have attached between the two locks.
    if (l.hdr != nullptr && l.dir == dir && l.pid == getpid()) continue;
    if (l.hdr != nullptr && l.dir == dir && l.pid != getpid()) {
      // A forked child: the mapping is inherited; make the child known.
      LockRaw(l.hdr);
      STATUS st = l.hdr->removed ? ERR_SHARED_MEMORY : Register(l.hdr, tk::SelfProcess());
      pthread_mutex_unlock(&l.hdr->mu);
      if (st == NOERROR) {
        l.pid = getpid();
        continue;
      }
      munmap(l.hdr, l.size);
      // With hdr null, Detach below returns at once and Attach opens the segment by name.
      l.hdr = nullptr;
    }
    Detach(l);
    STATUS st = Attach(l, dir);
    if (st != NOERROR) {
      status_ = st;
      return;
    }
  }
}

Ref::~Ref() {
  // Runs before lock_ is released, so the mapping is still there for the unlock.
  if (locked_) Unlock();
}

void Ref::Lock() {
  LockRaw(hdr_);
  locked_ = true;
}

void Ref::Unlock() {
  pthread_mutex_unlock(&hdr_->mu);
  locked_ = false;
}

Process* Ref::SelfEntry() {
  const ProcId self = tk::SelfProcess();
  for (Process& p : hdr_->procs) {
    if (tk::SameProcess(p.id, self)) return &p;
  }
  return nullptr;
}

void Ref::Wake() {
  // The counter moves before waiters is read: a process about to sleep with the old value is
  // turned back by the kernel, and one already asleep is woken.
  hdr_->wake.fetch_add(1, std::memory_order_release);
  if (hdr_->waiters.load(std::memory_order_acquire) != 0) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&hdr_->wake), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
  }
}

// Pass as seen the wake value read before looking for work; if it has changed, the call returns at
// once. It also ends on a timeout or a signal, so look again afterwards. 1500 ms becomes 1 s and
// 500000000 ns.
void Ref::Wait(uint32_t seen, long ms) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  hdr_->waiters.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&hdr_->wake), FUTEX_WAIT, seen, &ts, nullptr,
          0);
  hdr_->waiters.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kd::plat::shm

namespace kd::plat {

void SharedDetach() {
  auto& l = shm::TheLocal();
  // Waits until every Ref in this process is gone, so a thread must not call this while it holds
  // one.
  std::unique_lock<std::shared_mutex> excl(l.mu);
  shm::Detach(l);
}

}  // namespace kd::plat
