// mailsweep.h - the mail scan task: its process-wide state and its steps.
//
// The task owns MAIL_EVENT_QUEUE. The note hook holds every new mail with
// attachments in mail.box ("DEAD" routing state plus the item "2beescanned")
// and posts its universal ID there; the task takes one event at a time,
// scans the mail, acts on what it finds, reports it, and releases the mail to
// the router by deleting the routing state and saving. A mail whose
// processing stops early keeps its hold and is found again by the held-mail
// sweep. Several workers may handle mails at once (workers.h); each mail's
// state (Mail(), the scan state) belongs to the thread handling it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/config.h"
#include "common/scanstate.h"
#include "mailtext.h"
#include "notehook/event.h"
#include "platform/notes.h"

namespace kd::mail {

inline constexpr WORD kStringId = 13058;  // "%s": status and log lines carry the text
inline constexpr char kMailBox[] = "MAIL.BOX";
inline constexpr const char* kHoldItem = kd::event::kHoldItem;
inline constexpr const char* kRoutingState = kd::event::kRoutingStateItem;
inline constexpr char kScannedItem[] = "scanned";
// On a held mail whose notifications went out (removed at its release).
inline constexpr char kNotifiedItem[] = "$KDNotified";
inline constexpr int kMaxRecorded = 505;       // deferred detaches of one mail
inline constexpr int kMailRows = 180;          // findings table rows of the mail task
// Mark of an extraction-list entry that the attachment loop has taken.
inline constexpr int32_t kTakenMark = INT32_MAX;
inline constexpr std::size_t kSubjectSize = 512;
inline constexpr std::size_t kReportSize = 26577;

// Catalogue messages of the mail task (texts in catalog/messages.txt); the
// shared ones (100 to 115) are in common/profile.h.
namespace msg {
inline constexpr int kPatternVersion = 4;     // server log, with the version
inline constexpr int kStarting = 1000;        // status line
inline constexpr int kReady = 1001;           // status line: waiting
inline constexpr int kStopping = 1002;        // status line
inline constexpr int kBannerTitle = 1003;     // start banner
inline constexpr int kBannerVersion = 1004;   // start banner
inline constexpr int kBannerPurpose = 1005;   // start banner
inline constexpr int kStopped = 1006;         // server log, last line
inline constexpr int kRule = 1007;            // banner and finding rule line
inline constexpr int kScanning = 1008;        // status line: a mail in hand
inline constexpr int kMailBoxOpen = 2000;     // mail.box does not open
inline constexpr int kMailBoxClose = 2004;    // mail.box did not close
inline constexpr int kVirusFound = 2007;      // finding banner
inline constexpr int kRecorded = 2008;        // finding banner
inline constexpr int kEngineFailed = 2009;    // server log
inline constexpr int kCleaned = 2010;         // console, after a clean
inline constexpr int kReattachFailed = 2011;  // console
inline constexpr int kReleased = 2012;        // console, mail done
inline constexpr int kNoAttachmentWalk = 2013;  // console, attachments unreadable
}  // namespace msg

// Per-mail state; reset at the start of every mail.
struct MailState {
  DBHANDLE db = NULLHANDLE;        // mail.box, open for the whole mail
  NOTEHANDLE note = NULLHANDLE;    // the mail
  NOTEID note_id = 0;
  UNID unid{};
  char subject[kSubjectSize] = {};
  unsigned finding_count = 0;      // attachments of this mail with findings
  bool embedded = false;           // the embedded-object scan ran
  bool virus_found = false;
  bool not_found = false;          // the mail was not in mail.box (yet)
  bool announced = false;          // the mail task's registration names it
  double held_since = 0;           // seconds since 1970: the hook gave it its originator ID
  // Attachments whose removal waits for the end (detach after the report).
  BLOCKID recorded[kMaxRecorded] = {};
  int recorded_count = 0;
};

MailState& Mail();

// The task's main loop pieces (main.cc).
void ServerLog(const char* text);
void StatusLine(const char* text);
void Console(const char* text);
// "%s %s \n" with the platform text of a status and "MAIL.BOX", on the
// console and in the server log.
void PlatformError(STATUS status);

// Loads the mail task's configuration and points the scan state at it.
void LoadSettings();
// The configuration in force: its texts here, its switches decoded in the
// scan state (kd::scan::State().settings).
inline const kd::config::ConfigRecord& Cfg() { return kd::config::Config(); }
using kd::config::Action;
using FileType = kd::config::FileTypeSetting;

// How mail processing looks for a mail that is not in mail.box (yet).
enum class Lookup {
  kFresh,  // from an event: waits briefly for the mail's store to commit
  kRetry,  // a later try: no wait, nothing reported when it is not there
  kLast,   // the last try: a missing mail is reported
};
inline constexpr int kFreshTries = 400;  // 250 us apart

// Mail processing: 1 when the attachment way ran to its end, else 0. A
// mail that is not in mail.box sets Mail().not_found (kFresh, kRetry).
// A mail without the hold item is left alone.
int ProcessMail(const UNID* unid, Lookup lookup = Lookup::kFresh);
// The attachment way (after the first "$File" item was found).
int AttachmentWay(BLOCKID first_item, WORD type, BLOCKID value, DWORD value_len);
// Report, notifications, marks, deferred detaches and the release.
int FinishMail();
// The held-mail sweep: processes up to 50 held mails, whatever else lies in
// mail.box, or hands each to `handle` when one is given (the workers). 0 or
// the failing status; *more (optional) tells whether held mail was left for
// another sweep.
STATUS SweepHeldMail(bool* more = nullptr, const std::function<void(const UNID&)>& handle = {});

// Ends a mail (a save, if any, is the caller's): closes the note, withdraws
// the announcement, closes mail.box and, with `cleanup`, removes the
// embedded-object files. True when mail.box closed without error.
bool CloseMail(bool cleanup);
// Helpers on the open mail.
bool HasItem(NOTEHANDLE note, const char* name);
// Deletes the item when the note has it. Deleting an item just found fails
// only for a note that is not open, so nothing is reported.
void DropItem(NOTEHANDLE note, const char* name);
// Detaches an attachment the walk found on this open note. A detach fails
// only for a position that holds no attachment, so nothing is reported.
void DetachFound(NOTEHANDLE note, BLOCKID item);
bool HasSecondSealData(NOTEHANDLE note);
void ReadPeople();

}  // namespace kd::mail
