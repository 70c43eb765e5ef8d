// patterndb.cc - store into and fetch from kdency.nsf.
#include "patterndb.h"

#include <cstring>

#include "answer.h"
#include "install.h"
#include "platform/toolkit.h"

namespace kd::sig {
namespace {

constexpr char kDatabase[] = "kdency.nsf";
constexpr char kFormula[] = "Form=\"Patternfile\"";
constexpr WORD kTextSize = 512;

bool HasItem(NOTEHANDLE note, const char* name) {
  return NSFItemInfo(note, name, static_cast<WORD>(std::strlen(name)), nullptr, nullptr, nullptr, nullptr) ==
         NOERROR;
}

// Opens kdency.nsf, compiles the selection, and searches it with `proc`.
STATUS ForEachPatternDocument(NSFSEARCHPROC proc, void* ctx, DBHANDLE* db) {
  if (STATUS s = ERR(NSFDbOpen(kDatabase, db))) return s;
  FORMULAHANDLE formula = NULLHANDLE;
  WORD len = 0, line = 0, column = 0, offset = 0, length = 0;
  STATUS compileError = NOERROR;
  STATUS s = ERR(NSFFormulaCompile(nullptr, 0, kFormula, static_cast<WORD>(sizeof kFormula - 1), &formula, &len,
                                   &compileError, &line, &column, &offset, &length));
  if (s == NOERROR) {
    s = ERR(NSFSearch(*db, formula, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, proc, ctx, nullptr));
    tk::FreeQuietly(formula);
  }
  tk::CloseDbQuietly(*db);
  return s;
}

// ---- store ----

struct StoreContext {
  DBHANDLE db = NULLHANDLE;
  std::string version;
  std::string file;          // the pattern file's full path
  std::string number;        // the Patternnumber read last
};

STATUS StoreDocument(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
  auto* c = static_cast<StoreContext*>(param);
  NOTEHANDLE note = NULLHANDLE;
  if (STATUS s = ERR(NSFNoteOpen(c->db, match->ID.NoteID, 0, &note))) return s;
  if (HasItem(note, "Body")) {
    if (HasItem(note, "Patternnumber")) {
      char text[kTextSize] = {0};
      NSFItemGetText(note, "Patternnumber", text, kTextSize);
      c->number = text;
    }
    if (!tk::EqualNoCase(c->number, c->version)) {
      // Every old attachment goes, the new file comes, and the number with
      // it, in one save: a failed step leaves the document as it was.
      bool ok = true;
      BLOCKID item;
      while (ok && NSFItemInfo(note, ATTACH_ITEM_NAME, 5, &item, nullptr, nullptr, nullptr) == NOERROR)
        ok = NSFNoteDetachFile(note, item) == NOERROR;
      ok = ok && NSFNoteAttachFile(note, ATTACH_ITEM_NAME, 5, c->file.c_str(), c->file.c_str(), COMPRESS_NONE) ==
                     NOERROR;
      ok = ok && NSFItemSetText(note, "Patternnumber", c->version.c_str(), MAXWORD) == NOERROR;
      // A document that cannot be updated is left; the next is handled all the same.
      if (ok) (void)NSFNoteUpdate(note, UPDATE_FORCE);
    }
  }
  tk::CloseNoteQuietly(note);
  return NOERROR;
}

// ---- fetch ----

struct FetchContext {
  DBHANDLE db = NULLHANDLE;
  std::string dir;
  std::string installed;
  Packaging packaging = Packaging::kProgram;
  int checkSeconds = 600;
  FetchOutcome* out = nullptr;
};

// The stored name of the file object of a "$File" value; false when the
// value is not a file attachment.
bool StoredName(NOTEHANDLE note, BLOCKID* item, std::string* name) {
  WORD type = 0;
  BLOCKID value;
  DWORD valueLength = 0;
  if (NSFItemInfo(note, ATTACH_ITEM_NAME, 5, item, &type, &value, &valueLength) != NOERROR) return false;
  if (type != TYPE_OBJECT || valueLength < 2 + FILEOBJECT_SIZE) return false;
  const auto* block = static_cast<const unsigned char*>(OSLockBlock(value));
  if (!block) return false;
  const unsigned char* object = block + 2;  // after the type word
  bool ok = tk::Le16(object) == OBJECT_FILE;
  if (ok) {
    size_t len = tk::Le16(object + 6);
    size_t room = valueLength - 2 - FILEOBJECT_SIZE;
    name->assign(reinterpret_cast<const char*>(object + FILEOBJECT_SIZE), len < room ? len : room);
  }
  OSUnlockBlock(value);
  return ok;
}

STATUS FetchDocument(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
  auto* c = static_cast<FetchContext*>(param);
  NOTEHANDLE note = NULLHANDLE;
  if (STATUS s = ERR(NSFNoteOpen(c->db, match->ID.NoteID, 0, &note))) return s;
  if (HasItem(note, "Patternnumber")) {
    char text[kTextSize] = {0};
    NSFItemGetText(note, "Patternnumber", text, kTextSize);
    c->out->lastNumber = text;
  }
  const std::string number = c->out->lastNumber;
  BLOCKID item;
  std::string stored;
  if (!tk::EqualNoCase(number, c->installed) && StoredName(note, &item, &stored)) {
    // The name the file would get: it must be a bare pattern file name, so a
    // stored name never chooses a directory or another kind of file.
    std::string name = c->packaging == Packaging::kProgram ? kPatternPrefix + number : stored;
    int version = VersionOfName(name);
    std::string why;
    Scratch scratch;
    if (version < 0) {
      c->out->refused.push_back(name.substr(0, 80) + " (not a pattern file name sgt$pkg.100 to sgt$pkg.999)");
    } else if (!scratch.Make(c->dir, &why)) {
      c->out->refused.push_back(name + " (" + why + ")");
    } else if (STATUS s = ERR(NSFNoteExtractFile(note, item, scratch.File("xxxxxxxx").c_str(), nullptr))) {
      char text[256] = {0};
      OSLoadString(NULLHANDLE, s, text, sizeof text);
      c->out->refused.push_back(name + " (cannot extract it: " + text + ")");
    } else {
      switch (CheckAndInstall(c->dir, scratch, scratch.File("xxxxxxxx"), version, false, c->checkSeconds, &why)) {
        case Installed::kInstalled:
          c->out->installed = version;
          break;
        case Installed::kAlreadyThere:
          break;  // that version is in place already
        case Installed::kDoesNotLoad:
        case Installed::kWriteFailed:
          c->out->refused.push_back(name + " (" + why + ")");
          break;
      }
    }
  }
  tk::CloseNoteQuietly(note);
  return NOERROR;
}

}  // namespace

STATUS StorePattern(const std::string& dir, const std::string& version) {
  StoreContext c;
  c.version = version;
  c.file = dir + "/" + kPatternPrefix + version;
  return ForEachPatternDocument(StoreDocument, &c, &c.db);
}

FetchOutcome FetchPattern(const std::string& dir, const std::string& installedVersion, Packaging packaging,
                          const Limits& limits) {
  FetchOutcome out;
  DirectoryLock lock;
  std::string why;
  if (!lock.Acquire(dir, limits.lockWaitSeconds, &out.busy, &why)) {
    out.status = ERR_IO;
    if (!out.busy) out.refused.push_back(why);
    return out;
  }
  RemoveStaleScratch(dir);
  FetchContext c;
  c.dir = dir;
  c.installed = installedVersion;
  c.packaging = packaging;
  c.checkSeconds = limits.checkSeconds;
  c.out = &out;
  out.status = ForEachPatternDocument(FetchDocument, &c, &c.db);
  return out;
}

}  // namespace kd::sig
