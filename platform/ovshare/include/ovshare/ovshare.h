/*
 * ovshare.h - which note each scan task is working on, shared by every
 * process of a data directory.
 *
 * Each worker of a scan task (mail, replication, database) has one
 * current-note registration at a time; the note hook asks whether a note
 * being changed is one of them. Registrations live in shared memory and are visible to every
 * process at once. Database paths are compared without regard to case or to
 * '\' versus '/', so "MAIL.BOX" and "mail.box" name one database.
 *
 * The seven operations keep the numbers their callers know them by.
 */
#ifndef KELDOR_OVSHARE_H
#define KELDOR_OVSHARE_H

#include <stdint.h>

#include "platform/notes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OVS_API __attribute__((visibility("default")))

#define OVS_MAX_WORKERS 8
/* Makes the calling thread worker `index` (0 to OVS_MAX_WORKERS-1) of its
 * task: its registrations below are its own, apart from the other
 * workers'. A thread that never calls it is worker 0. 0 for a bad index. */
OVS_API int32_t ovs_set_worker(int32_t index);

/* Register the mail task's current note (op 6); noteID -1 clears it. */
OVS_API int32_t ovs_mail_register(int32_t noteID, const char* dbPath);
/* 1 when that note of that database is a current note of any worker of the
 * mail task (op 1). */
OVS_API int32_t ovs_mail_is_current(int32_t noteID, const char* dbPath);
/* Register the replication task's current note (op 2); -1 clears. */
OVS_API int32_t ovs_rep_register(int32_t noteID, const char* dbPath);
/* 1 when it is the replication task's current note (op 3). */
OVS_API int32_t ovs_rep_is_current(int32_t noteID, const char* dbPath);
/* Register the database task's current note (op 4); -1 clears. */
OVS_API int32_t ovs_db_register(int32_t noteID, const char* dbPath);
/* 1 when it is the database task's current note (op 5). */
OVS_API int32_t ovs_db_is_current(int32_t noteID, const char* dbPath);

#define OVS_UNID_TEXT_SIZE 40
/* The note's universal ID as text into a 40-byte buffer (op 7). */
OVS_API STATUS ovs_note_unid_text(NOTEHANDLE hNote, char* retText);

#ifdef __cplusplus
}
#endif

#endif
