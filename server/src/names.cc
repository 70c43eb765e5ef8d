// names.cc - loading the directory and expanding recipients.
#include "names.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include "platform/toolkit.h"

namespace kd::server {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "CN=Jane Doe/OU=Sales/O=Keldor" -> "Jane Doe/Sales/Keldor".
std::string Abbreviate(const std::string& name) {
  std::string out;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    std::string part = name.substr(pos, slash == std::string::npos ? std::string::npos
                                                                   : slash - pos);
    size_t eq = part.find('=');
    // Only labels of at most two characters are cut: "OU=Sales" has its '=' at 2 and becomes
    // "Sales", while "abc=x" has it at 3 and stays whole.
    if (eq != std::string::npos && eq <= 2) part = part.substr(eq + 1);
    if (!out.empty()) out += '/';
    out += part;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Entries that are blank after trimming are dropped, so the result may be shorter than the item's
// own count.
std::vector<std::string> TextList(NOTEHANDLE hNote, const char* item) {
  std::vector<std::string> out;
  WORD n = NSFItemGetTextListEntries(hNote, item);
  for (WORD i = 0; i < n; ++i) {
    char buf[MAXUSERNAME];
    NSFItemGetTextListEntry(hNote, item, i, buf, sizeof buf);
    std::string entry = Trim(buf);
    if (!entry.empty()) out.push_back(entry);
  }
  return out;
}

std::string Text(NOTEHANDLE hNote, const char* item) {
  char buf[MAXPATH];
  NSFItemGetText(hNote, item, buf, sizeof buf);
  return Trim(buf);
}

// Runs once for each note the search reports. It only gathers ids, so Load opens the notes after
// the search has finished.
STATUS CollectId(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH)
    static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  return NOERROR;
}

}  // namespace

// Brings different spellings of one mail file to one key, so Expand can drop duplicates by
// comparing strings: "Mail\JDoe" becomes "mail/jdoe.nsf". An empty path stays empty, which Expand
// reports as no mail file.
std::string Directory::MailFileKey(const std::string& path) {
  std::string p = Lower(Trim(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return p;
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  // A dot before the last slash belongs to a directory, so "a.b/c" still gets the ending and
  // becomes "a.b/c.nsf".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) p += ".nsf";
  return p;
}

std::string Directory::Key(const std::string& name) const {
  std::string k = Lower(Abbreviate(Trim(name)));
  // "Name@Domain": this domain's address is the name; another domain's
  // stays as it is and resolves to no one here.
  size_t at = k.rfind('@');
  // k is already in lower case and Load stores domain_ the same way, so case does not matter: with
  // domain "Keldor", "Jane@KELDOR" becomes "jane".
  if (at != std::string::npos && Trim(k.substr(at + 1)) == domain_) k = Trim(k.substr(0, at));
  return k;
}

// A key may be given twice for the same person, but a second person turns it into kAmbiguous. That
// mark stays, since it differs from the index of each later person too.
void Directory::AddPersonKey(const std::string& key, size_t index) {
  if (key.empty()) return;
  auto [it, inserted] = personByKey_.emplace(key, index);
  if (!inserted && it->second != index) it->second = kAmbiguous;
}

// Rebuilds everything from the names database. The old contents go first, so a failed search
// leaves the directory empty, not stale. A note that cannot be opened is skipped without an error.
STATUS Directory::Load(DBHANDLE hNames, const std::string& domain) {
  people_.clear();
  personByKey_.clear();
  groupMembers_.clear();
  domain_ = Lower(Trim(domain));
  std::vector<NOTEID> ids;
  if (STATUS s = NSFSearch(hNames, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
                           CollectId, &ids, nullptr);
      ERR(s) != NOERROR)
    return ERR(s);
  for (NOTEID id : ids) {
    NOTEHANDLE hNote = NULLHANDLE;
    if (NSFNoteOpen(hNames, id, 0, &hNote) != NOERROR) continue;
    std::string form = Lower(Text(hNote, "Form"));
    if (form == "person") {
      std::vector<std::string> full = TextList(hNote, "FullName");
      std::string shortName = Text(hNote, "ShortName");
      // Taken before the push_back, so it is the position the new person gets; the keys below
      // refer to people_ by it.
      size_t index = people_.size();
      people_.push_back({full.empty() ? shortName : Abbreviate(full.front()),
                         MailFileKey(Text(hNote, "MailFile"))});
      for (const std::string& f : full) {
        std::string abbreviated = Lower(Abbreviate(f));
        AddPersonKey(abbreviated, index);
        // "jane doe/sales/keldor" is also found as "jane doe". If two people share that common
        // name, only the short key becomes ambiguous; their full names still resolve. A name
        // without a slash gives the same key again, which does no harm.
        AddPersonKey(abbreviated.substr(0, abbreviated.find('/')), index);  // common name
      }
      AddPersonKey(Lower(shortName), index);
    } else if (form == "group") {
      std::string key = Lower(Abbreviate(Text(hNote, "ListName")));
      if (!key.empty()) {
        // Group documents with the same ListName share one entry, so their members add up.
        std::vector<std::string>& members = groupMembers_[key];
        for (std::string& m : TextList(hNote, "Members")) members.push_back(std::move(m));
      }
    }
    kd::tk::CloseNoteQuietly(hNote);
  }
  return NOERROR;
}

// Persons are looked up before groups, so a person hides a group of the same key. Each name ends
// in a mail file, a failure line or the expansion of its group.
void Directory::Expand(const std::string& name, std::vector<std::string>* seenGroups,
                       Resolution* out) const {
  std::string key = Key(name);
  if (auto p = personByKey_.find(key); p != personByKey_.end()) {
    if (p->second == kAmbiguous) {
      out->failures.push_back(name + ": name is ambiguous");
      return;
    }
    const Person& person = people_[p->second];
    if (person.mailFile.empty()) {
      out->failures.push_back(name + ": no mail file");
      return;
    }
    // Someone reached both directly and through a group gets one entry, at the place where the
    // file was first seen.
    if (std::find(out->mailFiles.begin(), out->mailFiles.end(), person.mailFile) ==
        out->mailFiles.end())
      out->mailFiles.push_back(person.mailFile);
    return;
  }
  if (auto g = groupMembers_.find(key); g != groupMembers_.end()) {
    // Ends loops such as A listing B and B listing A. The key is noted before the members are
    // expanded; noting it afterwards would let the recursion run on.
    if (std::find(seenGroups->begin(), seenGroups->end(), key) != seenGroups->end()) return;
    seenGroups->push_back(key);
    for (const std::string& member : g->second) Expand(member, seenGroups, out);
    return;
  }
  out->failures.push_back(name + ": recipient unknown");
}

Resolution Directory::Resolve(const std::vector<std::string>& recipients) const {
  Resolution out;
  // Shared by all recipients of the call, so a group named twice is expanded once and its failures
  // are reported once.
  std::vector<std::string> seenGroups;
  for (const std::string& r : recipients) {
    if (Trim(r).empty()) continue;
    Expand(Trim(r), &seenGroups, &out);
  }
  return out;
}

}  // namespace kd::server
