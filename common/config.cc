// config.cc - the configuration loader and its field table.
#include "common/config.h"

#include <array>
#include <cstring>
#include <string>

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
  if (alen != std::strlen(b)) return false;
  for (std::size_t i = 0; i < alen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Appends the entries of a text list, each followed by `separator`, as long
// as entry, separator and terminator fit; an entry that does not fit is
// skipped and later ones are still tried.
void ReadList(NOTEHANDLE note, const FieldInfo& f, char* field, std::size_t entry_max,
              char separator) {
  field[0] = '\0';
  std::size_t used = 0;
  const WORD entries = NSFItemGetTextListEntries(note, f.name);
  std::string entry(entry_max + 1, '\0');
  for (WORD i = 0; i < entries; ++i) {
    const WORD got = NSFItemGetTextListEntry(note, f.name, i, entry.data(),
                                             static_cast<WORD>(entry.size()));
    const std::size_t len = strnlen(entry.data(), got);
    if (used + len + 2 > f.size) continue;
    std::memcpy(field + used, entry.data(), len);
    used += len;
    field[used++] = separator;
    field[used] = '\0';
  }
}

void ReadField(NOTEHANDLE note, const FieldInfo& f, char* field) {
  switch (f.kind) {
    case FieldKind::kLines:
      ReadList(note, f, field, 1023, '\r');
      return;
    case FieldKind::kExtensions: {
      ReadList(note, f, field, 510, ';');
      const std::size_t len = std::strlen(field);
      if (len > 0 && field[len - 1] == ';') field[len - 1] = '\0';
      return;
    }
    case FieldKind::kText:
      break;
  }
  if (!f.translate) {
    NSFItemGetText(note, f.name, field, static_cast<WORD>(f.size));
    return;
  }
  std::string raw(f.size, '\0');
  const WORD len = NSFItemGetText(note, f.name, raw.data(), static_cast<WORD>(raw.size()));
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, raw.data(), len, field, static_cast<WORD>(f.size));
}

struct ProcessConfig {
  ConfigTask task = ConfigTask::kMail;
  const char* form = kMailForm;
  ConfigRecord record{};
};

ProcessConfig& Process() {
  static ProcessConfig config;
  return config;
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
  Process().task = task;
  Process().form = form != nullptr ? form : FormFor(task, nullptr);
}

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
  if (STATUS s = ERR(NSFNoteOpen(db, match->ID.NoteID, 0, &note))) return s;

  std::size_t count = 0;
  const FieldInfo* fields = TaskFields(pc.task, &count);
  for (std::size_t i = 0; i < count; ++i) {
    const FieldInfo& f = fields[i];
    // Only an item that is there replaces the field: a field a document
    // lacks keeps what the defaults or an earlier document gave it.
    if (NSFItemInfo(note, f.name, static_cast<WORD>(std::strlen(f.name)), nullptr, nullptr,
                    nullptr, nullptr) != NOERROR) {
      continue;
    }
    ReadField(note, f, FieldOf(&pc.record, f));
  }
  if (pc.task == ConfigTask::kDatabase &&
      NSFItemInfo(note, "ScanDirectory", 13, nullptr, nullptr, nullptr, nullptr) == NOERROR) {
    CopyField(pc.record.DetachTemp, sizeof pc.record.DetachTemp, pc.record.ScanDirectory);
  }
  if (pc.task != ConfigTask::kMail) {
    CopyField(pc.record.ErrorLog, sizeof pc.record.ErrorLog, kLogDatabase);
  }
  return ERR(NSFNoteClose(note));
}

STATUS LoadConfiguration() {
  SetDefaults();
  DBHANDLE db = NULLHANDLE;
  if (STATUS s = ERR(NSFDbOpen(kConfigDatabase, &db))) return s;

  const std::string formula = std::string("Form=\"") + Process().form + "\"";
  FORMULAHANDLE hformula = NULLHANDLE;
  WORD formula_len = 0, line = 0, column = 0, offset = 0, length = 0;
  STATUS compile_error = NOERROR;
  STATUS s = ERR(NSFFormulaCompile(nullptr, 0, formula.c_str(),
                                   static_cast<WORD>(formula.size()), &hformula, &formula_len,
                                   &compile_error, &line, &column, &offset, &length));
  if (s != NOERROR) {
    NSFDbClose(db);
    return s;
  }
  s = ERR(NSFSearch(db, hformula, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, ReadConfigDocument,
                    &db, nullptr));
  OSMemFree(hformula);
  if (s != NOERROR) {
    NSFDbClose(db);
    return s;
  }
  return ERR(NSFDbClose(db));
}

}  // namespace kd::config
