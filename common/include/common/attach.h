// attach.h - attachments and embedded objects: the embedded-object scan and
// the routines that serve each task's attachment loop.
//
// All routines work on the scan state (scanstate.h): its temporary and
// quarantine directories, the active profile, the current findings list,
// action text and virus-name list, the findings table and the lists the
// embedded-object scan makes.
//
// Names taken from a document (attachment names, storage names read from an
// object's index file) are outside input: they are turned into one file-name
// component by SafeFileName before they are joined to a directory, so no such
// name can place a file outside the temporary or quarantine directory.
//
// Failures are printed on standard output where the task reports them
// (quarantine, temporary names) and otherwise answered; none stops the task.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/scanstate.h"
#include "platform/notes.h"

namespace kd::scan {

// ---------------------------------------------------------------- names

// `name` as one file-name component: every '/', '\' and control character
// becomes '_', a name of "", "." or ".." becomes "_" (".." inside a longer
// name is harmless once it holds no separator), and the result is cut to
// the 255 bytes a file name may have (and to size-1), never inside a UTF-8
// character. Answers false when the name had to be changed.
bool SafeFileName(const char* name, char* out, std::size_t size);

// dir + name, with a '/' between them when dir is not empty and ends with
// neither '/' nor '\'; an empty dir names the current directory. Answers
// false (and out "") when the result does not fit.
bool JoinPath(const char* dir, const char* name, char* out, std::size_t size);

// The temporary file name of attachment `number`: the temporary directory
// joined with prefix + number + ".XXX". Numbers 1000 and above give none:
// the task's message is printed and false answered (out "").
bool TempName(const char* dir, int number, char* out, std::size_t size);

// Whether the attachment name's extension (from its last '.', the dot
// included) is "." followed by one of the ';'-separated entries of `list`,
// without regard to case. Dots and blanks that end the name do not count
// ("evil.com." has the extension ".com"). A name without a dot has none.
bool ExtensionListed(const char* name, const char* list);

// Removes the temporary files 1 .. attachment_count (at most 999) of the
// current document.
void RemoveTempFiles();

// ---------------------------------------------------------------- items

// Attachment information of a "$File" item (type and value as NSFItemInfo
// gives them). Clears the damaged flag; for a file object sets the
// attachment name and, below build version 140, runs the damaged test: the
// stored object is under 20% of the file size, or it is stored without
// compression and its size differs. Answers the status of the size query
// (0 when none was made). A value that is not a file object leaves the
// name unchanged.
STATUS AttachmentInfo(NOTEHANDLE note, BLOCKID item, WORD type, BLOCKID value, DWORD valueLen);

// Extracts an attachment into the quarantine directory under its own name,
// made safe; when a file of that name is there already, under the first
// free name "stem-N.ext". Nothing is copied for a damaged attachment (last
// attachment information) or a value that is not a file object (answer 0).
// On failure prints the task's message and answers the status. When
// `retPath` is given it receives the path written.
STATUS QuarantineCopy(NOTEHANDLE note, BLOCKID item, WORD type, BLOCKID value, DWORD valueLen,
                      std::string* retPath = nullptr);

// Copies a file of the task's own (an embedded object's file) into the
// quarantine directory under `name` made safe, or the first free
// "stem-N.ext"; a file already there is never replaced. On failure prints
// the task's message and answers the status.
STATUS QuarantineFile(const char* path, const char* name, std::string* retPath = nullptr);

// After a file was cleaned: when the extension of its name is "vXX" (any
// case) the file is the engine's side file: it is removed and 1 answered.
// Otherwise the side file (the name's stem + ".vXX") is removed, if there,
// and 0 answered; so is a name without an extension (nothing is removed).
int SideFileRule(const char* path);

// 1 when the cleaned file no longer exists, 0 when it does.
int CleanedFileGone(const char* path);

// ---------------------------------------------------------------- objects

// Reads the storage index of an embedded object: skips the 32-byte header,
// then answers the names one by one (runs of zero bytes skipped; a name ends
// at a zero byte or the end of the file; a name longer than
// kFileNameSize-1 bytes is cut). Answers false at the end.
class IndexReader {
 public:
  explicit IndexReader(std::FILE* file);
  bool Next(std::string* name);

 private:
  std::FILE* file_;
  bool started_ = false;
};

// The storage name (8 characters at bytes 50..57 of the value, counted from
// its data-type word) of an $OLEOBJINFO value; "" when the value is shorter
// or the name is empty. Stops at a zero byte.
std::string StorageName(const void* value, DWORD valueLen);

// The embedded-object scan of a note: 1 when it has an $OLEOBJINFO item,
// else 0. Extracts every "$File" attachment into the temporary directory
// (the extraction list), rebuilds each object from its index and parts,
// scans it, acts on it by ActionOnVirus, fills the first findings rows and
// the embedded count, writes a log document per infected object, and
// removes, re-attaches and saves as the actions require.
int EmbeddedScan(NOTEHANDLE note);

// The extraction-list entry that holds an attachment for the task's loop:
// the first entry with mark 0 whose name is the attachment name made safe
// (entries are in item order, so attachments taken in item order find their
// own files); nullptr when there is none. The task marks the entry it takes,
// so a second attachment of the same name gets the next entry.
ExtractEntry* ExtractEntryFor(const char* attachment_name);

// Removes the object file, the cleaned files and every file of the
// extraction list, and empties both lists. The task calls it when the document is done, only
// when the embedded-object scan ran.
void EmbeddedCleanup();

}  // namespace kd::scan
