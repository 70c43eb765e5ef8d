// cmd_db.cc - databases and documents: create, put, ls, show, set, extract,
// rm, dbs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edit.h"
#include "items.h"
#include "nsf.h"
#include "platform/toolkit.h"

namespace nsf {
namespace {

// Runs the commands that create, list, read, change and delete databases and documents, with one
// argument struct and one Run function for a command. The note commands keep one order: check the
// arguments, open the data directory and the database through OpenDb, get a note, then act. New
// and changed notes reach the database at NSFNoteUpdate, so a return before it stores no note. The
// two listing commands let an NSFSearch callback fill a vector, sort it, and print after the
// search has ended. AddDbCommands ties the parsed options to the Run functions.
std::string ItemText(NOTEHANDLE note, const char* name) {
  char buf[1024] = {0};
  // The string is built from the returned length, not from a terminator, so an item that yields no
  // text gives an empty string and a long one is cut to what the 1024 bytes hold.
  WORD n = NSFItemGetText(note, name, buf, sizeof buf);
  return std::string(buf, n);
}

// Opens the data directory before the database, as every path here needs it. A nonzero result is
// an exit code that the caller must return at once; db is usable only after zero.
int OpenDb(const std::string& path, Db* db) {
  if (int rc = OpenDataDir()) return rc;
  if (STATUS s = db->Open(path)) return Fail(s, "cannot open " + path);
  return kExitOk;
}

// ---- create ---------------------------------------------------------------

struct CreateArgs {
  std::string db;
  // -1 means that --build was not given. The option accepts 0 to 65535, so a user cannot enter the
  // marker, and 0 stays a real build version.
  int build = -1;
  std::string title;
};

// Does not start with OpenDb because the database has to be created between the two steps that
// OpenDb joins. Build version and title are set on the reopened database; if one of them fails,
// the new database stays on disk.
int RunCreate(const CreateArgs& a) {
  if (int rc = OpenDataDir()) return rc;
  // FALSE turns forced creation off, so an existing database of that name makes the call fail and
  // is not overwritten.
  if (STATUS s = ERR(NSFDbCreate(a.db.c_str(), DBCLASS_NOTEFILE, FALSE))) {
    return Fail(s, "cannot create " + a.db);
  }
  Db db;
  if (STATUS s = db.Open(a.db)) return Fail(s, "cannot open " + a.db);
  if (a.build >= 0) {
    // The cast loses nothing, since the option's range check has held the value to 16 bits.
    if (STATUS s = ERR(NSFDbSetBuildVersion(db.get(), WORD(a.build)))) {
      return Fail(s, "cannot set the build version of " + a.db);
    }
  }
  if (!a.title.empty()) {
    if (STATUS s = ERR(NSFDbTitleSet(db.get(), a.title.c_str()))) {
      return Fail(s, "cannot set the title of " + a.db);
    }
  }
  return kExitOk;
}

// ---- put ------------------------------------------------------------------

struct PutArgs {
  std::string db;
  // When empty, no Form item is written by this option.
  std::string form;
  ItemEdits edits;
  bool json = false;
};

// The edits are checked before the database is opened, so a bad one ends the command early. Form
// is set ahead of the edits, and the note is stored once, with everything in it.
int RunPut(const PutArgs& a) {
  if (int rc = CheckEdits(a.edits)) return rc;
  Db db;
  if (int rc = OpenDb(a.db, &db)) return rc;
  Note note;
  if (STATUS s = note.Create(db.get())) return Fail(s, "cannot create a note in " + a.db);
  if (!a.form.empty()) {
    // MAXWORD as the length tells the call to measure the text up to its terminating zero.
    if (STATUS s = ERR(NSFItemSetText(note.get(), "Form", a.form.c_str(), MAXWORD))) {
      return Fail(s, "cannot set the form");
    }
  }
  if (int rc = ApplyEdits(note.get(), a.edits)) return rc;
  // The new note gets its note ID when it is stored, so PrintStored has to come after this call.
  if (STATUS s = ERR(NSFNoteUpdate(note.get(), 0))) return Fail(s, "cannot store the note");
  PrintStored(note.get(), a.json);
  return kExitOk;
}

// ---- ls -------------------------------------------------------------------

struct LsArgs {
  std::string db;
  std::string form;
  bool json = false;
};

// NSFSearch callback: param is the vector that RunLs passes. A search may also report notes that
// do not match, hence the flag test. Returning NOERROR keeps the search going; an error would end
// it.
STATUS CollectNote(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) {
    static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  }
  return NOERROR;
}

int RunLs(const LsArgs& a) {
  Db db;
  if (int rc = OpenDb(a.db, &db)) return rc;
  // Every document is read and its form compared here, so no text from the
  // command line ever becomes part of a selection formula.
  std::vector<NOTEID> ids;
  // The null formula handle selects every note of the class, and the null time sets no earliest
  // modification date.
  if (STATUS s = ERR(NSFSearch(db.get(), NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
                               CollectNote, &ids, nullptr))) {
    return Fail(s, "cannot search " + a.db);
  }
  // Sorting by note ID gives the same order for the same documents, whatever order the search
  // reports them in.
  std::sort(ids.begin(), ids.end());
  nlohmann::json list = nlohmann::json::array();
  for (NOTEID id : ids) {
    Note note;
    STATUS s = ERR(NSFNoteOpen(db.get(), id, 0, note.out()));
    if (s == ERR_NOTE_NOT_FOUND) continue;  // deleted since the search
    // Any other error ends the listing. In text form the lines before it are already out; in JSON
    // form nothing has been printed, because the array is written after the loop.
    if (s != NOERROR) return Fail(s, "cannot open note " + NoteIdText(id));
    std::string form = ItemText(note.get(), "Form");
    // An empty filter lets every document through. A document without a Form has empty text here,
    // so it is left out as soon as a form is asked for.
    if (!a.form.empty() && !EqualsNoCase(form, a.form)) continue;
    std::string subject = ItemText(note.get(), "Subject");
    std::string unid = UnidText(NoteUnid(note.get()));
    if (a.json) {
      // JSON keeps a missing form as an empty string; the dash is for the text form, where an
      // empty column would shift the ones after it.
      list.push_back({{"noteid", NoteIdText(id)}, {"unid", unid}, {"form", form},
                      {"subject", subject}});
    } else {
      std::printf("%s %s %s\t%s\n", NoteIdText(id).c_str(), unid.c_str(),
                  form.empty() ? "-" : form.c_str(), subject.c_str());
    }
  }
  if (a.json) PrintJson(list);
  return kExitOk;
}

// ---- show -----------------------------------------------------------------

struct ShowArgs {
  std::string db;
  std::string note;
  bool json = false;
};

// Makes text fit for one line of output: quotes and backslashes get a backslash, control bytes
// become hex. For example a, tab, b prints as "a\x09b".
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  // The byte must be unsigned: where char is signed, bytes from 0x80 up would be negative, pass
  // the test for less than 0x20 and be escaped. As it is, they go through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

// Item flags by name, for people; the JSON form has the number.
std::string FlagsText(WORD flags) {
  static const struct {
    WORD bit;
    const char* name;
  } kNames[] = {{ITEM_SIGN, "sign"},         {ITEM_SEAL, "seal"},   {ITEM_SUMMARY, "summary"},
                {ITEM_READWRITERS, "authors"}, {ITEM_NAMES, "names"}, {ITEM_PROTECTED, "protected"},
                {ITEM_READERS, "readers"}};
  std::string out;
  // Collects the bits that no name covers. Each name found clears its bit, and what remains is
  // printed as one number: a summary item that also has the bit 0x1000 reads "summary,0x1000".
  WORD rest = flags;
  for (const auto& n : kNames) {
    if (flags & n.bit) {
      out += (out.empty() ? "" : ",") + std::string(n.name);
      rest = WORD(rest & ~n.bit);
    }
  }
  if (rest) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", unsigned(rest));
    out += (out.empty() ? "" : ",") + std::string(buf);
  }
  return out.empty() ? "-" : out;
}

