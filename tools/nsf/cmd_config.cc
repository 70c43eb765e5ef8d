// cmd_config.cc - the scan tasks' configuration in kdconf.nsf: config init,
// show, set, unset.
//
//   nsf config init                       one document of defaults per form
//   nsf config show FORM [--effective]    the documents of a form, or what
//                                         the task reads from them
//   nsf config set FORM NAME=VALUE...     change settings (lists: A;B;C);
//                                         values the tasks do not know, or
//                                         would cut, are refused
//   nsf config unset FORM NAME...         remove settings (defaults apply)
//
// FORM is MailConfiguration, ReplicationConfiguration,
// PrescheduledConfiguration or OnDemand (any case); NAME a setting that the
// form's task reads (any case), the replication selection of the hook, or
// an update setting.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "nsf.h"
#include "platform/toolkit.h"

namespace nsf {
namespace {

namespace kc = kd::config;

// Items other than the task's fields that live in configuration documents.
struct ExtraItem {
  const char* name;
  bool list;
  bool replication_only;
};
constexpr ExtraItem kExtraItems[] = {
    {"SelectReplication", false, true}, {"DBSelectList", true, true},
    {"PatternSource", false, false},    {"ProxyIPNumber", false, false},
    {"ProxyPort", false, false},        {"Register_URL", false, false},
    {"Register_CgiPath", false, false},
};

const char* const kForms[] = {kc::kMailForm, kc::kReplicationForm, kc::kScheduledForm,
                              kc::kOnDemandForm};

// A setting named on the command line, in its stored spelling.
struct Setting {
  std::string name;
  bool list = false;
};

int ResolveForm(const std::string& text, const char** form, kc::ConfigTask* task) {
  for (const char* f : kForms) {
    if (EqualsNoCase(text, f)) {
      *form = f;
      kc::TaskForForm(f, task);
      return kExitOk;
    }
  }
  return UsageError("unknown form " + text +
                    " (MailConfiguration, ReplicationConfiguration, PrescheduledConfiguration, "
                    "OnDemand)");
}

int ResolveSetting(kc::ConfigTask task, const char* form, const std::string& text, Setting* out) {
  size_t count = 0;
  const kc::FieldInfo* fields = kc::TaskFields(task, &count);
  for (size_t i = 0; i < count; ++i) {
    if (EqualsNoCase(text, fields[i].name)) {
      *out = Setting{fields[i].name, fields[i].kind != kc::FieldKind::kText};
      return kExitOk;
    }
  }
  for (const ExtraItem& e : kExtraItems) {
    if (e.replication_only && task != kc::ConfigTask::kReplication) continue;
    if (EqualsNoCase(text, e.name)) {
      *out = Setting{e.name, e.list};
      return kExitOk;
    }
  }
  return UsageError(text + " is not a setting of " + form);
}

// The note IDs of the documents of a form, in search order.
struct Collect {
  std::vector<NOTEID> ids;
};
STATUS CollectIds(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) static_cast<Collect*>(param)->ids.push_back(match->ID.NoteID);
  return NOERROR;
}

STATUS FormDocuments(DBHANDLE db, const char* form, std::vector<NOTEID>* ids) {
  const std::string formula = std::string("Form=\"") + form + "\"";
  FORMULAHANDLE h = NULLHANDLE;
  WORD len = 0, line = 0, column = 0, offset = 0, length = 0;
  STATUS compile_error = NOERROR;
  STATUS s = ERR(NSFFormulaCompile(nullptr, 0, formula.c_str(), WORD(formula.size()), &h, &len,
                                   &compile_error, &line, &column, &offset, &length));
  if (s != NOERROR) return s;
  Collect c;
  s = ERR(NSFSearch(db, h, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CollectIds, &c, nullptr));
  kd::tk::FreeQuietly(h);
  ids->swap(c.ids);
  return s;
}

// Shows control characters of a stored text, so "\r" line ends stay visible.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20) out += '?';
    else out += c;
  }
  return out;
}

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> entries;
  if (value.empty()) return entries;
  size_t start = 0;
  for (;;) {
    size_t semi = value.find(';', start);
    entries.push_back(value.substr(start, semi == std::string::npos ? std::string::npos
                                                                     : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return entries;
}

// ---- init -----------------------------------------------------------------

int RunInit() {
  if (int rc = OpenDataDir()) return rc;
  int written = 0;
  if (STATUS s = kc::WriteDefaultConfiguration(kc::kConfigDatabase, &written)) {
    return Fail(s, std::string("cannot write the configuration into ") + kc::kConfigDatabase);
  }
  std::printf("%d configuration document%s written into %s\n", written, written == 1 ? "" : "s",
              kc::kConfigDatabase);
  return kExitOk;
}

// ---- show -----------------------------------------------------------------

struct ShowArgs {
  std::string form;
  bool effective = false;
  bool json = false;
};

int ShowEffective(kc::ConfigTask task, const char* form, bool json) {
  // What is shown goes to the administrator; the server log is the tasks'.
  kc::SetLoadLogging(false);
  kc::SelectTask(task, form);
  const STATUS s = kc::LoadConfiguration();
  if (s != NOERROR && s != ERR_FILE_NOT_FOUND) {
    return Fail(s, std::string("cannot read the configuration of ") + form);
  }
  if (s == ERR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "nsf: note: %s does not exist: the tasks have no configuration "
                 "to load; shown are the defaults\n", kc::kConfigDatabase);
  }
  const kc::ConfigRecord& rec = kc::Config();
  size_t count = 0;
  const kc::FieldInfo* fields = kc::TaskFields(task, &count);
  nlohmann::json out = nlohmann::json::object();
  if (!json) {
    std::printf("%s, as the task reads it (document %s)\n", form,
                rec.note_id ? NoteIdText(rec.note_id).c_str() : "none: defaults");
  }
  for (size_t i = 0; i < count; ++i) {
    const char* value = reinterpret_cast<const char*>(&rec) + fields[i].offset;
    if (json) {
      out[fields[i].name] = value;
    } else {
      std::printf("  %-24s %s\n", fields[i].name, Printable(value).c_str());
    }
  }
  if (json) {
    out["noteid"] = rec.note_id ? NoteIdText(rec.note_id) : "";
    PrintJson(out);
  }
  return kExitOk;
}

int RunShow(const ShowArgs& a) {
  const char* form = nullptr;
  kc::ConfigTask task{};
  if (int rc = ResolveForm(a.form, &form, &task)) return rc;
  if (int rc = OpenDataDir()) return rc;
  if (a.effective) return ShowEffective(task, form, a.json);
  Db db;
  if (STATUS s = db.Open(kc::kConfigDatabase)) {
    return Fail(s, std::string("cannot open ") + kc::kConfigDatabase);
  }
  std::vector<NOTEID> ids;
  if (STATUS s = FormDocuments(db.get(), form, &ids)) return Fail(s, "cannot search for " + a.form);
  nlohmann::json docs = nlohmann::json::array();
  if (ids.empty() && !a.json) std::printf("no document of form %s: the defaults apply\n", form);
  for (NOTEID id : ids) {
    Note note;
    if (STATUS s = ERR(NSFNoteOpen(db.get(), id, 0, note.out()))) {
      return Fail(s, "cannot open " + NoteIdText(id));
    }
    if (a.json) {
      docs.push_back(NoteJson(note.get()));
      continue;
    }
    std::printf("%s %s\n", form, NoteIdText(id).c_str());
    BLOCKID item{}, value{};
    WORD type = 0;
    DWORD vlen = 0;
    STATUS s = NSFItemInfoNext(note.get(), BLOCKID{}, nullptr, 0, &item, &type, &value, &vlen);
    while (s == NOERROR) {
      char name[256] = {0};
      WORD nameLen = 0;
      if (NSFItemQuery(note.get(), item, name, sizeof name, &nameLen, nullptr, &type, nullptr,
                       nullptr) == NOERROR &&
          std::strcmp(name, "Form") != 0) {
        if (type == TYPE_TEXT_LIST) {
          std::string joined;
          const WORD n = NSFItemGetTextListEntries(note.get(), name);
          std::vector<char> buf(65535);
          for (WORD i = 0; i < n; ++i) {
            const WORD got = NSFItemGetTextListEntry(note.get(), name, i, buf.data(), WORD(buf.size()));
            if (i) joined += ';';
            joined.append(buf.data(), got);
          }
          std::printf("  %-24s (list of %u) %s\n", name, unsigned(n), Printable(joined).c_str());
        } else {
          std::vector<char> buf(65535);
          const WORD got = NSFItemGetText(note.get(), name, buf.data(), WORD(buf.size()));
          std::printf("  %-24s %s\n", name, Printable(std::string_view(buf.data(), got)).c_str());
        }
      }
      s = NSFItemInfoNext(note.get(), item, nullptr, 0, &item, &type, &value, &vlen);
    }
  }
  if (a.json) PrintJson(docs);
  return kExitOk;
}

// ---- set ------------------------------------------------------------------

struct SetArgs {
  std::string form;
  std::vector<std::string> assignments;
};

int RunSet(const SetArgs& a) {
  const char* form = nullptr;
  kc::ConfigTask task{};
  if (int rc = ResolveForm(a.form, &form, &task)) return rc;
  std::vector<std::pair<Setting, std::string>> changes;
  for (const std::string& text : a.assignments) {
    std::string name, value;
    if (!SplitAssignment(text, &name, &value)) return UsageError("expected NAME=VALUE: " + text);
    Setting setting;
    if (int rc = ResolveSetting(task, form, name, &setting)) return rc;
    if (value.size() > 0xFFFE) return UsageError(setting.name + " is too long");
    // A value the tasks would read otherwise than written is refused here,
    // before anything is stored.
    std::string reason;
    const std::vector<std::string> values =
        setting.list ? SplitList(value) : std::vector<std::string>{value};
    if (!kc::CheckSetting(task, setting.name.c_str(), values, &reason)) {
      return UsageError(std::string(form) + " " + setting.name + ": refused: " + reason);
    }
    changes.emplace_back(setting, value);
  }
  if (int rc = OpenDataDir()) return rc;
  Db db;
  if (STATUS s = db.OpenOrCreate(kc::kConfigDatabase)) {
    return Fail(s, std::string("cannot open ") + kc::kConfigDatabase);
  }
  // The task reads the documents in search order and the last item wins,
  // so a change goes into the last document of the form.
  std::vector<NOTEID> ids;
  if (STATUS s = FormDocuments(db.get(), form, &ids)) return Fail(s, "cannot search for " + a.form);
  Note note;
  if (ids.empty()) {
    if (STATUS s = note.Create(db.get())) return Fail(s, "cannot create a document");
    if (STATUS s = ERR(NSFItemSetText(note.get(), "Form", form, MAXWORD))) {
      return Fail(s, "cannot set the form");
    }
  } else if (STATUS s = ERR(NSFNoteOpen(db.get(), ids.back(), 0, note.out()))) {
    return Fail(s, "cannot open " + NoteIdText(ids.back()));
  }
  for (const auto& [setting, value] : changes) {
    STATUS s;
    if (setting.list) {
      std::vector<std::string> entries = SplitList(value);
      std::vector<const char*> ptrs;
      for (const std::string& e : entries) ptrs.push_back(e.c_str());
      if (entries.size() > 0xFFFF) return UsageError(setting.name + " has too many entries");
      s = ERR(NSFItemSetTextList(note.get(), setting.name.c_str(), ptrs.data(), WORD(ptrs.size())));
    } else {
      s = ERR(NSFItemSetText(note.get(), setting.name.c_str(), value.c_str(), WORD(value.size())));
    }
    if (s != NOERROR) return Fail(s, "cannot set " + setting.name);
  }
  if (STATUS s = ERR(NSFNoteUpdate(note.get(), 0))) return Fail(s, "cannot store the document");
  NOTEID id = 0;
  NSFNoteGetInfo(note.get(), _NOTE_ID, &id);
  std::printf("%s %s\n", form, NoteIdText(id).c_str());
  return kExitOk;
}

// ---- unset ----------------------------------------------------------------

struct UnsetArgs {
  std::string form;
  std::vector<std::string> names;
};

int RunUnset(const UnsetArgs& a) {
  const char* form = nullptr;
  kc::ConfigTask task{};
  if (int rc = ResolveForm(a.form, &form, &task)) return rc;
  std::vector<Setting> settings;
  for (const std::string& name : a.names) {
    Setting setting;
    if (int rc = ResolveSetting(task, form, name, &setting)) return rc;
    settings.push_back(setting);
  }
  if (int rc = OpenDataDir()) return rc;
  Db db;
  if (STATUS s = db.Open(kc::kConfigDatabase)) {
    return Fail(s, std::string("cannot open ") + kc::kConfigDatabase);
  }
  // Every document of the form loses the item: with one left behind in an
  // earlier document, that value would still apply.
  std::vector<NOTEID> ids;
  if (STATUS s = FormDocuments(db.get(), form, &ids)) return Fail(s, "cannot search for " + a.form);
  int removed = 0;
  for (NOTEID id : ids) {
    Note note;
    if (STATUS s = ERR(NSFNoteOpen(db.get(), id, 0, note.out()))) {
      return Fail(s, "cannot open " + NoteIdText(id));
    }
    bool changed = false;
    for (const Setting& setting : settings) {
      STATUS s = ERR(NSFItemDelete(note.get(), setting.name.c_str(), WORD(setting.name.size())));
      if (s == NOERROR) {
        changed = true;
        ++removed;
      } else if (s != ERR_ITEM_NOT_FOUND) {
        return Fail(s, "cannot remove " + setting.name);
      }
    }
    if (changed) {
      if (STATUS s = ERR(NSFNoteUpdate(note.get(), 0))) {
        return Fail(s, "cannot store " + NoteIdText(id));
      }
    }
  }
  std::printf("%d item%s removed from %s\n", removed, removed == 1 ? "" : "s", form);
  return kExitOk;
}

void AddConfigCommands(CLI::App& app) {
  CLI::App* config = app.add_subcommand("config", "Settings of the scan tasks in kdconf.nsf");
  config->require_subcommand(1);
  {
    CLI::App* c = config->add_subcommand("init", "Write one document of defaults per form");
    OnRun(c, [] { return RunInit(); });
  }
  {
    auto a = std::make_shared<ShowArgs>();
    CLI::App* c = config->add_subcommand("show", "Show the documents of a form");
    c->add_option("FORM", a->form, "Configuration form")->required();
    c->add_flag("--effective", a->effective, "Show what the task reads: defaults and documents merged");
    c->add_flag("--json", a->json, "JSON output");
    OnRun(c, [a] { return RunShow(*a); });
  }
  {
    auto a = std::make_shared<SetArgs>();
    CLI::App* c = config->add_subcommand("set", "Change settings of a form (lists: A;B;C)");
    c->add_option("FORM", a->form, "Configuration form")->required();
    c->add_option("NAME=VALUE", a->assignments, "Settings")->required();
    OnRun(c, [a] { return RunSet(*a); });
  }
  {
    auto a = std::make_shared<UnsetArgs>();
    CLI::App* c = config->add_subcommand("unset", "Remove settings of a form (defaults apply)");
    c->add_option("FORM", a->form, "Configuration form")->required();
    c->add_option("NAME", a->names, "Settings")->required();
    OnRun(c, [a] { return RunUnset(*a); });
  }
}

NSF_COMMAND_GROUP(config, AddConfigCommands);

}  // namespace
}  // namespace nsf
