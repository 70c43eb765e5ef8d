// router.h - delivery of the mail in mail.box to the recipients' mail files.
//
// Every document of mail.box whose RoutingState is not "DEAD" is delivered
// to the mail file of each of its recipients (Recipients, else SendTo,
// CopyTo and BlindCopyTo, resolved through names.nsf) and then removed from
// mail.box. A mail with a recipient that resolves to no one, or whose mail
// file does not exist, is made dead: RoutingState "DEAD" and a FailureReason
// item; it stays in mail.box, and the recipients that could be reached have
// their copy. Removing the hold (the RoutingState item) sends it again.
//
// Once only: each delivered copy keeps the universal ID of the mail in
// mail.box, and a mail file holds one note per universal ID. The copy and
// that record are therefore one transaction, and before each delivery the
// router looks for the mail's universal ID in the mail file: a server that
// stopped between delivering and removing the mail finds the copies made
// and only removes the mail.
//
// Nothing lost: the copies are committed without waiting for the disk, and
// before mails leave mail.box (or are made dead) every mail file that has
// their copies is made durable, with one sync for all the copies it got
// since the last.
//
// The router runs on one thread; it is not safe to call RunOnce from two
// threads at once. Its counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "names.h"
#include "platform/notes.h"

namespace kd::server {

struct RouterCounters {
  std::atomic<uint64_t> delivered{0};  // copies stored in mail files
  std::atomic<uint64_t> routed{0};     // mails removed from mail.box
  std::atomic<uint64_t> dead{0};       // mails made dead
};

// The result of one pass.
struct PassResult {
  unsigned routed = 0;   // mails delivered to everyone and removed
  unsigned dead = 0;     // mails made dead in this pass
  unsigned waiting = 0;  // mails left for a later pass (busy, transient failure)
  unsigned writes = 0;   // updates and removals of mail.box tried (routed + dead when all went)
};

class Router {
 public:
  // REQUIRES: the platform is initialised on the data directory.
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // One pass over mail.box.
  PassResult RunOnce();
  // Ends a pass after the mail it is on (from any thread); later passes
  // do nothing.
  void RequestStop() { stop_.store(true); }
  const RouterCounters& counters() const { return counters_; }

 private:
  enum class Outcome { kDelivered, kMissingFile, kRetry };

  bool OpenStandard();
  void CloseAll();
  DBHANDLE MailFile(const std::string& key, STATUS* status);
  // One mail of mail.box: routed, dead or left waiting.
  void RouteOne(NOTEID id, PassResult* result);
  // Removes the mails delivered so far from mail.box, in one commit.
  void RemoveDelivered(PassResult* result);
  // Puts on the disk what the mail files (by key) got so far; false, and
  // logged once for the mail, when one of them cannot be synced.
  bool MakeDurable(const std::set<std::string>& mailFiles, const UNID& unid);
  Outcome Deliver(NOTEHANDLE hMail, const UNID& unid, const ORIGINATORID& oid,
                  const std::string& key, std::string* reason);
  STATUS CopyInto(NOTEHANDLE hMail, const ORIGINATORID& oid, DBHANDLE hDest);
  void MakeDead(NOTEHANDLE hMail, const std::string& reason, PassResult* result);
  // Logs a transient trouble of a mail once, not on every pass.
  void LogOnce(const UNID& unid, const std::string& text);

  std::string domain_;
  DBHANDLE hBox_ = NULLHANDLE;
  DBHANDLE hNames_ = NULLHANDLE;
  std::map<std::string, DBHANDLE> mailFiles_;  // open for the pass
  Directory directory_;
  std::map<std::string, int> logged_;  // universal IDs already reported
  // Delivered to everyone, still in mail.box: removed together. A crash in
  // between leaves them there, and the next pass finds each delivery made.
  std::vector<std::pair<NOTEID, UNID>> delivered_;
  // The mail files of those, whose copies may not be on the disk yet.
  std::set<std::string> unsynced_;
  RouterCounters counters_;
  std::atomic<bool> stop_{false};
};

}  // namespace kd::server
