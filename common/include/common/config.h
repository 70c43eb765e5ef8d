// config.h - the configuration of the scan tasks, read from kdconf.nsf.
//
// Each task reads the documents of its own form: the mail task
// "MailConfiguration", the replication task "ReplicationConfiguration", the
// database task "PrescheduledConfiguration" when started as plansweep and
// "OnDemand" otherwise. One loader and one field reader serve all three;
// what differs per task (which fields are read, a few sizes and defaults,
// which fields are lists) is in the field table (config.cc), not in code.
//
// The record is process-wide, cleared and refilled with the defaults on every
// load, then read by the task's one thread without locking. Every text is
// NUL-terminated and cut to its field's size.
//
// Failure policy: a load that fails (kdconf.nsf missing, not a database or
// damaged, the search failing, a document that will not open) changes
// nothing: the record keeps the last configuration that loaded, and one
// server log line says so when loading starts failing, or fails for another
// reason, and one more when it loads again. A task whose configuration never
// loaded can tell (ConfigurationUsable) and must not act on the defaults as
// if an administrator had chosen them. A value the loader cuts to fit is
// logged once while that cut persists. The same field table checks what the
// administrator's tool stores (CheckSetting), so a value that would be cut,
// or that the tasks do not know, is refused before it is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/notes.h"

