// nsf.h - the core of the administrator's tool `nsf`: a registry of command
// groups and the helpers their commands share.
//
// A command group is one file tools/nsf/cmd_<group>.cc (the build picks up
// every such file) that adds its CLI11 subcommands and registers itself:
//
//   namespace {
//   void AddGreetCommands(CLI::App& app) {
//     CLI::App* greet = app.add_subcommand("greet", "Say hello to a database");
//     auto db = std::make_shared<std::string>();   // outlives the parse
//     greet->add_option("DB", *db, "Database path")->required();
//     nsf::OnRun(greet, [db] {
//       if (int rc = nsf::OpenDataDir()) return rc;  // platform up, or message printed
//       nsf::Db d;
//       if (STATUS s = d.Open(*db)) return nsf::Fail(s, "cannot open " + *db);
//       return nsf::kExitOk;
//     });
//   }
//   NSF_COMMAND_GROUP(greet, AddGreetCommands);
//   }  // namespace
//
// The chosen command runs once, after the whole command line has been parsed;
// it answers the process exit code. Errors are one line on standard error,
// "nsf: <what>: <platform status text>". Nothing here throws.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "platform/notes.h"
#include "platform/toolkit.h"

namespace nsf {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // an operation failed (message on stderr)
inline constexpr int kExitUsage = 2;   // the command line was not understood

// ---- registry -------------------------------------------------------------

using GroupFn = void (*)(CLI::App& app);
// Registers a command group; groups are added to the tool in name order.
struct GroupRegistration {
  GroupRegistration(const char* name, GroupFn add);
};
#define NSF_COMMAND_GROUP(name, fn) \
  static const ::nsf::GroupRegistration nsf_group_registration_##name(#name, fn)

// Makes `run` the action of a (leaf) subcommand.
void OnRun(CLI::App* command, std::function<int()> run);

// The global options: --data DIR (else $KELDOR_DATA, else the current
// directory) and --user NAME (else $KELDOR_USER, else notes.ini ServerName).
struct GlobalOptions {
  std::string dataDir;
  std::string user;
};
const GlobalOptions& Globals();

// Starts the platform on the data directory with the user (once; later
// calls answer at once). Answers kExitOk, or prints the error and answers
// its exit code. The core ends the platform after the command.
[[nodiscard]] int OpenDataDir();

// ---- errors ---------------------------------------------------------------

// The platform's text of a status (masked), with its number.
std::string StatusText(STATUS status);
// Prints "nsf: <what>: <status text>" and answers kExitFailed.
int Fail(STATUS status, std::string_view what);
// Prints "nsf: <message>" and answers kExitFailed.
int Fail(std::string_view message);
// Prints "nsf: <message>" and answers kExitUsage.
int UsageError(std::string_view message);

// ---- handles --------------------------------------------------------------

// An open database, closed when it goes.
class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  [[nodiscard]] STATUS Open(const std::string& path);
  // Opens, creating an empty database first when it does not exist.
  [[nodiscard]] STATUS OpenOrCreate(const std::string& path);
  DBHANDLE get() const { return h_; }

 private:
  DBHANDLE h_ = NULLHANDLE;
};

// An open note, closed when it goes.
class Note {
 public:
  Note() = default;
  ~Note();
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;
  [[nodiscard]] STATUS Create(DBHANDLE db);
  NOTEHANDLE get() const { return h_; }
  void Adopt(NOTEHANDLE h);     // takes ownership (closes the one held)
  NOTEHANDLE Release();         // gives ownership away
  NOTEHANDLE* out() { return &h_; }  // for calls that answer a new handle

 private:
  NOTEHANDLE h_ = NULLHANDLE;
};

// ---- notes on the command line ---------------------------------------------

// A note named on the command line: "NT0000000A" or a hex note ID ("A",
// "0xA"), a 32-digit universal ID, or the event form "n;n;n;n" (decimal
// universal ID words).
struct NoteRef {
  bool byUnid = false;
  NOTEID id = 0;
  UNID unid{};
};
// False (and *out untouched) when the text is none of those forms.
[[nodiscard]] bool ParseNoteRef(std::string_view text, NoteRef* out);
[[nodiscard]] STATUS OpenNoteRef(DBHANDLE db, const NoteRef& ref, WORD openFlags,
                                 NOTEHANDLE* out);
// Prints the usage error of a note argument that ParseNoteRef refused.
int BadNoteArgument(std::string_view text);
// Parses and opens; prints the error and answers its exit code on failure.
[[nodiscard]] int OpenNoteArg(DBHANDLE db, std::string_view text, Note* note);

// The "$File" item of the attachment named `name` (exact file name) and its
// file size; ERR_ITEM_NOT_FOUND when the note has none of that name.
[[nodiscard]] STATUS FindAttachment(NOTEHANDLE note, std::string_view name, BLOCKID* item,
                                    DWORD* size);

// "NAME=VALUE" split at the first '='; false when there is none or NAME is empty.
[[nodiscard]] bool SplitAssignment(std::string_view text, std::string* name, std::string* value);

// ---- text and JSON forms ---------------------------------------------------

std::string NoteIdText(NOTEID id);   // "NT%8.8X"
std::string UnidText(const UNID& u); // 32 upper-case hex digits, words in storage order
UNID NoteUnid(NOTEHANDLE note);      // the first 16 bytes of its originator ID
std::string TimeText(const TIMEDATE& t);  // "2026-12-18T14:20:00.00Z" (UTC); "" for no time
const char* TypeName(WORD dataType);      // "text", "textlist", ... "other"

// The JSON form of a note, as `nsf show --json` prints it:
// {"noteid","unid","class","modified","items":[...],"attachments":[...]}.
nlohmann::json NoteJson(NOTEHANDLE note);
// The attachments of a note: [{"name","size"}], from its "$File" items.
nlohmann::json AttachmentsJson(NOTEHANDLE note);
// Prints JSON on standard output (two-space indent, newline); invalid UTF-8
// in texts is replaced, never fatal.
void PrintJson(const nlohmann::json& value);

// ASCII letters compared without regard to case (names, forms, settings).
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return kd::tk::EqualNoCase(a, b);
}

}  // namespace nsf
