// config.cc - the configuration loader and its field table.
#include "common/config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "platform/toolkit.h"

namespace kd::config {
namespace {

// Readers of a field.
constexpr unsigned kM = 1, kR = 2, kD = 4, kAll = kM | kR | kD;

// One field as the forms define it, with what differs per task.
struct Row {
  const char* name;
  std::size_t offset;
  unsigned readers;
  std::size_t size_m;       // bytes the mail task uses (0: the buffer's size)
  FieldKind kind_m;         // how the mail task reads it
  FieldKind kind_rd;        // how the replication and database tasks read it
  const char* default_m;
  const char* default_r;
  const char* default_d;
  bool translate;
};

#define KD_FIELD(f) #f, offsetof(ConfigRecord, f)
constexpr FieldKind T = FieldKind::kText, L = FieldKind::kLines, X = FieldKind::kExtensions;

// The fields in reading order.
constexpr Row kRows[] = {
    {KD_FIELD(ScannerFile), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(ScanParameter), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(DetachTemp), kM | kD, 0, T, T, "", "", "", true},
    {KD_FIELD(RepDetachTemp), kR, 0, T, T, "", "", "", true},
    {KD_FIELD(MailDBFile), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(DeleteDoc), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(ErrorLog), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MessageString), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(ActionOnInfectedFile), kAll, 0, T, T, "N", "N", "N", false},
    {KD_FIELD(MessagesUserGroup), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MessagesAdmin), kAll, 0, L, L, "", "", "", false},
    {KD_FIELD(MessagesSender), kAll, 0, L, T, "", "", "", false},
    {KD_FIELD(MessagesRecepient), kAll, 0, L, T, "", "", "", false},
    {KD_FIELD(MessagesNotInfected), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MessagesEncrypt), kM, 0, T, T, "", "", "", false},
    {KD_FIELD(MailInOutUserGroup), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MailInOutSender), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MailInOutRecepient), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MailNotInfected), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MailSaveInFile), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MailLogFindVirus), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(MessagesLogFindVirus), kAll, 0, T, T, "", "", "", true},
    {KD_FIELD(ScanParameterAdditional), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(ScanParameterRepair), kAll, 0, T, T, "", "", "", false},
    {KD_FIELD(ScanDatabase), kAll, 2096, T, T, "", "", "", false},
    {KD_FIELD(ScanDatabaseDirectories), kR | kD, 0, T, T, "", "", "", false},
    {KD_FIELD(ScanDirectory), kR | kD, 0, T, T, "", "", "", false},
    {KD_FIELD(ScanDirsRecursive), kR | kD, 0, T, T, "", "", "0", false},
    {KD_FIELD(FileType), kAll, 0, T, T, "0", "0", "0", false},
    {KD_FIELD(FileExtensions), kAll, 0, X, X, "", "", "", false},
    {KD_FIELD(AdminYN), kAll, 0, T, T, "0", "0", "0", false},
    {KD_FIELD(SenderYN), kAll, 0, T, T, "0", "", "", false},
    {KD_FIELD(RecepientYN), kAll, 0, T, T, "0", "", "", false},
    {KD_FIELD(MessagesYN), kAll, 0, T, T, "0", "0", "0", false},
    {KD_FIELD(EncryptYN), kM, 0, T, T, "", "", "", false},
    {KD_FIELD(LogOnEncrypted), kAll, 0, T, T, "N", "N", "N", false},
    {KD_FIELD(ActionOnVirus), kAll, 0, T, T, "P", "P", "P", false},
    {KD_FIELD(ActionOnNonClean), kAll, 0, T, T, "", "", "", false},
};
#undef KD_FIELD

constexpr std::size_t kRowCount = sizeof kRows / sizeof kRows[0];

// Buffer sizes of the record, by offset: the next field's offset minus this one's.
constexpr std::size_t BufferSize(std::size_t i) {
  return (i + 1 < kRowCount ? kRows[i + 1].offset : offsetof(ConfigRecord, note_id)) -
         kRows[i].offset;
}