// Formats the value that ValueJson decoded. The list, number, time and object cases test the
// JSON's shape before reading it, and one that does not fit breaks out to the plain byte count at
// the end, as do types with no case here.
std::string ValueText(const ItemView& item) {
  nlohmann::json v = ValueJson(item);
  switch (item.type) {
    case TYPE_TEXT:
      return Quoted(v.get<std::string>());
    case TYPE_TEXT_LIST:
      if (v.is_array()) {
        std::string out;
        for (const auto& e : v) out += (out.empty() ? "" : "; ") + Quoted(e.get<std::string>());
        // A list with one empty entry prints as "", so it can be told from a list with no entries.
        return out.empty() ? "(empty list)" : out;
      }
      break;
    case TYPE_NUMBER:
      if (v.is_number()) {
        char buf[64];
        // Fifteen significant digits keep 0.1 as 0.1; seventeen would show 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.15g", v.get<double>());
        return buf;
      }
      break;
    case TYPE_TIME:
      if (v.is_string()) return v.get<std::string>();
      break;
    case TYPE_OBJECT:
      // contains is false for values that are not JSON objects too, so this one test covers both a
      // missing name and another shape.
      if (v.contains("name")) {
        return "file " + Quoted(v["name"].get<std::string>()) + ", " +
               std::to_string(v["size"].get<DWORD>()) + " bytes";
      }
      break;
    case TYPE_COMPOSITE:
      if (v.contains("text")) {
        std::string out;
        for (const auto& e : v["text"]) out += (out.empty() ? "" : " | ") + Quoted(e.get<std::string>());
        return out.empty() ? "(no text)" : out;
      }
      // Returns here instead of breaking, so that rich text without decoded text is still named as
      // such.
      return std::to_string(item.size) + " bytes of rich text";
    default:
      break;
  }
  return std::to_string(item.size) + " bytes";
}

