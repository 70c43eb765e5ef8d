// addin_main.cc - the start-up every program links (library notes_main):
// initialise the platform, run the program's AddInMain, end the platform
// and exit with the program's status.
//
// The programs that start this way are the server's tasks: their standard
// output is the server console, so server log lines are shown there too.
#include <cstdio>

#include "platform/notes.h"

int main(int argc, char** argv) {
  AddInUseConsole();
  STATUS st = NotesInitExtended(argc, argv);
  if (ERR(st) != NOERROR) {
    char text[256];
    OSLoadString(NULLHANDLE, ERR(st), text, sizeof text);
    fprintf(stderr, "%s: the platform cannot start: %s\n", argc > 0 ? argv[0] : "program", text);
    return 1;
  }
  st = AddInMain(NULLHANDLE, argc, argv);
  NotesTerm();
  fflush(stdout);
  // A status is 14 bits; an exit code 8: keep failures non-zero.
  STATUS code = ERR(st);
  if (code == NOERROR) return 0;
  return (code & 0xFF) != 0 ? (code & 0xFF) : 255;
}
