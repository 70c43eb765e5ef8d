// update.cc - the note-update handler: the guard of the scan tasks' current
// notes, the hold of new mail and the replication events.
//
// The handler lies on the path of every note update of the process and may
// run on many threads at once. It keeps no state between calls but one
// flag (a replication queue found stuck): each call builds its event text
// and record on its own stack. The cheap tests (path, deletion flag, note
// class) come first; only documents with an attachment go further, and no
// database but mail.box (for a new mail) is opened.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "notehook/event.h"
#include "notehook/notehook.h"
#include "ovshare/ovshare.h"
#include "rules.h"
#include "state.h"
#include "platform/toolkit.h"
#include "platform/unid.h"

namespace kd::notehook {
namespace {

constexpr const char kAttachItem[] = "$File";

// Answers of the shared state for one note; anything but 1 is no.
struct CurrentNote {
  NOTEID note_id;
  const char* path;
  bool operator()(int op) const {
    int32_t id = static_cast<int32_t>(note_id);
    switch (op) {
      case kAskMail:
        return ovs_mail_is_current(id, path) == 1;
      case kAskRep:
        return ovs_rep_is_current(id, path) == 1;
      case kAskDb:
        return ovs_db_is_current(id, path) == 1;
      default:
        return false;
    }
  }
};

// The database's path, for both handlers: false when it has none.
bool PathOf(DBHANDLE hDB, char (&path)[MAXPATH]) {
  if (NSFDbPathGet(hDB, path, nullptr) != NOERROR) return false;
  path[sizeof path - 1] = '\0';
  return path[0] != '\0';
}

bool IsDocument(NOTEHANDLE hNote) {
  WORD note_class = 0;
  NSFNoteGetInfo(hNote, _NOTE_CLASS, &note_class);
  return (note_class & NOTE_CLASS_DOCUMENT) != 0;
}

bool CarriesAttachment(NOTEHANDLE hNote) {
  return NSFItemInfo(hNote, kAttachItem, static_cast<WORD>(sizeof kAttachItem - 1), nullptr, nullptr,
                     nullptr, nullptr) == NOERROR;
}

// Whether the update is the server's own.
bool ByServer(const char* userName) {
  return userName != nullptr && EqualsNoCase(userName, State().server_name);
}

// Posts an event record; the platform's status of the post.
STATUS PostRecord(const char* queue, const event::Record& record) {
  if (record.size == 0) return ERR_EVENT_TOO_LARGE;
  const TIMEDATE no_time = {{0, 0}};
  return EventQueuePut(queue, nullptr, event::kType, event::kSeverity, &no_time, TYPE_TEXT,
                       static_cast<WORD>(record.size), record.bytes);
}

// Posts the mail event naming the note by its universal ID; the
// platform's status of the post.
STATUS PostMailEvent(NOTEHANDLE hNote) {
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  return PostRecord(event::kMailQueue, event::MailRecord(event::WordsOf(oid)));
}

// Puts the hold marks on the server's open note, the hold item only once.
// Setting a short text fails only for a handle that is not open; the hook
// never refuses an update, so such a failure would not be reported here.
// The hold item's text names the hold: a new mail's is the item's own name,
// a changed mail's a fresh ID of `db`, so that the mail task logs the
// findings of each hold afresh and those of one hold once, however often a
// crash makes it process the mail again.
void PutHoldMarks(NOTEHANDLE hNote, DBHANDLE db = NULLHANDLE) {
  using event::kHoldItem;
  using event::kRoutingStateDead;
  using event::kRoutingStateItem;
  (void)NSFItemSetText(hNote, kRoutingStateItem, kRoutingStateDead,
                       static_cast<WORD>(sizeof kRoutingStateDead - 1));
  if (NSFItemInfo(hNote, kHoldItem, static_cast<WORD>(sizeof kHoldItem - 1), nullptr, nullptr,
                  nullptr, nullptr) == NOERROR) {
    return;
  }
  std::string text = kHoldItem;
  ORIGINATORID fresh;
  std::memset(&fresh, 0, sizeof fresh);
  if (db != NULLHANDLE && NSFDbGenerateOID(db, &fresh) == NOERROR) {
    text += ' ';
    text += kd::UnidHexText(UNID{fresh.File, fresh.Note});
  }
  (void)NSFItemAppend(hNote, 0, kHoldItem, static_cast<WORD>(sizeof kHoldItem - 1), TYPE_TEXT,
                      text.data(), static_cast<DWORD>(text.size()));
}

// Holds a new mail for the mail task and announces it. When the event
// cannot be posted the mail stays held all the same: the mail task's
// held-mail sweep finds it by "2beescanned" once the task runs. Only a site
// that asks for it (MailReleaseUnscanned=1) has the routing hold lifted, so
// that the router delivers the mail unscanned.
void HoldNewMail(NOTEHANDLE hNote, bool release_unscanned) {
  // A new universal ID, generated in mail.box: the mail task finds the
  // mail under it once it is stored.
  DBHANDLE hBox = NULLHANDLE;
  if (NSFDbOpen("Mail.box", &hBox) == NOERROR) {
    ORIGINATORID fresh;
    std::memset(&fresh, 0, sizeof fresh);
    if (NSFDbGenerateOID(hBox, &fresh) == NOERROR) NSFNoteSetInfo(hNote, _NOTE_OID, &fresh);
    kd::tk::CloseDbQuietly(hBox);
  }
  PutHoldMarks(hNote);

  const STATUS err = PostMailEvent(hNote);
  if (err == NOERROR) return;
  // One line for the mail, only when a post has failed.
  const UnannouncedLine line = UnannouncedMailLine(err, release_unscanned);
  AddInLogMessageText("%s", line.with_status ? err : NOERROR, line.text);
  if (release_unscanned) {
    // A routing state that cannot be deleted keeps the mail held: the sweep
    // takes it once the mail task runs.
    (void)NSFItemDelete(hNote, event::kRoutingStateItem,
                        static_cast<WORD>(sizeof event::kRoutingStateItem - 1));
  }
}

// Announces a mail in mail.box that somebody other than the server has
// changed while it carries attachments. The change may have brought the
// attachment (a mail stored without one, kept from the router by a routing
// state of its own, then given one): the hook put the hold marks on before
// the store, and the mail is announced only now that the change has
// committed, so the mail task never reads the version before it. When the
// event cannot be posted the mail stays held all the same (whatever
// MailReleaseUnscanned says: the change has committed with its hold), and
// the mail task's sweep finds it by its hold item.
void AnnounceChangedMail(NOTEHANDLE hNote) {
  const STATUS err = PostMailEvent(hNote);
  if (err == NOERROR) return;
  const UnannouncedLine line = UnannouncedMailLine(err, false);
  AddInLogMessageText("%s", line.with_status ? err : NOERROR, line.text);
}

// Set when a wait for room in the replication queue ran out: this process
// then posts without waiting until a post goes through again, so a stuck
// task holds its stores back once, not once per document.
std::atomic<bool> g_rep_queue_stuck{false};

// Posts a replication event. A full queue means the replication task is
// behind a burst of stores; a failed post would leave the document
// unscanned for good (nothing else finds it), so the post waits for room
// for as long as the task goes on taking events, and gives up only when it
// has taken none for the configured time (it is stopped or stuck).
STATUS PostRepRecord(const event::Record& record) {
  STATUS err = PostRecord(event::kRepQueue, record);
  const long wait_ms = State().rep_queue_wait_ms;
  if (ERR(err) != ERR_QUEUE_FULL || wait_ms <= 0 || g_rep_queue_stuck.load(std::memory_order_relaxed)) {
    if (err == NOERROR && g_rep_queue_stuck.load(std::memory_order_relaxed)) {
      g_rep_queue_stuck.store(false, std::memory_order_relaxed);
    }
    return err;
  }
  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::milliseconds(wait_ms);
  DWORD front = 0;
  (void)EventQueueFront(event::kRepQueue, &front);
  Clock::time_point moved = Clock::now();
  std::chrono::milliseconds pause(1);
  while (ERR(err) == ERR_QUEUE_FULL) {
    DWORD now_front = front;
    if (EventQueueFront(event::kRepQueue, &now_front) == NOERROR && now_front != front) {
      front = now_front;
      moved = Clock::now();
    }
    const Clock::time_point now = Clock::now();
    if (now - moved >= limit) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, moved + limit - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
    err = PostRecord(event::kRepQueue, record);
  }
  g_rep_queue_stuck.store(ERR(err) == ERR_QUEUE_FULL, std::memory_order_relaxed);
  return err;
}

void ReportDocument(NOTEHANDLE hNote, std::string_view path) {
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  const event::Record record = event::RepRecord(event::WordsOf(oid), path);
  const STATUS err = PostRepRecord(record);
  if (err == NOERROR) return;
  // The document is stored all the same; the line says it was not scanned.
  UNID unid;
  std::memcpy(&unid, &oid, sizeof unid);
  const std::string id = kd::UnidHexText(unid);
  const std::string shown(path.substr(0, 200));
  AddInLogMessageText("Keldor Notes: the document %s stored into %s is not scanned: its event "
                      "could not be posted to REP_EVENT_QUEUE",
                      err, id.c_str(), shown.c_str());
}

}  // namespace
}  // namespace kd::notehook