// The reference is parsed here only to reject a malformed one before anything is opened;
// OpenNoteArg gets the same text again and finds the note.
int RunShow(const ShowArgs& a) {
  if (NoteRef ref; !ParseNoteRef(a.note, &ref)) return BadNoteArgument(a.note);
  Db db;
  if (int rc = OpenDb(a.db, &db)) return rc;
  Note note;
  if (int rc = OpenNoteArg(db.get(), a.note, &note)) return rc;
  if (a.json) {
    PrintJson(NoteJson(note.get()));
    return kExitOk;
  }
  // NSFNoteGetInfo writes through an untyped pointer, so each variable must have exactly the type
  // that belongs to its member code.
  NOTEID id = 0;
  WORD noteClass = 0;
  TIMEDATE modified{};
  NSFNoteGetInfo(note.get(), _NOTE_ID, &id);
  NSFNoteGetInfo(note.get(), _NOTE_CLASS, &noteClass);
  NSFNoteGetInfo(note.get(), _NOTE_MODIFIED, &modified);
  std::printf("note %s  unid %s  class %u  modified %s\n", NoteIdText(id).c_str(),
              UnidText(NoteUnid(note.get())).c_str(), unsigned(noteClass),
              TimeText(modified).c_str());
  // Items are printed during the walk, so when reading fails the lines before the failure have
  // already appeared.
  STATUS s = WalkItems(note.get(), [](const ItemView& item) {
    std::printf("  %-20s %-9s %-12s %s\n", item.name.c_str(), TypeName(item.type),
                FlagsText(item.flags).c_str(), ValueText(item).c_str());
    return true;
  });
  if (s != NOERROR) return Fail(s, "cannot read the items");
  for (const auto& att : AttachmentsJson(note.get())) {
    std::printf("attachment %s  %u bytes\n", Quoted(att["name"].get<std::string>()).c_str(),
                unsigned(att["size"].get<DWORD>()));
  }
  return kExitOk;
}

