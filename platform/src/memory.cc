// memory.cc - memory handles: blocks that OSLockObject exposes, and the one
// free call for every memory-like handle.
#include <memory>
#include <new>

#include "db_formula.h"
#include "handles.h"

using namespace kd::plat;

namespace {
std::shared_ptr<MemoryBlock> Block(DHANDLE h) {
  return HandleTable::Instance().GetAs<MemoryBlock>(h, HandleKind::kMemory);
}
}  // namespace

extern "C" {

// A size of 0 is allowed and gives a block to be grown later, as MailCreateBodyItem does. On
// failure *rethMem is NULLHANDLE.
STATUS OSMemAlloc(WORD blockType, DWORD size, DHANDLE* rethMem) {
  if (!rethMem) return ERR_BAD_PARAM;
  *rethMem = NULLHANDLE;
  std::shared_ptr<MemoryBlock> block;
  try {
    block = std::make_shared<MemoryBlock>(size);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  DHANDLE h = HandleTable::Instance().Add(std::move(block));
  if (h == NULLHANDLE) return ERR_MEMORY;
  *rethMem = h;
  return NOERROR;
}

// Resizing keeps the bytes up to the smaller size and fills new ones with zero. It may move the
// block, so a pointer from an earlier OSLockObject has to be fetched again.
STATUS OSMemRealloc(DHANDLE hMem, DWORD newSize) {
  auto block = Block(hMem);
  if (!block) return ERR_INVALID_HANDLE;
  try {
    block->bytes.resize(newSize);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  return NOERROR;
}

// Looks up the kind first, because one call serves memory blocks, ID tables and formulas.
STATUS OSMemFree(DHANDLE hMem) {
  auto object = HandleTable::Instance().GetAny(hMem);
  if (!object) return ERR_INVALID_HANDLE;
  switch (object->kind()) {
    case HandleKind::kMemory:
    case HandleKind::kIdTable:
    case HandleKind::kFormula:
      HandleTable::Instance().Remove(hMem, object->kind());
      return NOERROR;
    default:
      return ERR_INVALID_HANDLE;  // databases and notes have their own close
  }
}

// For a formula this is the length of its text; an ID table has no size here and is refused.
STATUS OSMemGetSize(DHANDLE hMem, DWORD* retSize) {
  auto object = HandleTable::Instance().GetAny(hMem);
  if (!object) return ERR_INVALID_HANDLE;
  DWORD size;
  if (object->kind() == HandleKind::kMemory)
    size = DWORD(std::static_pointer_cast<MemoryBlock>(object)->bytes.size());
  else if (object->kind() == HandleKind::kFormula)
    size = DWORD(std::static_pointer_cast<Formula>(object)->text.size());
  else
    return ERR_INVALID_HANDLE;
  if (retSize) *retSize = size;
  return NOERROR;
}

void* OSLockObject(DHANDLE hMem) {
  auto object = HandleTable::Instance().GetAny(hMem);
  if (!object) return nullptr;
  if (object->kind() == HandleKind::kMemory) {
    auto block = std::static_pointer_cast<MemoryBlock>(object);
    block->locks++;
    // An empty vector may have no storage and a null data(), which callers would take for a failed
    // lock. Reserving a byte gives it an address while its size stays 0.
    if (block->bytes.empty()) block->bytes.reserve(1);
    return block->bytes.data() ? block->bytes.data() : nullptr;
  }
  if (object->kind() == HandleKind::kFormula) {
    auto f = std::static_pointer_cast<Formula>(object);
    return f->text.data();
  }
  return nullptr;
}

// Only memory blocks count locks, and the count stops at 0. Any other valid handle just answers
// TRUE.
BOOL OSUnlockObject(DHANDLE hMem) {
  auto object = HandleTable::Instance().GetAny(hMem);
  if (!object) return FALSE;
  if (object->kind() == HandleKind::kMemory) {
    auto block = std::static_pointer_cast<MemoryBlock>(object);
    if (block->locks > 0) block->locks--;
  }
  return TRUE;
}

}  // extern "C"
