// unid.h - the text form of a universal ID: 32 upper-case hex digits, its
// four words in storage order (the two of the file part, then the two of
// the note part), eight digits each. The form log lines, the shared-state
// library and the administrator's tool show, and the tool accepts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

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

// The universal ID of an originator ID is its first 16 bytes.
inline UNID UnidOfOid(const ORIGINATORID& oid) {
  UNID u{};
  u.File = oid.File;
  u.Note = oid.Note;
  return u;
}

}  // namespace kd
