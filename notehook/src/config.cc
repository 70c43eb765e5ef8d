// config.cc - HookInit, HookTerm and the configuration read: the server's
// name and the replication selection from kdconf.nsf.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "notehook/notehook.h"
#include "rules.h"
#include "state.h"
#include "platform/toolkit.h"

namespace kd::notehook {

HookState& State() {
  static HookState state;
  return state;
}

namespace {

constexpr const char kConfigDb[] = "kdconf.nsf";
constexpr const char kConfigForm[] = "ReplicationConfiguration";

bool HasItem(NOTEHANDLE hNote, const char* name) {
  return NSFItemInfo(hNote, name, static_cast<WORD>(std::strlen(name)), nullptr, nullptr,
                     nullptr, nullptr) == NOERROR;
}

// The program of this process, as the kernel names it; "" when unknown.
void ProgramPath(char (&out)[4096]) {
  ssize_t n = readlink("/proc/self/exe", out, sizeof out - 1);
  // A path that fills the buffer may be cut; its base name cannot be trusted.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof out - 1) n = 0;
  out[n] = '\0';
}

// The server's own name. The library runs in every process that updates
// notes, and a client tool runs under its user's name, so the server's name
// comes from the settings; the process's name only where none is set.
void ReadServerName(HookState& st) {
  st.server_name[0] = '\0';
  char name[MAXUSERNAME] = {};
  if (OSGetEnvironmentString("ServerName", name, sizeof name) && name[0] != '\0') {
    std::memcpy(st.server_name, name, sizeof name);
    st.server_name[sizeof st.server_name - 1] = '\0';
    return;
  }
  if (SECKFMGetUserName(name) == NOERROR) {
    name[sizeof name - 1] = '\0';
    std::memcpy(st.server_name, name, sizeof name);
  }
}

// What becomes of a new mail whose event cannot be posted: read once here,
// never on the update path.
void ReadMailSettings(HookState& st) {
  st.release_unscanned = OSGetEnvironmentLong("MailReleaseUnscanned") == 1;
}

// How long a replication event waits for room in its queue; a value that is
// not a whole number of seconds in range keeps the default.
void ReadRepSettings(HookState& st) {
  st.rep_queue_wait_ms = kDefaultRepQueueWaitMs;
  char text[32] = {};
  if (!OSGetEnvironmentString("RepQueueWait", text, sizeof text)) return;
  text[sizeof text - 1] = '\0';
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text, &end, 10);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  if (end == text || end == nullptr || *end != '\0' || errno != 0 || seconds < 0 ||
      seconds > kMaxRepQueueWaitSeconds) {
    return;
  }
  st.rep_queue_wait_ms = seconds * 1000;
}

// Keeps this library (and ovshare, which it links) loaded for the life of
// the process once the platform has loaded it: ovshare maps its shared
// segment once per process and keeps the mapping until exit, which an
// unload would leak, again on every load.
void PinLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&HookInit), &info) == 0 || info.dli_fname == nullptr) return;
  // RTLD_NOLOAD: only marks the library that is already loaded; the extra
  // reference is never given back, by intent.
  (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void ClearSelection(HookState& st) {
  st.reporting = false;
  st.all = false;
  st.mode[0] = '\0';
  st.count = 0;
}

// Reads the list of a document whose mode is '2' or '3'. The list of a
// later document replaces that of an earlier one.
void ReadSelectList(HookState& st, NOTEHANDLE hNote) {
  st.count = 0;
  WORD entries = NSFItemGetTextListEntries(hNote, "DBSelectList");
  std::size_t n = entries < kMaxSelectEntries ? entries : kMaxSelectEntries;
  for (std::size_t i = 0; i < n; ++i) {
    char* entry = st.entries[st.count];
    WORD len = NSFItemGetTextListEntry(hNote, "DBSelectList", static_cast<WORD>(i), entry,
                                       static_cast<WORD>(kSelectEntrySize));
    if (len > kSelectEntrySize - 1) len = static_cast<WORD>(kSelectEntrySize - 1);
    entry[len] = '\0';
    TrimSelectEntry(entry, len);
    ++st.count;
  }
}

}  // namespace
}  // namespace kd::notehook

