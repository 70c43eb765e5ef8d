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
#include "common/configedit.h"
#include "nsf.h"
#include "platform/toolkit.h"

namespace nsf {
namespace {

namespace kc = kd::config;

// A setting named on the command line, in its stored spelling.
using Setting = kc::SettingRef;

// Turns a refused form into a usage error with the library's reason. Callers test the result with
// `if (int rc = ...)`, so success must stay zero.
int ResolveForm(const std::string& text, const char** form, kc::ConfigTask* task) {
  std::string reason;
  if (!kc::ResolveForm(text, form, task, &reason)) return UsageError(reason);
  return kExitOk;
}

// Works like ResolveForm, for a single setting. Both task and form are passed because the names
// accepted depend on them.
int ResolveSetting(kc::ConfigTask task, const char* form, const std::string& text, Setting* out) {
  std::string reason;
  if (!kc::ResolveSetting(task, form, text, out, &reason)) return UsageError(reason);
  return kExitOk;
}

STATUS FormDocuments(DBHANDLE db, const char* form, std::vector<NOTEID>* ids) {
  return kc::FormDocuments(db, form, ids);
}

// Shows control characters of a stored text, so "\r" line ends stay visible.
std::string Printable(std::string_view text) {
  std::string out;
  // Bytes from 0x80 up pass through, so UTF-8 text stays readable; without the unsigned cast they
  // would be negative where char is signed and turn into '?'. A stored CR LF prints as \r\n, while
  // other control characters become '?'.
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20) out += '?';
    else out += c;
  }
  return out;
}

// ---- init -----------------------------------------------------------------

int RunInit() {
  // The data directory is opened before any database is touched, here and in the other commands.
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
  // Filled by the option parser and read only once the command runs.
  std::string form;
  bool effective = false;
  bool json = false;
};

int ShowEffective(kc::ConfigTask task, const char* form, bool json) {
  // What is shown goes to the administrator; the server log is the tasks'.
  kc::SetLoadLogging(false);
  // The task and form must be chosen before the load, which takes no arguments of its own.
  kc::SelectTask(task, form);
  const STATUS s = kc::LoadConfiguration();
  // A missing database is no failure here: the record is still shown, holding defaults, and the
  // exit status is success. The note about it goes to standard error, so JSON on standard output
  // stays parseable.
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
    // The field table gives each setting's byte offset in the record. The value is read in place
    // as a C string, so every field listed must be NUL-terminated text inside ConfigRecord.
    const char* value = reinterpret_cast<const char*>(&rec) + fields[i].offset;
    if (json) {
      out[fields[i].name] = value;
    } else {
      std::printf("  %-24s %s\n", fields[i].name, Printable(value).c_str());
    }
  }
  if (json) {
    // An empty noteid tells a JSON reader that no document was used, as "none: defaults" does in
    // the text form.
    out["noteid"] = rec.note_id ? NoteIdText(rec.note_id) : "";
    PrintJson(out);
  }
  return kExitOk;
}

int RunShow(const ShowArgs& a) {
  const char* form = nullptr;
  kc::ConfigTask task{};
  // The form is checked before the data directory is opened, so a mistyped name is reported even
  // where no data can be reached.
  if (int rc = ResolveForm(a.form, &form, &task)) return rc;
  if (int rc = OpenDataDir()) return rc;
  // The effective view goes through the tasks' own loader; the rest of this function shows the
  // stored documents one by one, unmerged.
  if (a.effective) return ShowEffective(task, form, a.json);
  Db db;
  if (STATUS s = db.Open(kc::kConfigDatabase)) {
    return Fail(s, std::string("cannot open ") + kc::kConfigDatabase);
  }
  std::vector<NOTEID> ids;
  if (STATUS s = FormDocuments(db.get(), form, &ids)) return Fail(s, "cannot search for " + a.form);
  nlohmann::json docs = nlohmann::json::array();
  // With --json an empty result is printed as an empty array instead of this sentence.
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
    // An empty BLOCKID starts at the first item. Each later call passes the current item and gets
    // the next one back in the same variable, until the status is no longer NOERROR.
    STATUS s = NSFItemInfoNext(note.get(), BLOCKID{}, nullptr, 0, &item, &type, &value, &vlen);
    while (s == NOERROR) {
      char name[256] = {0};
      WORD nameLen = 0;
      // Supplies the name and type that the walk alone does not give. The Form item is left out
      // because the heading line already shows it.
      if (NSFItemQuery(note.get(), item, name, sizeof name, &nameLen, nullptr, &type, nullptr,
                       nullptr) == NOERROR &&
          std::strcmp(name, "Form") != 0) {
        if (type == TYPE_TEXT_LIST) {
          // Entries are joined with semicolons, the same A;B;C form that config set accepts.
          std::string joined;
          const WORD n = NSFItemGetTextListEntries(note.get(), name);
          // 65535 is the largest WORD, so the cast of the buffer size below loses nothing.
          std::vector<char> buf(65535);
          for (WORD i = 0; i < n; ++i) {
            const WORD got = NSFItemGetTextListEntry(note.get(), name, i, buf.data(), WORD(buf.size()));
            if (i) joined += ';';
            // Appends by the returned length, so an entry need not end in a NUL.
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
  // The assignments stay raw NAME=VALUE texts until RunSet splits them.
  std::string form;
  std::vector<std::string> assignments;
};

int RunSet(const SetArgs& a) {
  const char* form = nullptr;
  kc::ConfigTask task{};
  if (int rc = ResolveForm(a.form, &form, &task)) return rc;
  // A value the tasks would read otherwise than written is refused here,
  // before anything is stored.
  std::vector<kc::SettingChange> changes;
  // Every assignment is checked before the first is stored, so one bad value among several leaves
  // the configuration as it was.
  for (const std::string& text : a.assignments) {
    std::string name, value, reason;
    if (!SplitAssignment(text, &name, &value)) return UsageError("expected NAME=VALUE: " + text);
    kc::SettingChange change;
    if (!kc::CheckChange(task, form, name, value, &change, &reason)) return UsageError(reason);
    changes.push_back(change);
  }
  if (int rc = OpenDataDir()) return rc;
  NOTEID id = 0;
  std::string what;
  // On failure, what holds the library's description of the step that failed; on success, id names
  // the document printed below.
  if (STATUS s = kc::StoreChanges(form, changes, &id, &what)) return Fail(s, what);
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
  // All names are resolved before the database is opened, so an unknown one stops the command with
  // nothing removed.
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
  // Counts items and not documents: one setting removed from two documents counts as 2.
  int removed = 0;
  for (NOTEID id : ids) {
    Note note;
    if (STATUS s = ERR(NSFNoteOpen(db.get(), id, 0, note.out()))) {
      return Fail(s, "cannot open " + NoteIdText(id));
    }
    // Tracks whether this document lost anything, so that one without the settings is not written
    // again.
    bool changed = false;
    for (const Setting& setting : settings) {
      // This changes only the open note; the deletion reaches the database with NSFNoteUpdate
      // below. A setting absent from a document is normal and passed over. Any other error returns
      // before this document is stored, while documents handled earlier stay changed.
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

// Each command's arguments live in a shared_ptr because parsing and running happen after this
// function has returned. The options write into the struct, and the lambda's copy of the pointer
// keeps it alive until then.
void AddConfigCommands(CLI::App& app) {
  CLI::App* config = app.add_subcommand("config", "Settings of the scan tasks in kdconf.nsf");
  // Exactly one subcommand must follow, so a bare "nsf config" is an error.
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
    // Required, so RunSet is not reached with an empty list; the same holds for the names of
    // unset.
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
