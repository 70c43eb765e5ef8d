// sweep.cc - the held-mail sweep: mail in mail.box that still carries the
// hold item without an event is processed as if its event had come.
//
// The limit counts held mails, not documents looked at: mail that is dead
// for other reasons (an unknown recipient, say) never hides a held mail
// behind it. A sweep that reached its limit says so, and the task sweeps
// again at its next idle pass.
#include <cstring>
#include <functional>
#include <vector>

#include "common/catalog.h"
#include "mailsweep.h"
#include "platform/toolkit.h"

namespace kd::mail {
namespace {

constexpr std::size_t kHeldLimit = 50;

struct Sweep {
  DBHANDLE db = NULLHANDLE;
  std::vector<UNID> held;
  bool more = false;  // held mail beyond the limit is left for the next sweep
};

STATUS Examine(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  auto* sweep = static_cast<Sweep*>(param);
  if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
  if (sweep->more) return NOERROR;
  NOTEHANDLE note = NULLHANDLE;
  if (NSFNoteOpen(sweep->db, match->ID.NoteID, 0, &note) != NOERROR) return NOERROR;
  bool held = HasItem(note, kHoldItem);
  kd::tk::CloseNoteQuietly(note);
  if (!held) return NOERROR;
  if (sweep->held.size() == kHeldLimit) {
    sweep->more = true;
    return NOERROR;
  }
  ORIGINATORID oid;
  if (NSFDbGetNoteInfo(sweep->db, match->ID.NoteID, &oid, nullptr, nullptr) != NOERROR)
    return NOERROR;
  UNID unid;
  std::memcpy(&unid, &oid, sizeof unid);
  sweep->held.push_back(unid);
  return NOERROR;
}

}  // namespace

STATUS SweepHeldMail(bool* more, const std::function<void(const UNID&)>& handle) {
  Sweep sweep;
  STATUS status = NSFDbOpen("mail.box", &sweep.db);
  if (status != NOERROR) return ERR(status);
  status = NSFSearch(sweep.db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Examine,
                     &sweep, nullptr);
  // The held mails are processed once the search is over, so processing
  // (which saves the mail) never runs inside the search of the same file.
  for (const UNID& unid : sweep.held) {
    if (handle) {
      handle(unid);
      continue;
    }
    StatusLine(kd::catalog::Lookup(msg::kScanning));
    ProcessMail(&unid, Lookup::kRetry);
  }
  if (more != nullptr) *more = sweep.more;
  if (status != NOERROR) {
    kd::tk::CloseDbQuietly(sweep.db);
    return ERR(status);
  }
  return ERR(NSFDbClose(sweep.db));
}

}  // namespace kd::mail
