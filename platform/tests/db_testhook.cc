// db_testhook - a note hook for the database tests. It logs every call to
// hook.log in the data directory; it refuses updates of notes with a
// "Refuse" item and deletions of notes with a "Keep" item; for a note with
// a "Stamp" item it adds an item and writes notes into other.nsf and into
// the note's own database before the update goes on; for a note with a
// "ServerLog" item it writes that item's text as a server log line. Its
// initialisation fails while hook.failinit is in the data directory.
#include <cstdio>
#include <string>

#include "platform/notes.h"
#include "platform/nsfhook.h"

namespace {

void Log(const std::string& line) {
  std::string path = std::string(OSGetDataDirectory()) + "/hook.log";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool Has(NOTEHANDLE h, const char* name) {
  return NSFItemInfo(h, name, WORD(std::string(name).size()), nullptr, nullptr, nullptr,
                     nullptr) == NOERROR;
}

STATUS AddNote(DBHANDLE db, const char* subject) {
  NOTEHANDLE n;
  STATUS s = NSFNoteCreate(db, &n);
  if (s != NOERROR) return s;
  s = NSFItemSetText(n, "Subject", subject, MAXWORD);
  if (s == NOERROR) s = NSFNoteUpdate(n, 0);
  (void)NSFNoteClose(n);
  return s;
}

STATUS OnUpdate(NSFHOOKVECTOR*, const char* user, void*, DBHANDLE hDB, NOTEID noteID,
                NOTEHANDLE hNote, WORD* flags) {
  char line[128];
  std::snprintf(line, sizeof line, "update %u %04x %s", unsigned(noteID), unsigned(*flags),
                user);
  Log(line);
  if (Has(hNote, "Refuse")) return ERR_HOOK_REFUSED;
  char text[256];
  if (NSFItemGetText(hNote, "ServerLog", text, sizeof text) > 0)
    AddInLogMessageText("%s", NOERROR, text);
  if ((*flags & UPDATE_DELETED) && Has(hNote, "Keep")) return ERR_HOOK_REFUSED;
  if (!(*flags & UPDATE_DELETED) && Has(hNote, "Stamp")) {
    if (NSFItemSetText(hNote, "Stamped", "by hook", MAXWORD) != NOERROR) Log("stamp failed");
    DBHANDLE other;
    if (NSFDbOpen("other.nsf", &other) == NOERROR) {
      if (AddNote(other, "audit") != NOERROR) Log("other failed");
      (void)NSFDbClose(other);
    }
    if (AddNote(hDB, "same database") != NOERROR) Log("same failed");
  }
  return NOERROR;
}

STATUS OnOpen(NSFHOOKVECTOR*, const char*, void*, DBHANDLE, NOTEID noteID, NOTEHANDLE,
              WORD openFlags) {
  Log("open " + std::to_string(noteID));
  return NOERROR;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) STATUS HookInit(NSFHOOKVECTOR* vec) {
  std::string refuse = std::string(OSGetDataDirectory()) + "/hook.failinit";
  if (FILE* f = std::fopen(refuse.c_str(), "r")) {
    std::fclose(f);
    return ERR_BAD_PARAM;
  }
  vec->NoteUpdate = OnUpdate;
  vec->NoteOpen = OnOpen;
  return NOERROR;
}