// The table must follow the record field by field, so that BufferSize holds.
constexpr bool RowsFollowRecord() {
  std::size_t expected = 0;
  for (std::size_t i = 0; i < kRowCount; ++i) {
    if (kRows[i].offset != expected) return false;
    if (kRows[i].size_m > BufferSize(i)) return false;
    expected = kRows[i].offset + BufferSize(i);
  }
  return true;
}
static_assert(RowsFollowRecord(), "the field table must list every text field of the record in order");
static_assert(sizeof(ConfigRecord::ScanDatabase) == 4096 && sizeof(ConfigRecord::FileExtensions) == 512);

struct TaskTable {
  std::array<FieldInfo, kRowCount> fields;
  std::size_t count = 0;
};

TaskTable BuildTable(ConfigTask task) {
  const unsigned bit = task == ConfigTask::kMail ? kM : task == ConfigTask::kReplication ? kR : kD;
  TaskTable t{};
  for (std::size_t i = 0; i < kRowCount; ++i) {
    const Row& r = kRows[i];
    if (!(r.readers & bit)) continue;
    const bool mail = task == ConfigTask::kMail;
    t.fields[t.count++] = FieldInfo{
        r.name,
        r.offset,
        mail && r.size_m != 0 ? r.size_m : BufferSize(i),
        mail ? r.kind_m : r.kind_rd,
        mail ? r.default_m : task == ConfigTask::kReplication ? r.default_r : r.default_d,
        r.translate};
  }
  return t;
}

const TaskTable& Table(ConfigTask task) {
  static const TaskTable tables[3] = {BuildTable(ConfigTask::kMail),
                                      BuildTable(ConfigTask::kReplication),
                                      BuildTable(ConfigTask::kDatabase)};
  return tables[static_cast<int>(task)];
}

char* FieldOf(ConfigRecord* record, const FieldInfo& f) {
  return reinterpret_cast<char*>(record) + f.offset;
}

