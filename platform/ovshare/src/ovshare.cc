// ovshare.cc - the seven operations: register and ask about the scan tasks'
// current notes, and the universal ID of a note as text.
//
// Paths are normalised before they are stored or compared: ASCII letters in
// lower case, '\' as '/', repeated separators and a leading "./" dropped,
// and a "server!!" prefix naming this server removed (the database task
// registers by network path, the hook asks by canonical path). A path that
// names another server keeps its prefix and so never matches a local one.
//
// A registration whose process has ended no longer counts: a task that
// crashed is working on nothing, and its note must not stay guarded.
#include "ovshare/ovshare.h"

#include <cstring>
#include <string_view>

#include "platform/toolkit.h"
#include "platform/unid.h"
#include "segment.h"

namespace kd::ovs {
namespace {

// Normalises `in` into out (kPathSize). False when it does not fit.
bool Normalize(const char* in, char* out) {
  size_t n = 0;
  const char* p = in;
  if (p[0] == '.' && (p[1] == '/' || p[1] == '\\')) p += 2;
  char prev = '\0';
  for (; *p; ++p) {
    char c = *p == '\\' ? '/' : *p;
    c = tk::LowerAscii(c);
    if (c == '/' && prev == '/') continue;
    if (n + 1 >= kPathSize) return false;
    out[n++] = c;
    prev = c;
  }
  out[n] = '\0';
  return true;
}

// Drops a "server!!" prefix when the server is this one.
const char* LocalPart(const char* path) {
  const char* bang = std::strstr(path, "!!");
  if (!bang) return path;
  char server[MAXUSERNAME] = {0};
  OSGetEnvironmentString("ServerName", server, sizeof server);
  size_t len = static_cast<size_t>(bang - path);
  if (server[0] && tk::EqualNoCase(server, std::string_view(path, len)))
    return bang + 2;
  return path;
}

// The worker of its task this thread is (ovs_set_worker); each worker has a
// registration of its own.
thread_local int t_worker = 0;

int32_t Register(Task task, int32_t noteID, const char* dbPath) {
  Segment* seg = Attach();
  if (!seg) return 0;
  char norm[kPathSize];
  bool keep = noteID != -1 && dbPath && Normalize(LocalPart(dbPath), norm);
  Slot* slot = &seg->slots[task][t_worker];
  LockSlot(slot);
  if (keep) {
    std::memcpy(slot->path, norm, sizeof norm);
    slot->noteID = noteID;
    slot->owner = tk::SelfProcess();
  } else {
    // -1 clears; so does a path too long to be kept, rather than keeping
    // a cut path that could match another database.
    slot->noteID = -1;
    slot->owner = tk::ProcessId{};
    slot->path[0] = '\0';
  }
  UnlockSlot(slot);
  return 1;
}

int32_t IsCurrent(Task task, int32_t noteID, const char* dbPath) {
  if (noteID == -1 || !dbPath) return 0;
  char norm[kPathSize];
  if (!Normalize(dbPath, norm)) return 0;
  Segment* seg = Attach();
  if (!seg) return 0;
  for (Slot& slot : seg->slots[task]) {
    LockSlot(&slot);
    bool match = slot.noteID == noteID && std::strcmp(slot.path, norm) == 0;
    tk::ProcessId owner = slot.owner;
    UnlockSlot(&slot);
    // The liveness check reads /proc, so it is made only on a match. A pid
    // used again by another process is not the task that registered.
    if (match && tk::IsLive(owner)) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kd::ovs

using namespace kd::ovs;

extern "C" {

int32_t ovs_set_worker(int32_t index) {
  if (index < 0 || index >= kMaxWorkers) return 0;
  t_worker = index;
  return 1;
}

int32_t ovs_mail_register(int32_t noteID, const char* dbPath) {
  return Register(kMailTask, noteID, dbPath);
}
int32_t ovs_mail_is_current(int32_t noteID, const char* dbPath) {
  return IsCurrent(kMailTask, noteID, dbPath);
}
int32_t ovs_rep_register(int32_t noteID, const char* dbPath) {
  return Register(kRepTask, noteID, dbPath);
}
int32_t ovs_rep_is_current(int32_t noteID, const char* dbPath) {
  return IsCurrent(kRepTask, noteID, dbPath);
}
int32_t ovs_db_register(int32_t noteID, const char* dbPath) {
  return Register(kDbTask, noteID, dbPath);
}
int32_t ovs_db_is_current(int32_t noteID, const char* dbPath) {
  return IsCurrent(kDbTask, noteID, dbPath);
}

STATUS ovs_note_unid_text(NOTEHANDLE hNote, char* retText) {
  if (!retText) return ERR_BAD_PARAM;
  retText[0] = '\0';
  DBHANDLE hDB = NULLHANDLE;
  NSFNoteGetInfo(hNote, _NOTE_DB, &hDB);
  if (hDB == NULLHANDLE) return ERR_INVALID_HANDLE;
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  // The form the administrator's tool shows and accepts.
  kd::UnidHexText(kd::UnidOfOid(oid), retText);
  return NOERROR;
}

}  // extern "C"
