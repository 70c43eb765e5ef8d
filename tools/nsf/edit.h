// edit.h - the item changes that `put`, `set` and `mail send` take from the
// command line, checked before anything is opened and applied to a note.
#pragma once

#include <string>
#include <vector>

#include "nsf.h"

namespace nsf {

struct ItemEdits {
  std::vector<std::string> texts;    // NAME=TEXT: replace with a text item
  std::vector<std::string> appends;  // NAME=TEXT: append one more text item
  std::vector<std::string> lists;    // NAME=A;B;C: replace with a text list
  std::vector<std::string> numbers;  // NAME=N: replace with a number
  std::vector<std::string> attach;   // FILE[:NAME]: attach FILE (as NAME)
  std::vector<std::string> deletes;  // NAME: delete every item of that name
  std::vector<std::string> detach;   // NAME: remove the attachment of that file name
  bool seal = false;                 // add a "$Seal" item (the note counts as sealed)
  bool sign = false;                 // add a "$Signature" item (the note counts as signed)
};

enum EditOptions : unsigned {
  kEditItems = 1,    // NAME=TEXT positionals (put, set) and --list/--number/--append
  kEditAttach = 2,   // --attach
  kEditMarks = 4,    // --seal, --sign
  kEditRemove = 8,   // --delete, --detach (set)
};
// Adds the options chosen by `which` to a command; the values go to *edits.
void AddEditOptions(CLI::App* command, ItemEdits* edits, unsigned which);

// Checks every value; prints the first bad one and answers kExitUsage.
[[nodiscard]] int CheckEdits(const ItemEdits& edits);

// Applies the changes in a fixed order: deletions and detachments first,
// then texts, appended texts, lists, numbers, attachments, marks. Prints
// the first failure and answers its exit code; the note is not stored.
[[nodiscard]] int ApplyEdits(NOTEHANDLE note, const ItemEdits& edits);

// "FILE[:NAME]": the file and the attachment name (FILE's base name when no
// name is given). The last ':' separates the name. False when the file or
// the name is empty.
[[nodiscard]] bool SplitAttachArg(const std::string& arg, std::string* file, std::string* name);

// Prints "NT%8.8X UNID", or its JSON form, for a stored note.
void PrintStored(NOTEHANDLE note, bool json);

}  // namespace nsf