// Bounded copy: at most size-1 bytes, always terminated.
void CopyField(char* dst, std::size_t size, const char* src) {
  const std::size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool EqualsIgnoringCase(const char* a, std::size_t alen, const char* b) {
  return kd::tk::EqualNoCase(std::string_view(a, alen), b);
}

// ---- what a cut loses ------------------------------------------------------
//
// The loader logs these and the checker refuses with them, so that the
// administrator reads the same words in both places. `loading` chooses
// between what a load does and what it would do.

std::string Num(std::size_t n) { return std::to_string(n); }

// Bytes of `text` that a bounded copy keeps within `cap` bytes: never ends
// inside a UTF-8 character, as the platform's text reads do.
std::size_t KeptBytes(const std::string& text, std::size_t cap) { return kd::tk::Utf8Fit(text, cap); }

std::string TextCut(const FieldInfo& f, std::size_t full, std::size_t kept, bool loading) {
  return std::string(f.name) + " holds " + Num(f.size - 1) + " bytes; the value has " + Num(full) +
         ": everything after byte " + Num(kept) + (loading ? " is cut off" : " would be cut off");
}

std::string EntryCut(const FieldInfo& f, std::size_t index, std::size_t full, std::size_t kept,
                     std::size_t entry_max, bool loading) {
  return std::string(f.name) + ": entry " + Num(index + 1) + " has " + Num(full) +
         " bytes, an entry holds " + Num(entry_max) + ": everything after byte " + Num(kept) +
         (loading ? " is cut off" : " would be cut off");
}

// The database task also takes ScanDirectory as its temporary directory.
std::string ScanDirectoryCut(std::size_t full, std::size_t kept, bool loading) {
  return "ScanDirectory is also the temporary directory DetachTemp, which holds " +
         Num(sizeof ConfigRecord::DetachTemp - 1) + " bytes; the value has " + Num(full) +
         ": everything after byte " + Num(kept) +
         (loading ? " is cut off there" : " would be cut off there");
}

// Entries (index, length) that did not fit in the field.
using LeftOutEntries = std::vector<std::pair<std::size_t, std::size_t>>;

std::string LeftOut(const FieldInfo& f, const LeftOutEntries& entries, bool loading) {
  std::string list;
  for (const auto& [index, len] : entries) {
    if (!list.empty()) list += ", ";
    list += Num(index + 1) + " (" + Num(len) + " bytes)";
  }
  const bool one = entries.size() == 1;
  return std::string(f.name) + " holds " + Num(f.size - 1) +
         " bytes, each entry followed by its separator: " + (one ? "entry " : "entries ") + list +
         (one ? " does" : " do") + " not fit and " +
         (loading ? (one ? "is" : "are") : "would be") + " left out";
}

// Whether an entry of `len` bytes still fits after `used` bytes: the entry,
// its separator and the terminator.
bool EntryFits(std::size_t used, std::size_t len, std::size_t size) { return used + len + 2 <= size; }

// A copy of at most bufsize-1 bytes that answered `kept` may have been cut
// only when it came within a character (at most 4 bytes) of the bound.
bool MaybeCut(std::size_t kept, std::size_t bufsize) { return kept + 4 >= bufsize; }

// The whole text of an item or a list entry, to learn what a bounded read
// left out; items hold at most 64 KB.
std::string& WholeBuffer() {
  thread_local std::string buffer(0xFFFF, '\0');
  return buffer;
}
std::size_t WholeTextLength(NOTEHANDLE note, const char* name) {
  std::string& b = WholeBuffer();
  return NSFItemGetText(note, name, b.data(), static_cast<WORD>(b.size()));
}
std::size_t WholeEntryLength(NOTEHANDLE note, const char* name, WORD entry) {
  std::string& b = WholeBuffer();
  return NSFItemGetTextListEntry(note, name, entry, b.data(), static_cast<WORD>(b.size()));
}

// Appends the entries of a text list, each followed by `separator`, as long
// as entry, separator and terminator fit; an entry that does not fit is
// skipped and later ones are still tried. Cuts go to *cuts.
void ReadList(NOTEHANDLE note, const FieldInfo& f, char* field, std::size_t entry_max,
              char separator, std::vector<std::string>* cuts) {
  field[0] = '\0';
  std::size_t used = 0;
  LeftOutEntries left_out;
  const WORD entries = NSFItemGetTextListEntries(note, f.name);
  std::string entry(entry_max + 1, '\0');
  for (WORD i = 0; i < entries; ++i) {
    const WORD got = NSFItemGetTextListEntry(note, f.name, i, entry.data(),
                                             static_cast<WORD>(entry.size()));
    const std::size_t len = strnlen(entry.data(), got);
    if (MaybeCut(len, entry.size())) {
      const std::size_t whole = WholeEntryLength(note, f.name, i);
      if (whole > len) cuts->push_back(EntryCut(f, i, whole, len, entry_max, true));
    }
    if (!EntryFits(used, len, f.size)) {
      left_out.emplace_back(i, len);
      continue;
    }
    std::memcpy(field + used, entry.data(), len);
    used += len;
    field[used++] = separator;
    field[used] = '\0';
  }
  if (!left_out.empty()) cuts->push_back(LeftOut(f, left_out, true));
}

void ReadField(NOTEHANDLE note, const FieldInfo& f, char* field, std::vector<std::string>* cuts) {
  switch (f.kind) {
    case FieldKind::kLines:
      ReadList(note, f, field, kMaxLineEntry, '\r', cuts);
      return;
    case FieldKind::kExtensions: {
      ReadList(note, f, field, kMaxExtensionEntry, ';', cuts);
      const std::size_t len = std::strlen(field);
      if (len > 0 && field[len - 1] == ';') field[len - 1] = '\0';
      return;
    }
    case FieldKind::kText:
      break;
  }
  std::size_t read = 0;
  if (!f.translate) {
    read = NSFItemGetText(note, f.name, field, static_cast<WORD>(f.size));
  } else {
    std::string raw(f.size, '\0');
    read = NSFItemGetText(note, f.name, raw.data(), static_cast<WORD>(raw.size()));
    OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, raw.data(), static_cast<WORD>(read), field,
                static_cast<WORD>(f.size));
  }
  const std::size_t kept = std::strlen(field);
  const std::size_t whole = MaybeCut(read, f.size) ? WholeTextLength(note, f.name) : read;
  if (whole > kept) cuts->push_back(TextCut(f, whole, kept, true));
}

