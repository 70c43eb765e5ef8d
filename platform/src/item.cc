// item.cc - the items of an open note: lookup and walks by BLOCKID, typed
// reads into bounded buffers, and replacing, appending and deleting items.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "db_internal.h"

using namespace kd::plat;

namespace {

// Largest value an item may hold; larger values are refused, not cut.
constexpr size_t kMaxValue = 64u << 20;
// Longest item name in bytes, terminator not counted. SetValue and NSFItemAppend refuse a longer
// one with ERR_BAD_PARAM.
constexpr size_t kMaxName = 255;

// Fills whichever outputs the caller asked for; a null pointer skips that one. The item and its
// value share one serial, and kValueBit marks the value's BLOCKID, so functions that take either
// mask the bit off. The length counts the two-byte type word in front of the data: a number
// reports 10, not 8.
void Describe(NOTEHANDLE h, const Item& it, BLOCKID* retItem, WORD* retDataType,
              BLOCKID* retValue, DWORD* retValueLength) {
  if (retItem) *retItem = BLOCKID{h, it.serial};
  if (retValue) *retValue = BLOCKID{h, it.serial | kValueBit};
  if (retDataType) *retDataType = it.type();
  if (retValueLength) *retValueLength = DWORD(it.block.size());
}

// Copies at most bufLen-1 bytes, never ending inside a UTF-8 character,
// and terminates; answers the bytes copied.
WORD CopyOut(const std::string& text, char* buf, WORD bufLen) {
  return WORD(tk::Utf8CopyOut(text, buf, bufLen));
}

// The entries of a text list value (data after the type word); false when
// the value is malformed.
bool ListEntries(const Item& it, std::vector<std::string>* out) {
  // The caller has checked the type, so the block holds at least the type word and the subtraction
  // cannot wrap.
  const uint8_t* p = it.block.data() + 2;
  size_t len = it.block.size() - 2;
  if (len < 2) return false;
  WORD count = tk::Le16(p);
  // The texts start after the count word and one length word per entry. With two entries that is 2
  // + 2 * 2 = 6, counted from behind the type word.
  size_t at = 2 + 2 * size_t(count);
  if (at > len) return false;
  out->clear();
  for (WORD i = 0; i < count; ++i) {
    WORD l = tk::Le16(p + 2 + 2 * i);
    // Each length is checked against what is left before the bytes are read. Bytes left over
    // behind the last text are accepted.
    if (at + l > len) return false;
    out->emplace_back(reinterpret_cast<const char*>(p + at), l);
    at += l;
  }
  return true;
}

// Renders a value as one string: text as it is, list entries joined by ';' (so "a" and "b" give
// "a;b"), numbers through "%g", which keeps six significant digits (2.0 gives "2"). Other types
// and malformed values answer false, which NSFItemGetText turns into an empty text.
bool ItemText(const Item& it, std::string* out) {
  switch (it.type()) {
    case TYPE_TEXT:
      out->assign(reinterpret_cast<const char*>(it.block.data() + 2), it.block.size() - 2);
      return true;
    case TYPE_TEXT_LIST: {
      std::vector<std::string> entries;
      if (!ListEntries(it, &entries)) return false;
      out->clear();
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) *out += ';';
        *out += entries[i];
      }
      return true;
    }
    case TYPE_NUMBER: {
      // Two bytes of type word and eight of double; with another size the copy below would not
      // match the value.
      if (it.block.size() != 10) return false;
      double d;
      std::memcpy(&d, it.block.data() + 2, 8);
      char num[64];
      std::snprintf(num, sizeof num, "%g", d);
      *out = num;
      return true;
    }
    default:
      return false;
  }
}

// note.pending is keyed by item serial. The entry has to go whenever its item is removed or given
// a new value, or it would outlive the value it was made for.
void DropPending(Note& note, DWORD serial) { note.pending.erase(serial); }

