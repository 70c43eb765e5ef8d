// notehook_probe DATADIR - a program that stores one new mail with an
// attachment in mail.box of DATADIR through the platform, which loads the
// hook libraries of notes.ini NSF_HOOKS into it, and prints what the hooks
// made of it: "held" when the mail carries the routing hold, else "passed".
// The tests copy it under other names to see which programs the hook
// serves. Exit 0 when the mail was stored, 1 otherwise.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/notes.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: notehook_probe DATADIR\n");
    return 2;
  }
  if (NotesInitDataDir(argv[1], "Probe User/Org") != NOERROR) return 1;
  int rc = 1;
  DBHANDLE hDB = NULLHANDLE;
  if (NSFDbOpen("mail.box", &hDB) != NOERROR &&
      (NSFDbCreate("mail.box", DBCLASS_NOTEFILE, FALSE) != NOERROR ||
       NSFDbOpen("mail.box", &hDB) != NOERROR)) {
    NotesTerm();
    return 1;
  }
  std::string file = std::string(argv[1]) + "/probe-attachment.txt";
  std::ofstream(file) << "probe\n";
  NOTEHANDLE hNote = NULLHANDLE;
  if (NSFNoteCreate(hDB, &hNote) == NOERROR) {
    if (NSFItemSetText(hNote, "Form", "Memo", MAXWORD) == NOERROR &&
        NSFItemSetText(hNote, "SendTo", "Nobody", MAXWORD) == NOERROR &&
        NSFNoteAttachFile(hNote, "$File", 5, file.c_str(), "probe.txt", COMPRESS_NONE) == NOERROR &&
        NSFNoteUpdate(hNote, 0) == NOERROR) {
      bool held = NSFItemInfo(hNote, "RoutingState", 12, nullptr, nullptr, nullptr, nullptr) ==
                  NOERROR;
      std::printf("%s\n", held ? "held" : "passed");
      rc = 0;
    }
    (void)NSFNoteClose(hNote);
  }
  (void)NSFDbClose(hDB);
  NotesTerm();
  return rc;
}
