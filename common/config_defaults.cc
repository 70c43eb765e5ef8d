// config_defaults.cc - the configuration documents of a new data directory.
#include <cstring>
#include <string>

#include "common/config.h"
#include "platform/toolkit.h"

namespace kd::config {
namespace {

struct FormDefaults {
  const char* form;
  ConfigTask task;
};
constexpr FormDefaults kForms[] = {{kMailForm, ConfigTask::kMail},
                                   {kReplicationForm, ConfigTask::kReplication},
                                   {kScheduledForm, ConfigTask::kDatabase},
                                   {kOnDemandForm, ConfigTask::kDatabase}};

// Items whose presence alone changes what a task does, so they are written
// only when the administrator sets them: ScanDirectory replaces the
// temporary directory even when empty; an empty ScanDirsRecursive differs
// from the database task's default "0".
bool LeftOut(const FieldInfo& f) {
  if (std::strcmp(f.name, "ScanDirectory") == 0) return true;
  return std::strcmp(f.name, "ScanDirsRecursive") == 0 && f.value[0] == '\0';
}

struct Probe {
  DBHANDLE db;
  bool found = false;
};

STATUS NoteFound(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) static_cast<Probe*>(param)->found = true;
  return NOERROR;
}

STATUS HasDocument(DBHANDLE db, const char* form, bool* found) {
  const std::string formula = std::string("Form=\"") + form + "\"";
  FORMULAHANDLE h = NULLHANDLE;
  WORD len = 0, line = 0, column = 0, offset = 0, length = 0;
  STATUS compile_error = NOERROR;
  STATUS s = ERR(NSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<WORD>(formula.size()),
                                   &h, &len, &compile_error, &line, &column, &offset, &length));
  if (s != NOERROR) return s;
  Probe probe{db};
  s = ERR(NSFSearch(db, h, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, NoteFound, &probe, nullptr));
  kd::tk::FreeQuietly(h);
  *found = probe.found;
  return s;
}

STATUS WriteDocument(DBHANDLE db, const FormDefaults& fd) {
  NOTEHANDLE note = NULLHANDLE;
  if (STATUS s = ERR(NSFNoteCreate(db, &note))) return s;
  STATUS s = ERR(NSFItemSetText(note, "Form", fd.form, MAXWORD));
  std::size_t count = 0;
  const FieldInfo* fields = TaskFields(fd.task, &count);
  for (std::size_t i = 0; s == NOERROR && i < count; ++i) {
    const FieldInfo& f = fields[i];
    if (LeftOut(f)) continue;
    if (f.kind == FieldKind::kText) {
      s = ERR(NSFItemSetText(note, f.name, f.value, MAXWORD));
    } else {
      // List fields start as empty lists, so they are edited as lists.
      s = ERR(NSFItemSetTextList(note, f.name, nullptr, 0));
    }
  }
  // The hook reads its replication selection from the same document; an
  // empty selection reports nothing, as no item does.
  if (s == NOERROR && fd.task == ConfigTask::kReplication) {
    s = ERR(NSFItemSetText(note, "SelectReplication", "", MAXWORD));
  }
  if (s == NOERROR) s = ERR(NSFNoteUpdate(note, 0));
  kd::tk::CloseNoteQuietly(note);
  return s;
}

}  // namespace

STATUS WriteDefaultConfiguration(const char* path, int* written) {
  if (written != nullptr) *written = 0;
  DBHANDLE db = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen(path, &db));
  if (s == ERR_FILE_NOT_FOUND) {
    if ((s = ERR(NSFDbCreate(path, DBCLASS_NOTEFILE, FALSE))) != NOERROR) return s;
    s = ERR(NSFDbOpen(path, &db));
  }
  if (s != NOERROR) return s;
  for (const FormDefaults& fd : kForms) {
    bool found = false;
    if ((s = HasDocument(db, fd.form, &found)) != NOERROR) break;
    if (found) continue;
    if ((s = WriteDocument(db, fd)) != NOERROR) break;
    if (written != nullptr) ++*written;
  }
  const STATUS close = ERR(NSFDbClose(db));
  return s != NOERROR ? s : close;
}

}  // namespace kd::config
