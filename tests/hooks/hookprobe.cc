// hookprobe - a program on the platform's start-up that changes notes from
// a process of its own, for the hook and start-up tests.
//   hookprobe new DB SUBJECT [stamp]   store a new note; prints its note ID
//   hookprobe set DB NOTEID SUBJECT    change a stored note's Subject
//   hookprobe exit STATUS              return STATUS (decimal) from AddInMain
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/notes.h"

namespace {

STATUS OpenOrCreate(const char* path, DBHANDLE* hDB) {
  STATUS st = NSFDbOpen(path, hDB);
  if (ERR(st) == ERR_FILE_NOT_FOUND) {
    st = NSFDbCreate(path, DBCLASS_NOTEFILE, FALSE);
    if (st == NOERROR) st = NSFDbOpen(path, hDB);
  }
  return st;
}

}  // namespace

STATUS AddInMain(DHANDLE, int argc, char* argv[]) {
  if (argc >= 3 && strcmp(argv[1], "exit") == 0) return static_cast<STATUS>(atoi(argv[2]));
  if (argc < 4) return ERR_BAD_PARAM;
  DBHANDLE hDB = NULLHANDLE;
  STATUS st = OpenOrCreate(argv[2], &hDB);
  if (st != NOERROR) return st;
  NOTEHANDLE hNote = NULLHANDLE;
  if (strcmp(argv[1], "new") == 0) {
    st = NSFNoteCreate(hDB, &hNote);
    if (st == NOERROR) st = NSFItemSetText(hNote, "Subject", argv[3], MAXWORD);
    if (st == NOERROR && argc > 4) st = NSFItemSetText(hNote, "Stamp", argv[4], MAXWORD);
  } else if (strcmp(argv[1], "set") == 0 && argc >= 5) {
    st = NSFNoteOpen(hDB, static_cast<NOTEID>(strtoul(argv[3], nullptr, 10)), 0, &hNote);
    if (st == NOERROR) st = NSFItemSetText(hNote, "Subject", argv[4], MAXWORD);
  } else {
    st = ERR_BAD_PARAM;
  }
  if (st == NOERROR) st = NSFNoteUpdate(hNote, 0);
  NOTEID id = 0;
  if (hNote != NULLHANDLE) {
    NSFNoteGetInfo(hNote, _NOTE_ID, &id);
    (void)NSFNoteClose(hNote);
  }
  printf("status=%u id=%u\n", ERR(st), static_cast<unsigned>(id));
  (void)NSFDbClose(hDB);
  return st;
}
