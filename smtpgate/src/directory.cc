// directory.cc - the people of names.nsf (see directory.h).
#include "directory.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/notes.h"
#include "platform/toolkit.h"

namespace kd::smtp {
namespace {

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t<");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t>");
  return s.substr(b, e - b + 1);
}

std::string Stamp() {
  std::string out;
  for (const char* f : {"/names.nsf", "/names.nsf-wal"}) {
    struct stat st;
    if (stat((std::string(OSGetDataDirectory()) + f).c_str(), &st) == 0) {
      out += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + ";";
    } else {
      out += "-;";
    }
  }
  return out;
}

STATUS Collect(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  return NOERROR;
}

std::vector<std::string> Entries(NOTEHANDLE h, const char* item) {
  std::vector<std::string> out;
  WORD n = NSFItemGetTextListEntries(h, item);
  for (WORD i = 0; i < n; ++i) {
    char buf[MAXUSERNAME * 2] = {0};
    NSFItemGetTextListEntry(h, item, i, buf, sizeof buf);
    std::string t = Trim(buf);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace

bool Directory::IsOurDomain(const std::string& domain) const {
  return std::find(domains_.begin(), domains_.end(), kd::tk::LowerAscii(domain)) != domains_.end();
}

bool Directory::Fresh() {
  std::string stamp = Stamp();
  if (loaded_ && stamp == stamp_) return true;
  std::unordered_map<std::string, std::string> byAddress, byShort;
  struct stat st;
  if (stat((std::string(OSGetDataDirectory()) + "/names.nsf").c_str(), &st) != 0 && errno == ENOENT) {
    // No directory yet: nobody is ours.
  } else {
    DBHANDLE db = NULLHANDLE;
    if (NSFDbOpen("names.nsf", &db) != NOERROR) return false;
    std::vector<NOTEID> ids;
    STATUS s = NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Collect, &ids, nullptr);
    if (ERR(s) != NOERROR) {
      kd::tk::CloseDbQuietly(db);
      return false;
    }
    for (NOTEID id : ids) {
      NOTEHANDLE h = NULLHANDLE;
      if (NSFNoteOpen(db, id, 0, &h) != NOERROR) continue;
      char form[64] = {0};
      NSFItemGetText(h, "Form", form, sizeof form);
      if (kd::tk::LowerAscii(form) == "person") {
        std::vector<std::string> full = Entries(h, "FullName");
        char shortName[MAXUSERNAME] = {0};
        NSFItemGetText(h, "ShortName", shortName, sizeof shortName);
        std::string name = full.empty() ? Trim(shortName) : full.front();
        if (!name.empty()) {
          for (const std::string& a : Entries(h, "InternetAddress")) byAddress.emplace(kd::tk::LowerAscii(a), name);
          if (!Trim(shortName).empty()) byShort.emplace(kd::tk::LowerAscii(Trim(shortName)), name);
        }
      }
      kd::tk::CloseNoteQuietly(h);
    }
    kd::tk::CloseDbQuietly(db);
  }
  byAddress_.swap(byAddress);
  byShort_.swap(byShort);
  stamp_ = stamp;
  loaded_ = true;
  return true;
}

Delivery::Rcpt Directory::Find(const Path& path, std::string* name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Fresh()) return Delivery::Rcpt::kTryLater;
  const std::string local = kd::tk::LowerAscii(path.local);
  if (local == "postmaster" && (path.domain.empty() || IsOurDomain(path.domain)) && !byShort_.count(local)) {
    if (postmaster_.empty()) return Delivery::Rcpt::kUnknown;
    *name = postmaster_;
    return Delivery::Rcpt::kAccept;
  }
  if (path.domain.empty()) {
    // <Postmaster> alone: the person whose short name it is.
    auto s = byShort_.find(local);
    if (s == byShort_.end()) return Delivery::Rcpt::kUnknown;
    *name = s->second;
    return Delivery::Rcpt::kAccept;
  }
  if (auto a = byAddress_.find(kd::tk::LowerAscii(path.address)); a != byAddress_.end()) {
    *name = a->second;
    return Delivery::Rcpt::kAccept;
  }
  if (!IsOurDomain(path.domain)) return Delivery::Rcpt::kRelay;
  if (auto s = byShort_.find(local); s != byShort_.end()) {
    *name = s->second;
    return Delivery::Rcpt::kAccept;
  }
  return Delivery::Rcpt::kUnknown;
}

bool Directory::IsLocal(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Fresh()) return false;
  std::string a = kd::tk::LowerAscii(address);
  if (byAddress_.count(a)) return true;
  std::size_t at = a.rfind('@');
  return at != std::string::npos && IsOurDomain(a.substr(at + 1)) && byShort_.count(a.substr(0, at));
}

}  // namespace kd::smtp
