// nsf.cc - the core of `nsf`: global options, the command-group registry,
// the shared helpers of nsf.h, and main().
#include "nsf.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "notehook/event.h"
#include "platform/unid.h"
#include "platform/toolkit.h"

namespace nsf {
namespace {

// Runs one command of the tool, from the command line to the exit code. Static registration
// objects fill the group list before main, which sorts a copy and lets each group add its
// subcommands. Parsing only stores the chosen action; main then runs it, checks that its output
// was written and ends the platform if the command started it. The other functions serve the
// commands: error lines paired with exit codes, owners for database and note handles, and
// conversions between note arguments, IDs, times and text.
struct Group {
  const char* name;
  GroupFn add;
};

// Registrations in other source files may run before this file's own statics are set up, so the
// list is made on first use. It is never deleted, so no exit-time destructor can pull it away.
std::vector<Group>& Groups() {
  static std::vector<Group>* groups = new std::vector<Group>();  // filled before main
  return *groups;
}

GlobalOptions& MutableGlobals() {
  static GlobalOptions options;
  return options;
}

// Holds the action between parsing and running; it stays empty until a command prepared by OnRun
// has been parsed.
std::function<int()>& Selected() {
  static std::function<int()> selected;
  return selected;
}

bool g_platform_up = false;

constexpr const char* kDescription =
    "nsf - the administrator's tool for the databases of a data directory.\n"
    "Every database path is relative to the data directory.";

// The stable output forms; scripts and tests rely on them.
constexpr const char* kFooter = R"(
Exit status: 0 success; 1 an operation failed; 2 the command line was not
understood (bad option, bad note argument). Errors are one line on stderr.

NOTE arguments: NT0000000A (note ID), a hex note ID (A or 0xA), a universal ID
of 32 hex digits, or the event form n;n;n;n (its four words in decimal).

put, set, person add, group add and mail send print one line: the note ID
as NT%8.8X, a blank, the universal ID (32 upper-case hex digits: the four
words in storage order, each %8.8X).
With --json: {"noteid":"NT0000000A","unid":"..."}.

ls --json: [{"noteid","unid","form","subject"}, ...] in note ID order.
show --json: {"noteid","unid","class":1,"modified":"2026-12-18T14:20:00.00Z",
  "items":[{"name","type","typecode","flags","value"}, ...],
  "attachments":[{"name","size"}, ...]}
  type (typecode): text (1280) value "..."; textlist (1281) ["...", ...];
  number (768) 1.5; time (1024) "YYYY-MM-DDTHH:MM:SS.ccZ" (UTC);
  object (3) {"name","size","compression","objectid"};
  composite (1) {"size", "text":["run", ...]} (text absent when undecodable);
  other (any other code) {"size","hex"}; a value cut short keeps its type
  and shows as {"size","hex"}. flags: the item flags as a number (1 sign,
  2 seal, 4 summary, 0x20 readers/writers, 0x40 names, 0x400 readers).
dbs --json: [{"path","title"}, ...] sorted by path; the path relative to the
  data directory with '\' separators, as the platform names databases.
The full description: docs/nsf.md.)";

}  // namespace

GroupRegistration::GroupRegistration(const char* name, GroupFn add) {
  Groups().push_back({name, add});
}

void OnRun(CLI::App* command, std::function<int()> run) {
  // The callback fires inside the parse and only notes the action. Running it there would mix
  // exceptions of the command with the parser's own error handling in main.
  command->final_callback([run = std::move(run)] { Selected() = run; });
}

const GlobalOptions& Globals() { return MutableGlobals(); }

int OpenDataDir() {
  // The flag is set only after a successful start. A failed start can therefore be tried again,
  // and main does not end a platform that never came up.
  if (g_platform_up) return kExitOk;
  const GlobalOptions& g = Globals();
  STATUS s = NotesInitDataDir(g.dataDir.empty() ? "." : g.dataDir.c_str(),
                              g.user.empty() ? nullptr : g.user.c_str());
  if (ERR(s) != NOERROR) {
    return Fail(s, "cannot use data directory " + (g.dataDir.empty() ? "." : g.dataDir));
  }
  g_platform_up = true;
  return kExitOk;
}

// ---- errors ---------------------------------------------------------------

