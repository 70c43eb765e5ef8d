// shm.h - the shared segment of a data directory: event queues, event
// registrations, task status lines and stop requests of every process that
// works in that directory.
//
// One POSIX shared-memory object per data directory and user
// ("/keldor-<uid>-<hash of the directory>", mode 0600). Everything in it is
// guarded by one robust process-shared mutex: a process that dies holding
// it leaves it to the next locker, which marks it consistent. Updates are
// ordered so that the tables are whole at every step a process may die at.
//
// Processes are named by pid and start time (from /proc), so a recycled pid
// is never taken for the process that owned a queue before.
//
// Waking: `wake` is a futex word bumped by every put and stop request; idle
// calls wait on it with a timeout, so an idle task costs no CPU and a put
// wakes it at once.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/notes.h"
#include "platform/shared_segment.h"
#include "platform/toolkit.h"

namespace kd::plat::shm {

inline constexpr uint32_t kMagic = 0x4B445348;  // "KDSH"
inline constexpr uint32_t kLayout = 3;
inline constexpr int kMaxQueues = 16;
inline constexpr int kMaxRegistrations = 64;
inline constexpr int kMaxProcesses = 128;
inline constexpr int kMaxStatusLines = 64;
inline constexpr int kTaskNameLen = 64;
inline constexpr int kStatusTextLen = 256;
inline constexpr uint32_t kDefaultCapacity = 1024;
inline constexpr uint32_t kMaxCapacity = 16384;

// A process as the segment knows it: pid and start time.
using ProcId = tk::ProcessId;

struct Process {
  ProcId id;        // pid 0: free
  uint32_t stop;    // the server asked this process to stop
  uint32_t pad;
};

struct StatusLine {
  ProcId id;        // pid 0: free
  uint64_t serial;  // tells a reused slot from the one a handle was made for
  char task[kTaskNameLen];
  char text[kStatusTextLen];
};


struct Registration {
  uint32_t used;
  WORD type;
  WORD severity;
  char queue[MAXQUEUENAME];
  char dest[MAXQUEUENAME];
};

struct EventSlot {
  uint64_t serial;  // segment-wide, in put order
  WORD type;
  WORD severity;
  WORD formatType;
  WORD dataLength;
  TIMEDATE time;
  int32_t senderPid;
  char server[MAXUSERNAME];
  unsigned char data[MAXEVENTDATA];
};

// A queue's owner's last taken event stays in `taken` until the owner's
// next take (or free) acknowledges it; a process taking over the queue of a
// dead owner gets that event again first (`again`). So an event whose owner
// died before it was done with it is delivered at least once.
struct Queue {
  char name[MAXQUEUENAME];  // "" : free
  ProcId owner;             // the process that allocated it last
  uint32_t head;            // slot of the oldest event
  uint32_t count;           // events in the ring, not counting `taken`
  uint32_t hasTaken;        // `taken` holds an event not yet acknowledged
  uint32_t again;           // `taken` is to be handed out again (taken over)
  EventSlot taken;
};

struct Header {
  tk::SegmentHead head;  // ready: kMagic once the creator has set it up
  uint32_t capacity;  // events per queue, fixed when the segment is made
  uint32_t removed;   // unlinked by its last user: attach anew
  uint64_t size;
  pthread_mutex_t mu;
  std::atomic<uint32_t> wake;
  std::atomic<uint32_t> waiters;
  uint64_t serial;
  uint64_t generation;  // random at creation: tells this segment's serials from a former one's
  uint64_t statusSerial;
  char dir[4096];  // the data directory, for clearing away segments of removed ones
  Process procs[kMaxProcesses];
  StatusLine lines[kMaxStatusLines];
  Queue queues[kMaxQueues];
  Registration regs[kMaxRegistrations];
  // then kMaxQueues * capacity EventSlots
};

inline EventSlot* Slots(Header* h) {
  return reinterpret_cast<EventSlot*>(reinterpret_cast<char*>(h) + sizeof(Header));
}
inline EventSlot* Slot(Header* h, int queue, uint32_t index) {
  return Slots(h) + static_cast<size_t>(queue) * h->capacity + index;
}

// The shared-memory name of a data directory's segment (absolute path).
std::string SegmentName(const std::string& dir);

// Holds the segment of the current data directory for the time of one
// call, and its mutex while Lock()ed. status() is non-zero when the
// segment is not available.
class Ref {
 public:
  Ref();
  ~Ref();
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  STATUS status() const { return status_; }
  Header* get() const { return hdr_; }
  Header* operator->() const { return hdr_; }
  void Lock();
  void Unlock();
  // Raises the futex word and wakes every waiter.
  void Wake();
  // Waits until the futex word differs from `seen` or `ms` pass.
  void Wait(uint32_t seen, long ms);
  // The entry of this process (made at attach); may be null.
  Process* SelfEntry();

 private:
  std::shared_lock<std::shared_mutex> lock_;
  Header* hdr_ = nullptr;
  STATUS status_ = NOERROR;
  bool locked_ = false;
};

// Copies a text into a fixed field, cut on a character boundary, line
// breaks made blanks.
void CopyField(char* dst, size_t cap, const char* src);

}  // namespace kd::plat::shm
