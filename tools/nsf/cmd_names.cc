// cmd_names.cc - the directory of people and groups (names.nsf): person add,
// group add. The router reads these to deliver mail.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "edit.h"
#include "nsf.h"
#include "platform/toolkit.h"

namespace nsf {
namespace {

// Adds or updates Person and Group documents in names.nsf. Both commands check their arguments
// before any database is touched, open or create the database, and let OpenNamed find the document
// of that name or start a new one. They then set items on the open note and store it with one
// NSFNoteUpdate at the end, so a failure before that leaves the stored document as it was. Running
// a command again with the same name updates the document it made before.
constexpr const char* kNamesDb = "names.nsf";

// Carries the wanted form and name into the NSFSearch callback and the result back out. A found of
// 0 means no match yet; status keeps an error from opening a note apart from the search's own
// result.
struct FindArgs {
  DBHANDLE db;
  const char* form;
  const char* nameItem;
  std::string name;
  NOTEID found = 0;
  STATUS status = NOERROR;
};

// Finds the document of a form whose name item (its first entry) is the
// given name, without regard to case.
STATUS MatchNamed(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  auto* f = static_cast<FindArgs*>(param);
  // The first match wins: once found is set, later notes are passed over without being opened.
  if (!(match->SERetFlags & SE_FMATCH) || f->found) return NOERROR;
  NOTEHANDLE h = NULLHANDLE;
  STATUS s = ERR(NSFNoteOpen(f->db, match->ID.NoteID, 0, &h));
  // A note deleted between the search and this open is skipped and does not fail the command.
  if (s == ERR_NOTE_NOT_FOUND) return NOERROR;
  if (s != NOERROR) {
    f->status = s;
    return s;
  }
  // Both buffers start as empty strings, so a note without these items cannot match: CheckText has
  // already refused an empty name.
  char form[64] = {0}, name[MAXUSERNAME] = {0};
  NSFItemGetText(h, "Form", form, sizeof form);
  // Just entry 0 is compared. A person stored as "Jane Doe", "JD" is found by "jane doe" but not
  // by the alias "JD".
  NSFItemGetTextListEntry(h, f->nameItem, 0, name, sizeof name);
  if (EqualsNoCase(form, f->form) && EqualsNoCase(name, f->name)) f->found = match->ID.NoteID;
  kd::tk::CloseNoteQuietly(h);
  return NOERROR;
}

// Opens the existing document of that form and name for an update, or
// creates one. Keeps `add` re-runnable: one document per person or group.
int OpenNamed(DBHANDLE db, const char* form, const char* nameItem, const std::string& name,
              Note* note) {
  FindArgs f{db, form, nameItem, name};
  STATUS s = ERR(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, MatchNamed,
                           &f, nullptr));
  // Checked before s, so a note that could not be opened is reported as a read error and not as a
  // failed search.
  if (f.status != NOERROR) return Fail(f.status, "cannot read names.nsf");
  if (s != NOERROR) return Fail(s, "cannot search names.nsf");
  if (f.found) {
    if (STATUS os = ERR(NSFNoteOpen(db, f.found, 0, note->out()))) {
      return Fail(os, "cannot open " + name);
    }
    return kExitOk;
  }
  if (STATUS cs = note->Create(db)) return Fail(cs, "cannot create a note in names.nsf");
  // A new note gets its Form here and the caller sets the name item. MAXWORD as the length tells
  // the API that the text is zero-terminated.
  if (STATUS ts = ERR(NSFItemSetText(note->get(), "Form", form, MAXWORD))) {
    return Fail(ts, "cannot set the form");
  }
  return kExitOk;
}

int OpenNames(Db* db) {
  if (int rc = OpenDataDir()) return rc;
  if (STATUS s = db->OpenOrCreate(kNamesDb)) return Fail(s, "cannot open names.nsf");
  return kExitOk;
}

// The pointer array borrows the strings' own buffers, so values must stay unchanged until the call
// returns.
STATUS SetList(NOTEHANDLE note, const char* item, const std::vector<std::string>& values) {
  std::vector<const char*> texts;
  for (const std::string& v : values) texts.push_back(v.c_str());
  return ERR(NSFItemSetTextList(note, item, texts.data(), WORD(texts.size())));
}

// The longest text let through is MAXUSERNAME - 1 bytes, which with its final zero just fills the
// buffers MatchNamed compares from. A longer name would be cut there and not be found again.
int CheckText(const std::string& text, const char* what) {
  if (text.empty()) return UsageError(std::string("empty ") + what);
  if (text.size() >= MAXUSERNAME) return UsageError(std::string(what) + " too long");
  return kExitOk;
}

// ---- person add -------------------------------------------------------------

struct PersonArgs {
  std::string name;
  std::string shortName;
  std::string mailFile;
  std::vector<std::string> internet;  // internet mail addresses
  bool json = false;
};

// An internet address as the SMTP listener matches it: local@domain, no
// blanks or angle brackets.
bool PlausibleAddress(const std::string& a) {
  std::size_t at = a.rfind('@');
  // Needs at least one character on each side of the last @: "@x" fails with at == 0, and "jane@"
  // fails because at + 1 is 5, the whole length.
  if (at == 0 || at == std::string::npos || at + 1 >= a.size()) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
  // as blanks.
  for (char c : a)
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == ',' || c == ';') return false;
  return true;
}

