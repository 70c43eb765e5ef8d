// viruslog.h - the virus log database (kdvlog.nsf): one log document per
// finding, the copy of an infected document, and the finding count on
// that copy.
//
// The log database is opened and closed by each call; nothing stays open.
// Every failure is printed on standard output and answered; none stops the
// task. The routines read the scan state (scanstate.h): the active profile,
// the current findings list, the copy note ID, and the settings.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "common/profile.h"
#include "platform/notes.h"
#include "scanbridge/scanbridge.h"

namespace kd::scan {

// A universal ID derived from a key and a tag: the same key and tag give
// the same ID in every run (the IDs of the log documents written once).
UNID DerivedUnid(const UNID& key, const std::string& tag);

// Writes one "Events" document with the items of the active profile, in its
// order. file_text names the file (or says what was found); second is the
// sender (mail) or the database path; third the recipients (mail) or the
// event word; action the action text; note the scanned document (its
// universal ID goes into I_UNID). A failed item write abandons the
// document. Answers the status.
STATUS LogEvent(const char* file_text, const char* second, const char* third,
                const char* action, NOTEHANDLE note);

// The mail task's report of one finding in the mail itself: the four lines
// (date, virus names of the current findings, file, action) appended to its
// body. Nothing for the other tasks, nor for an encrypted mail.
void ReportFindingInMail(NOTEHANDLE note, const char* file_text, const char* action);

// Copies the scanned document into the log database when the first
// character of ActionOnInfectedFile is 'K', and sets the copy note ID to the
// copy's note ID; otherwise sets it to 0. Marks the copy as made for this
// document (State().copy_made) either way; callers test that flag and ask
// once per document. `unused` is accepted as the tasks pass it.
STATUS CopyDocument(DBHANDLE db, NOTEID note_id, const char* unused, NOTEHANDLE note);

// Writes I_Count = count and I_Archive = 0 on this document's copy. Does
// nothing when count is 0 or no copy was stored for the document.
void UpdateCount(unsigned count);

// The blank-separated names of a findings list (each followed by one
// blank; empty names skipped; a name is added only while the length so far
// plus the name stays below 8190 and within size). Answers the length.
std::size_t BuildVirusNames(const VirusInfo* list, char* out, std::size_t size);

// Date text of a log document for a local time, in the profile's style.
void FormatLogDate(DateStyle style, const std::tm& t, char* out, std::size_t size);
// "HH:MM:SS" (24-hour clock).
void FormatLogTime(const std::tm& t, char* out, std::size_t size);

}  // namespace kd::scan
