// handles.h - the process-wide table behind every DHANDLE.
//
// A handle is a small number naming an object of one kind (memory block,
// database, note, ...). The table is shared by all threads; an object stays
// alive while a caller holds the shared_ptr that Get answers, even if another
// thread frees the handle meanwhile. Handle numbers are not reused soon, so a
// stale handle is refused rather than aliasing a new object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/notes.h"

namespace kd::plat {

enum class HandleKind : uint8_t {
  kMemory,      // OSMemAlloc blocks, lists, event blocks, mail body items
  kIdTable,     // IDCreateTable
  kFormula,     // NSFFormulaCompile
  kDatabase,    // NSFDbOpen
  kNote,        // NSFNoteOpen / NSFNoteCreate
  kStatusLine,  // AddInCreateStatusLine
};

class HandleObject {
 public:
  explicit HandleObject(HandleKind kind) : kind_(kind) {}
  virtual ~HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;
  HandleKind kind() const { return kind_; }

 private:
  HandleKind kind_;
};

// A memory block: bytes that OSLockObject exposes.
class MemoryBlock : public HandleObject {
 public:
  explicit MemoryBlock(size_t size) : HandleObject(HandleKind::kMemory), bytes(size) {}
  std::vector<unsigned char> bytes;
  int locks = 0;
};

class HandleTable {
 public:
  static HandleTable& Instance();

  // Registers an object; answers its handle, or NULLHANDLE when the table is full.
  DHANDLE Add(std::shared_ptr<HandleObject> object);
  // The object of a handle if it is open and of that kind, else nullptr.
  std::shared_ptr<HandleObject> Get(DHANDLE h, HandleKind kind) const;
  std::shared_ptr<HandleObject> GetAny(DHANDLE h) const;
  // Removes the handle; answers the object (nullptr when not open / wrong kind).
  std::shared_ptr<HandleObject> Remove(DHANDLE h, HandleKind kind);
  std::shared_ptr<HandleObject> RemoveAny(DHANDLE h);
  // Every open handle of a kind (for clean-up at platform end).
  std::vector<DHANDLE> OpenHandles(HandleKind kind) const;

  template <class T>
  std::shared_ptr<T> GetAs(DHANDLE h, HandleKind kind) const {
    return std::static_pointer_cast<T>(Get(h, kind));
  }

 private:
  HandleTable() = default;
  struct Slot {
    std::shared_ptr<HandleObject> object;
    uint32_t generation = 0;
  };
  // Handle = (generation << 20) | (index + 1); index below 2^20.
  static constexpr uint32_t kIndexBits = 20;
  static constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

}  // namespace kd::plat