std::string StatusText(STATUS status) {
  STATUS masked = ERR(status);
  char text[256] = {0};
  WORD n = OSLoadString(NULLHANDLE, masked, text, sizeof text);
  char number[16];
  std::snprintf(number, sizeof number, "0x%04X", masked);
  if (n == 0) return std::string("status ") + number;
  return std::string(text, n) + " (" + number + ")";
}

int Fail(STATUS status, std::string_view what) {
  // A string_view need not end in a zero byte, so its length is passed along for the format.
  std::fprintf(stderr, "nsf: %.*s: %s\n", int(what.size()), what.data(),
               StatusText(status).c_str());
  return kExitFailed;
}

int Fail(std::string_view message) {
  std::fprintf(stderr, "nsf: %.*s\n", int(message.size()), message.data());
  return kExitFailed;
}

int UsageError(std::string_view message) {
  std::fprintf(stderr, "nsf: %.*s\n", int(message.size()), message.data());
  return kExitUsage;
}

// ---- handles --------------------------------------------------------------

Db::~Db() {
  if (h_ != NULLHANDLE) kd::tk::CloseDbQuietly(h_);
}

STATUS Db::Open(const std::string& path) {
  if (h_ != NULLHANDLE) kd::tk::CloseDbQuietly(h_);
  // The handle is cleared before the call, so a failed open cannot leave the destructor a handle
  // that is already closed.
  h_ = NULLHANDLE;
  return ERR(NSFDbOpen(path.c_str(), &h_));
}

STATUS Db::OpenOrCreate(const std::string& path) {
  STATUS s = Open(path);
  // Only a missing file leads to creation; success and other errors go straight back to the
  // caller.
  if (s != ERR_FILE_NOT_FOUND) return s;
  s = ERR(NSFDbCreate(path.c_str(), DBCLASS_NOTEFILE, FALSE));
  // Another process may have made it meanwhile; opening settles it.
  if (s != NOERROR && s != ERR_DB_EXISTS) return s;
  return Open(path);
}

Note::~Note() {
  if (h_ != NULLHANDLE) kd::tk::CloseNoteQuietly(h_);
}

STATUS Note::Create(DBHANDLE db) {
  Adopt(NULLHANDLE);
  return ERR(NSFNoteCreate(db, &h_));
}

void Note::Adopt(NOTEHANDLE h) {
  // Adopting the handle already held must not close it, hence the second test. Adopting NULLHANDLE
  // just closes the current note, which is how Create starts.
  if (h_ != NULLHANDLE && h_ != h) kd::tk::CloseNoteQuietly(h_);
  h_ = h;
}

NOTEHANDLE Note::Release() {
  NOTEHANDLE h = h_;
  h_ = NULLHANDLE;
  return h;
}

// ---- notes on the command line ---------------------------------------------

