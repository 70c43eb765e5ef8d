// items.h - reading the items of an open note, for the commands of `nsf`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nsf.h"

namespace nsf {

// One item during a walk; data points into the note and is valid only
// inside the visit.
struct ItemView {
  BLOCKID item{};
  std::string name;
  WORD flags = 0;
  WORD type = 0;
  const uint8_t* data = nullptr;  // the value without its type word
  size_t size = 0;
};

// Calls visit for every item in order until it answers false.
STATUS WalkItems(NOTEHANDLE note, const std::function<bool(const ItemView&)>& visit);

struct FileObjectView {
  WORD objectType = 0;
  DWORD objectId = 0;
  WORD compression = 0;
  DWORD fileSize = 0;
  std::string name;
};
// The file object of a "$File" value; false when it is cut short.
bool ParseFileObject(const uint8_t* data, size_t size, FileObjectView* out);
// The entries of a text list value; false when it is cut short.
bool ParseTextList(const uint8_t* data, size_t size, std::vector<std::string>* out);
// The text runs of a rich-text value; false when its records do not add up.
bool DecodeRichText(const uint8_t* data, size_t size, std::vector<std::string>* runs);
// The "value" member of an item's JSON form.
nlohmann::json ValueJson(const ItemView& item);

}  // namespace nsf
