// attach_internal.h - what the attachment and embedded-object sources of
// the scan services share among themselves; not for the tasks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/scanstate.h"
#include "platform/notes.h"

namespace kd::scan::detail {

inline constexpr std::size_t kNameMax = 255;  // bytes of one file-name component
// Longest name we give a file we extract: the extraction writes a sibling
// with a suffix first, which must fit kNameMax too.
inline constexpr std::size_t kExtractNameMax = 240;

inline WORD NameLen(const char* s) { return static_cast<WORD>(std::strlen(s)); }

inline bool HasItem(NOTEHANDLE note, const char* name) {
  return ERR(NSFItemInfo(note, name, NameLen(name), nullptr, nullptr, nullptr, nullptr)) == 0;
}

// Walks the items of one name in note order.
struct ItemWalk {
  BLOCKID item{};
  WORD type = 0;
  BLOCKID value{};
  DWORD length = 0;
};

inline bool FirstItem(NOTEHANDLE note, const char* name, ItemWalk* w) {
  return ERR(NSFItemInfo(note, name, NameLen(name), &w->item, &w->type, &w->value,
                         &w->length)) == 0;
}

inline bool NextItem(NOTEHANDLE note, const char* name, ItemWalk* w) {
  BLOCKID prev = w->item;
  return ERR(NSFItemInfoNext(note, prev, name, NameLen(name), &w->item, &w->type, &w->value,
                             &w->length)) == 0;
}

// The file object of a "$File" value and the file name stored in it (cut at
// the value's end). False when the value is not a file object.
bool ReadFileObject(WORD type, BLOCKID value, DWORD valueLen, FILEOBJECT* fo, std::string* name);

// A file name's stem and extension (from its last '.', the dot included;
// a leading dot is no extension).
inline void SplitExtension(const std::string& name, std::string* stem, std::string* ext) {
  *stem = name;
  ext->clear();
  std::size_t dot = stem->rfind('.');
  if (dot != std::string::npos && dot > 0) {
    *ext = stem->substr(dot);
    stem->resize(dot);
  }
}

inline void PrintMsg(int number) { std::printf("%s\n", Msg(number)); }

}  // namespace kd::scan::detail
