// items.cc - how `nsf` reads the items of a note: the walk over every item,
// the decoding of values by type, and the JSON form of a note.
#include "items.h"

#include <cstdio>
#include <cstring>
#include "platform/toolkit.h"

namespace nsf {
namespace {

// Walks the items of an open note and turns their stored values into strings and JSON. WalkItems
// does the stepping; the attachment search, the attachment list and the whole-note form are
// callbacks given to it, and ValueJson picks a decoder by item type. The decoders work on raw
// bytes that may end early, so they compare lengths with the given size before reading, take words
// and double words in little-endian order through the helpers here, and answer false when the data
// does not fit.
WORD GetWord(const uint8_t* p) { return kd::tk::Le16(p); }
DWORD GetDword(const uint8_t* p) { return kd::tk::Le32(p); }

std::string Hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

}  // namespace

const char* TypeName(WORD dataType) {
  switch (dataType) {
    case TYPE_TEXT: return "text";
    case TYPE_TEXT_LIST: return "textlist";
    case TYPE_NUMBER: return "number";
    case TYPE_TIME: return "time";
    case TYPE_OBJECT: return "object";
    case TYPE_COMPOSITE: return "composite";
    default: return "other";
  }
}

// Each step finds the next item from the one before it, so an empty block ID starts the walk and
// prev moves on after a visit. Running out of items and a visit that answers false both give
// NOERROR; a caller that must tell them apart keeps its own flag, as FindAttachment does with hit.
STATUS WalkItems(NOTEHANDLE note, const std::function<bool(const ItemView&)>& visit) {
  BLOCKID prev{};
  prev.pool = NULLHANDLE;
  prev.block = 0;
  for (;;) {
    BLOCKID item{}, value{};
    WORD type = 0;
    DWORD valueLen = 0;
    STATUS s = ERR(NSFItemInfoNext(note, prev, nullptr, 0, &item, &type, &value, &valueLen));
    if (s == ERR_ITEM_NOT_FOUND) return NOERROR;
    if (s != NOERROR) return s;
    char name[256] = {0};
    WORD nameLen = 0, flags = 0;
    // The step above was given no name buffer, so this second call fetches the name and flags and
    // refreshes the type and value.
    s = ERR(NSFItemQuery(note, item, name, sizeof name, &nameLen, &flags, &type, &value, &valueLen));
    if (s != NOERROR) return s;
    ItemView view;
    view.item = item;
    view.name.assign(name, std::min<size_t>(nameLen, sizeof name - 1));
    view.flags = flags;
    view.type = type;
    const auto* block = static_cast<const uint8_t*>(OSLockBlock(value));
    // The value block starts with its type word; the view holds the data after it.
    if (block && valueLen >= 2) {
      view.data = block + 2;
      view.size = valueLen - 2;
    }
    // The value block is locked only around this call, so a callback has to copy the bytes it
    // wants to keep.
    bool more = visit(view);
    if (block) OSUnlockBlock(value);
    if (!more) return NOERROR;
    prev = item;
  }
}

bool ParseTextList(const uint8_t* data, size_t size, std::vector<std::string>* out) {
  if (size < 2) return false;
  WORD count = GetWord(data);
  // The layout is a count word, one length word per entry, then the texts with no separators. For
  // the entries a, b, an empty one and c the count is 4, so the texts start at 2 + 4 * 2 = 10 and
  // the value takes 13 bytes.
  size_t pos = 2 + size_t(count) * 2;
  if (pos > size) return false;
  out->clear();
  for (WORD i = 0; i < count; ++i) {
    WORD len = GetWord(data + 2 + size_t(i) * 2);
    // A failure here leaves the entries read so far in *out, so callers use the list only on true.
    if (pos + len > size) return false;
    out->emplace_back(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  }
  return true;
}

bool ParseFileObject(const uint8_t* data, size_t size, FileObjectView* out) {
  if (size < FILEOBJECT_SIZE) return false;
  FileObjectView f;
  f.objectType = GetWord(data);
  f.objectId = GetDword(data + 2);
  WORD nameLen = GetWord(data + 6);
  f.compression = GetWord(data + 10);
  f.fileSize = GetDword(data + 16);
  // The name follows the fixed header. The fields are gathered in a local, so *out changes only
  // once the type and the name length have passed.
  if (f.objectType != OBJECT_FILE || FILEOBJECT_SIZE + size_t(nameLen) > size) return false;
  f.name.assign(reinterpret_cast<const char*>(data + FILEOBJECT_SIZE), nameLen);
  *out = f;
  return true;
}

bool DecodeRichText(const uint8_t* data, size_t size, std::vector<std::string>* runs) {
  // Records follow each other, each starting with its signature and length
  // words (the length counts the whole record); odd lengths are padded to
  // the next even byte. A text record carries its text after the font.
  WORD textHeader = ODSLength(_CDTEXT);
  if (textHeader < sizeof(BSIG)) textHeader = sizeof(BSIG) + sizeof(FONTID);
  runs->clear();
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 4) return false;
    WORD sig = GetWord(data + pos);
    WORD len = GetWord(data + pos + 2);
    // A length below 4 would not cover the record's own two words, and a zero would keep pos in
    // place forever.
    if (len < 4 || len > size - pos) return false;
    if (sig == SIG_CD_TEXT) {
      if (len < textHeader) return false;
      runs->emplace_back(reinterpret_cast<const char*>(data + pos + textHeader),
                         len - textHeader);
    }
    // A 19-byte record moves pos by 20. If the last record lacks its pad byte, pos ends one past
    // size, which still leaves the loop with success.
    pos += len + (len & 1u);
  }
  return true;
}

