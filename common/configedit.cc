// configedit.cc - changing the configuration documents (see configedit.h).
#include "common/configedit.h"

#include <string>
#include <vector>

#include "platform/toolkit.h"

namespace kd::config {
namespace {

// Items other than the task's fields that live in configuration documents.
struct ExtraItem {
  // The item name is stored with exactly this spelling, although lookups ignore case.
  const char* name;
  // True when the item is a text list, whose value is given as entries separated by ';'.
  bool list;
  // True keeps the item out of FormSettings for each task but replication, so ResolveSetting
  // refuses it there.
  bool replication_only;
  bool update;
};
constexpr ExtraItem kExtraItems[] = {
    {"SelectReplication", false, true, false}, {"DBSelectList", true, true, false},
    {"PatternSource", false, false, true},     {"ProxyIPNumber", false, false, true},
    {"ProxyPort", false, false, true},         {"Register_URL", false, false, true},
    {"Register_CgiPath", false, false, true},
};

struct Collect {
  std::vector<NOTEID> ids;
};
// NSFSearch can also report notes that do not match the formula, hence the test of SE_FMATCH.
// Returning NOERROR lets the search go on; an error would end it.
STATUS CollectIds(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) static_cast<Collect*>(param)->ids.push_back(match->ID.NoteID);
  return NOERROR;
}

// An open database or note, closed when it goes.
struct DbHold {
  // NULLHANDLE means nothing was opened, so an early return after a failed open closes nothing.
  DBHANDLE h = NULLHANDLE;
  ~DbHold() {
    if (h != NULLHANDLE) kd::tk::CloseDbQuietly(h);
  }
};
struct NoteHold {
  NOTEHANDLE h = NULLHANDLE;
  ~NoteHold() {
    if (h != NULLHANDLE) kd::tk::CloseNoteQuietly(h);
  }
};

// Creates the database only when the open reports it missing; any other error goes back to the
// caller unchanged.
STATUS OpenOrCreate(const char* path, DBHANDLE* out) {
  STATUS s = ERR(NSFDbOpen(path, out));
  if (s != ERR_FILE_NOT_FOUND) return s;
  s = ERR(NSFDbCreate(path, DBCLASS_NOTEFILE, FALSE));
  // Another process may have made it meanwhile; opening settles it.
  if (s != NOERROR && s != ERR_DB_EXISTS) return s;
  return ERR(NSFDbOpen(path, out));
}

// The text of an item: a list's entries joined with ';'.
std::string ItemText(NOTEHANDLE note, const char* name, WORD type) {
  std::vector<char> buf(65535);
  if (type == TYPE_TEXT_LIST) {
    std::string joined;
    const WORD n = NSFItemGetTextListEntries(note, name);
    for (WORD i = 0; i < n; ++i) {
      const WORD got = NSFItemGetTextListEntry(note, name, i, buf.data(), WORD(buf.size()));
      // The separator goes before each entry but the first, so empty entries survive: "a", "", "b"
      // gives "a;;b", which SplitList turns back into the same three entries.
      if (i) joined += ';';
      joined.append(buf.data(), got);
    }
    return joined;
  }
  const WORD got = NSFItemGetText(note, name, buf.data(), WORD(buf.size()));
  return std::string(buf.data(), got);
}

}  // namespace

// Case is ignored, but *form receives the table's own spelling, which the search formula and the
// Form item then use. On failure only *reason is written.
bool ResolveForm(std::string_view text, const char** form, ConfigTask* task, std::string* reason) {
  for (const char* f : kConfigForms) {
    if (kd::tk::EqualNoCase(text, f)) {
      *form = f;
      TaskForForm(f, task);
      return true;
    }
  }
  *reason = "unknown form " + std::string(text) +
            " (MailConfiguration, ReplicationConfiguration, PrescheduledConfiguration, OnDemand)";
  return false;
}

