// internal.h - seams between the parts of the platform library.
//
// runtime.cc owns the process state (data directory, user, notes.ini);
// hooks.cc owns the note-hook libraries; the database layer asks the hooks
// through these calls before it stores or deletes a note.
#pragma once

#include <string>

#include "platform/notes.h"

namespace kd::plat {

// Absolute data directory without trailing '/'; "" before initialisation.
const std::string& DataDir();
// The name the process runs under (see SECKFMGetUserName).
std::string UserName();
bool Initialized();

// Note hooks. HooksNoteUpdate answers 0 to let the change go on, else the
// refusing status. `flags` may be changed by no one but is passed by pointer
// as the hook interface wants. noteID is 0 for a new note.
STATUS HooksNoteUpdate(DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD* flags);
void HooksNoteOpen(DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD openFlags);
void HooksNoteUpdated(DBHANDLE hDB, NOTEID noteID, NOTEHANDLE hNote, WORD flags);
// Loads the hooks named in NSF_HOOKS. ERR_HOOK_NOT_LOADED, with the reason
// on standard error and in the server log, when one of them cannot be
// loaded; none stays loaded then.
STATUS HooksLoad();
void HooksTerm();

// Attachments (attach.cc): the object of the file item `fromItem` of `from`
// goes with the item last appended to `to`, stored with it when `to` is.
// Nothing to do for an item that holds no file object.
STATUS CopyAttachmentObject(NOTEHANDLE from, BLOCKID fromItem, NOTEHANDLE to);

}  // namespace kd::plat
