// edit.cc - item changes from the command line (see edit.h).
#include "edit.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "items.h"

namespace nsf {
namespace {

// Item names are at most this long in our databases' item headers.
constexpr size_t kMaxItemName = 255;

// Accepts text only if strtod uses all of it: "12abc" stops at the a and is refused. On failure
// *out is left alone.
bool ParseNumber(const std::string& text, NUMBER* out) {
  if (text.empty()) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The isfinite test is needed because strtod reads "inf" and "nan" without any error.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Empty text gives no entries, yet empty parts between or after separators are kept: "A;;C" gives
// "A", "", "C", and "A;" gives "A", "".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(';', start);
    entries.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

int CheckName(const std::string& name, const char* what) {
  if (name.empty() || name.size() > kMaxItemName) {
    return UsageError(std::string("bad item name in ") + what + " '" + name + "'");
  }
  return kExitOk;
}

// ApplyEdits ignores the result of SplitAssignment and relies on this check having passed for each
// argument.
int CheckAssignments(const std::vector<std::string>& args, const char* what) {
  for (const std::string& a : args) {
    std::string name, value;
    if (!SplitAssignment(a, &name, &value)) {
      return UsageError(std::string("bad ") + what + " '" + a + "' (want NAME=VALUE)");
    }
    if (int rc = CheckName(name, what)) return rc;
  }
  return kExitOk;
}

}  // namespace

// The bits of which choose the option groups a command offers. The options write straight into
// *edits during the parse, so it must outlive this call.
void AddEditOptions(CLI::App* command, ItemEdits* edits, unsigned which) {
  if (which & kEditItems) {
    command->add_option("ITEMS", edits->texts, "NAME=TEXT: set a text item");
    command->add_option("--append", edits->appends, "NAME=TEXT: append another text item");
    command->add_option("--list", edits->lists, "NAME=A;B;C: set a text list");
    command->add_option("--number", edits->numbers, "NAME=N: set a number");
  }
  if (which & kEditRemove) {
    command->add_option("--delete", edits->deletes, "NAME: delete the items of that name");
    command->add_option("--detach", edits->detach, "NAME: remove the attachment of that file name");
  }
  if (which & kEditAttach) {
    command->add_option("--attach", edits->attach, "FILE[:NAME]: attach FILE, named NAME");
  }
  if (which & kEditMarks) {
    command->add_flag("--seal", edits->seal, "Add a $Seal item (the note counts as sealed)");
    command->add_flag("--sign", edits->sign, "Add a $Signature item (the note counts as signed)");
  }
}

bool SplitAttachArg(const std::string& arg, std::string* file, std::string* name) {
  // Splits at the last colon, so "a:b:c" is the file "a:b" attached as "c". Without a colon the
  // whole argument, directories included, is also the attachment name.
  size_t colon = arg.rfind(':');
  if (colon == std::string::npos) {
    *file = arg;
    *name = arg;
  } else {
    *file = arg.substr(0, colon);
    *name = arg.substr(colon + 1);
  }
  return !file->empty() && !name->empty();
}

// Must succeed before ApplyEdits is called, which does not repeat these checks. It looks at the
// arguments alone: whether a file to attach exists shows only when it is attached.
int CheckEdits(const ItemEdits& edits) {
  if (int rc = CheckAssignments(edits.texts, "item")) return rc;
  if (int rc = CheckAssignments(edits.appends, "--append")) return rc;
  if (int rc = CheckAssignments(edits.lists, "--list")) return rc;
  if (int rc = CheckAssignments(edits.numbers, "--number")) return rc;
  for (const std::string& a : edits.numbers) {
    std::string name, value;
    NUMBER n;
    if (SplitAssignment(a, &name, &value) && !ParseNumber(value, &n)) {
      return UsageError("bad number in --number '" + a + "'");
    }
  }
  for (const std::string& a : edits.lists) {
    std::string name, value;
    // ApplyEdits passes the count as a 16-bit WORD, so 65535 entries is the limit; 65536 would
    // wrap to 0.
    if (SplitAssignment(a, &name, &value) && SplitList(value).size() > 0xFFFF) {
      return UsageError("too many entries in --list '" + name + "'");
    }
  }
  for (const std::string& a : edits.attach) {
    std::string file, name;
    if (!SplitAttachArg(a, &file, &name)) {
      return UsageError("bad --attach '" + a + "' (want FILE[:NAME])");
    }
  }
  for (const std::string& n : edits.deletes) {
    if (int rc = CheckName(n, "--delete")) return rc;
  }
  for (const std::string& n : edits.detach) {
    if (n.empty()) return UsageError("empty attachment name in --detach");
  }
  return kExitOk;
}

// Changes the open note but does not store it; that is left to the caller. The order matters:
// removals come first, so one command can delete an item and set it anew, or detach a file and
// attach another under the same name. After an error the earlier edits remain in the open note, so
// the caller should not store it.
int ApplyEdits(NOTEHANDLE note, const ItemEdits& edits) {
  for (const std::string& n : edits.deletes) {
    if (STATUS s = ERR(NSFItemDelete(note, n.c_str(), WORD(n.size())))) {
      return Fail(s, "cannot delete item " + n);
    }
  }
  for (const std::string& n : edits.detach) {
    BLOCKID item{};
    if (STATUS s = FindAttachment(note, n, &item, nullptr)) {
      return Fail(s, "no attachment named " + n);
    }
    if (STATUS s = ERR(NSFNoteDetachFile(note, item))) return Fail(s, "cannot detach " + n);
    // The file object is gone; its item goes too unless the detach took it.
    BLOCKID again{};
    // Looks the name up again, since the item may or may not have gone with the file. Comparing
    // the block keeps a second attachment of the same name from being deleted in its place.
    if (FindAttachment(note, n, &again, nullptr) == NOERROR && again.block == item.block) {
      if (STATUS s = ERR(NSFItemDeleteByBLOCKID(note, item))) return Fail(s, "cannot detach " + n);
    }
  }
  std::string name, value;
  for (const std::string& a : edits.texts) {
    (void)SplitAssignment(a, &name, &value);
    // The length goes in as a WORD, where MAXWORD itself means zero-terminated text. Hence >= and
    // not >: the longest value is 65534 bytes.
    if (value.size() >= MAXWORD) return Fail(ERR_ITEM_TOO_LARGE, "cannot set item " + name);
    if (STATUS s = ERR(NSFItemSetText(note, name.c_str(), value.data(), WORD(value.size())))) {
      return Fail(s, "cannot set item " + name);
    }
  }
  for (const std::string& a : edits.appends) {
    (void)SplitAssignment(a, &name, &value);
    // Adds an item even when one of that name exists, so repeated appends give several items. The
    // length is a DWORD here, so the limit above does not apply.
    if (STATUS s = ERR(NSFItemAppend(note, 0, name.c_str(), WORD(name.size()), TYPE_TEXT,
                                     value.data(), DWORD(value.size())))) {
      return Fail(s, "cannot append item " + name);
    }
  }
  for (const std::string& a : edits.lists) {
    (void)SplitAssignment(a, &name, &value);
    std::vector<std::string> entries = SplitList(value);
    std::vector<const char*> texts;
    for (const std::string& e : entries) texts.push_back(e.c_str());
    if (STATUS s = ERR(NSFItemSetTextList(note, name.c_str(), texts.data(), WORD(texts.size())))) {
      return Fail(s, "cannot set list " + name);
    }
  }
  for (const std::string& a : edits.numbers) {
    (void)SplitAssignment(a, &name, &value);
    // CheckEdits has already parsed this value with success; the 0 would be stored if that check
    // were skipped.
    NUMBER n = 0;
    (void)ParseNumber(value, &n);
    if (STATUS s = ERR(NSFItemSetNumber(note, name.c_str(), &n))) {
      return Fail(s, "cannot set number " + name);
    }
  }
  for (const std::string& a : edits.attach) {
    std::string file, attachName;
    (void)SplitAttachArg(a, &file, &attachName);
    if (STATUS s = ERR(NSFNoteAttachFile(note, ATTACH_ITEM_NAME, WORD(strlen(ATTACH_ITEM_NAME)),
                                         file.c_str(), attachName.c_str(), COMPRESS_NONE))) {
      return Fail(s, "cannot attach " + file);
    }
  }
  static const char kMark[] = "1";
  // Both marks are plain text items holding "1"; nothing is encrypted and no signature is
  // computed. The 5 and 10 are the lengths of the item names without the final zero.
  if (edits.seal) {
    if (STATUS s = ERR(NSFItemAppend(note, 0, "$Seal", 5, TYPE_TEXT, kMark, 1))) {
      return Fail(s, "cannot seal");
    }
  }
  if (edits.sign) {
    if (STATUS s = ERR(NSFItemAppend(note, 0, "$Signature", 10, TYPE_TEXT, kMark, 1))) {
      return Fail(s, "cannot sign");
    }
  }
  return kExitOk;
}

// Call it after NSFNoteUpdate: a new note has its note ID only once it has been stored.
void PrintStored(NOTEHANDLE note, bool json) {
  NOTEID id = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &id);
  UNID unid = NoteUnid(note);
  if (json) {
    PrintJson({{"noteid", NoteIdText(id)}, {"unid", UnidText(unid)}});
  } else {
    std::printf("%s %s\n", NoteIdText(id).c_str(), UnidText(unid).c_str());
  }
}

}  // namespace nsf
