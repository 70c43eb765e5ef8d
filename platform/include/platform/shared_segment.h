// shared_segment.h - what every shared-memory segment of the system does
// the same way: create-or-attach by name (mode 0600, our own user's only),
// the size check, one creator setting the layout up while the others wait,
// and robust process-shared mutexes that a dead holder never wedges.
//
// A segment begins with a SegmentHead; the layout after it is the user's.
// The creator sizes the object, lets the user set the layout up and then
// marks it ready; a process that attaches waits for that mark. An object
// whose creator died before it was set up is removed and made anew.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kd::tk {

struct SegmentHead {
  std::atomic<uint32_t> ready;  // the layout's magic once the creator set it up
  uint32_t layout;              // the layout's version
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Makes `mu` a robust process-shared mutex.
void InitRobustMutex(pthread_mutex_t* mu);
// Locks `mu`. True when its last holder died holding it: the mutex is then
// consistent again and held, and the caller decides what the holder left
// half-done is worth.
bool LockRobust(pthread_mutex_t* mu);

// The part of the caller that knows its layout.
struct SegmentLayout {
  uint32_t magic = 0;
  uint32_t layout = 0;
  // An existing object smaller than this was left by a creator that died
  // before sizing it: it is removed and made anew.
  size_t minSize = sizeof(SegmentHead);
  // The size of a new object.
  std::function<size_t()> createSize;
  // Sets up a new object (the head is written after it returns).
  std::function<void(void* base, size_t size)> init;
  // True when an existing object of this size fits the layout's head.
  std::function<bool(const void* base, size_t size)> fits;
  // Makes this process a user of the mapped object: kJoined, kRemoved (it
  // was given up meanwhile: map a fresh one) or kRefused.
  enum Join { kJoined, kRemoved, kRefused };
  std::function<Join(void* base)> join;
};

enum class SegmentOpen {
  kOk,
  kUnavailable,  // cannot be made or mapped, or not ours alone
  kOtherLayout,  // made by another version of the layout
  kRefused,      // the layout's join refused
};

struct SegmentMapping {
  void* base = nullptr;
  size_t size = 0;
  bool created = false;  // this process made it
};

// Creates or attaches the shared-memory object `name` ("/...") and joins
// it. On kOk `out` holds the mapping, which the caller unmaps.
SegmentOpen OpenSegment(const std::string& name, const SegmentLayout& layout,
                        SegmentMapping* out);

}  // namespace kd::tk
