// Fuzz target: the message catalogue reader on arbitrary file bytes.
// Every loaded text must be terminated within its 80 bytes and at most 79
// long, and a lookup must never read outside the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cf = kd::catalog;
  // Large inputs only repeat what smaller ones show.
  if (size > (cf::kMaxRecords + 2) * cf::kRecordSize) return 0;
  static cf::Catalog catalog;
  catalog.LoadBytes(data, size, [](const char*) {});
  if (catalog.size() > cf::kMaxRecords) std::abort();
  const bool loaded = catalog.size() == size / cf::kRecordSize;
  if (!loaded && catalog.size() != 0) std::abort();
  for (std::size_t i = 0; loaded && i + cf::kRecordSize <= size && i < 64 * cf::kRecordSize;
       i += cf::kRecordSize) {
    const std::int32_t number = cf::LoadLe32(data + i);
    const char* text = catalog.Find(number);
    if (text == nullptr) std::abort();  // a stored number is always found
    if (std::strlen(text) > static_cast<std::size_t>(cf::kMaxTextLength)) std::abort();
  }
  return 0;
}