// Replaces the first item of that name in place (removing any further ones)
// or appends one; the item keeps its position and BLOCKID.
STATUS SetValue(NOTEHANDLE hNote, const char* name, WORD type, const void* data, size_t len) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  size_t nameLen = std::strlen(name);
  if (nameLen == 0 || nameLen > kMaxName) return ERR_BAD_PARAM;
  if (len > kMaxValue) return ERR_ITEM_TOO_LARGE;
  try {
    size_t index;
    Item* it = note->Find(name, nameLen, 0, &index);
    // No item of that name yet: a new one is appended, flagged as summary.
    if (!it) {
      note->Append(std::string(name, nameLen), ITEM_SUMMARY, type, data, len);
      return NOERROR;
    }
    // The new block is completed before the item is touched, so running out of memory here leaves
    // the old value in place.
    std::vector<uint8_t> block(2 + len);
    tk::PutLe16(block.data(), type);
    if (len) std::memcpy(block.data() + 2, data, len);
    it->block = std::move(block);
    // Only the summary flag is added; the other flags of the item stay as they were.
    it->flags |= ITEM_SUMMARY;
    DropPending(*note, it->serial);
    auto& items = note->items;
    // Walks from the back down to the item after the kept one, so an erase never shifts an entry
    // still to be visited. With five items and index 1 it looks at 4, 3 and 2.
    for (size_t i = items.size(); i-- > index + 1;) {
      if (NameEquals(items[i].name, name, nameLen)) {
        DropPending(*note, items[i].serial);
        items.erase(items.begin() + long(i));
      }
    }
    return NOERROR;
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
}

// Sets *it to the first item of that name, or to null for a bad handle, a null name or no match.
// Callers keep the returned pointer in a local for as long as they use *it, since the item lives
// inside the note.
std::shared_ptr<Note> NoteAndItem(NOTEHANDLE hNote, const char* name, Item** it) {
  auto note = GetNote(hNote);
  *it = nullptr;
  if (note && name) *it = note->Find(name, std::strlen(name), 0, nullptr);
  return note;
}

}  // namespace

extern "C" {

// An empty name finds nothing here, whereas NSFItemInfoNext takes a null name to walk the items
// whatever they are called.
STATUS NSFItemInfo(NOTEHANDLE hNote, const char* name, WORD nameLen, BLOCKID* retItem,
                   WORD* retDataType, BLOCKID* retValue, DWORD* retValueLength) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  Item* it = nameLen == 0 ? nullptr : note->Find(name, nameLen, 0, nullptr);
  if (!it) return ERR_ITEM_NOT_FOUND;
  Describe(hNote, *it, retItem, retDataType, retValue, retValueLength);
  return NOERROR;
}

// Continues a walk behind prevItem; a null BLOCKID starts at the first item. The position is found
// again by serial on each call, so items may be added or removed between calls. If prevItem itself
// is gone the answer is ERR_ITEM_NOT_FOUND, the same as at the end of the walk, so fetch the next
// item before deleting the current one.
STATUS NSFItemInfoNext(NOTEHANDLE hNote, BLOCKID prevItem, const char* name, WORD nameLen,
                       BLOCKID* retItem, WORD* retDataType, BLOCKID* retValue,
                       DWORD* retValueLength) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  size_t start = 0;
  if (!ISNULLBLOCKID(prevItem)) {
    if (prevItem.pool != hNote) return ERR_BAD_PARAM;
    DWORD serial = prevItem.block & ~kValueBit;
    auto& items = note->items;
    auto pos = std::find_if(items.begin(), items.end(),
                            [&](const Item& i) { return i.serial == serial; });
    if (pos == items.end()) return ERR_ITEM_NOT_FOUND;
    start = size_t(pos - items.begin()) + 1;
  }
  Item* it = note->Find(name, name ? nameLen : 0, start, nullptr);
  if (!it) return ERR_ITEM_NOT_FOUND;
  Describe(hNote, *it, retItem, retDataType, retValue, retValueLength);
  return NOERROR;
}

