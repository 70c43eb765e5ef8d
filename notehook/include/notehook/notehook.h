/*
 * notehook.h - the exports of the note-hook library libnotehook.
 *
 * The platform loads the library (notes.ini NSF_HOOKS) into every process
 * that updates notes and calls HookInit once with its hook vector. HookInit
 * stores the four handlers into the vector and reads, once, which databases
 * replication events cover (kdconf.nsf, form "ReplicationConfiguration").
 * From then on the platform calls HookNoteUpdate before every note update
 * and deletion, on any thread:
 *
 *  - a note that a scan task has registered as its current note (ovshare)
 *    may not be deleted, nor changed by anybody but the server (status 558);
 *  - a new document with attachments in mail.box is held (RoutingState
 *    "DEAD", item "2beescanned", a new universal ID) and announced on
 *    MAIL_EVENT_QUEUE; if the event cannot be posted (no queue, a full
 *    queue) a line goes to the server log and the mail stays held for the
 *    mail task's held-mail sweep, or, with notes.ini MailReleaseUnscanned=1
 *    (read by HookInit), the hold is lifted and the router delivers it
 *    unscanned;
 *  - a document with attachments written into another database by anybody
 *    but the server is announced on REP_EVENT_QUEUE as far as the selection
 *    allows: a new one before it is stored (the task waits for its commit),
 *    a changed one by HookNoteUpdated once the change has committed, so the
 *    task never scans the version before the change. An event that cannot
 *    be posted is a line in the server log.
 *
 * Thread safety: the library's state is written only by HookInit (and
 * cleared by HookTerm) and read by any number of handler calls at once.
 * In a process whose program is named crashdet the library stays inert.
 */
#ifndef KELDOR_NOTEHOOK_H
#define KELDOR_NOTEHOOK_H

#include "platform/notes.h"
#include "platform/nsfhook.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOTEHOOK_API __attribute__((visibility("default")))

/* Fills slots 3 to 7 of the vector and reads the configuration. Always 0. */
NOTEHOOK_API STATUS HookInit(NSFHOOKVECTOR* vec);
/* Releases the selection list. 0. */
NOTEHOOK_API STATUS HookTerm(NSFHOOKVECTOR* vec);
/* Accepts every open. 0. */
NOTEHOOK_API STATUS HookNoteOpen(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                 DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD openFlags);
/* 0 to let the change go on, ERR_HOOK_REFUSED (558) to refuse it. */
NOTEHOOK_API STATUS HookNoteUpdate(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                   DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote,
                                   WORD* pUpdateFlags);
/* After a committed update: announces a changed document. */
NOTEHOOK_API void HookNoteUpdated(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                  DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD updateFlags);
/* Accepts every call. 0. */
NOTEHOOK_API STATUS HookDbStampNotes(NSFHOOKVECTOR* vec, const char* userName, void* unused,
                                     DBHANDLE hDB, DHANDLE hIDTable, const char* itemName,
                                     WORD itemNameLen, void* data, WORD dataLen);
/* Reads the server name and the replication selection; the masked status
 * of the read (HookInit ignores it). */
NOTEHOOK_API STATUS initialize(void);
/* NSFSearch action routine of the configuration read; param points at the
 * configuration database's handle. */
NOTEHOOK_API STATUS print_fields(void* param, SEARCH_MATCH* match, ITEM_TABLE* summary);

#ifdef __cplusplus
}
#endif

#endif