// ---- set ------------------------------------------------------------------

struct SetArgs {
  std::string db;
  std::string note;
  ItemEdits edits;
  bool json = false;
};

// Both the reference and the edits are checked before the database is opened. The edits work on
// the open note, and an error among them returns before the update that would store it.
int RunSet(const SetArgs& a) {
  if (NoteRef ref; !ParseNoteRef(a.note, &ref)) return BadNoteArgument(a.note);
  if (int rc = CheckEdits(a.edits)) return rc;
  Db db;
  if (int rc = OpenDb(a.db, &db)) return rc;
  Note note;
  if (int rc = OpenNoteArg(db.get(), a.note, &note)) return rc;
  if (int rc = ApplyEdits(note.get(), a.edits)) return rc;
  if (STATUS s = ERR(NSFNoteUpdate(note.get(), 0))) return Fail(s, "cannot store the note");
  PrintStored(note.get(), a.json);
  return kExitOk;
}

// ---- extract --------------------------------------------------------------

struct ExtractArgs {
  std::string db;
  std::string note;
  std::string name;
  std::string out;
};

// Finds the attachment's item by name, then writes its contents to the output path.
int RunExtract(const ExtractArgs& a) {
  if (NoteRef ref; !ParseNoteRef(a.note, &ref)) return BadNoteArgument(a.note);
  Db db;
  if (int rc = OpenDb(a.db, &db)) return rc;
  Note note;
  if (int rc = OpenNoteArg(db.get(), a.note, &note)) return rc;
  // The block ID refers to memory of the open note, so it may be used only while note is alive.
  BLOCKID item{};
  if (STATUS s = FindAttachment(note.get(), a.name, &item, nullptr)) {
    return Fail(s, "no attachment named " + a.name);
  }
  // The last argument is the decryption key; null means none is supplied.
  if (STATUS s = ERR(NSFNoteExtractFile(note.get(), item, a.out.c_str(), nullptr))) {
    return Fail(s, "cannot extract " + a.name + " to " + a.out);
  }
  return kExitOk;
}

// ---- rm -------------------------------------------------------------------

struct RmArgs {
  std::string db;
  std::string note;
};

// Deletion goes by note ID. A reference that has one is deleted without opening the note; a
// universal ID must first be turned into a note ID through the open note.
int RunRm(const RmArgs& a) {
  NoteRef ref;
  if (!ParseNoteRef(a.note, &ref)) return BadNoteArgument(a.note);
  Db db;
  if (int rc = OpenDb(a.db, &db)) return rc;
  NOTEID id = ref.id;
  if (ref.byUnid) {
    // The inner scope ends this Note's life before the deletion below.
    Note note;
    if (STATUS s = OpenNoteRef(db.get(), ref, 0, note.out())) {
      return Fail(s, "cannot open note " + a.note);
    }
    NSFNoteGetInfo(note.get(), _NOTE_ID, &id);
  }
  if (STATUS s = ERR(NSFNoteDelete(db.get(), id, 0))) {
    return Fail(s, "cannot delete note " + a.note);
  }
  return kExitOk;
}

// ---- dbs ------------------------------------------------------------------

struct DbsArgs {
  // Empty stands for the data directory itself.
  std::string dir;
  bool recursive = false;
  bool json = false;
};