extern "C" {

STATUS HookNoteUpdate(NSFHOOKVECTOR* vec, const char* userName, void* unused, DBHANDLE hDB,
                      NOTEID noteID, NOTEHANDLE hNote, WORD* pUpdateFlags) {
  (void)vec;
  (void)unused;
  using namespace kd::notehook;

  char path[MAXPATH] = {};
  if (!PathOf(hDB, path)) return NOERROR;
  const std::string_view p(path);
  const PathFacts facts = ClassifyPath(p);
  if (facts.skipped) return NOERROR;

  const CurrentNote current{noteID, path};
  if (pUpdateFlags != nullptr && (*pUpdateFlags & UPDATE_DELETED) != 0) {
    return GuardDeletion(facts.mail_box, current);
  }
  if (!IsDocument(hNote)) return NOERROR;

  const HookState& st = State();
  const bool own = ByServer(userName);
  if (!own) {
    STATUS refused = GuardForeignChange(current);
    if (refused != NOERROR) return refused;
  }

  if (!CarriesAttachment(hNote) || facts.smtp_box) return NOERROR;

  if (facts.mail_box) {
    if (IsNewNoteId(noteID)) {
      HoldNewMail(hNote, st.release_unscanned);
    } else if (!own) {
      PutHoldMarks(hNote, hDB);  // announced once the change has committed
    }
    return NOERROR;
  }
  // A change is announced once it has committed (HookNoteUpdated).
  if (IsNewNoteId(noteID) && SelectionReports(st.selection(), p, own)) ReportDocument(hNote, p);
  return NOERROR;
}

void HookNoteUpdated(NSFHOOKVECTOR* vec, const char* userName, void* unused, DBHANDLE hDB,
                     NOTEID noteID, NOTEHANDLE hNote, WORD updateFlags) {
  (void)vec;
  (void)unused;
  using namespace kd::notehook;
  if (IsNewNoteId(noteID)) return;  // announced before it was stored
  if ((updateFlags & UPDATE_DELETED) != 0) return;
  char path[MAXPATH] = {};
  if (!PathOf(hDB, path)) return;
  const std::string_view p(path);
  const PathFacts facts = ClassifyPath(p);
  if (facts.skipped || facts.smtp_box || !IsDocument(hNote) || !CarriesAttachment(hNote)) return;
  const bool own = ByServer(userName);
  // A changed mail (held before the store, HookNoteUpdate) or a changed
  // document of the selection (the replication task's).
  if (facts.mail_box) {
    if (!own) AnnounceChangedMail(hNote);
    return;
  }
  if (SelectionReports(State().selection(), p, own)) ReportDocument(hNote, p);
}

STATUS HookNoteOpen(NSFHOOKVECTOR* vec, const char* userName, void* unused, DBHANDLE hDB,
                    NOTEID noteID, NOTEHANDLE hNote, WORD openFlags) {
  (void)vec, (void)userName, (void)unused, (void)hDB, (void)noteID, (void)hNote, (void)openFlags;
  return NOERROR;
}

STATUS HookDbStampNotes(NSFHOOKVECTOR* vec, const char* userName, void* unused, DBHANDLE hDB,
                        DHANDLE hIDTable, const char* itemName, WORD itemNameLen, void* data,
                        WORD dataLen) {
  (void)vec, (void)userName, (void)unused, (void)hDB, (void)hIDTable, (void)itemName;
  (void)itemNameLen, (void)data, (void)dataLen;
  return NOERROR;
}

}  // extern "C"
