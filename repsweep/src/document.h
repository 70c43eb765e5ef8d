// document.h - the state of the document being scanned, shared by the
// attachment loop (document.cc) and its end (finish.cc).
#pragma once

#include <vector>

#include "journal.h"
#include "platform/notes.h"
#include "repsweep.h"

namespace kd::rep {

// A "$File" item as the item walk gives it.
struct Item {
  BLOCKID item{};
  WORD type = 0;
  BLOCKID value{};
  DWORD len = 0;
};

// Per-document state; reset when a document is taken up.
struct DocState {
  DBHANDLE db = NULLHANDLE;
  NOTEHANDLE note = NULLHANDLE;
  NOTEID note_id = 0;
  UNID unid{};
  bool registered = false;  // the task's current note names it
  bool embedded = false;    // the embedded-object scan made an extraction list
  bool infected = false;    // an attachment had findings
  bool changed = false;     // the document is to be saved
  bool unsynced = false;    // saved, and not yet waited for the disk
  unsigned finding_count = 0;
  std::vector<BLOCKID> pending;  // attachments to detach at the end
  JournalEntry* entry = nullptr;
  Journal* journal = nullptr;
};

DocState& Doc();

// Closes the document and then clears the registration; with `cleanup`
// removes the document's temporary files.
void CloseDocument(bool cleanup);
// Makes the pending detaches and saves the document when it changed,
// without waiting for the disk (`unsynced`: the caller makes it durable
// before the event is finished); a save that fails is logged.
void SaveWhatWasDone();
// The end of the attachment way: the report, the pending detaches, the
// save, the count on the document copy.
ScanResult FinishDocument();

}  // namespace kd::rep
