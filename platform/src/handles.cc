/*
 * Objects are kept in numbered slots, and a handle joins a slot's index with the generation it had
 * when filled. Lookups and removals refuse a handle whose generation differs; removal empties the
 * slot and queues its index for Add to fill again. One mutex guards the slots and the queue, but
 * is not held while a caller uses the object it got.
 */
#include "handles.h"

namespace kd::plat {

HandleTable& HandleTable::Instance() {
  static HandleTable* table = new HandleTable();  // never destroyed: used until exit
  return *table;
}

DHANDLE HandleTable::Add(std::shared_ptr<HandleObject> object) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t index;
  if (!free_.empty()) {
    index = free_.front();
    free_.erase(free_.begin());
  } else {
    // Keeps index + 1 within the low 20 bits.
    if (slots_.size() >= kIndexMask) return NULLHANDLE;
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  // The generation has 12 bits and goes from 4095 back to 1. Slot 0 gives 0x100001 at first, then
  // 0x200001.
  slot.generation = (slot.generation + 1) & 0xFFF;
  if (slot.generation == 0) slot.generation = 1;
  slot.object = std::move(object);
  return (slot.generation << kIndexBits) | (index + 1);
}

std::shared_ptr<HandleObject> HandleTable::GetAny(DHANDLE h) const {
  if (h == NULLHANDLE) return nullptr;
  // If the low bits are zero this wraps to the largest uint32_t, which the size check refuses.
  uint32_t index = (h & kIndexMask) - 1;
  uint32_t generation = h >> kIndexBits;
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= slots_.size()) return nullptr;
  const Slot& slot = slots_[index];
  // An emptied slot keeps its generation until Add fills it, so the object must be checked too.
  if (slot.generation != generation || !slot.object) return nullptr;
  return slot.object;
}

std::shared_ptr<HandleObject> HandleTable::Get(DHANDLE h, HandleKind kind) const {
  auto object = GetAny(h);
  if (!object || object->kind() != kind) return nullptr;
  return object;
}

std::shared_ptr<HandleObject> HandleTable::RemoveAny(DHANDLE h) {
  if (h == NULLHANDLE) return nullptr;
  uint32_t index = (h & kIndexMask) - 1;
  uint32_t generation = h >> kIndexBits;
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= slots_.size()) return nullptr;
  Slot& slot = slots_[index];
  if (slot.generation != generation || !slot.object) return nullptr;
  // Moved out so that its destructor cannot run under mu_.
  auto object = std::move(slot.object);
  slot.object.reset();
  // Freed slots go to the back of the queue so a stale handle stays stale long.
  free_.push_back(index);
  return object;
}

std::shared_ptr<HandleObject> HandleTable::Remove(DHANDLE h, HandleKind kind) {
  {
    // GetAny and RemoveAny each take mu_, so it cannot be held across both; if another thread
    // frees the handle in between, RemoveAny answers nullptr.
    auto object = GetAny(h);
    if (!object || object->kind() != kind) return nullptr;
  }
  return RemoveAny(h);
}

std::vector<DHANDLE> HandleTable::OpenHandles(HandleKind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<DHANDLE> out;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].object && slots_[i].object->kind() == kind)
      out.push_back((slots_[i].generation << kIndexBits) | (i + 1));
  }
  return out;
}

}  // namespace kd::plat
