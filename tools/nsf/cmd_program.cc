// cmd_program.cc - the schedule of programs: Program documents in names.nsf
// (program add, program ls, program rm). The server starts each document's
// program at the times it names; the documents' items and rules are those
// of server/src/schedule.h, and `add` refuses what the server would not use.
#include <time.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "edit.h"
#include "nsf.h"
#include "server/schedule.h"

namespace nsf {
namespace {

namespace ks = kd::server;

// Manages the Program documents that tell the server what to start and when. Adding turns the
// arguments into a checked schedule, then writes that schedule back as items of a new note; it
// does not look for an existing document, so one program may have several. Listing and removing
// both start from the note IDs that FindPrograms returns and open the database without creating
// it. Listing also shows documents whose schedule cannot be used, and removal by name reaches them
// too.
constexpr const char* kNamesDb = "names.nsf";

std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

STATUS SetList(NOTEHANDLE note, const char* item, const std::vector<std::string>& values) {
  std::vector<const char*> texts;
  for (const std::string& v : values) texts.push_back(v.c_str());
  return ERR(NSFItemSetTextList(note, item, texts.data(), WORD(texts.size())));
}

// Reads the stored name without checking the rest of the schedule, so a document that ReadSchedule
// rejects can still be listed and removed by its program name.
std::string ProgramNameOf(NOTEHANDLE note) {
  char name[256] = {0};
  NSFItemGetText(note, ks::kProgramNameItem, name, sizeof name);
  return name;
}

// "NT" and eight hex digits: a note ID; anything else names a program.
bool IsNoteIdText(const std::string& text) {
  // Two letters plus eight digits make the length of 10, and testing it first keeps the later
  // steps in range. "NT000008F6" passes in either case of letters; "nt12" is taken as a program
  // name.
  if (text.size() != 10 || !EqualsNoCase(text.substr(0, 2), "NT")) return false;
  for (size_t i = 2; i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// ---- program add --------------------------------------------------------------

struct AddArgs {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> times;
  // This full week stands when --days is not given.
  std::vector<std::string> days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  int every = 0;
  bool disabled = false;
  bool json = false;
};

// The arguments go through BuildSchedule and come back as a parsed schedule, and the items are
// written from that, not from the raw arguments.
int RunAdd(const AddArgs& a) {
  ks::ScheduleTexts texts;
  texts.program = a.program;
  texts.arguments = a.arguments;
  // ScheduleTexts takes the flag as text, in the same "0" and "1" that are stored in the item
  // below.
  texts.enabled = a.disabled ? "0" : "1";
  texts.times = a.times;
  texts.days = a.days;
  texts.interval = a.every;
  ks::Schedule schedule;
  // An empty reason means the schedule was accepted. This runs before the data directory is
  // opened, so a refused schedule does not create names.nsf.
  if (std::string why = ks::BuildSchedule(texts, &schedule); !why.empty())
    return UsageError("program add: " + why);
  if (int rc = OpenDataDir()) return rc;
  Db db;
  if (STATUS s = db.OpenOrCreate(kNamesDb)) return Fail(s, "cannot open names.nsf");
  Note note;
  if (STATUS s = note.Create(db.get())) return Fail(s, "cannot create a note in names.nsf");
  // Stored in their plain forms: the times and days as the server reads
  // them back, in order.
  std::vector<std::string> times, days = ks::DayTexts(schedule.days);
  for (int t : schedule.times) times.push_back(ks::TimeOfDayText(t));
  // NSFItemSetNumber reads through a pointer to a NUMBER, so the interval is copied into one
  // first.
  NUMBER interval = schedule.interval;
  // The setters run while this array is being initialized, in the order written, and each result
  // is kept beside its item name. A failure does not stop the later setters, but the loop below
  // returns on the first one before the note is stored. Without arguments that item is not written
  // at all, and its entry counts as a success.
  struct {
    const char* item;
    STATUS status;
  } sets[] = {
      {"Form", ERR(NSFItemSetText(note.get(), "Form", ks::kProgramForm, MAXWORD))},
      {ks::kProgramNameItem,
       ERR(NSFItemSetText(note.get(), ks::kProgramNameItem, schedule.program.c_str(), MAXWORD))},
      {ks::kArgumentsItem,
       schedule.arguments.empty()
           ? STATUS{NOERROR}
           : SetList(note.get(), ks::kArgumentsItem, schedule.arguments)},
      {ks::kEnabledItem,
       ERR(NSFItemSetText(note.get(), ks::kEnabledItem, schedule.enabled ? "1" : "0", MAXWORD))},
      {ks::kTimesItem, SetList(note.get(), ks::kTimesItem, times)},
      {ks::kDaysItem, SetList(note.get(), ks::kDaysItem, days)},
      {ks::kIntervalItem, ERR(NSFItemSetNumber(note.get(), ks::kIntervalItem, &interval))},
  };
  for (const auto& set : sets)
    if (set.status != NOERROR) return Fail(set.status, std::string("cannot set ") + set.item);
  if (STATUS s = ERR(NSFNoteUpdate(note.get(), 0)))
    return Fail(s, "cannot store the Program document of " + schedule.program);
  PrintStored(note.get(), a.json);
  return kExitOk;
}

// ---- program ls ----------------------------------------------------------------

int RunLs(bool json) {
  if (int rc = OpenDataDir()) return rc;
  Db db;
  if (STATUS s = db.Open(kNamesDb)) return Fail(s, "cannot open names.nsf");
  std::vector<NOTEID> ids;
  if (STATUS s = ks::FindPrograms(db.get(), &ids)) return Fail(s, "cannot search names.nsf");
  nlohmann::json out = nlohmann::json::array();
  // Taken once, so the next starts of all rows are worked out from the same moment.
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (!json)
    std::printf("%-10s  %-16s %-7s %-24s %-27s %-5s %-19s %s\n", "Note", "Program", "Enabled",
                "Times", "Days", "Every", "Next start", "Arguments");
  for (NOTEID id : ids) {
    Note note;
    STATUS s = ERR(NSFNoteOpen(db.get(), id, 0, note.out()));
    if (s == ERR_NOTE_NOT_FOUND) continue;  // deleted since the search
    if (s != NOERROR) return Fail(s, "cannot open " + NoteIdText(id));
    ks::Schedule sc;
    // An empty problem means sc is filled and may be used. Otherwise the document is still listed,
    // with the reason in place of its schedule.
    std::string problem = ks::ReadSchedule(note.get(), &sc);
    // These four keys are in each JSON object; the schedule keys are added below only when there
    // is no problem, so a reader of the JSON should test "problem" first.
    nlohmann::json one = {{"noteid", NoteIdText(id)},
                          {"unid", UnidText(NoteUnid(note.get()))},
                          {"program", problem.empty() ? sc.program : ProgramNameOf(note.get())},
                          {"problem", problem}};
    std::string nextText;
    if (problem.empty()) {
      std::vector<std::string> times;
      for (int t : sc.times) times.push_back(ks::TimeOfDayText(t));
      // A disabled program gets -1, the same as one with no next start: both show "-" in the table
      // and null in the JSON.
      int64_t next = sc.enabled ? ks::NextStartTime(sc, now) : -1;
      nextText = next < 0 ? "-" : ks::LocalTimeText(next);
      one["arguments"] = sc.arguments;
      one["enabled"] = sc.enabled;
      one["times"] = times;
      one["days"] = ks::DayTexts(sc.days);
      one["interval"] = sc.interval;
      one["next"] = next < 0 ? nlohmann::json(nullptr) : nlohmann::json(nextText);
      if (!json)
        std::printf("%-10s  %-16s %-7s %-24s %-27s %-5d %-19s %s\n", NoteIdText(id).c_str(),
                    sc.program.c_str(), sc.enabled ? "yes" : "no", Joined(times, ",").c_str(),
                    Joined(ks::DayTexts(sc.days), ",").c_str(), sc.interval, nextText.c_str(),
                    Joined(sc.arguments, " ").c_str());
    } else if (!json) {
      std::printf("%-10s  %-16s not used: %s\n", NoteIdText(id).c_str(),
                  ProgramNameOf(note.get()).c_str(), problem.c_str());
    }
    out.push_back(std::move(one));
  }
  if (json) PrintJson(out);
  return kExitOk;
}

// ---- program rm ----------------------------------------------------------------

struct RmArgs {
  std::string what;
  bool json = false;
};

// Works in two passes: first collect the matching IDs, then delete them. An error while opening or
// comparing notes thus returns before anything has been removed.
int RunRm(const RmArgs& a) {
  bool byId = IsNoteIdText(a.what);
  NoteRef ref;
  if (byId && !ParseNoteRef(a.what, &ref)) return BadNoteArgument(a.what);
  if (!byId) {
    // A name that could not be a program's is refused here as a usage error, before the database
    // is opened.
    if (std::string why = ks::CheckProgramName(a.what); !why.empty())
      return UsageError("program rm: " + why);
  }
  if (int rc = OpenDataDir()) return rc;
  Db db;
  if (STATUS s = db.Open(kNamesDb)) return Fail(s, "cannot open names.nsf");
  std::vector<NOTEID> ids, gone;
  if (STATUS s = ks::FindPrograms(db.get(), &ids)) return Fail(s, "cannot search names.nsf");
  for (NOTEID id : ids) {
    if (byId) {
      // The ID has to be among the Program documents found. The ID of a Person note, say, matches
      // nothing and ends in the error below, so this command cannot delete other kinds of
      // documents.
      if (id == ref.id) gone.push_back(id);
      continue;
    }
    Note note;
    STATUS s = ERR(NSFNoteOpen(db.get(), id, 0, note.out()));
    if (s == ERR_NOTE_NOT_FOUND) continue;
    if (s != NOERROR) return Fail(s, "cannot open " + NoteIdText(id));
    // Compared without regard to case, and each document with that name is taken, not just the
    // first.
    if (EqualsNoCase(ProgramNameOf(note.get()), a.what)) gone.push_back(id);
  }
  if (gone.empty())
    return Fail(byId ? a.what + " is not a Program document of names.nsf"
                     : "no Program document names " + a.what);
  nlohmann::json out = nlohmann::json::array();
  for (NOTEID id : gone) {
    // The first failed delete ends the command, and the documents deleted before it stay deleted.
    // In text mode their IDs have already been printed; the JSON array is printed only after the
    // last delete.
    if (STATUS s = ERR(NSFNoteDelete(db.get(), id, 0)))
      return Fail(s, "cannot delete " + NoteIdText(id));
    if (!a.json) std::printf("%s\n", NoteIdText(id).c_str());
    out.push_back(NoteIdText(id));
  }
  if (a.json) PrintJson(out);
  return kExitOk;
}

void AddProgramCommands(CLI::App& app) {
  CLI::App* program = app.add_subcommand("program", "The schedule of programs in names.nsf");
  program->require_subcommand(1);
  {
    auto a = std::make_shared<AddArgs>();
    CLI::App* c = program->add_subcommand(
        "add", "Add a Program document: the server starts NAME with ARGS at the times given");
    c->add_option("NAME", a->program, "Program file name (where the server finds its tasks)")
        ->required();
    c->add_option("ARGS", a->arguments, "Arguments of the program (after -- when one starts with -)");
    // With extra arguments off, each --at takes a single word, split at its commas. In "--at
    // 08:00,20:00 compact" the last word is therefore left for NAME and not read as a third time;
    // --days works the same way.
    c->add_option("--at", a->times, "Times of day, HH:MM or HH:MM:SS (repeat, or A,B)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->required();
    c->add_option("--days", a->days, "Days: Mon Tue Wed Thu Fri Sat Sun (default: every day)")
        ->delimiter(',')
        ->allow_extra_args(false);
    c->add_option("--every", a->every,
                  "Repeat every N minutes from each time to the next (0: only at the times)");
    c->add_flag("--disabled", a->disabled, "Store the document disabled (kept, not run)");
    c->add_flag("--json", a->json, "Print {\"noteid\",\"unid\"}");
    OnRun(c, [a] { return RunAdd(*a); });
  }
  {
    // The flag is shared for the same reason as the argument structs: the parser sets it after
    // this function has returned.
    auto json = std::make_shared<bool>(false);
    CLI::App* c = program->add_subcommand("ls", "List the Program documents and their next starts");
    c->add_flag("--json", *json, "Print a JSON array");
    OnRun(c, [json] { return RunLs(*json); });
  }
  {
    auto a = std::make_shared<RmArgs>();
    CLI::App* c = program->add_subcommand(
        "rm", "Remove the Program documents of a program, or one by its note ID (NTxxxxxxxx)");
    c->add_option("WHAT", a->what, "Program name or note ID")->required();
    c->add_flag("--json", a->json, "Print the removed note IDs as a JSON array");
    OnRun(c, [a] { return RunRm(*a); });
  }
}

NSF_COMMAND_GROUP(program, AddProgramCommands);

}  // namespace
}  // namespace nsf