struct ProcessConfig {
  ConfigTask task = ConfigTask::kMail;
  const char* form = kMailForm;
  ConfigRecord record{};
  // Across loads.
  bool usable = false;                   // a load succeeded since SelectTask
  ConfigRecord good{};                   // what that load left, restored on failure
  bool log = true;
  // During one load.
  NOTEID unopened = 0;                   // a document that would not open
  std::vector<std::string> cuts;         // cuts made so far
};

// What was logged about loading, shared by the workers of a task, so a
// fault is logged once for the process, not once per worker.
struct LoadLog {
  std::mutex mu;
  std::string form;                      // the form it is about
  std::string failing;                   // the failure last logged; empty: loading works
  std::vector<std::string> logged_cuts;  // cuts logged, and made again by the last good load
};
LoadLog& TheLoadLog() {
  static LoadLog* log = new LoadLog();  // used until the process ends
  return *log;
}

// Per thread: each worker of a task loads the configuration before each of
// its documents and works on what it loaded.
ProcessConfig& Process() {
  thread_local std::unique_ptr<ProcessConfig> config = std::make_unique<ProcessConfig>();
  return *config;
}

std::string NoteIdText(NOTEID id) {
  char text[16];
  std::snprintf(text, sizeof text, "NT%08X", static_cast<unsigned>(id));
  return text;
}

std::string StatusText(STATUS status) {
  char text[256] = {0};
  const WORD n = OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
  char number[16];
  std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(ERR(status)));
  return n == 0 ? std::string("status ") + number : std::string(text, n) + " (" + number + ")";
}

// "Configuration kdconf.nsf, form MailConfiguration: ", the head of every
// line the loader logs.
std::string FormPrefix() {
  return std::string("Configuration ") + kConfigDatabase + ", form " + Process().form + ": ";
}

void Log(const std::string& text) {
  if (Process().log) AddInLogMessageText("%s", NOERROR, text.c_str());
}

}  // namespace

const FieldInfo* TaskFields(ConfigTask task, std::size_t* count) {
  const TaskTable& t = Table(task);
  if (count != nullptr) *count = t.count;
  return t.fields.data();
}

const FieldInfo* FindField(ConfigTask task, const char* name) {
  const TaskTable& t = Table(task);
  for (std::size_t i = 0; i < t.count; ++i) {
    if (std::strcmp(t.fields[i].name, name) == 0) return &t.fields[i];
  }
  return nullptr;
}