using kd::notehook::HookState;
using kd::notehook::State;

extern "C" {

STATUS print_fields(void* param, SEARCH_MATCH* match, ITEM_TABLE* summary) {
  (void)summary;
  if (param == nullptr || match == nullptr) return NOERROR;
  if ((match->SERetFlags & SE_FMATCH) == 0) return NOERROR;
  DBHANDLE hDB = *static_cast<DBHANDLE*>(param);
  NOTEHANDLE hNote = NULLHANDLE;
  STATUS err = NSFNoteOpen(hDB, match->ID.NoteID, 0, &hNote);
  if (err != NOERROR) return ERR(err);

  HookState& st = State();
  char form[MAXPATH] = {};
  if (kd::notehook::HasItem(hNote, "Form")) NSFItemGetText(hNote, "Form", form, sizeof form);
  if (!kd::notehook::EqualsNoCase(form, kd::notehook::kConfigForm)) {
    kd::tk::CloseNoteQuietly(hNote);
    return NOERROR;
  }

  // Each configuration document read replaces what earlier ones set, the
  // mode included: a document without one reports nothing.
  st.mode[0] = '\0';
  if (kd::notehook::HasItem(hNote, "SelectReplication")) {
    NSFItemGetText(hNote, "SelectReplication", st.mode, sizeof st.mode);
    st.mode[sizeof st.mode - 1] = '\0';
  }
  st.reporting = false;
  st.all = false;
  st.count = 0;
  switch (st.mode[0]) {
    case '2':
    case '3':
      st.reporting = true;
      if (kd::notehook::HasItem(hNote, "DBSelectList")) {
        kd::notehook::ReadSelectList(st, hNote);
      } else {
        st.reporting = false;
      }
      break;
    case '1':
      st.reporting = true;
      st.all = true;
      break;
    default:
      break;
  }
  kd::tk::CloseNoteQuietly(hNote);
  return NOERROR;
}

STATUS initialize(void) {
  HookState& st = State();
  kd::notehook::ReadServerName(st);
  kd::notehook::ReadMailSettings(st);
  kd::notehook::ReadRepSettings(st);
  kd::notehook::ClearSelection(st);

  DBHANDLE hDB = NULLHANDLE;
  STATUS err = NSFDbOpen(kd::notehook::kConfigDb, &hDB);
  if (err != NOERROR) {
    // To the server log, never to the standard output of the program the
    // hook runs in: a tool's output is its own.
    AddInLogMessageText("Could not open databse %s", 0, kd::notehook::kConfigDb);
    return ERR(err);
  }
  STATUS search = NSFSearch(hDB, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
                            print_fields, &hDB, nullptr);
  STATUS close = NSFDbClose(hDB);
  return search != NOERROR ? ERR(search) : ERR(close);
}

STATUS HookInit(NSFHOOKVECTOR* vec) {
  char exe[4096];
  kd::notehook::ProgramPath(exe);
  if (kd::notehook::IsInertProgram(exe)) return NOERROR;
  kd::notehook::PinLibrary();
  if (vec != nullptr) {
    vec->Term = HookTerm;
    vec->NoteOpen = HookNoteOpen;
    vec->NoteUpdate = HookNoteUpdate;
    vec->DbStampNotes = HookDbStampNotes;
    vec->NoteUpdated = HookNoteUpdated;
  }
  kd::notehook::ClearSelection(State());
  (void)initialize();
  return NOERROR;
}

STATUS HookTerm(NSFHOOKVECTOR* vec) {
  (void)vec;
  kd::notehook::ClearSelection(State());
  return NOERROR;
}

}  // extern "C"