// The text of one item of a search summary buffer; "" when it is absent.
std::string SummaryText(const ITEM_TABLE* table, const char* wanted) {
  if (!table) return "";
  const auto* base = reinterpret_cast<const uint8_t*>(table);
  size_t total = table->Length;
  size_t count = table->Items;
  // The buffer holds the table header, then all item headers, then each item's name and value
  // packed in the same order. With 4-byte structures and two items, the first name starts at 4 + 2
  // * 4 = 12.
  size_t pos = sizeof(ITEM_TABLE) + count * sizeof(ITEM);
  if (total < pos) return "";
  const auto* headers = reinterpret_cast<const uint8_t*>(table + 1);
  size_t wantedLen = std::strlen(wanted);
  for (size_t i = 0; i < count; ++i) {
    ITEM h;
    // Copied out because the packed buffer need not be aligned for an ITEM.
    std::memcpy(&h, headers + i * sizeof(ITEM), sizeof h);
    // Tested before the name or value is touched: lengths that run past the table end the search
    // with an empty result. The sums are done in size_t, so 16-bit lengths cannot wrap.
    if (pos + h.NameLength + h.ValueLength > total) return "";
    const char* name = reinterpret_cast<const char*>(base + pos);
    const uint8_t* value = base + pos + h.NameLength;
    // Names have no terminating zero, so the lengths are compared first and the name is read by
    // count.
    if (h.NameLength == wantedLen && EqualsNoCase({name, wantedLen}, wanted) &&
        h.ValueLength >= 2 && kd::tk::Le16(value) == TYPE_TEXT) {
      // The value starts with its two-byte data type, which is not part of the text: a ValueLength
      // of 7 gives 5 characters.
      return std::string(reinterpret_cast<const char*>(value + 2), h.ValueLength - 2u);
    }
    // Skipped items must be counted too, since the next name starts right after this value.
    pos += h.NameLength + h.ValueLength;
  }
  return "";
}

struct DbEntry {
  std::string path;
  std::string title;
  // Orders by path alone, for the sort in RunDbs.
  bool operator<(const DbEntry& o) const { return path < o.path; }
};

// NSFSearch callback for RunDbs. It copies the texts out of the summary buffer, drops entries
// without a path, and keeps those without a title.
STATUS CollectPath(void* param, SEARCH_MATCH* match, ITEM_TABLE* summary) {
  if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
  DbEntry e{SummaryText(summary, "$Path"), SummaryText(summary, "$TITLE")};
  if (!e.path.empty()) static_cast<std::vector<DbEntry>*>(param)->push_back(std::move(e));
  return NOERROR;
}

int RunDbs(const DbsArgs& a) {
  Db dir;
  // A directory is opened with the same call as a database, and its handle makes NSFSearch go
  // through files instead of notes.
  if (int rc = OpenDb(a.dir, &dir)) return rc;
  // FILE_NOUPDIRS leaves the parent directory entry out of the results.
  WORD fileTypes = FILE_DBANY | FILE_NOUPDIRS;
  if (a.recursive) fileTypes |= FILE_RECURSE;
  std::vector<DbEntry> dbs;
  // SEARCH_FILETYPE makes the class argument count as file types. SEARCH_SUMMARY makes the search
  // supply the summary buffer; without it CollectPath would find no path and the list would be
  // empty.
  if (STATUS s = ERR(NSFSearch(dir.get(), NULLHANDLE, nullptr, SEARCH_FILETYPE | SEARCH_SUMMARY,
                               fileTypes, nullptr, CollectPath, &dbs, nullptr))) {
    return Fail(s, "cannot search " + (a.dir.empty() ? std::string("the data directory") : a.dir));
  }
  std::sort(dbs.begin(), dbs.end());
  nlohmann::json list = nlohmann::json::array();
  for (const DbEntry& e : dbs) {
    if (a.json) {
      list.push_back({{"path", e.path}, {"title", e.title}});
    } else if (e.title.empty()) {
      std::printf("%s\n", e.path.c_str());
    } else {
      std::printf("%s\t%s\n", e.path.c_str(), e.title.c_str());
    }
  }
  if (a.json) PrintJson(list);
  return kExitOk;
}

// ---- registration -----------------------------------------------------------