STATUS NSFItemQuery(NOTEHANDLE hNote, BLOCKID item, char* retName, WORD nameBufLen,
                    WORD* retNameLen, WORD* retFlags, WORD* retDataType, BLOCKID* retValue,
                    DWORD* retValueLength) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (item.pool != hNote) return ERR_BAD_PARAM;
  Item* it = note->FindSerial(item.block & ~kValueBit);
  if (!it) return ERR_ITEM_NOT_FOUND;
  if (retName && nameBufLen > 0) {
    // A name that does not fit is cut, yet retNameLen reports its full length: "Subject" in a
    // buffer of 4 gives "Sub" and 7, which lets the caller notice the cut.
    size_t n = std::min<size_t>(it->name.size(), nameBufLen - 1u);
    std::memcpy(retName, it->name.data(), n);
    retName[n] = '\0';
  }
  if (retNameLen) *retNameLen = WORD(it->name.size());
  if (retFlags) *retFlags = it->flags;
  Describe(hNote, *it, nullptr, retDataType, retValue, retValueLength);
  return NOERROR;
}

// A missing item, an unreadable value and an empty text all give an empty string, so callers who
// must tell them apart need NSFItemInfo.
WORD NSFItemGetText(NOTEHANDLE hNote, const char* name, char* retBuf, WORD bufLen) {
  Item* it;
  auto note = NoteAndItem(hNote, name, &it);
  std::string text;
  if (!it || !ItemText(*it, &text)) text.clear();
  return CopyOut(text, retBuf, bufLen);
}

// A plain text counts as a list of one entry, matching NSFItemGetTextListEntry, which serves it as
// entry 0. Any other type and a malformed list count as 0.
WORD NSFItemGetTextListEntries(NOTEHANDLE hNote, const char* name) {
  Item* it;
  auto note = NoteAndItem(hNote, name, &it);
  if (!it) return 0;
  if (it->type() == TYPE_TEXT) return 1;
  std::vector<std::string> entries;
  if (it->type() != TYPE_TEXT_LIST || !ListEntries(*it, &entries)) return 0;
  return WORD(entries.size());
}

WORD NSFItemGetTextListEntry(NOTEHANDLE hNote, const char* name, WORD entry, char* retBuf,
                             WORD bufLen) {
  Item* it;
  auto note = NoteAndItem(hNote, name, &it);
  std::string text;
  if (it && it->type() == TYPE_TEXT && entry == 0) {
    ItemText(*it, &text);
  } else if (it && it->type() == TYPE_TEXT_LIST) {
    std::vector<std::string> entries;
    if (ListEntries(*it, &entries) && entry < entries.size()) text = entries[entry];
  }
  return CopyOut(text, retBuf, bufLen);
}

BOOL NSFItemGetNumber(NOTEHANDLE hNote, const char* name, NUMBER* retNumber) {
  Item* it;
  auto note = NoteAndItem(hNote, name, &it);
  // The exact size is required because eight bytes are copied from behind the type word. With a
  // null retNumber the call only tests for a readable number.
  if (!it || it->type() != TYPE_NUMBER || it->block.size() != 10) return FALSE;
  if (retNumber) std::memcpy(retNumber, it->block.data() + 2, 8);
  return TRUE;
}

BOOL NSFItemGetTime(NOTEHANDLE hNote, const char* name, TIMEDATE* retTime) {
  Item* it;
  auto note = NoteAndItem(hNote, name, &it);
  if (!it || it->type() != TYPE_TIME || it->block.size() != 10) return FALSE;
  if (retTime) {
    retTime->Innards[0] = tk::Le32(it->block.data() + 2);
    retTime->Innards[1] = tk::Le32(it->block.data() + 6);
  }
  return TRUE;
}

STATUS NSFItemSetText(NOTEHANDLE hNote, const char* name, const char* text, WORD textLen) {
  if (!text) return ERR_BAD_PARAM;
  // MAXWORD as length means the text is zero-terminated and gets measured here.
  size_t len = textLen == MAXWORD ? std::strlen(text) : textLen;
  if (len > 0xFFFE) return ERR_ITEM_TOO_LARGE;
  return SetValue(hNote, name, TYPE_TEXT, text, len);
}

