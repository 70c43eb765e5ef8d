// shared_segment.cc - create-or-attach and robust locking of shared
// segments (see platform/shared_segment.h).
#include "platform/shared_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kd::tk {
namespace {

// Lets processes share one named memory object, whoever comes first creating it. OpenSegment tries
// an exclusive create; the winner runs Create, the others Attach, which waits first for a size and
// then for the magic that Create stores last. After that the caller's join has the final say, and
// an object removed meanwhile sends the loop round again.
constexpr int kAttempts = 20;
constexpr int kWaitMs = 2000;  // for a creator to size and set up its object

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

SegmentHead* Head(void* base) { return static_cast<SegmentHead*>(base); }

enum class Step { kMapped, kRetry, kFail, kOtherLayout };

Step Create(int fd, const std::string& name, const SegmentLayout& layout, SegmentMapping* out) {
  size_t size = layout.createSize();
  // The mode is set before the size, because Attach checks the mode first and takes a size above
  // zero as the sign to go on. fchmod gives exactly 0600 whatever the umask.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    shm_unlink(name.c_str());
    return Step::kFail;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    shm_unlink(name.c_str());
    return Step::kFail;
  }
  layout.init(p, size);
  Head(p)->layout = layout.layout;
  // Stored last, with release order: whoever reads the magic with acquire order also sees the
  // finished contents and layout number.
  Head(p)->ready.store(layout.magic, std::memory_order_release);
  *out = SegmentMapping{p, size, true};
  return Step::kMapped;
}

Step Attach(int fd, const std::string& name, const SegmentLayout& layout, SegmentMapping* out) {
  // Only an object of our own user with no access for others is used.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return Step::kFail;
  }
  // The creator sizes the object right after making it.
  for (int i = 0; i < kWaitMs && st.st_size == 0; ++i) {
    SleepMs(1);
    if (fstat(fd, &st) != 0) break;
  }
  if (st.st_size < static_cast<off_t>(layout.minSize) ||
      st.st_size < static_cast<off_t>(sizeof(SegmentHead))) {
    close(fd);
    shm_unlink(name.c_str());  // its creator died before setting it up
    return Step::kRetry;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return Step::kFail;
  SegmentHead* h = Head(p);
  // A size does not mean the contents are ready, so this second wait, again of about two seconds,
  // is for the magic.
  for (int i = 0; i < kWaitMs && h->ready.load(std::memory_order_acquire) != layout.magic; ++i)
    SleepMs(1);
  if (h->ready.load(std::memory_order_acquire) != layout.magic) {
    munmap(p, size);
    shm_unlink(name.c_str());
    return Step::kRetry;
  }
  // Another layout is unmapped but not unlinked, since other processes may still be using it.
  if (h->layout != layout.layout || !layout.fits(p, size)) {
    munmap(p, size);
    return Step::kOtherLayout;
  }
  *out = SegmentMapping{p, size, false};
  return Step::kMapped;
}

}  // namespace

void InitRobustMutex(pthread_mutex_t* mu) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mu, &attr);
  pthread_mutexattr_destroy(&attr);
}

// True means the former owner died holding the mutex. The caller holds it then too, and it must be
// marked consistent before it is unlocked, or later locks would fail.
bool LockRobust(pthread_mutex_t* mu) {
  if (pthread_mutex_lock(mu) != EOWNERDEAD) return false;
  pthread_mutex_consistent(mu);
  return true;
}

SegmentOpen OpenSegment(const std::string& name, const SegmentLayout& layout,
                        SegmentMapping* out) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool creator = true;
    // O_EXCL lets just one process create the object; the rest get EEXIST and attach.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      creator = false;
      fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
    }
    if (fd < 0) return SegmentOpen::kUnavailable;
    SegmentMapping m;
    Step step = creator ? Create(fd, name, layout, &m) : Attach(fd, name, layout, &m);
    if (step == Step::kRetry) continue;
    if (step == Step::kFail) return SegmentOpen::kUnavailable;
    if (step == Step::kOtherLayout) return SegmentOpen::kOtherLayout;
    // The object may have been given up between opening and joining, so kJoined alone hands out
    // the mapping. A refusal ends the search, and any other answer tries again.
    SegmentLayout::Join joined = layout.join(m.base);
    if (joined == SegmentLayout::kJoined) {
      *out = m;
      return SegmentOpen::kOk;
    }
    munmap(m.base, m.size);
    if (joined == SegmentLayout::kRefused) return SegmentOpen::kRefused;
  }
  return SegmentOpen::kUnavailable;
}

}  // namespace kd::tk
