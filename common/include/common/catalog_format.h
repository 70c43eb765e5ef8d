// catalog_format.h - the byte form of one record of the message catalogue
// file messages.bin, shared by the reader (catalog.h) and the compiler.
//
// The file is a plain sequence of 88-byte records, no header, no index:
//
//   offset  width  field
//   0       4      message number, signed, little-endian
//   4       80     text, every byte stored as (plain + kCatalogTextOffset)
//                  mod 256; the bytes behind the text are padding
//   84      4      text length in bytes, signed, little-endian, 0..79
//
// Header only, so that the compiler needs nothing else of common/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include "platform/toolkit.h"

namespace kd::catalog {

inline constexpr std::size_t kRecordSize = 88;
inline constexpr std::size_t kTextBytes = 80;
inline constexpr std::size_t kTextOffsetInRecord = 4;
inline constexpr std::size_t kLengthOffsetInRecord = 84;
inline constexpr std::int32_t kMaxTextLength = 79;   // leaves room for the terminator
inline constexpr std::size_t kMaxRecords = 5001;     // more: the file is not used
inline constexpr std::uint8_t kTextOffset = 0x4B;    // the byte encoding's constant

// One decoded record: the number and its terminated text.
struct Record {
  std::int32_t number = 0;
  char text[kTextBytes] = {};
};

inline std::int32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(kd::tk::Le32(p));
}

inline void StoreLe32(std::uint8_t* p, std::int32_t value) {
  kd::tk::PutLe32(p, static_cast<std::uint32_t>(value));
}

// Writes the record of (number, text) into out[0..kRecordSize).
// REQUIRES: text.size() <= kMaxTextLength.
inline void EncodeRecord(std::int32_t number, std::string_view text, std::uint8_t* out) {
  std::memset(out, 0, kRecordSize);
  StoreLe32(out, number);
  std::uint8_t* t = out + kTextOffsetInRecord;
  for (std::size_t i = 0; i < kTextBytes; ++i) {
    const auto plain = i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
    t[i] = static_cast<std::uint8_t>(plain + kTextOffset);
  }
  StoreLe32(out + kLengthOffsetInRecord, static_cast<std::int32_t>(text.size()));
}

// Decodes in[0..kRecordSize) into *record. The text ends at the stored
// length; a length outside 0..79 (a damaged file) is held to that range, so
// the terminator always lands inside the text buffer.
inline void DecodeRecord(const std::uint8_t* in, Record* record) {
  record->number = LoadLe32(in);
  const std::uint8_t* t = in + kTextOffsetInRecord;
  for (std::size_t i = 0; i < kTextBytes; ++i) {
    record->text[i] = static_cast<char>(static_cast<std::uint8_t>(t[i] - kTextOffset));
  }
  std::int32_t length = LoadLe32(in + kLengthOffsetInRecord);
  if (length < 0) length = 0;
  if (length > kMaxTextLength) length = kMaxTextLength;
  record->text[length] = '\0';
}

}  // namespace kd::catalog