int RunPersonAdd(const PersonArgs& a) {
  if (int rc = CheckText(a.name, "person name")) return rc;
  for (const std::string& addr : a.internet) {
    if (int rc = CheckText(addr, "internet address")) return rc;
    if (!PlausibleAddress(addr)) return UsageError("not an internet address: " + addr);
  }
  Db db;
  if (int rc = OpenNames(&db)) return rc;
  Note note;
  if (int rc = OpenNamed(db.get(), "Person", "FullName", a.name, &note)) return rc;
  // The name as given now comes first; further names (aliases) stay.
  std::vector<std::string> names = {a.name};
  // Entry 0 is what matched, so it is replaced by the new spelling and entries from 1 on are
  // copied. Stored "jane doe", "JD" and given "Jane Doe", the list becomes "Jane Doe", "JD". A new
  // note has no entries and the loop does not run.
  WORD count = NSFItemGetTextListEntries(note.get(), "FullName");
  for (WORD i = 1; i < count; ++i) {
    char alias[MAXUSERNAME] = {0};
    WORD n = NSFItemGetTextListEntry(note.get(), "FullName", i, alias, sizeof alias);
    names.emplace_back(alias, n);
  }
  if (STATUS s = SetList(note.get(), "FullName", names)) return Fail(s, "cannot set FullName");
  // Empty means the option was not given; the stored value then stays. The same holds for the mail
  // file and the internet addresses.
  if (!a.shortName.empty()) {
    if (STATUS s = ERR(NSFItemSetText(note.get(), "ShortName", a.shortName.c_str(), MAXWORD))) {
      return Fail(s, "cannot set ShortName");
    }
  }
  if (!a.mailFile.empty()) {
    if (STATUS s = ERR(NSFItemSetText(note.get(), "MailFile", a.mailFile.c_str(), MAXWORD))) {
      return Fail(s, "cannot set MailFile");
    }
  }
  if (!a.internet.empty()) {
    if (STATUS s = SetList(note.get(), "InternetAddress", a.internet)) {
      return Fail(s, "cannot set InternetAddress");
    }
  }
  if (STATUS s = ERR(NSFNoteUpdate(note.get(), 0))) return Fail(s, "cannot store " + a.name);
  PrintStored(note.get(), a.json);
  return kExitOk;
}

// ---- group add ----------------------------------------------------------------

struct GroupArgs {
  std::string name;
  std::vector<std::string> members;
  bool json = false;
};

// Unlike a person, a group is replaced: ListName becomes the one given name and Members exactly
// the given list, so members left out of a second run are dropped. Member names are checked as
// text but not looked up.
int RunGroupAdd(const GroupArgs& a) {
  if (int rc = CheckText(a.name, "group name")) return rc;
  for (const std::string& m : a.members) {
    if (int rc = CheckText(m, "member name")) return rc;
  }
  // SetList narrows the count to a 16-bit WORD; 65536 members would become 0.
  if (a.members.size() > 0xFFFF) return UsageError("too many members");
  Db db;
  if (int rc = OpenNames(&db)) return rc;
  Note note;
  if (int rc = OpenNamed(db.get(), "Group", "ListName", a.name, &note)) return rc;
  if (STATUS s = SetList(note.get(), "ListName", {a.name})) return Fail(s, "cannot set ListName");
  if (STATUS s = SetList(note.get(), "Members", a.members)) return Fail(s, "cannot set Members");
  if (STATUS s = ERR(NSFNoteUpdate(note.get(), 0))) return Fail(s, "cannot store " + a.name);
  PrintStored(note.get(), a.json);
  return kExitOk;
}

void AddNamesCommands(CLI::App& app) {
  {
    CLI::App* person = app.add_subcommand("person", "People in names.nsf");
    person->require_subcommand(1);
    // Shared because the parser writes into it and the callback reads it after this function has
    // returned; the lambda's copy keeps it alive.
    auto a = std::make_shared<PersonArgs>();
    CLI::App* c = person->add_subcommand(
        "add", "Add or update a Person document (creates names.nsf when missing)");
    c->add_option("NAME", a->name, "Full name")->required();
    c->add_option("--short", a->shortName, "Short name");
    c->add_option("--mailfile", a->mailFile, "Mail file path, e.g. mail/jdoe.nsf");
    c->add_option("--internet", a->internet,
                  "Internet mail address, e.g. jane.doe@example.org (repeat for more; replaces "
                  "the stored ones)");
    c->add_flag("--json", a->json, "Print {\"noteid\",\"unid\"}");
    OnRun(c, [a] { return RunPersonAdd(*a); });
  }
  {
    CLI::App* group = app.add_subcommand("group", "Groups in names.nsf");
    group->require_subcommand(1);
    auto a = std::make_shared<GroupArgs>();
    CLI::App* c = group->add_subcommand(
        "add", "Add or replace a Group document (creates names.nsf when missing)");
    c->add_option("NAME", a->name, "Group name")->required();
    c->add_option("MEMBER", a->members, "Members: people or groups")->required();
    c->add_flag("--json", a->json, "Print {\"noteid\",\"unid\"}");
    OnRun(c, [a] { return RunGroupAdd(*a); });
  }
}

NSF_COMMAND_GROUP(names, AddNamesCommands);

}  // namespace
}  // namespace nsf
