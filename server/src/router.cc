// router.cc - one pass of the router over mail.box.
#include "router.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ovshare/ovshare.h"
#include "platform/unid.h"
#include "platform/toolkit.h"

namespace kd::server {
namespace {

constexpr const char kMailBox[] = "mail.box";
constexpr const char kNames[] = "names.nsf";
constexpr const char kRoutingState[] = "RoutingState";
constexpr const char kFailureReason[] = "FailureReason";
constexpr const char kDead[] = "DEAD";

STATUS CollectId(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH)
    static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  return NOERROR;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The entries of a text item (or text list), each split further at ';'.
void AddNames(NOTEHANDLE hNote, const char* item, std::vector<std::string>* out) {
  WORD n = NSFItemGetTextListEntries(hNote, item);
  for (WORD i = 0; i < n; ++i) {
    char buf[1024];
    NSFItemGetTextListEntry(hNote, item, i, buf, sizeof buf);
    std::string entry = buf;
    size_t pos = 0;
    while (pos <= entry.size()) {
      size_t semi = entry.find(';', pos);
      std::string name = Trim(entry.substr(pos, semi == std::string::npos ? semi : semi - pos));
      if (!name.empty()) out->push_back(name);
      if (semi == std::string::npos) break;
      pos = semi + 1;
    }
  }
}


void Log(const std::string& text) { AddInLogMessageText("%s", NOERROR, text.c_str()); }

std::string StatusString(STATUS s) {
  char buf[256];
  OSLoadString(NULLHANDLE, ERR(s), buf, sizeof buf);
  return buf;
}

}  // namespace

Router::Router() = default;

Router::~Router() { CloseAll(); }

void Router::CloseAll() {
  for (auto& [key, h] : mailFiles_) kd::tk::CloseDbQuietly(h);
  mailFiles_.clear();
  if (hBox_) kd::tk::CloseDbQuietly(hBox_);
  if (hNames_) kd::tk::CloseDbQuietly(hNames_);
  hBox_ = hNames_ = NULLHANDLE;
}

bool Router::OpenStandard() {
  if (!hBox_ && NSFDbOpen(kMailBox, &hBox_) != NOERROR) hBox_ = NULLHANDLE;
  if (!hNames_ && NSFDbOpen(kNames, &hNames_) != NOERROR) hNames_ = NULLHANDLE;
  char domain[MAXDOMAINNAME] = {0};
  // Fails only without a buffer; with no domain set it stays empty.
  (void)MailGetDomain(domain, sizeof domain);
  domain_ = domain;
  return hBox_ && hNames_;
}

DBHANDLE Router::MailFile(const std::string& key, STATUS* status) {
  if (auto it = mailFiles_.find(key); it != mailFiles_.end()) return it->second;
  DBHANDLE h = NULLHANDLE;
  *status = ERR(NSFDbOpen(key.c_str(), &h));
  if (*status != NOERROR) return NULLHANDLE;
  mailFiles_[key] = h;
  return h;
}

namespace {
// Delivered mails removed from mail.box in one commit, at most.
constexpr size_t kRemoveBatch = 64;
}  // namespace

PassResult Router::RunOnce() {
  PassResult result;
  if (stop_.load() || !OpenStandard()) return result;
  std::vector<NOTEID> ids;
  if (ERR(NSFSearch(hBox_, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CollectId,
                    &ids, nullptr)) != NOERROR) {
    // A database that went bad under us is opened afresh next time.
    CloseAll();
    return result;
  }
  if (ids.empty()) return result;
  // The directory is read once per pass that has mail, so that a person or
  // group added a moment ago is known to the next mail.
  if (directory_.Load(hNames_, domain_) != NOERROR) {
    CloseAll();
    result.waiting = static_cast<unsigned>(ids.size());
    return result;
  }
  for (NOTEID id : ids) {
    if (stop_.load()) break;
    RouteOne(id, &result);
    if (delivered_.size() >= kRemoveBatch) RemoveDelivered(&result);
  }
  RemoveDelivered(&result);
  for (auto& [key, h] : mailFiles_) kd::tk::CloseDbQuietly(h);
  mailFiles_.clear();
  return result;
}

void Router::RouteOne(NOTEID id, PassResult* result) {
  NOTEHANDLE hMail = NULLHANDLE;
  if (NSFNoteOpen(hBox_, id, 0, &hMail) != NOERROR) return;  // gone meanwhile
  char state[32] = {0};
  NSFItemGetText(hMail, kRoutingState, state, sizeof state);
  if (strcasecmp(Trim(state).c_str(), kDead) == 0) {  // held or dead: not ours to move
    kd::tk::CloseNoteQuietly(hMail);
    return;
  }
  // The mail task is working on it, or another process holds it.
  if (ovs_mail_is_current(static_cast<int32_t>(id), kMailBox) == 1 ||
      ERR(NSFNoteCheck(hMail)) == ERR_NOTE_LOCKED) {
    ++result->waiting;
    kd::tk::CloseNoteQuietly(hMail);
    return;
  }
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(hMail, _NOTE_OID, &oid);
  UNID unid{oid.File, oid.Note};

  std::vector<std::string> names;
  AddNames(hMail, "Recipients", &names);
  if (names.empty()) {
    for (const char* item : {"SendTo", "CopyTo", "BlindCopyTo"}) AddNames(hMail, item, &names);
  }
  Resolution where = directory_.Resolve(names);
  if (names.empty()) where.failures.push_back("the mail has no recipients");

  bool retry = false;
  std::set<std::string> got;  // the mail files that have their copy
  for (const std::string& key : where.mailFiles) {
    std::string reason;
    switch (Deliver(hMail, unid, oid, key, &reason)) {
      case Outcome::kDelivered:
        got.insert(key);
        break;
      case Outcome::kMissingFile:
        where.failures.push_back(reason);
        break;
      case Outcome::kRetry:
        retry = true;
        break;
    }
  }
  if (retry) {
    ++result->waiting;
  } else if (!where.failures.empty()) {
    // A dead mail's log line tells whom it did reach: their copies are on
    // the disk first.
    std::string reason;
    for (const std::string& f : where.failures) reason += (reason.empty() ? "" : "; ") + f;
    if (MakeDurable(got, unid)) {
      MakeDead(hMail, reason, result);
    } else {
      ++result->waiting;
    }
  } else {
    delivered_.emplace_back(id, unid);
    unsynced_.insert(where.mailFiles.begin(), where.mailFiles.end());
  }
  kd::tk::CloseNoteQuietly(hMail);
}

void Router::RemoveDelivered(PassResult* result) {
  if (delivered_.empty()) return;
  auto removed = [&](const UNID& unid) {
    ++result->routed;
    counters_.routed.fetch_add(1);
    logged_.erase(UnidHexText(unid));
  };
  // The copies go to the disk first: a mail leaves mail.box only once
  // every copy of it is there to stay. Should a mail file not sync, all
  // wait for a later pass, which finds their copies made.
  const bool durable = MakeDurable(unsynced_, delivered_.front().second);
  unsynced_.clear();
  if (!durable) {
    result->waiting += static_cast<unsigned>(delivered_.size());
    delivered_.clear();
    return;
  }
  // One commit for all; should one of them not go (taken meanwhile, a
  // failing write), each is removed on its own and what fails is told.
  DHANDLE table = NULLHANDLE;
  STATUS s = ERR(IDCreateTable(sizeof(NOTEID), &table));
  for (size_t i = 0; s == NOERROR && i < delivered_.size(); ++i) s = ERR(IDInsert(table, delivered_[i].first, nullptr));
  if (s == NOERROR) s = ERR(NSFDbDeleteNotes(hBox_, table, 0));
  if (table != NULLHANDLE) (void)IDDestroyTable(table);
  result->writes += static_cast<unsigned>(delivered_.size());
  if (s == NOERROR) {
    for (const auto& d : delivered_) removed(d.second);
  } else {
    for (const auto& [id, unid] : delivered_) {
      STATUS one = ERR(NSFNoteDelete(hBox_, id, 0));
      if (one == NOERROR || one == ERR_NOTE_NOT_FOUND) {
        if (one == NOERROR) removed(unid);
        continue;
      }
      LogOnce(unid, "Router: cannot remove the delivered mail " + UnidHexText(unid) +
                        " from mail.box: " + StatusString(one));
      ++result->waiting;
    }
  }
  delivered_.clear();
}

bool Router::MakeDurable(const std::set<std::string>& mailFiles, const UNID& unid) {
  for (const std::string& key : mailFiles) {
    STATUS s = NOERROR;
    DBHANDLE hDest = MailFile(key, &s);
    if (hDest) s = ERR(NSFDbMakeDurable(hDest));
    if (s == NOERROR) continue;
    LogOnce(unid, "Router: mail file " + key + " cannot be synced: " + StatusString(s) +
                      "; the mail delivered into it stays in mail.box for now");
    return false;
  }
  return true;
}

Router::Outcome Router::Deliver(NOTEHANDLE hMail, const UNID& unid, const ORIGINATORID& oid,
                                const std::string& key, std::string* reason) {
  STATUS s = NOERROR;
  DBHANDLE hDest = MailFile(key, &s);
  if (!hDest) {
    if (s == ERR_FILE_NOT_FOUND || s == ERR_PATH_OUTSIDE || s == ERR_NOT_A_DATABASE) {
      *reason = "mail file " + key + " cannot be opened: " + StatusString(s);
      return Outcome::kMissingFile;
    }
    LogOnce(unid, "Router: mail file " + key + " cannot be opened: " + StatusString(s));
    return Outcome::kRetry;
  }
  auto delivered = [&] {
    NOTEHANDLE hCopy = NULLHANDLE;
    if (NSFNoteOpenByUNID(hDest, &unid, OPEN_SUMMARY, &hCopy) != NOERROR) return false;
    kd::tk::CloseNoteQuietly(hCopy);
    return true;
  };
  if (delivered()) return Outcome::kDelivered;  // an earlier pass stored it
  s = CopyInto(hMail, oid, hDest);
  if (s == NOERROR) {
    counters_.delivered.fetch_add(1);
    return Outcome::kDelivered;
  }
  if (delivered()) return Outcome::kDelivered;
  LogOnce(unid, "Router: mail " + UnidHexText(unid) + " cannot be delivered to " + key + ": " +
                    StatusString(s));
  return Outcome::kRetry;
}

STATUS Router::CopyInto(NOTEHANDLE hMail, const ORIGINATORID& oid, DBHANDLE hDest) {
  NOTEHANDLE hCopy = NULLHANDLE;
  STATUS s = ERR(NSFNoteCreate(hDest, &hCopy));
  if (s != NOERROR) return s;
  BLOCKID item{NULLHANDLE, 0};
  BLOCKID value;
  WORD type;
  DWORD length;
  while (s == NOERROR &&
         NSFItemInfoNext(hMail, item, nullptr, 0, &item, &type, &value, &length) == NOERROR) {
    char name[256];
    WORD nameLen = 0, flags = 0;
    if (NSFItemQuery(hMail, item, name, sizeof name, &nameLen, &flags, nullptr, nullptr,
                     nullptr) != NOERROR || nameLen >= sizeof name)
      continue;
    // The router's own marks stay in mail.box.
    if (strcasecmp(name, kRoutingState) == 0 || strcasecmp(name, kFailureReason) == 0) continue;
    const auto* block = static_cast<const unsigned char*>(OSLockBlock(value));
    if (!block || length < 2) continue;
    if (type == TYPE_OBJECT && strcasecmp(name, ATTACH_ITEM_NAME) == 0) {
      // An attachment's object lives in mail.box's object store: it goes
      // into the mail file's store as it is stored, in pieces.
      OSUnlockBlock(value);
      s = ERR(NSFNoteCopyAttachment(hMail, item, hCopy));
      continue;
    }
    s = ERR(NSFItemAppend(hCopy, flags, name, nameLen, type, block + 2, length - 2));
    OSUnlockBlock(value);
  }
  if (s == NOERROR) {
    TIMEDATE now;
    OSCurrentTIMEDATE(&now);
    s = ERR(NSFItemSetTime(hCopy, "DeliveredDate", &now));
  }
  if (s == NOERROR) {
    // The copy keeps the mail's universal ID: it is the record that this
    // mail file has had its delivery.
    NSFNoteSetInfo(hCopy, _NOTE_OID, &oid);
    WORD cls = NOTE_CLASS_DOCUMENT;
    NSFNoteSetInfo(hCopy, _NOTE_CLASS, &cls);
    // Made durable before the mail leaves mail.box (RemoveDelivered).
    s = ERR(NSFNoteUpdate(hCopy, UPDATE_NOCOMMIT));
  }
  kd::tk::CloseNoteQuietly(hCopy);
  return s;
}

void Router::MakeDead(NOTEHANDLE hMail, const std::string& reason, PassResult* result) {
  ORIGINATORID oid;
  NSFNoteGetInfo(hMail, _NOTE_OID, &oid);
  UNID unid{oid.File, oid.Note};
  ++result->writes;
  STATUS s = ERR(NSFItemSetText(hMail, kRoutingState, kDead, MAXWORD));
  if (s == NOERROR) s = ERR(NSFItemSetText(hMail, kFailureReason, reason.c_str(), MAXWORD));
  if (s == NOERROR) s = ERR(NSFNoteUpdate(hMail, 0));
  if (s != NOERROR) {
    LogOnce(unid, "Router: mail " + UnidHexText(unid) + " cannot be marked dead: " +
                      StatusString(s));
    ++result->waiting;
    return;
  }
  ++result->dead;
  counters_.dead.fetch_add(1);
  logged_.erase(UnidHexText(unid));
  Log("Router: mail " + UnidHexText(unid) + " is dead: " + reason);
}

void Router::LogOnce(const UNID& unid, const std::string& text) {
  if (logged_.size() > 10000) logged_.clear();
  if (logged_.emplace(UnidHexText(unid), 1).second) Log(text);
}

}  // namespace kd::server