const char* FormFor(ConfigTask task, const char* program) {
  switch (task) {
    case ConfigTask::kMail:
      return kMailForm;
    case ConfigTask::kReplication:
      return kReplicationForm;
    case ConfigTask::kDatabase:
      break;
  }
  if (program == nullptr) return kOnDemandForm;
  const char* base = program;
  for (const char* p = program; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  const char* dot = std::strrchr(base, '.');
  const std::size_t len = dot != nullptr ? static_cast<std::size_t>(dot - base) : std::strlen(base);
  return EqualsIgnoringCase(base, len, "plansweep") ? kScheduledForm : kOnDemandForm;
}

bool TaskForForm(const char* form, ConfigTask* task) {
  struct Pair {
    const char* form;
    ConfigTask task;
  };
  static constexpr Pair kForms[] = {{kMailForm, ConfigTask::kMail},
                                    {kReplicationForm, ConfigTask::kReplication},
                                    {kScheduledForm, ConfigTask::kDatabase},
                                    {kOnDemandForm, ConfigTask::kDatabase}};
  for (const Pair& p : kForms) {
    if (std::strcmp(p.form, form) == 0) {
      *task = p.task;
      return true;
    }
  }
  return false;
}

ConfigRecord& Config() { return Process().record; }

void SelectTask(ConfigTask task, const char* form) {
  ProcessConfig& pc = Process();
  pc.task = task;
  pc.form = form != nullptr ? form : FormFor(task, nullptr);
  pc.usable = false;
  LoadLog& log = TheLoadLog();
  std::lock_guard<std::mutex> lock(log.mu);
  if (log.form != pc.form) {
    log.form = pc.form;
    log.failing.clear();
    log.logged_cuts.clear();
  }
}

bool ConfigurationUsable() { return Process().usable; }

void SetLoadLogging(bool on) { Process().log = on; }

void SetDefaults() {
  ProcessConfig& pc = Process();
  std::memset(&pc.record, 0, sizeof pc.record);
  std::size_t count = 0;
  const FieldInfo* fields = TaskFields(pc.task, &count);
  for (std::size_t i = 0; i < count; ++i) {
    CopyField(FieldOf(&pc.record, fields[i]), fields[i].size, fields[i].value);
  }
}

STATUS ReadConfigDocument(void* param, SEARCH_MATCH* match, ITEM_TABLE* /*summary*/) {
  if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
  ProcessConfig& pc = Process();
  const DBHANDLE db = *static_cast<DBHANDLE*>(param);
  pc.record.note_id = match->ID.NoteID;
  NOTEHANDLE note = NULLHANDLE;
  if (STATUS s = ERR(NSFNoteOpen(db, match->ID.NoteID, 0, &note))) {
    pc.unopened = match->ID.NoteID;
    return s;
  }

  std::size_t count = 0;
  const FieldInfo* fields = TaskFields(pc.task, &count);
  std::vector<std::string> cuts;
  for (std::size_t i = 0; i < count; ++i) {
    const FieldInfo& f = fields[i];
    // Only an item that is there replaces the field: a field a document
    // lacks keeps what the defaults or an earlier document gave it.
    if (NSFItemInfo(note, f.name, static_cast<WORD>(std::strlen(f.name)), nullptr, nullptr,
                    nullptr, nullptr) != NOERROR) {
      continue;
    }
    ReadField(note, f, FieldOf(&pc.record, f), &cuts);
  }
  if (pc.task == ConfigTask::kDatabase &&
      NSFItemInfo(note, "ScanDirectory", 13, nullptr, nullptr, nullptr, nullptr) == NOERROR) {
    CopyField(pc.record.DetachTemp, sizeof pc.record.DetachTemp, pc.record.ScanDirectory);
    const std::size_t whole = std::strlen(pc.record.ScanDirectory);
    const std::size_t kept = std::strlen(pc.record.DetachTemp);
    if (whole > kept) cuts.push_back(ScanDirectoryCut(whole, kept, true));
  }
  if (pc.task != ConfigTask::kMail) {
    CopyField(pc.record.ErrorLog, sizeof pc.record.ErrorLog, kLogDatabase);
  }
  for (const std::string& cut : cuts) {
    pc.cuts.push_back(FormPrefix() + "document " + NoteIdText(match->ID.NoteID) + ": " + cut);
  }
  return ERR(NSFNoteClose(note));
}

namespace {

enum class LoadStage { kOpen, kCompile, kSearch, kClose };

// Opens kdconf.nsf and reads every document of the form into the record.
// On failure *stage says which step failed.
STATUS ReadDatabase(LoadStage* stage) {
  DBHANDLE db = NULLHANDLE;
  *stage = LoadStage::kOpen;
  if (STATUS s = ERR(NSFDbOpen(kConfigDatabase, &db))) return s;

  const std::string formula = std::string("Form=\"") + Process().form + "\"";
  FORMULAHANDLE hformula = NULLHANDLE;
  WORD formula_len = 0, line = 0, column = 0, offset = 0, length = 0;
  STATUS compile_error = NOERROR;
  *stage = LoadStage::kCompile;
  STATUS s = ERR(NSFFormulaCompile(nullptr, 0, formula.c_str(),
                                   static_cast<WORD>(formula.size()), &hformula, &formula_len,
                                   &compile_error, &line, &column, &offset, &length));
  if (s != NOERROR) {
    kd::tk::CloseDbQuietly(db);  // the compile failure is what is reported
    return s;
  }
  *stage = LoadStage::kSearch;
  s = ERR(NSFSearch(db, hformula, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, ReadConfigDocument,
                    &db, nullptr));
  kd::tk::FreeQuietly(hformula);
  if (s != NOERROR) {
    kd::tk::CloseDbQuietly(db);  // the search failure is what is reported
    return s;
  }
  *stage = LoadStage::kClose;
  return ERR(NSFDbClose(db));
}

// A load failed: the record goes back to the last configuration that
// loaded (or the defaults, when none has), and the failure is logged unless
// it is the one logged last.
void LoadFailed(LoadStage stage, STATUS status) {
  ProcessConfig& pc = Process();
  if (pc.usable) {
    pc.record = pc.good;
  } else {
    SetDefaults();
  }
  std::string what;
  switch (stage) {
    case LoadStage::kOpen:
      what = "the database cannot be opened: ";
      break;
    case LoadStage::kCompile:
      what = "the selection of its documents cannot be compiled: ";
      break;
    case LoadStage::kSearch:
      what = pc.unopened != 0 ? "document " + NoteIdText(pc.unopened) + " cannot be opened: "
                              : std::string("the search for its documents failed: ");
      break;
    case LoadStage::kClose:
      break;
  }
  what += StatusText(status);
  LoadLog& log = TheLoadLog();
  std::lock_guard<std::mutex> lock(log.mu);
  if (what == log.failing) return;
  log.failing = what;
  const char* in_force = "; the last configuration that loaded stays in force";
  if (!pc.usable) {
    in_force = pc.task == ConfigTask::kMail
                   ? "; no configuration has loaded yet: mail is held"
                   : "; no configuration has loaded yet: the task has only its defaults";
  }
  Log(FormPrefix() + what + in_force);
}

// A load succeeded: it becomes the one restored on failure; a recovery and
// each cut not logged before are logged.
void Loaded() {
  ProcessConfig& pc = Process();
  const bool first = !pc.usable;
  pc.good = pc.record;
  pc.usable = true;
  LoadLog& log = TheLoadLog();
  std::lock_guard<std::mutex> lock(log.mu);
  if (!log.failing.empty()) {
    log.failing.clear();
    Log(FormPrefix() + (first ? "loads; " : "loads again; ") +
        (pc.record.note_id != 0 ? "its documents are in force"
                                : "it holds no document of the form: the defaults are in force"));
  }
  for (const std::string& cut : pc.cuts) {
    if (std::find(log.logged_cuts.begin(), log.logged_cuts.end(), cut) == log.logged_cuts.end()) {
      Log(cut);
    }
  }
  log.logged_cuts = pc.cuts;
}

}  // namespace

STATUS LoadConfiguration() {
  ProcessConfig& pc = Process();
  pc.cuts.clear();
  pc.unopened = 0;
  SetDefaults();
  LoadStage stage = LoadStage::kOpen;
  const STATUS s = ReadDatabase(&stage);
  // A close that fails after the search went through leaves a complete
  // record: that load counts, its status is still answered.
  if (s != NOERROR && stage != LoadStage::kClose) {
    LoadFailed(stage, s);
  } else {
    Loaded();
  }
  return s;
}

// ---- checking a value before it is stored --------------------------------

namespace {

constexpr char kVirusActions[] = {static_cast<char>(Action::kClean),
                                  static_cast<char>(Action::kDelete),
                                  static_cast<char>(Action::kQuarantine),
                                  static_cast<char>(Action::kPass), '\0'};
constexpr char kNonCleanActions[] = {static_cast<char>(Action::kDelete),
                                     static_cast<char>(Action::kQuarantine),
                                     static_cast<char>(Action::kPass), '\0'};
constexpr char kFileTypes[] = {static_cast<char>(FileTypeSetting::kAll),
                               static_cast<char>(FileTypeSetting::kByExtension),
                               static_cast<char>(FileTypeSetting::kNone), '\0'};
constexpr char kYesNo[] = "01";

// Fields the tasks read by their first character, and the characters they
// know. Any other character would be read as some default behaviour the
// administrator did not ask for (a mistyped action passes infected files).
struct FirstCharacterRule {
  const char* name;
  const char* known;
  const char* meaning;
};
constexpr FirstCharacterRule kFirstCharacterRules[] = {
    {"ActionOnVirus", kVirusActions, "A (clean), D (delete), Q (quarantine) or P (pass)"},
    {"ActionOnNonClean", kNonCleanActions, "D (delete), Q (quarantine) or P (pass)"},
    {"FileType", kFileTypes, "0 (every attachment), 1 (by extension) or 2 (none)"},
    {"AdminYN", kYesNo, "0 (no) or 1 (yes)"},
    {"SenderYN", kYesNo, "0 (no) or 1 (yes)"},
    {"RecepientYN", kYesNo, "0 (no) or 1 (yes)"},
};

bool CheckList(const FieldInfo& f, const std::vector<std::string>& entries, std::string* reason) {
  const std::size_t entry_max =
      f.kind == FieldKind::kLines ? kMaxLineEntry : kMaxExtensionEntry;
  std::size_t used = 0;
  LeftOutEntries left_out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t len = entries[i].size();
    if (len > entry_max) {
      *reason = EntryCut(f, i, len, KeptBytes(entries[i], entry_max), entry_max, false);
      return false;
    }
    if (!EntryFits(used, len, f.size)) {
      left_out.emplace_back(i, len);
      continue;
    }
    used += len + 1;
  }
  if (!left_out.empty()) {
    *reason = LeftOut(f, left_out, false);
    return false;
  }
  return true;
}

}  // namespace