STATUS NSFItemSetNumber(NOTEHANDLE hNote, const char* name, const NUMBER* number) {
  if (!number) return ERR_BAD_PARAM;
  return SetValue(hNote, name, TYPE_NUMBER, number, 8);
}

STATUS NSFItemSetTime(NOTEHANDLE hNote, const char* name, const TIMEDATE* time) {
  if (!time) return ERR_BAD_PARAM;
  // The two halves are written low byte first, the layout NSFItemGetTime reads back.
  uint8_t data[8];
  tk::PutLe32(data, time->Innards[0]);
  tk::PutLe32(data + 4, time->Innards[1]);
  return SetValue(hNote, name, TYPE_TIME, data, 8);
}

STATUS NSFItemSetTextList(NOTEHANDLE hNote, const char* name, const char* const* texts,
                          WORD count) {
  if (count > 0 && !texts) return ERR_BAD_PARAM;
  // Count word and length words come first, zeroed; the loop fills in each length and appends its
  // text. The texts "ab" and "c" start from 6 bytes and end at 9. A null entry is stored as an
  // empty text.
  std::vector<uint8_t> data(2 + 2 * size_t(count));
  tk::PutLe16(data.data(), count);
  for (WORD i = 0; i < count; ++i) {
    const char* t = texts[i] ? texts[i] : "";
    size_t l = std::strlen(t);
    // The whole list, header included, must stay within 65535 bytes. Nothing is stored until the
    // list is complete, so a refusal leaves the note unchanged.
    if (l > 0xFFFF || data.size() + l > 0xFFFF) return ERR_ITEM_TOO_LARGE;
    tk::PutLe16(&data[2 + 2 * size_t(i)], WORD(l));
    data.insert(data.end(), t, t + l);
  }
  return SetValue(hNote, name, TYPE_TEXT_LIST, data.data(), data.size());
}

// Adds an item even when the name is already taken, so one name can have several items; the
// NSFItemSet calls reduce them to one again. The value is passed without its type word, which
// dataType supplies.
STATUS NSFItemAppend(NOTEHANDLE hNote, WORD itemFlags, const char* name, WORD nameLen,
                     WORD dataType, const void* value, DWORD valueLen) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!name || nameLen == 0 || nameLen > kMaxName) return ERR_BAD_PARAM;
  if (valueLen > 0 && !value) return ERR_BAD_PARAM;
  if (valueLen > kMaxValue) return ERR_ITEM_TOO_LARGE;
  try {
    note->Append(std::string(name, nameLen), itemFlags, dataType, value, valueLen);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  return NOERROR;
}

STATUS NSFItemDelete(NOTEHANDLE hNote, const char* name, WORD nameLen) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!name || nameLen == 0) return ERR_BAD_PARAM;
  auto& items = note->items;
  size_t before = items.size();
  // This pass has to come before remove_if, which moves items over the ones to be dropped and so
  // loses their serials.
  for (const Item& it : items)
    if (NameEquals(it.name, name, nameLen)) note->pending.erase(it.serial);
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const Item& it) { return NameEquals(it.name, name, nameLen); }),
              items.end());
  return items.size() == before ? ERR_ITEM_NOT_FOUND : NOERROR;
}

STATUS NSFItemDeleteByBLOCKID(NOTEHANDLE hNote, BLOCKID item) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (item.pool != hNote) return ERR_BAD_PARAM;
  return note->RemoveSerial(item.block & ~kValueBit) ? NOERROR : ERR_ITEM_NOT_FOUND;
}

// Accepts the BLOCKID of an item or of its value. The pointer leads to the type word, with the
// data two bytes on, and points into the item's own storage: replacing or deleting the item ends
// its validity.
void* OSLockBlock(BLOCKID block) {
  auto note = GetNote(block.pool);
  if (!note) return nullptr;
  Item* it = note->FindSerial(block.block & ~kValueBit);
  return it ? it->block.data() : nullptr;
}

// OSLockBlock counts nothing, so there is nothing to undo.
void OSUnlockBlock(BLOCKID block) {}

}  // extern "C"
