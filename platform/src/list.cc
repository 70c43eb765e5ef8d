// list.cc - text lists in memory handles: WORD count, WORD lengths[count],
// then the texts back to back; with the data type prefix a TYPE_TEXT_LIST
// word comes first. The list's size (what the callers keep) is the bytes in
// use; the block never holds less.
#include <cstring>
#include <memory>
#include <vector>

#include "handles.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

using namespace kd::plat;

namespace {

using kd::tk::Le16;
using kd::tk::PutLe16;

// Parsed view of a list (lengths and the offset of each text).
struct View {
  size_t base = 0;  // offset of the count word
  WORD count = 0;
  std::vector<WORD> lengths;
  size_t texts = 0;  // offset of the first text
  size_t end = 0;    // bytes in use
};

bool Parse(const unsigned char* p, size_t size, BOOL prefix, View* v) {
  v->base = prefix ? 2 : 0;
  if (size < v->base + 2) return false;
  v->count = Le16(p + v->base);
  v->texts = v->base + 2 + 2u * v->count;
  if (size < v->texts) return false;
  v->lengths.resize(v->count);
  size_t total = v->texts;
  for (WORD i = 0; i < v->count; ++i) {
    v->lengths[i] = Le16(p + v->base + 2 + 2u * i);
    total += v->lengths[i];
  }
  if (total > size) return false;
  v->end = total;
  return true;
}

}  // namespace

extern "C" {

STATUS ListAllocate(WORD entries, WORD textSize, BOOL prefixDataType, DHANDLE* rethList,
                    void** retpList, WORD* retListSize) {
  if (rethList != nullptr) *rethList = NULLHANDLE;
  if (retpList != nullptr) *retpList = nullptr;
  if (rethList == nullptr) return ERR_BAD_PARAM;
  // Room for `entries` empty entries and `textSize` bytes to come.
  size_t used = (prefixDataType ? 2u : 0u) + 2u + 2u * entries;
  if (used > MAXWORD) return ERR_ITEM_TOO_LARGE;
  DHANDLE h = NULLHANDLE;
  STATUS st = OSMemAlloc(0, static_cast<DWORD>(used + textSize), &h);
  if (st != NOERROR) return st;
  auto* p = static_cast<unsigned char*>(OSLockObject(h));
  if (p == nullptr) {
    kd::tk::FreeQuietly(h);
    return ERR_MEMORY;
  }
  memset(p, 0, used + textSize);
  if (prefixDataType) PutLe16(p, TYPE_TEXT_LIST);
  PutLe16(p + (prefixDataType ? 2 : 0), entries);
  *rethList = h;
  if (retListSize != nullptr) *retListSize = static_cast<WORD>(used);
  if (retpList != nullptr) {
    *retpList = p;  // left locked for the caller, who unlocks it
  } else {
    OSUnlockObject(h);
  }
  return NOERROR;
}

STATUS ListAddEntry(DHANDLE hList, BOOL prefixDataType, WORD* pListSize, WORD entryNumber,
                    const char* text, WORD textSize) {
  auto block = HandleTable::Instance().GetAs<MemoryBlock>(hList, HandleKind::kMemory);
  if (!block) return ERR_INVALID_HANDLE;
  if (text == nullptr && textSize > 0) return ERR_BAD_PARAM;
  std::vector<unsigned char>& bytes = block->bytes;
  View v;
  if (!Parse(bytes.data(), bytes.size(), prefixDataType, &v)) return ERR_BAD_PARAM;
  if (entryNumber > v.count) return ERR_LIST_INDEX;
  if (v.count == MAXWORD || v.end + 2u + textSize > MAXWORD) return ERR_ITEM_TOO_LARGE;
  // Offset of the new text: after the texts of the entries before it.
  size_t at = v.texts;
  for (WORD i = 0; i < entryNumber; ++i) at += v.lengths[i];
  std::vector<unsigned char> out;
  out.reserve(v.end + 2 + textSize);
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<long>(v.base));
  unsigned char w[2];
  PutLe16(w, static_cast<WORD>(v.count + 1));
  out.insert(out.end(), w, w + 2);
  for (WORD i = 0; i <= v.count; ++i) {
    WORD len = i < entryNumber ? v.lengths[i] : i == entryNumber ? textSize : v.lengths[i - 1];
    PutLe16(w, len);
    out.insert(out.end(), w, w + 2);
  }
  out.insert(out.end(), bytes.begin() + static_cast<long>(v.texts),
             bytes.begin() + static_cast<long>(at));
  if (textSize > 0) out.insert(out.end(), text, text + textSize);
  out.insert(out.end(), bytes.begin() + static_cast<long>(at),
             bytes.begin() + static_cast<long>(v.end));
  size_t used = out.size();
  if (bytes.size() > used) out.resize(bytes.size(), 0);  // keep reserved room
  bytes.swap(out);
  if (pListSize != nullptr) *pListSize = static_cast<WORD>(used);
  return NOERROR;
}

WORD ListGetNumEntries(const void* pList, BOOL prefixDataType) {
  if (pList == nullptr) return 0;
  return Le16(static_cast<const unsigned char*>(pList) + (prefixDataType ? 2 : 0));
}

STATUS ListGetText(const void* pList, BOOL prefixDataType, WORD entryNumber,
                   char** retTextPointer, WORD* retTextLength) {
  if (retTextPointer != nullptr) *retTextPointer = nullptr;
  if (retTextLength != nullptr) *retTextLength = 0;
  if (pList == nullptr) return ERR_BAD_PARAM;
  const auto* p = static_cast<const unsigned char*>(pList);
  size_t base = prefixDataType ? 2 : 0;
  WORD count = Le16(p + base);
  if (entryNumber >= count) return ERR_LIST_INDEX;
  size_t off = base + 2 + 2u * count;
  for (WORD i = 0; i < entryNumber; ++i) off += Le16(p + base + 2 + 2u * i);
  if (retTextPointer != nullptr)
    *retTextPointer = const_cast<char*>(reinterpret_cast<const char*>(p + off));
  if (retTextLength != nullptr) *retTextLength = Le16(p + base + 2 + 2u * entryNumber);
  return NOERROR;
}

}  // extern "C"