bool CheckSetting(ConfigTask task, const char* name, const std::vector<std::string>& values,
                  std::string* reason) {
  const FieldInfo* f = FindField(task, name);
  if (f == nullptr) return true;
  if (f->kind != FieldKind::kText) return CheckList(*f, values, reason);

  // A text field reads a list as its entries joined with ";".
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ';';
    text += values[i];
  }
  if (text.size() > f->size - 1) {
    *reason = TextCut(*f, text.size(), KeptBytes(text, f->size - 1), false);
    return false;
  }
  constexpr std::size_t kDetachTempBytes = sizeof ConfigRecord::DetachTemp - 1;
  if (task == ConfigTask::kDatabase && std::strcmp(f->name, "ScanDirectory") == 0 &&
      text.size() > kDetachTempBytes) {
    // The loader copies it bytewise, so that is what it would keep.
    *reason = ScanDirectoryCut(text.size(), kDetachTempBytes, false);
    return false;
  }
  for (const FirstCharacterRule& rule : kFirstCharacterRules) {
    if (std::strcmp(rule.name, f->name) != 0) continue;
    // Empty is known only where it is the task's default (ActionOnNonClean,
    // for instance): storing it changes nothing the task does.
    if (text.empty() && f->value[0] == '\0') return true;
    if (text.empty()) {
      *reason = std::string(f->name) + " must begin with " + rule.meaning +
                "; an empty value is none of them (remove the item for the default \"" +
                f->value + "\")";
      return false;
    }
    if (std::strchr(rule.known, text[0]) == nullptr) {
      *reason = std::string(f->name) + " must begin with " + rule.meaning + "; \"" + text +
                "\" does not";
      return false;
    }
  }
  return true;
}