// The task's own fields come first, then the extra items. ResolveSetting takes the first match, so
// a task field would win over an extra item of the same name.
std::vector<SettingRef> FormSettings(ConfigTask task) {
  std::vector<SettingRef> out;
  std::size_t count = 0;
  const FieldInfo* fields = TaskFields(task, &count);
  for (std::size_t i = 0; i < count; ++i) {
    // Every field kind other than kText is treated as a list.
    out.push_back(SettingRef{fields[i].name, fields[i].kind != FieldKind::kText});
  }
  for (const ExtraItem& e : kExtraItems) {
    if (e.replication_only && task != ConfigTask::kReplication) continue;
    out.push_back(SettingRef{e.name, e.list});
  }
  return out;
}

bool IsUpdateSetting(std::string_view name) {
  for (const ExtraItem& e : kExtraItems) {
    if (e.update && kd::tk::EqualNoCase(name, e.name)) return true;
  }
  return false;
}

bool ResolveSetting(ConfigTask task, const char* form, std::string_view text, SettingRef* out,
                    std::string* reason) {
  for (const SettingRef& s : FormSettings(task)) {
    if (kd::tk::EqualNoCase(text, s.name)) {
      *out = s;
      return true;
    }
  }
  *reason = std::string(text) + " is not a setting of " + form;
  return false;
}

// An empty value gives no entries, which is how a list is cleared. Otherwise there is one entry
// more than there are semicolons, with nothing trimmed or dropped: "a;" gives "a" and "".
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> entries;
  if (value.empty()) return entries;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = value.find(';', start);
    entries.push_back(
        value.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return entries;
}

// Validates one change without storing it. *out is filled only on success and carries the
// setting's own spelling rather than the caller's. StoreChanges does not repeat these checks, so
// changes should pass through here first.
bool CheckChange(ConfigTask task, const char* form, std::string_view name, const std::string& value,
                 SettingChange* out, std::string* reason) {
  SettingRef setting;
  if (!ResolveSetting(task, form, name, &setting, reason)) return false;
  // StoreChanges passes the size as a WORD, and MAXWORD (0xFFFF) as a length tells the toolkit to
  // measure the string itself. The largest size accepted is therefore one below it.
  if (value.size() > 0xFFFE) {
    *reason = setting.name + " is too long";
    return false;
  }
  // Only list settings are split: "a;b" is checked as two values for a list, but as one value,
  // semicolon included, for a text setting.
  const std::vector<std::string> values =
      setting.list ? SplitList(value) : std::vector<std::string>{value};
  if (setting.list && values.size() > 0xFFFF) {
    *reason = setting.name + " has too many entries";
    return false;
  }
  std::string why;
  if (!CheckSetting(task, setting.name.c_str(), values, &why)) {
    *reason = std::string(form) + " " + setting.name + ": refused: " + why;
    return false;
  }
  *out = SettingChange{setting, value};
  return true;
}

// An empty formula leaves the handle null, which makes the search select every document. *ids is
// replaced even when the search fails, so look at the status before using it.
STATUS SearchDocuments(DBHANDLE db, const std::string& formula, std::vector<NOTEID>* ids) {
  FORMULAHANDLE h = NULLHANDLE;
  if (!formula.empty()) {
    WORD len = 0, line = 0, column = 0, offset = 0, length = 0;
    STATUS compile_error = NOERROR;
    STATUS s = ERR(NSFFormulaCompile(nullptr, 0, formula.c_str(), WORD(formula.size()), &h, &len,
                                     &compile_error, &line, &column, &offset, &length));
    if (s != NOERROR) return s;
  }
  Collect c;
  STATUS s = ERR(NSFSearch(db, h, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CollectIds, &c, nullptr));
  if (h != NULLHANDLE) kd::tk::FreeQuietly(h);
  ids->swap(c.ids);
  return s;
}

STATUS FormDocuments(DBHANDLE db, const char* form, std::vector<NOTEID>* ids) {
  return SearchDocuments(db, std::string("Form=\"") + form + "\"", ids);
}

