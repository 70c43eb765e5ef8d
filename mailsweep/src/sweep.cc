// sweep.cc - the held-mail sweep: mail in mail.box that still carries the
// hold item without an event is processed as if its event had come.
#include <cstring>
#include <vector>

#include "mailsweep.h"

namespace kd::mail {
namespace {

constexpr int kExamineLimit = 50;

struct Sweep {
  DBHANDLE db = NULLHANDLE;
  int examined = 0;
  std::vector<UNID> held;
};

STATUS Examine(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  auto* sweep = static_cast<Sweep*>(param);
  if (!(match->SERetFlags & SE_FMATCH)) return NOERROR;
  if (sweep->examined == kExamineLimit) return NOERROR;
  ++sweep->examined;
  NOTEHANDLE note = NULLHANDLE;
  if (NSFNoteOpen(sweep->db, match->ID.NoteID, 0, &note) != NOERROR) return NOERROR;
  bool held = HasItem(note, kHoldItem);
  NSFNoteClose(note);
  if (!held) return NOERROR;
  ORIGINATORID oid;
  if (NSFDbGetNoteInfo(sweep->db, match->ID.NoteID, &oid, nullptr, nullptr) != NOERROR)
    return NOERROR;
  UNID unid;
  std::memcpy(&unid, &oid, sizeof unid);
  sweep->held.push_back(unid);
  return NOERROR;
}

}  // namespace

STATUS SweepHeldMail() {
  Sweep sweep;
  STATUS status = NSFDbOpen("mail.box", &sweep.db);
  if (status != NOERROR) return ERR(status);
  status = NSFSearch(sweep.db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Examine,
                     &sweep, nullptr);
  // The held mails are processed once the search is over, so processing
  // (which saves the mail) never runs inside the search of the same file.
  for (const UNID& unid : sweep.held) ProcessMail(&unid);
  if (status != NOERROR) {
    NSFDbClose(sweep.db);
    return ERR(status);
  }
  return ERR(NSFDbClose(sweep.db));
}

}  // namespace kd::mail