TaskSettings DecodeSettings(const ConfigRecord& cfg) {
  TaskSettings t;
  switch (cfg.ActionOnVirus[0]) {
    case 'A':
      t.on_virus = Action::kClean;
      break;
    case 'D':
      t.on_virus = Action::kDelete;
      break;
    case 'Q':
      t.on_virus = Action::kQuarantine;
      break;
    default:
      t.on_virus = Action::kPass;
      break;
  }
  switch (cfg.ActionOnNonClean[0]) {
    case 'D':
      t.on_non_clean = Action::kDelete;
      break;
    case 'Q':
      t.on_non_clean = Action::kQuarantine;
      break;
    case 'P':
      t.on_non_clean = Action::kPass;
      break;
    default:
      t.on_non_clean = Action::kNone;
      break;
  }
  switch (cfg.FileType[0]) {
    case '0':
      t.file_type = FileTypeSetting::kAll;
      break;
    case '2':
      t.file_type = FileTypeSetting::kNone;
      break;
    default:
      t.file_type = FileTypeSetting::kByExtension;
      break;
  }
  t.copy_infected = cfg.ActionOnInfectedFile[0] == 'K';
  t.notify_admins = cfg.AdminYN[0] == '1';
  t.notify_sender = cfg.SenderYN[0] == '1';
  t.notify_recipients = cfg.RecepientYN[0] == '1';
  t.subject_marks = cfg.MessagesYN[0] != '\0';
  t.encrypted_mark = cfg.EncryptYN[0] != '\0';
  t.log_encrypted = cfg.LogOnEncrypted[0] != 'N';
  t.tell_cleaned = cfg.MailNotInfected[0] != '\0';
  return t;
}

}  // namespace kd::config
