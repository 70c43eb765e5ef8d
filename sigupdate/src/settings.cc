// settings.cc - reading the update settings from kdconf.nsf.
#include "settings.h"

#include <cstring>

#include "platform/toolkit.h"

namespace kd::sig {
namespace {

// Any name other than the first four gets the Register_CgiPath buffer, so a name added to kFields
// needs its own branch here or its text would overwrite the CGI path.
char* TextOf(UpdateSettings* s, const char* name) {
  if (std::strcmp(name, "PatternSource") == 0) return s->PatternSource;
  if (std::strcmp(name, "ProxyIPNumber") == 0) return s->ProxyIPNumber;
  if (std::strcmp(name, "ProxyPort") == 0) return s->ProxyPort;
  if (std::strcmp(name, "Register_URL") == 0) return s->Register_URL;
  return s->Register_CgiPath;
}

constexpr const char* kFields[] = {"PatternSource", "ProxyIPNumber", "ProxyPort", "Register_URL",
                                   "Register_CgiPath"};
// Must equal the size of the char arrays in UpdateSettings: TextOf hands back a bare pointer, so
// nothing else bounds the writes.
constexpr WORD kTextSize = 512;

// NSFSearch calls this for each note it reports, and a non-zero status returned from here ends the
// search.
STATUS ReadDocument(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
  const DBHANDLE db = *static_cast<DBHANDLE*>(param);
  NOTEHANDLE note = NULLHANDLE;
  if (STATUS s = ERR(NSFNoteOpen(db, match->ID.NoteID, 0, &note))) return s;
  UpdateSettings& settings = Settings();
  for (const char* name : kFields) {
    if (NSFItemInfo(note, name, static_cast<WORD>(std::strlen(name)), nullptr, nullptr, nullptr, nullptr) !=
        NOERROR)
      continue;  // a field the document lacks keeps what it was
    char* text = TextOf(&settings, name);
    // Only this item is translated from LMBCS to the native character set; the other four stay as
    // NSFItemGetText delivers them.
    if (std::strcmp(name, "PatternSource") == 0) {
      char stored[kTextSize] = {0};
      WORD n = NSFItemGetText(note, name, stored, kTextSize);
      OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, stored, n, text, kTextSize);
    } else {
      NSFItemGetText(note, name, text, kTextSize);
    }
  }
  tk::CloseNoteQuietly(note);
  return NOERROR;
}

}  // namespace

// The empty braces zero the struct, so every setting is an empty string until a document supplies
// it.
UpdateSettings& Settings() {
  static UpdateSettings settings{};
  return settings;
}

STATUS ReadSettings() {
  DBHANDLE db = NULLHANDLE;
  if (STATUS s = ERR(NSFDbOpen("kdconf.nsf", &db))) return s;
  // The callback gets the address of db because it opens each note through the same handle; the
  // database is closed only after the search has returned.
  STATUS s = ERR(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, ReadDocument, &db, nullptr));
  tk::CloseDbQuietly(db);
  return s;
}

}  // namespace kd::sig