namespace {

bool ParseHex(std::string_view text, DWORD* out) {
  // Eight digits fill the 32 bits exactly, so the shift below cannot lose any. For 1F, v goes from
  // 0 to 1 and then to 1 * 16 + 15 = 31.
  if (text.empty() || text.size() > 8) return false;
  DWORD v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | DWORD(d);
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseNoteRef(std::string_view text, NoteRef* out) {
  NoteRef ref;
  if (text.size() == 32) {
    if (!kd::UnidFromHexText(text, &ref.unid)) return false;
    ref.byUnid = true;
    *out = ref;
    return true;
  }
  // The event form, read as the mail task reads a mail event's text.
  if (text.find(';') != std::string_view::npos) {
    kd::event::UnidWords words;
    if (!kd::event::ParseMailText(text, &words)) return false;
    ref.byUnid = true;
    ref.unid = kd::event::UnidOf(words);
    *out = ref;
    return true;
  }
  std::string_view digits = text;
  // A prefix is dropped only when something follows it. A bare NT or 0x keeps its letters and is
  // then refused by ParseHex, while 0xA becomes A and gives note ID 10.
  if (digits.size() > 2 && (digits[0] == 'N' || digits[0] == 'n') &&
      (digits[1] == 'T' || digits[1] == 't')) {
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  DWORD id;
  if (!ParseHex(digits, &id) || id == 0) return false;  // 0 names no note
  ref.id = id;
  *out = ref;
  return true;
}

STATUS OpenNoteRef(DBHANDLE db, const NoteRef& ref, WORD openFlags, NOTEHANDLE* out) {
  if (ref.byUnid) return ERR(NSFNoteOpenByUNID(db, &ref.unid, openFlags, out));
  return ERR(NSFNoteOpen(db, ref.id, openFlags, out));
}

int BadNoteArgument(std::string_view text) {
  return UsageError("bad note argument '" + std::string(text) +
                    "' (want NT<hex>, a hex note ID or a 32-digit universal ID)");
}

int OpenNoteArg(DBHANDLE db, std::string_view text, Note* note) {
  NoteRef ref;
  // The text is parsed before the note is opened, so a malformed argument is a usage error (2) and
  // a note that cannot be opened is a failure (1). *note keeps its old handle in both cases.
  if (!ParseNoteRef(text, &ref)) return BadNoteArgument(text);
  NOTEHANDLE h = NULLHANDLE;
  if (STATUS s = OpenNoteRef(db, ref, 0, &h)) return Fail(s, "cannot open note " + std::string(text));
  note->Adopt(h);
  return kExitOk;
}

bool SplitAssignment(std::string_view text, std::string* name, std::string* value) {
  // Later equal signs belong to the value: A=b=c gives the name A and the value b=c, and N= gives
  // an empty value. Both outputs stay as they were on false.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  *name = std::string(text.substr(0, eq));
  *value = std::string(text.substr(eq + 1));
  return true;
}

// ---- text forms -----------------------------------------------------------

std::string NoteIdText(NOTEID id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "NT%8.8X", unsigned(id));
  return buf;
}

std::string UnidText(const UNID& u) { return kd::UnidHexText(u); }

UNID NoteUnid(NOTEHANDLE note) {
  ORIGINATORID oid{};
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  return kd::UnidOfOid(oid);
}

std::string TimeText(const TIMEDATE& t) {
  if (t.Innards[0] == 0 && t.Innards[1] == 0) return "";  // no time
  // Ticks are hundredths of a second: 123456789 splits into 1234567 seconds and 89 hundredths,
  // printed as 1970-01-15T06:56:07.89Z.
  uint64_t ticks = kd::tk::TimedateTicks(t);
  time_t secs = time_t(ticks / 100);
  struct tm tm {};
  if (!gmtime_r(&secs, &tm)) return "";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%02uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                unsigned(ticks % 100));
  return buf;
}

void PrintJson(const nlohmann::json& value) {
  std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace nsf

int main(int argc, char** argv) {
  CLI::App app{nsf::kDescription, "nsf"};
  app.require_subcommand(1);
  nsf::GlobalOptions& g = nsf::MutableGlobals();
  app.add_option("--data", g.dataDir, "Data directory (default: $KELDOR_DATA, else the current directory)")
      ->envname("KELDOR_DATA");
  app.add_option("--user", g.user, "User name (default: $KELDOR_USER, else notes.ini ServerName)");

  auto groups = nsf::Groups();
  // The order of static registration across source files is not fixed; sorting by name makes the
  // command order the same in every build.
  std::stable_sort(groups.begin(), groups.end(), [](const nsf::Group& a, const nsf::Group& b) {
    return std::strcmp(a.name, b.name) < 0;
  });
  for (const nsf::Group& group : groups) group.add(app);
  app.footer(nsf::kFooter);  // after the commands, so only the tool's own help has it

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser reports a help request as an exception too, with the success code; app.exit
    // prints the help and answers 0.
    if (e.get_exit_code() == int(CLI::ExitCodes::Success)) return app.exit(e);  // --help
    std::string message = e.what();
    // A word that names no command leaves the parser wanting one; say which.
    std::vector<std::string> rest = app.remaining(true);
    if (!rest.empty() && message.find("subcommand") != std::string::npos) {
      message = "unknown command '" + rest.front() + "' (see nsf --help)";
    }
    // Parser messages can span lines, but an error must stay one line on stderr.
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    return nsf::UsageError(message);
  }
  if (!nsf::Selected()) return nsf::UsageError("no command given (see nsf --help)");

  int rc;
  try {
    rc = nsf::Selected()();
  } catch (const std::exception& e) {
    rc = nsf::Fail(std::string("internal error: ") + e.what());
  }
  // Output a script did not get is a failure, not a success.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && rc == nsf::kExitOk) {
    rc = nsf::Fail("cannot write the output");
  }
  if (nsf::g_platform_up) NotesTerm();
  return rc;
}
