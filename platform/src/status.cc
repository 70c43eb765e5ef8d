// status.cc - texts of the platform's statuses and of the program's own
// string table (OSLoadString, OSRegisterStrings).
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "services.h"

namespace kd::plat {
namespace {

// Turns status codes and program string numbers into text for callers. A program puts its strings
// into one table per process, guarded by a mutex, and a lookup tries that table first, then the
// fixed list of status texts, and last builds a text naming the unknown code. The result is copied
// into the caller's buffer, so no pointer into the tables leaves the code. Strings must be
// registered before they are asked for, otherwise the number is treated as a status.
struct StatusText {
  STATUS code;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {NOERROR, "No error"},
    {ERR_INVALID_HANDLE, "Invalid handle"},
    {ERR_BAD_PARAM, "Invalid argument"},
    {ERR_MEMORY, "Insufficient memory"},
    {ERR_NOT_INITIALIZED, "The platform is not initialized"},
    {ERR_FILE_NOT_FOUND, "File does not exist"},
    {ERR_PATH_OUTSIDE, "Path leaves the data directory"},
    {ERR_NOT_A_DATABASE, "File is not a database"},
    {ERR_DB_DAMAGED, "Database is damaged"},
    {ERR_DB_EXISTS, "Database already exists"},
    {ERR_IO, "File read or write failed"},
    {ERR_SERVER_NOT_REACHABLE, "Server not reachable"},
    {ERR_DB_BUSY, "Database is busy"},
    {ERR_ITEM_NOT_FOUND, "Note item not found"},
    {ERR_NOTE_NOT_FOUND, "Note not found"},
    {ERR_CONFLICT, "Note was changed by someone else since it was opened"},
    {ERR_NOTE_LOCKED, "Note is locked by another process"},
    {ERR_NOT_TEXT, "Item is not text"},
    {ERR_NOT_OBJECT, "Item is not a file attachment"},
    {ERR_ATTACH_SOURCE, "File to attach cannot be read"},
    {ERR_OBJECT_MISSING, "Attachment object is missing"},
    {ERR_ITEM_TOO_LARGE, "Item value is too large"},
    {ERR_LIST_INDEX, "List entry number is out of range"},
    {ERR_HOOK_REFUSED, "Change refused by a note hook"},
    {ERR_HOOK_NOT_LOADED, "A note hook named in NSF_HOOKS cannot be loaded"},
    {ERR_FORMULA_COMPILE, "Formula cannot be compiled"},
    {ERR_NO_USER, "No user name for this process"},
    {ERR_NO_RECIPIENTS, "Memo has no recipients"},
    {ERR_MAIL_NOT_OPEN, "Mail file cannot be opened"},
    {ERR_QUEUE_NOT_FOUND, "Event queue is not allocated"},
    {ERR_QUEUE_FULL, "Event queue is full"},
    {ERR_QUEUE_OWNED, "Event queue is owned by another process"},
    {ERR_EVENT_TOO_LARGE, "Event data is too long"},
    {ERR_QUEUE_EMPTY, "No event in the queue"},
    {ERR_SHARED_MEMORY, "Shared memory is not available"},
    {ERR_NO_SLOT, "No free slot in a shared table"},
};

struct Strings {
  std::mutex mu;
  std::map<WORD, std::string> table;
};

// The table is created on first use and never destroyed, so code that still asks for texts while
// the process shuts down finds it intact.
Strings& TheStrings() {
  static Strings* s = new Strings();
  return *s;
}

}  // namespace

// Hands out a copy made under the lock, so a later registration of the same number cannot change
// or free the text the caller holds. No value means the number is not registered, while a
// registered empty string still counts as found.
std::optional<std::string> ProgramString(WORD id) {
  Strings& s = TheStrings();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.table.find(id);
  if (it == s.table.end()) return std::nullopt;
  return it->second;
}

}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

void OSRegisterStrings(const OS_STRING_ENTRY* entries, WORD count) {
  if (entries == nullptr) return;
  Strings& s = TheStrings();
  std::lock_guard<std::mutex> lock(s.mu);
  for (WORD i = 0; i < count; ++i) {
    // The text is copied, so the caller's array may go away afterwards. A number registered twice
    // keeps the later text, and a null text leaves an earlier one in place.
    if (entries[i].text != nullptr) s.table[entries[i].id] = entries[i].text;
  }
}

WORD OSLoadString(DHANDLE /*hModule*/, STATUS stringID, char* retBuf, WORD bufLen) {
  // With no room even for a terminator nothing is written.
  if (retBuf == nullptr || bufLen == 0) return 0;
  std::string text;
  // Program strings are looked up by their full number (13056.. are above
  // the status mask); statuses by their masked value.
  if (auto p = ProgramString(stringID)) {
    text = *p;
  } else {
    STATUS code = ERR(stringID);
    bool found = false;
    for (const StatusText& t : kStatusTexts) {
      if (t.code == code) {
        text = t.text;
        found = true;
        break;
      }
    }
    if (!found) {
      char buf[64];
      // A code 999 absent from the list would read "Unknown status 999 (0x03E7)"; even the largest
      // 32-bit code fits the 64 bytes.
      snprintf(buf, sizeof buf, "Unknown status %u (0x%04X)", static_cast<unsigned>(code),
               static_cast<unsigned>(code));
      text = buf;
    }
  }
  // Never ends inside a UTF-8 character.
  return static_cast<WORD>(kd::tk::Utf8CopyOut(text, retBuf, bufLen));
}

}  // extern "C"