namespace kd::config {

enum class ConfigTask { kMail, kReplication, kDatabase };

inline constexpr char kConfigDatabase[] = "kdconf.nsf";
inline constexpr char kLogDatabase[] = "kdvlog.nsf";
inline constexpr char kMailForm[] = "MailConfiguration";
inline constexpr char kReplicationForm[] = "ReplicationConfiguration";
inline constexpr char kScheduledForm[] = "PrescheduledConfiguration";
inline constexpr char kOnDemandForm[] = "OnDemand";

// What ActionOnVirus and ActionOnNonClean say, by their first character.
// ActionOnVirus knows all four (any other letter passes, as "P" does);
// ActionOnNonClean all but kClean, and kNone for an empty or other value.
enum class Action : char {
  kClean = 'A',
  kDelete = 'D',
  kQuarantine = 'Q',
  kPass = 'P',
  kNone = '\0',
};

// What FileType says, by its first character.
enum class FileTypeSetting : char { kAll = '0', kByExtension = '1', kNone = '2' };

// The switches of a configuration, decoded from the record once per load;
// the tasks act on these, the texts they read from the record itself.
struct TaskSettings {
  Action on_virus = Action::kPass;         // ActionOnVirus: A, D, Q; else P
  Action on_non_clean = Action::kNone;     // ActionOnNonClean: D, Q, P; else none
  FileTypeSetting file_type = FileTypeSetting::kAll;  // 0 all, 2 none, else by extension
  bool copy_infected = false;              // ActionOnInfectedFile "K"
  bool notify_admins = false;              // AdminYN "1"
  bool notify_sender = false;              // SenderYN "1"
  bool notify_recipients = false;          // RecepientYN "1"
  bool subject_marks = true;               // MessagesYN not empty ("0" too)
  bool encrypted_mark = false;             // EncryptYN not empty
  bool log_encrypted = false;              // LogOnEncrypted not beginning with "N"
  bool tell_cleaned = false;               // MailNotInfected not empty
};

// The record's switches as the tasks act on them.
TaskSettings DecodeSettings(const struct ConfigRecord& cfg);

// The longest list entry the loader takes: a line of a message list, and an
// entry of FileExtensions. Longer entries are cut to this.
inline constexpr std::size_t kMaxLineEntry = 1023;
inline constexpr std::size_t kMaxExtensionEntry = 510;

// The configuration record. Member names are the item names of the forms;
// sizes include the terminator. A task reads only the fields it knows (see
// the field table); the rest keep their defaults.
struct ConfigRecord {
  char ScannerFile[512];
  char ScanParameter[512];
  char DetachTemp[512];               // temporary directory (mail, database)
  char RepDetachTemp[512];            // temporary directory (replication)
  char MailDBFile[512];
  char DeleteDoc[10];
  char ErrorLog[512];
  char MessageString[512];
  char ActionOnInfectedFile[10];      // "K": copy infected documents to the log
  char MessagesUserGroup[4096];       // administrators, ","-separated
  char MessagesAdmin[4096];           // list: entries joined, each + "\r"
  char MessagesSender[4096];          // list in the mail task
  char MessagesRecepient[4096];       // list in the mail task
  char MessagesNotInfected[512];
  char MessagesEncrypt[512];
  char MailInOutUserGroup[512];
  char MailInOutSender[512];
  char MailInOutRecepient[512];
  char MailNotInfected[512];
  char MailSaveInFile[512];
  char MailLogFindVirus[512];
  char MessagesLogFindVirus[512];     // quarantine directory
  char ScanParameterAdditional[512];
  char ScanParameterRepair[512];
  char ScanDatabase[4096];            // the mail task reads at most 2095 bytes
  char ScanDatabaseDirectories[4096];
  char ScanDirectory[4096];
  char ScanDirsRecursive[512];
  char FileType[10];
  char FileExtensions[512];           // list: entries joined with ";"
  char AdminYN[10];
  char SenderYN[10];
  char RecepientYN[10];
  char MessagesYN[10];
  char EncryptYN[10];
  char LogOnEncrypted[10];
  char ActionOnVirus[10];
  char ActionOnNonClean[10];
  NOTEID note_id;                     // configuration document read last, or 0
};

// How a field is read.
enum class FieldKind {
  kText,        // the item's text, cut to the field size
  kLines,       // text list: each entry (<= 1023 bytes) + "\r" while it fits
  kExtensions,  // text list: entries (<= 510 bytes) joined with ";"
};

// One row of the field table, for one task.
struct FieldInfo {
  const char* name;     // item name
  std::size_t offset;   // of the field in ConfigRecord
  std::size_t size;     // bytes the task uses, terminator included
  FieldKind kind;
  const char* value;    // default
  bool translate;       // converted from the platform's character set
};

// The fields a task reads, in reading order. *count gets their number.
const FieldInfo* TaskFields(ConfigTask task, std::size_t* count);
// The row for a field name (exact case) of that task, or nullptr.
const FieldInfo* FindField(ConfigTask task, const char* name);

// The form a task reads. `program` matters only for the database task: the
// program path (argument 0), whose base name without directory ('/' or '\')
// and extension, compared ignoring case, selects the scheduled form when it
// is "plansweep".
const char* FormFor(ConfigTask task, const char* program);
// The task whose documents a form holds (exact name), false when none.
bool TaskForForm(const char* form, ConfigTask* task);

// ---- the process-wide configuration ---------------------------------------

// The record every part of the task reads.
ConfigRecord& Config();

// Chooses the task and form of this process. Call once at start, before
// the first load. The form text must outlive the process (one of the forms
// above). Defaults to the mail task and its form. Forgets what loaded
// before: a record of another form is no configuration of this task.
void SelectTask(ConfigTask task, const char* form);

// True once a load of the selected task's configuration has succeeded in
// this process. Until then the record holds the defaults, which nobody
// chose: the mail task is to hold mail rather than pass it on them.
bool ConfigurationUsable();

// Whether loads report to the server log (failures, recovery, cuts); on by
// default. A tool that loads only to show the result turns it off.
void SetLoadLogging(bool on);

// Clears the record and sets the task's defaults.
void SetDefaults();

// Loads the configuration: defaults, then every document of the form in
// search order, each item present replacing the field (the last document
// with an item wins). After each document the replication and database
// tasks get ErrorLog "kdvlog.nsf"; the mail task sets it itself before each
// mail. No document of the form is a good load: the defaults stand.
// Answers the masked status (0 on success): the open of kdconf.nsf, the
// formula, the search, or a document that would not open. On failure the
// record holds the last configuration that loaded (the defaults when none
// has), never a half-read one; see the failure policy above for the log.
STATUS LoadConfiguration();

// The per-document routine of the search (the tasks export it as
// print_fields). `param` is the address of the open configuration
// database's handle. Answers 0 for a document that is not a match, the
// masked status of a note open that failed (ending the search), else the
// masked status of closing the note.
STATUS ReadConfigDocument(void* param, SEARCH_MATCH* match, ITEM_TABLE* summary);

// Defines the exported search routine print_fields of a task program, at
// file scope: KD_EXPORT_PRINT_FIELDS(). (The program must export its
// symbols, e.g. ENABLE_EXPORTS in CMake.)
#define KD_EXPORT_PRINT_FIELDS()                                                           \
  extern "C" __attribute__((visibility("default"))) STATUS print_fields(                   \
      void* param, SEARCH_MATCH* match, ITEM_TABLE* summary) {                             \
    return ::kd::config::ReadConfigDocument(param, match, summary);                        \
  }

// ---- checking a value before it is stored --------------------------------

// Whether `values` may be stored as the item `name` (exact case) of the
// task's form: one value for a text field (several are read joined with
// ";"), the entries for a list field. Refuses, with the reason in *reason
// (naming the field, what it holds and what would be lost):
// - ActionOnVirus not beginning with A, D, Q or P; ActionOnNonClean not
//   beginning with D, Q or P; FileType not beginning with 0, 1 or 2;
//   AdminYN, SenderYN, RecepientYN not beginning with 0 or 1; an empty
//   value only where it is the task's default (ActionOnNonClean; SenderYN
//   and RecepientYN outside the mail task);
// - a text longer than its field, a list entry longer than an entry may be,
//   entries that would be left out because the field is full, and in the
//   database task a ScanDirectory longer than DetachTemp, which it becomes.
// A name that is not a field of the task is not checked here (true).
// *reason is left unchanged on success. REQUIRES: reason is not null.
bool CheckSetting(ConfigTask task, const char* name, const std::vector<std::string>& values,
                  std::string* reason);

// ---- a new configuration database -----------------------------------------

// Writes one configuration document per form into the database `path`
// (created when missing), holding the defaults of its task as items, so that
// an administrator sees every setting. A form that already has a document is
// left alone. Items whose mere presence changes behaviour (ScanDirectory,
// and ScanDirsRecursive where its default is empty) are left out. Answers
// the masked status of the first failure; *written (optional) gets the
// number of documents written.
STATUS WriteDefaultConfiguration(const char* path, int* written);

}  // namespace kd::config
