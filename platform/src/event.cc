// event.cc - event queues in the shared segment (see shm.h).
//
// A queue belongs to the process that allocated it last. Its events stay in
// the segment when that process dies: puts go on until the queue is full,
// and the next process to allocate the queue takes it over with its events.
// Only the owner takes events and frees the queue.
//
// A taken event is not gone at once: it stays with the queue as the owner's
// last taken event until the owner's next EventQueueGet (or EventQueueFree)
// acknowledges it. When the owner dies before that, the process that takes
// the queue over gets that event again first, with the same serial; so an
// event is delivered at least once, and again only to a new owner.
//
// The block that EventQueueGet answers (a memory handle) holds:
//   0  WORD     event type        2  WORD  severity
//   4  TIMEDATE event time (the put time when the putter gave none)
//  12  WORD     format type      14  WORD  data length
//  16  DWORD    pid of the putter
//  20  DWORD    low word of the event's serial number
//  24  char[256] originating server, terminated ("" when none)
// 280  DWORD[2]  the segment's generation, low word first: serials count
//                from 1 again in a new segment, generation and serial together
//                name one event of a data directory
// 288  reserved (zero)
// 292  the event data (EVENT_DATA_OFFSET), data length bytes
#include <cstddef>
#include <cstring>
#include <string>

#include "internal.h"
#include "platform/notes.h"
#include "services.h"
#include "platform/toolkit.h"
#include "shm.h"

namespace kd::plat {
namespace {

using shm::Header;
using shm::Queue;
using shm::Ref;

static_assert(24 + MAXUSERNAME <= 280 && 288 <= EVENT_DATA_OFFSET, "event header overlaps the data");

bool ValidQueueName(const char* name) {
  if (name == nullptr) return false;
  size_t n = strnlen(name, MAXQUEUENAME);
  return n > 0 && n < MAXQUEUENAME;
}

int FindQueue(Header* h, const char* name) {
  for (int i = 0; i < shm::kMaxQueues; ++i) {
    if (h->queues[i].name[0] != '\0' && kd::tk::EqualNoCase(h->queues[i].name, name)) return i;
  }
  return -1;
}

bool OwnedHere(const Queue& q) { return kd::tk::SameProcess(q.owner, kd::tk::SelfProcess()); }

// Hands a queue to `read` under the segment's lock, for the calls that
// only look at it; anyone may ask.
template <typename Read>
STATUS LookAtQueue(const char* queueName, Read read) {
  if (!ValidQueueName(queueName)) return ERR_BAD_PARAM;
  Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  seg.Lock();
  Header* h = seg.get();
  int i = FindQueue(h, queueName);
  if (i < 0) return ERR_QUEUE_NOT_FOUND;
  read(*h, h->queues[i]);
  return NOERROR;
}

}  // namespace
}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

STATUS EventQueueAlloc(const char* queueName) {
  if (!ValidQueueName(queueName)) return ERR_BAD_PARAM;
  Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  seg.Lock();
  Header* h = seg.get();
  int i = FindQueue(h, queueName);
  if (i >= 0) {
    Queue& q = h->queues[i];
    if (OwnedHere(q)) return NOERROR;
    if (kd::tk::IsLive(q.owner)) return ERR_QUEUE_OWNED;
    // Taken over with its events; the last one the dead owner took and did
    // not acknowledge comes first.
    q.again = q.hasTaken;
    q.owner = kd::tk::SelfProcess();
    return NOERROR;
  }
  for (Queue& q : h->queues) {
    if (q.name[0] == '\0') {
      q.head = 0;
      q.count = 0;
      q.hasTaken = 0;
      q.again = 0;
      q.owner = kd::tk::SelfProcess();
      shm::CopyField(q.name, sizeof q.name, queueName);
      return NOERROR;
    }
  }
  return ERR_NO_SLOT;
}

void EventQueueFree(const char* queueName) {
  if (!ValidQueueName(queueName)) return;
  Ref seg;
  if (seg.status() != NOERROR) return;
  seg.Lock();
  Header* h = seg.get();
  int i = FindQueue(h, queueName);
  if (i < 0 || !OwnedHere(h->queues[i])) return;
  // Requests for a queue that is gone can never be served.
  for (shm::Registration& r : h->regs) {
    if (r.used && kd::tk::EqualNoCase(r.queue, queueName)) r.used = 0;
  }
  h->queues[i].name[0] = '\0';
  h->queues[i].count = 0;
  h->queues[i].hasTaken = 0;
  h->queues[i].again = 0;
  h->queues[i].owner = kd::tk::ProcessId{};
}