// Edits the last document found for the form, or creates one if there is none. StoredSettings lets
// later documents override earlier ones, so the edited document is the one whose values count.
STATUS StoreChanges(const char* form, const std::vector<SettingChange>& changes, NOTEID* id,
                    std::string* what) {
  DbHold db;
  if (STATUS s = OpenOrCreate(kConfigDatabase, &db.h)) {
    *what = std::string("cannot open ") + kConfigDatabase;
    return s;
  }
  std::vector<NOTEID> ids;
  if (STATUS s = FormDocuments(db.h, form, &ids)) {
    *what = std::string("cannot search for ") + form;
    return s;
  }
  // Declared after db so that it is destroyed first: the note must be closed before its database.
  NoteHold note;
  if (ids.empty()) {
    if (STATUS s = ERR(NSFNoteCreate(db.h, &note.h))) {
      *what = "cannot create a document";
      return s;
    }
    if (STATUS s = ERR(NSFItemSetText(note.h, "Form", form, MAXWORD))) {
      *what = "cannot set the form";
      return s;
    }
  } else if (STATUS s = ERR(NSFNoteOpen(db.h, ids.back(), 0, &note.h))) {
    *what = "cannot open the document of " + std::string(form);
    return s;
  }
  for (const SettingChange& c : changes) {
    STATUS s;
    if (c.setting.list) {
      std::vector<std::string> entries = SplitList(c.value);
      // These pointers refer into entries, which must stay alive and unchanged until the list is
      // set. A cleared list passes a count of zero.
      std::vector<const char*> ptrs;
      for (const std::string& e : entries) ptrs.push_back(e.c_str());
      s = ERR(NSFItemSetTextList(note.h, c.setting.name.c_str(), ptrs.data(), WORD(ptrs.size())));
    } else {
      s = ERR(NSFItemSetText(note.h, c.setting.name.c_str(), c.value.c_str(), WORD(c.value.size())));
    }
    if (s != NOERROR) {
      *what = "cannot set " + c.setting.name;
      return s;
    }
  }
  // Changes so far exist only in the open note. Any earlier return drops them all, so a failed
  // item never leaves a half-applied set on disk.
  if (STATUS s = ERR(NSFNoteUpdate(note.h, 0))) {
    *what = "cannot store the document";
    return s;
  }
  // Read after the update, because a new note has no ID until it is stored.
  NOTEID stored = 0;
  NSFNoteGetInfo(note.h, _NOTE_ID, &stored);
  if (id != nullptr) *id = stored;
  return NOERROR;
}

// Merges all documents of the form, in search order. If the first has ProxyPort "80" and the
// second "8080", the result is "8080"; an item missing from the second keeps the first's value. A
// missing database is returned as an error, not created, and an error midway leaves *out partly
// filled.
STATUS StoredSettings(const char* form, std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  DbHold db;
  if (STATUS s = ERR(NSFDbOpen(kConfigDatabase, &db.h))) return s;
  std::vector<NOTEID> ids;
  if (STATUS s = FormDocuments(db.h, form, &ids)) return s;
  ConfigTask task{};
  TaskForForm(form, &task);
  const std::vector<SettingRef> settings = FormSettings(task);
  for (NOTEID nid : ids) {
    NoteHold note;
    if (STATUS s = ERR(NSFNoteOpen(db.h, nid, 0, &note.h))) return s;
    for (const SettingRef& s : settings) {
      WORD type = 0;
      // An absent item is skipped rather than reported as empty. The type found here, not the
      // setting's list flag, decides how ItemText reads the value.
      if (NSFItemInfo(note.h, s.name.c_str(), WORD(s.name.size()), nullptr, &type, nullptr,
                      nullptr) != NOERROR) {
        continue;
      }
      std::string value = ItemText(note.h, s.name.c_str(), type);
      bool replaced = false;
      for (auto& [n, v] : *out) {
        if (n == s.name) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) out->emplace_back(s.name, value);
    }
  }
  return NOERROR;
}

}  // namespace kd::config
