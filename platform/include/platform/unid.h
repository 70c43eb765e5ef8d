// unid.h - the text form of a universal ID: 32 upper-case hex digits, its
// four words in storage order (the two of the file part, then the two of
// the note part), eight digits each. The form log lines, the shared-state
// library and the administrator's tool show, and the tool accepts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/notes.h"

namespace kd {

inline constexpr std::size_t kUnidTextSize = 33;  // 32 digits and the terminator

// Writes the text and its terminator into out, kUnidTextSize bytes at least.
inline void UnidHexText(const UNID& u, char* out) {
  std::snprintf(out, kUnidTextSize, "%08X%08X%08X%08X", static_cast<unsigned>(u.File.Innards[0]),
                static_cast<unsigned>(u.File.Innards[1]), static_cast<unsigned>(u.Note.Innards[0]),
                static_cast<unsigned>(u.Note.Innards[1]));
}

inline std::string UnidHexText(const UNID& u) {
  char buf[kUnidTextSize];
  UnidHexText(u, buf);
  return buf;
}

// The universal ID the text form names (either case of the digits); false
// for anything but 32 hex digits.
inline bool UnidFromHexText(std::string_view text, UNID* out) {
  if (text.size() != 32) return false;
  DWORD words[4];
  for (std::size_t w = 0; w < 4; ++w) {
    DWORD v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = text[w * 8 + i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
      if (d < 0) return false;
      v = (v << 4) | static_cast<DWORD>(d);
    }
    words[w] = v;
  }
  out->File.Innards[0] = words[0];
  out->File.Innards[1] = words[1];
  out->Note.Innards[0] = words[2];
  out->Note.Innards[1] = words[3];
  return true;
}

// The universal ID of an originator ID is its first 16 bytes.
inline UNID UnidOfOid(const ORIGINATORID& oid) {
  UNID u{};
  u.File = oid.File;
  u.Note = oid.Note;
  return u;
}

}  // namespace kd