nlohmann::json ValueJson(const ItemView& item) {
  using nlohmann::json;
  const uint8_t* d = item.data;
  size_t n = item.size;
  // A case that cannot decode its value breaks out to the size and hex form at the end. Rich text
  // is the exception: it answers from its own case and merely omits the text.
  switch (item.type) {
    case TYPE_TEXT:
      return std::string(reinterpret_cast<const char*>(d), n);
    case TYPE_TEXT_LIST: {
      std::vector<std::string> entries;
      if (ParseTextList(d, n, &entries)) return entries;
      break;
    }
    case TYPE_NUMBER:
      if (n == 8) {
        NUMBER v;
        // The data starts two bytes into its block, after the type word, so it may not be aligned
        // for a NUMBER and is copied out.
        std::memcpy(&v, d, 8);
        return v;
      }
      break;
    case TYPE_TIME:
      if (n == 8) {
        TIMEDATE t{{GetDword(d), GetDword(d + 4)}};
        return TimeText(t);
      }
      break;
    case TYPE_OBJECT: {
      FileObjectView f;
      if (ParseFileObject(d, n, &f)) {
        return json{{"name", f.name}, {"size", f.fileSize}, {"compression", f.compression},
                    {"objectid", f.objectId}};
      }
      break;
    }
    case TYPE_COMPOSITE: {
      json v{{"size", n}};
      std::vector<std::string> runs;
      if (DecodeRichText(d, n, &runs)) v["text"] = runs;
      return v;
    }
    default:
      break;
  }
  return json{{"size", n}, {"hex", Hex(d, n)}};
}

nlohmann::json AttachmentsJson(NOTEHANDLE note) {
  nlohmann::json list = nlohmann::json::array();
  WalkItems(note, [&](const ItemView& item) {
    FileObjectView f;
    if (item.type == TYPE_OBJECT && item.name == ATTACH_ITEM_NAME &&
        ParseFileObject(item.data, item.size, &f)) {
      list.push_back({{"name", f.name}, {"size", f.fileSize}});
    }
    return true;
  });
  return list;
}

STATUS FindAttachment(NOTEHANDLE note, std::string_view name, BLOCKID* found, DWORD* size) {
  bool hit = false;
  STATUS s = WalkItems(note, [&](const ItemView& item) {
    FileObjectView f;
    if (item.type == TYPE_OBJECT && item.name == ATTACH_ITEM_NAME &&
        ParseFileObject(item.data, item.size, &f) && f.name == name) {
      *found = item.item;
      if (size) *size = f.fileSize;
      hit = true;
      // The first match ends the walk, so of two attachments with one name the earlier is found.
      return false;
    }
    return true;
  });
  if (s != NOERROR) return s;
  return hit ? NOERROR : ERR_ITEM_NOT_FOUND;
}

nlohmann::json NoteJson(NOTEHANDLE note) {
  using nlohmann::json;
  NOTEID id = 0;
  WORD noteClass = 0;
  TIMEDATE modified{};
  NSFNoteGetInfo(note, _NOTE_ID, &id);
  NSFNoteGetInfo(note, _NOTE_CLASS, &noteClass);
  NSFNoteGetInfo(note, _NOTE_MODIFIED, &modified);
  json items = json::array();
  WalkItems(note, [&](const ItemView& item) {
    items.push_back({{"name", item.name},
                     {"type", TypeName(item.type)},
                     {"typecode", item.type},
                     {"flags", item.flags},
                     {"value", ValueJson(item)}});
    return true;
  });
  return json{{"noteid", NoteIdText(id)},   {"unid", UnidText(NoteUnid(note))},
              {"class", noteClass},         {"modified", TimeText(modified)},
              {"items", std::move(items)},  {"attachments", AttachmentsJson(note)}};
}

}  // namespace nsf