STATUS EventQueuePut(const char* queueName, const char* originatingServer, WORD eventType,
                     WORD severity, const TIMEDATE* eventTime, WORD formatType, WORD dataLength,
                     const void* data) {
  if (!ValidQueueName(queueName)) return ERR_BAD_PARAM;
  if (dataLength > MAXEVENTDATA) return ERR_EVENT_TOO_LARGE;
  if (dataLength > 0 && data == nullptr) return ERR_BAD_PARAM;
  TIMEDATE when = eventTime ? *eventTime : TIMEDATE{{0, 0}};
  if (when.Innards[0] == 0 && when.Innards[1] == 0) when = kd::tk::NowTimedate();
  Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  seg.Lock();
  Header* h = seg.get();
  int i = FindQueue(h, queueName);
  if (i < 0) return ERR_QUEUE_NOT_FOUND;
  Queue& q = h->queues[i];
  if (q.count >= h->capacity) return ERR_QUEUE_FULL;
  shm::EventSlot* e = shm::Slot(h, i, (q.head + q.count) % h->capacity);
  e->serial = ++h->serial;
  e->type = eventType;
  e->severity = severity;
  e->formatType = formatType;
  e->dataLength = dataLength;
  e->time = when;
  e->senderPid = static_cast<int32_t>(kd::tk::SelfProcess().pid);
  shm::CopyField(e->server, sizeof e->server, originatingServer ? originatingServer : "");
  if (dataLength > 0) memcpy(e->data, data, dataLength);
  // The event counts only once it is whole.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  q.count++;
  seg.Unlock();
  seg.Wake();
  return NOERROR;
}

STATUS EventQueueDepth(const char* queueName, DWORD* retCount, DWORD* retCapacity) {
  return LookAtQueue(queueName, [&](const Header& h, const Queue& q) {
    if (retCount != nullptr) *retCount = q.count;
    if (retCapacity != nullptr) *retCapacity = h.capacity;
  });
}

STATUS EventQueueFront(const char* queueName, DWORD* retFront) {
  if (retFront == nullptr) return ERR_BAD_PARAM;
  return LookAtQueue(queueName, [&](const Header&, const Queue& q) { *retFront = q.head; });
}

STATUS EventQueueGet(const char* queueName, DHANDLE* rethEvent) {
  if (rethEvent != nullptr) *rethEvent = NULLHANDLE;
  if (!ValidQueueName(queueName) || rethEvent == nullptr) return ERR_BAD_PARAM;
  Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  // The owner's last taken event is acknowledged by this call, unless it is
  // one a dead owner left: then it is handed out again. Otherwise copy the
  // oldest event out, make its block, and only then take it off the ring
  // into `taken`: a failed allocation loses no event.
  shm::EventSlot copy;
  uint64_t generation = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    seg.Lock();
    Header* h = seg.get();
    int i = FindQueue(h, queueName);
    if (i < 0) {
      seg.Unlock();
      return ERR_QUEUE_NOT_FOUND;
    }
    Queue& q = h->queues[i];
    if (!OwnedHere(q)) {
      bool other = kd::tk::IsLive(q.owner);
      seg.Unlock();
      return other ? ERR_QUEUE_OWNED : ERR_QUEUE_NOT_FOUND;
    }
    const bool again = q.hasTaken != 0 && q.again != 0;
    if (!again) q.hasTaken = 0;
    if (!again && q.count == 0) {
      seg.Unlock();
      return ERR_QUEUE_EMPTY;
    }
    const shm::EventSlot* e = again ? &q.taken : shm::Slot(h, i, q.head);
    generation = h->generation;
    size_t len = e->dataLength <= MAXEVENTDATA ? e->dataLength : MAXEVENTDATA;
    memcpy(&copy, e, offsetof(shm::EventSlot, data) + len);
    copy.dataLength = static_cast<WORD>(len);
    seg.Unlock();

    DHANDLE hEvent = NULLHANDLE;
    STATUS st = OSMemAlloc(0, EVENT_DATA_OFFSET + copy.dataLength, &hEvent);
    if (st != NOERROR) return st;
    auto* b = static_cast<unsigned char*>(OSLockObject(hEvent));
    if (b == nullptr) {
      kd::tk::FreeQuietly(hEvent);
      return ERR_MEMORY;
    }
    memset(b, 0, EVENT_DATA_OFFSET);
    kd::tk::PutLe16(b + 0, copy.type);
    kd::tk::PutLe16(b + 2, copy.severity);
    kd::tk::PutLe32(b + 4, copy.time.Innards[0]);
    kd::tk::PutLe32(b + 8, copy.time.Innards[1]);
    kd::tk::PutLe16(b + 12, copy.formatType);
    kd::tk::PutLe16(b + 14, copy.dataLength);
    kd::tk::PutLe32(b + 16, static_cast<DWORD>(copy.senderPid));
    kd::tk::PutLe32(b + 20, static_cast<DWORD>(copy.serial));
    shm::CopyField(reinterpret_cast<char*>(b + 24), MAXUSERNAME, copy.server);
    kd::tk::PutLe64(b + 280, generation);
    memcpy(b + EVENT_DATA_OFFSET, copy.data, copy.dataLength);
    OSUnlockObject(hEvent);

    seg.Lock();
    h = seg.get();
    i = FindQueue(h, queueName);
    if (i >= 0 && OwnedHere(h->queues[i])) {
      Queue& mine = h->queues[i];
      if (again && mine.hasTaken != 0 && mine.again != 0 && mine.taken.serial == copy.serial) {
        mine.again = 0;  // now this owner's last taken event
        seg.Unlock();
        *rethEvent = hEvent;
        return NOERROR;
      }
      if (!again && mine.count > 0 && shm::Slot(h, i, mine.head)->serial == copy.serial) {
        // Kept as taken before it leaves the ring: a death in between
        // delivers it twice, never not at all.
        memcpy(&mine.taken, &copy, offsetof(shm::EventSlot, data) + copy.dataLength);
        mine.again = 0;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        mine.hasTaken = 1;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        mine.head = (mine.head + 1) % h->capacity;
        mine.count--;
        seg.Unlock();
        *rethEvent = hEvent;
        return NOERROR;
      }
    }
    seg.Unlock();
    kd::tk::FreeQuietly(hEvent);  // another thread of ours took it meanwhile: retry
  }
  return ERR_QUEUE_EMPTY;
}

