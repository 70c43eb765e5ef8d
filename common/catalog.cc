// catalog.cc - the message catalogue reader.
#include "common/catalog.h"

#include <cstdio>
#include <mutex>

namespace kd::catalog {

void PrintErrorLine(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

void Catalog::Load(const char* path, ErrorSink sink) {
  records_.clear();
  if (sink == nullptr) sink = PrintErrorLine;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    sink(kErrorCantOpen);
    return;
  }
  // One record more than the limit is all it takes to know the file is
  // too long; nothing behind it is read.
  std::vector<std::uint8_t> bytes((kMaxRecords + 1) * kRecordSize);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  LoadBytes(bytes.data(), got, sink);
}

void Catalog::LoadBytes(const std::uint8_t* data, std::size_t size, ErrorSink sink) {
  records_.clear();
  if (sink == nullptr) sink = PrintErrorLine;
  // Only whole records count; a short last piece is ignored.
  const std::size_t count = size / kRecordSize;
  if (count > kMaxRecords) {
    // Too many records: the file is not what we wrote; use none of it.
    sink(kErrorCorrupted);
    return;
  }
  records_.resize(count);
  for (std::size_t i = 0; i < count; ++i) DecodeRecord(data + i * kRecordSize, &records_[i]);
}

const char* Catalog::Find(std::int32_t number) const {
  // A few hundred texts: a linear search is enough, and keeps the first
  // record of a number the one that counts.
  for (const Record& record : records_) {
    if (record.number == number) return record.text;
  }
  return nullptr;
}

namespace {

ErrorSink g_sink = PrintErrorLine;

Catalog& ProcessCatalog() {
  static Catalog catalog;
  static std::once_flag loaded;
  std::call_once(loaded, [] { catalog.Load(kFileName, g_sink); });
  return catalog;
}

}  // namespace

void SetErrorSink(ErrorSink sink) { g_sink = sink != nullptr ? sink : PrintErrorLine; }

const char* Lookup(std::int32_t number) {
  if (const char* text = ProcessCatalog().Find(number)) return text;
  // "%d" of any 32-bit number fits in 12 bytes.
  thread_local char digits[16];
  std::snprintf(digits, sizeof digits, "%d", static_cast<int>(number));
  return digits;
}

}  // namespace kd::catalog