void AddDbCommands(CLI::App& app) {
  {
    // The options write into this struct while the command line is parsed, after this function has
    // returned. The lambda's copy of the pointer keeps it alive until the command runs; every
    // block below relies on the same.
    auto a = std::make_shared<CreateArgs>();
    CLI::App* c = app.add_subcommand("create", "Create an empty database");
    c->add_option("DB", a->db, "Database path")->required();
    c->add_option("--build", a->build, "Build version to record")->check(CLI::Range(0, 65535));
    c->add_option("--title", a->title, "Database title");
    OnRun(c, [a] { return RunCreate(*a); });
  }
  {
    auto a = std::make_shared<PutArgs>();
    CLI::App* c = app.add_subcommand("put", "Store a new document; prints its note ID and UNID");
    c->add_option("DB", a->db, "Database path")->required();
    c->add_option("--form", a->form, "Form item");
    // No kEditRemove here: a new document has nothing to delete or detach.
    AddEditOptions(c, &a->edits, kEditItems | kEditAttach | kEditMarks);
    c->add_flag("--json", a->json, "Print {\"noteid\",\"unid\"}");
    OnRun(c, [a] { return RunPut(*a); });
  }
  {
    auto a = std::make_shared<LsArgs>();
    CLI::App* c = app.add_subcommand("ls", "List the documents of a database");
    c->add_option("DB", a->db, "Database path")->required();
    c->add_option("--form", a->form, "Only documents of this form (any case)");
    c->add_flag("--json", a->json, "JSON output");
    OnRun(c, [a] { return RunLs(*a); });
  }
  {
    auto a = std::make_shared<ShowArgs>();
    CLI::App* c = app.add_subcommand("show", "Show a note: every item, its attachments");
    c->add_option("DB", a->db, "Database path")->required();
    c->add_option("NOTE", a->note, "NT<hex>, hex note ID or universal ID")->required();
    c->add_flag("--json", a->json, "JSON output");
    OnRun(c, [a] { return RunShow(*a); });
  }
  {
    auto a = std::make_shared<SetArgs>();
    CLI::App* c = app.add_subcommand(
        "set", "Change a note: --delete and --detach first, then the new values");
    c->add_option("DB", a->db, "Database path")->required();
    c->add_option("NOTE", a->note, "NT<hex>, hex note ID or universal ID")->required();
    AddEditOptions(c, &a->edits, kEditItems | kEditAttach | kEditMarks | kEditRemove);
    c->add_flag("--json", a->json, "Print {\"noteid\",\"unid\"}");
    OnRun(c, [a] { return RunSet(*a); });
  }
  {
    auto a = std::make_shared<ExtractArgs>();
    CLI::App* c = app.add_subcommand("extract", "Write an attachment to a file");
    c->add_option("DB", a->db, "Database path")->required();
    c->add_option("NOTE", a->note, "NT<hex>, hex note ID or universal ID")->required();
    c->add_option("NAME", a->name, "Attachment file name")->required();
    c->add_option("OUTFILE", a->out, "File to write")->required();
    OnRun(c, [a] { return RunExtract(*a); });
  }
  {
    auto a = std::make_shared<RmArgs>();
    CLI::App* c = app.add_subcommand("rm", "Delete a note");
    c->add_option("DB", a->db, "Database path")->required();
    c->add_option("NOTE", a->note, "NT<hex>, hex note ID or universal ID")->required();
    OnRun(c, [a] { return RunRm(*a); });
  }
  {
    auto a = std::make_shared<DbsArgs>();
    CLI::App* c = app.add_subcommand("dbs", "List the databases of a directory");
    // Not required, so leaving it out keeps the empty string that RunDbs opens as the data
    // directory.
    c->add_option("DIR", a->dir, "Directory of the data directory (default: its top)");
    c->add_flag("--recursive,-r", a->recursive, "Descend into subdirectories");
    c->add_flag("--json", a->json, "JSON output");
    OnRun(c, [a] { return RunDbs(*a); });
  }
}

NSF_COMMAND_GROUP(db, AddDbCommands);

}  // namespace
}  // namespace nsf