STATUS EventRegisterEventRequest(WORD eventType, WORD severity, const char* queueName,
                                 const char* destName) {
  if (!ValidQueueName(queueName) || destName == nullptr) return ERR_BAD_PARAM;
  Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  seg.Lock();
  Header* h = seg.get();
  int i = FindQueue(h, queueName);
  if (i < 0) return ERR_QUEUE_NOT_FOUND;
  if (!OwnedHere(h->queues[i])) return kd::tk::IsLive(h->queues[i].owner) ? ERR_QUEUE_OWNED
                                                                      : ERR_QUEUE_NOT_FOUND;
  shm::Registration* target = nullptr;
  for (shm::Registration& r : h->regs) {
    if (r.used && r.type == eventType && r.severity == severity &&
        kd::tk::EqualNoCase(r.queue, queueName)) {
      target = &r;
      break;
    }
  }
  if (target == nullptr) {
    for (shm::Registration& r : h->regs) {
      if (!r.used) {
        target = &r;
        break;
      }
    }
  }
  if (target == nullptr) return ERR_NO_SLOT;
  target->type = eventType;
  target->severity = severity;
  shm::CopyField(target->queue, sizeof target->queue, queueName);
  shm::CopyField(target->dest, sizeof target->dest, destName);
  target->used = 1;
  return NOERROR;
}

STATUS EventDeregisterEventRequest(WORD eventType, WORD severity, const char* queueName) {
  if (!ValidQueueName(queueName)) return ERR_BAD_PARAM;
  Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  seg.Lock();
  Header* h = seg.get();
  int i = FindQueue(h, queueName);
  if (i >= 0 && !OwnedHere(h->queues[i]) && kd::tk::IsLive(h->queues[i].owner))
    return ERR_QUEUE_OWNED;
  for (shm::Registration& r : h->regs) {
    if (r.used && r.type == eventType && r.severity == severity &&
        kd::tk::EqualNoCase(r.queue, queueName)) {
      r.used = 0;
      return NOERROR;
    }
  }
  return ERR_QUEUE_NOT_FOUND;
}

STATUS EventGetDestName(WORD eventType, WORD severity, const char* queueName,
                        char* retDestName, WORD bufLen) {
  if (retDestName != nullptr && bufLen > 0) retDestName[0] = '\0';
  if (!ValidQueueName(queueName) || retDestName == nullptr || bufLen == 0) return ERR_BAD_PARAM;
  Ref seg;
  if (seg.status() != NOERROR) return seg.status();
  seg.Lock();
  for (const shm::Registration& r : seg->regs) {
    if (r.used && r.type == eventType && r.severity == severity &&
        kd::tk::EqualNoCase(r.queue, queueName)) {
      shm::CopyField(retDestName, bufLen, r.dest);
      return NOERROR;
    }
  }
  return ERR_QUEUE_NOT_FOUND;
}

}  // extern "C"
