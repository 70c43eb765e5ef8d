/*
 * nsfhook.h - the note-hook interface between the platform and the hook
 * libraries named in notes.ini NSF_HOOKS.
 *
 * At platform start every library is loaded and its HookInit is called with
 * a vector whose first two words belong to the platform and whose next four
 * slots the library fills. NSFNoteUpdate and NSFNoteDelete ask the NoteUpdate
 * slot before they store anything; a non-zero answer refuses the change with
 * that status. NoteOpen is called on every open, Term at platform end.
 */
#ifndef KELDOR_PLATFORM_NSFHOOK_H
#define KELDOR_PLATFORM_NSFHOOK_H

#include "platform/notes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct NSFHOOKVECTOR_s;
typedef struct NSFHOOKVECTOR_s NSFHOOKVECTOR;

typedef STATUS (*HOOKTERMPROC)(NSFHOOKVECTOR* vec);
/* user name, a further argument (unused), database, note ID, note, open flags */
typedef STATUS (*HOOKNOTEOPENPROC)(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                   DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote,
                                   WORD openFlags);
/* user name, a further argument (unused), database, note ID (0: new note),
 * note, pointer to the update flags (UPDATE_DELETED for a deletion). */
typedef STATUS (*HOOKNOTEUPDATEPROC)(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                     DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote,
                                     WORD* pUpdateFlags);
/* Called once an update has committed: user name, a further argument
 * (unused), database, the note ID the update was asked with (0: a new
 * note), the note as stored, the update flags. Nothing can be refused here. */
typedef void (*HOOKNOTEUPDATEDPROC)(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                    DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote,
                                    WORD updateFlags);
typedef STATUS (*HOOKDBSTAMPNOTESPROC)(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                       DBHANDLE hDB, DHANDLE hIDTable, const char* itemName,
                                       WORD itemNameLen, void* data, WORD dataLen);

struct NSFHOOKVECTOR_s {
  void* serverWords[2];               /* the platform's own */
  HOOKTERMPROC Term;                  /* slot 3 */
  HOOKNOTEOPENPROC NoteOpen;          /* slot 4 */
  HOOKNOTEUPDATEPROC NoteUpdate;      /* slot 5 */
  HOOKDBSTAMPNOTESPROC DbStampNotes;  /* slot 6 */
  HOOKNOTEUPDATEDPROC NoteUpdated;    /* slot 7: after the commit */
};

/* The export every hook library offers. */
typedef STATUS (*HOOKINITPROC)(NSFHOOKVECTOR* vec);
#define HOOK_INIT_SYMBOL "HookInit"

#ifdef __cplusplus
}
#endif

#endif
