// data.cc - what the console shows, read through the platform (see data.h).
#include "data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/attach.h"
#include "common/catalog.h"
#include "common/config.h"
#include "common/configedit.h"
#include "common/scanstate.h"
#include "platform/toolkit.h"
#include "platform/unid.h"

namespace kd::console {
namespace {

namespace kc = kd::config;

// Item whose mere presence marks a message in the mail box as held; its value is never read here.
constexpr char kHoldMark[] = "2beescanned";
constexpr char kMailBox[] = "mail.box";

// The catalogue's action texts, by kind.
struct ActionTexts {
  // Set last in LoadActionTexts, so the catalogue is looked up once per process and later calls
  // return at once.
  bool loaded = false;
  // The paired texts are two wordings of the same kind of action. AnyOf accepts either, so their
  // order within a pair does not matter.
  std::string cleaned, deleted[2], quarantined[2], left[2], encrypted;
} g_actions;

// Reads an item as text through a buffer as large as a WORD length can express. The string is
// built from the returned length, not from a terminator.
std::string Text(NOTEHANDLE note, const char* name) {
  std::vector<char> buf(65535);
  const WORD got = NSFItemGetText(note, name, buf.data(), WORD(buf.size()));
  return std::string(buf.data(), got);
}

// A missing item, or one that is not readable as a number, gives 0. EntryTime relies on this: a
// missing year, month or day fails its range checks.
double Number(NOTEHANDLE note, const char* name) {
  NUMBER n = 0;
  if (!NSFItemGetNumber(note, name, &n)) return 0;
  return n;
}

// Ticks are hundredths of a second, so 170000000050 ticks become 1700000000 seconds; the fraction
// is dropped.
std::time_t TimeOfTicks(const TIMEDATE& t) {
  return static_cast<std::time_t>(kd::tk::TimedateTicks(t) / 100u);
}

// The log document's own time: its date items and I_Zeit (local time).
std::time_t EntryTime(NOTEHANDLE note) {
  const int year = static_cast<int>(Number(note, "I_Jahr"));
  const int month = static_cast<int>(Number(note, "I_Monat"));
  const int day = static_cast<int>(Number(note, "I_Tag"));
  const std::string clock = Text(note, "I_Zeit");
  int h = 0, m = 0, s = 0;
  // All four items must be usable: the date numbers in range and the clock with three numbers,
  // such as "14:05:09". Otherwise the note's modification time stands in.
  if (year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
      std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s) == 3) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving applied at that local time; 0
    // would shift summer entries by an hour.
    t.tm_isdst = -1;
    std::time_t when = mktime(&t);
    if (when != static_cast<std::time_t>(-1)) return when;
  }
  TIMEDATE modified{};
  NSFNoteGetInfo(note, _NOTE_MODIFIED, &modified);
  return TimeOfTicks(modified);
}

// The empty check keeps an entry without an action from matching a catalogue text that is itself
// empty.
bool AnyOf(const std::string& text, const std::string (&options)[2]) {
  return !text.empty() && (text == options[0] || text == options[1]);
}

// Whether every virus name of a finding says the file was not scanned.
bool NamesSayUnscanned(const std::string& names) {
  bool any = false;
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find(' ', at);
    if (end == std::string::npos) end = names.size();
    std::string_view name(names.data() + at, end - at);
    if (!name.empty()) {
      if (name.rfind("Unscanned.", 0) != 0) return false;
      any = true;
    }
    at = end + 1;
  }
  return any;
}

// Asks only for the item's presence, so every output pointer is null.
bool HasItem(NOTEHANDLE note, const char* name) {
  return NSFItemInfo(note, name, WORD(std::strlen(name)), nullptr, nullptr, nullptr, nullptr) ==
         NOERROR;
}

const char* TypeName(WORD type) {
  switch (type) {
    case TYPE_TEXT:
      return "text";
    case TYPE_TEXT_LIST:
      return "text list";
    case TYPE_NUMBER:
      return "number";
    case TYPE_TIME:
      return "time";
    case TYPE_OBJECT:
      return "attachment";
    case TYPE_COMPOSITE:
      return "rich text";
    default:
      return "other";
  }
}

// Accepts a single directory entry name only. Without a slash, a NUL, "." or "..", the name cannot
// lead out of the directory it is looked up in.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

void LoadActionTexts() {
  if (g_actions.loaded) return;
  using kd::catalog::Lookup;
  g_actions.cleaned = Lookup(104);
  g_actions.deleted[0] = Lookup(102);
  g_actions.deleted[1] = Lookup(105);
  g_actions.quarantined[0] = Lookup(103);
  g_actions.quarantined[1] = Lookup(106);
  g_actions.left[0] = Lookup(100);
  g_actions.left[1] = Lookup(101);
  g_actions.encrypted = Lookup(5);
  g_actions.loaded = true;
}

// Fills the list with the "Events" documents, newest first. When a read fails midway the status is
// returned, but the entries gathered before it stay in the list, sorted as well.
STATUS ReadVirusLog(std::vector<LogEntry>* out) {
  out->clear();
  LoadActionTexts();
  DBHANDLE db = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen(kc::kLogDatabase, &db));
  // A log database that does not exist yet counts as an empty log, not as an error.
  if (s == ERR_FILE_NOT_FOUND) return NOERROR;
  if (s != NOERROR) return s;
  std::vector<NOTEID> ids;
  s = kc::FormDocuments(db, "Events", &ids);
  for (NOTEID id : ids) {
    // Also catches a failed search, since s still holds the status of FormDocuments on the first
    // pass.
    if (s != NOERROR) break;
    NOTEHANDLE note = NULLHANDLE;
    STATUS o = ERR(NSFNoteOpen(db, id, 0, &note));
    if (o == ERR_NOTE_NOT_FOUND) continue;  // removed since the search
    if (o != NOERROR) {
      s = o;
      break;
    }
    LogEntry e;
    e.id = id;
    e.when = EntryTime(note);
    e.file = Text(note, "I_Infectfilename");
    e.virus = Text(note, "I_VirusName");
    e.action = Text(note, "I_Aktion");
    e.sender = Text(note, "I_UserName");
    e.recipients = Text(note, "I_Empfaenger");
    e.database = Text(note, "I_DbName");
    e.server = Text(note, "Server");
    e.events = Text(note, "Events");
    e.program = Text(note, "I_EventsProgramm");
    e.copy = Text(note, "I_OrgNoteId");
    e.unid = Text(note, "I_UNID");
    e.released = HasItem(note, "I_Released");
    // Everything needed has been copied into the entry by now, so the note can be closed before
    // the action is classified.
    kd::tk::CloseNoteQuietly(note);
    // The kind is found by comparing the stored action with the catalogue texts. An action that
    // equals none of them leaves the kind at its default.
    if (e.action == g_actions.cleaned) e.kind = ActionKind::kCleaned;
    else if (AnyOf(e.action, g_actions.deleted)) e.kind = ActionKind::kDeleted;
    else if (AnyOf(e.action, g_actions.quarantined)) e.kind = ActionKind::kQuarantined;
    else if (AnyOf(e.action, g_actions.left)) e.kind = ActionKind::kLeft;
    else if (e.action == g_actions.encrypted) e.kind = ActionKind::kNotScanned;
    // Two signs count: the action text for encrypted files, or virus names that all carry the
    // "Unscanned." prefix.
    e.not_scanned = e.kind == ActionKind::kNotScanned || NamesSayUnscanned(e.virus);
    out->push_back(std::move(e));
  }
  kd::tk::CloseDbQuietly(db);
  // Equal times are settled by the higher note id, so the order stays the same from one page load
  // to the next.
  std::stable_sort(out->begin(), out->end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.when != b.when) return a.when > b.when;
    return a.id > b.id;
  });
  return s;
}

// Lists the items of one log document for display, and separately the names of its attachments.
// Unlike ReadVirusLog, a missing database is returned as an error here, because the caller asked
// for a particular note.
STATUS ReadLogNote(NOTEID id, std::vector<ItemView>* items, std::vector<std::string>* files) {
  items->clear();
  files->clear();
  DBHANDLE db = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen(kc::kLogDatabase, &db));
  if (s != NOERROR) return s;
  NOTEHANDLE note = NULLHANDLE;
  s = ERR(NSFNoteOpen(db, id, 0, &note));
  if (s == NOERROR) {
    BLOCKID item{}, value{};
    WORD type = 0;
    DWORD vlen = 0;
    STATUS w = NSFItemInfoNext(note, BLOCKID{}, nullptr, 0, &item, &type, &value, &vlen);
    // Any status other than NOERROR ends the walk. It is kept in w, apart from s, so running out
    // of items is not reported as a failure.
    while (ERR(w) == NOERROR) {
      char name[256] = {0};
      WORD name_len = 0;
      if (NSFItemQuery(note, item, name, sizeof name, &name_len, nullptr, &type, nullptr,
                       nullptr) == NOERROR) {
        ItemView v;
        v.name = name;
        v.type = TypeName(type);
        if (type == TYPE_OBJECT) {
          // The file object's name: its length at 6, the name from 36,
          // behind the value's type word.
          const auto* p = static_cast<const unsigned char*>(OSLockBlock(value));
          if (p != nullptr && vlen >= 2 + FILEOBJECT_SIZE) {
            const WORD n = kd::tk::Le16(p + 2 + 6);
            // The first check makes the header readable, this one the name. With a 36-byte header
            // and a 10-byte name, the value must hold at least 2 + 36 + 10 = 48 bytes; otherwise
            // the text stays empty and no file is listed.
            if (2u + FILEOBJECT_SIZE + n <= vlen) {
              v.text.assign(reinterpret_cast<const char*>(p + 2 + FILEOBJECT_SIZE), n);
              files->push_back(v.text);
            }
          }
          OSUnlockBlock(value);
        } else if (type == TYPE_TIME) {
          TIMEDATE td{};
          if (NSFItemGetTime(note, name, &td)) {
            const std::time_t t = TimeOfTicks(td);
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            v.text = buf;
          }
        } else if (type == TYPE_COMPOSITE) {
          // Rich text is not rendered; only its size is shown.
          v.text = "(" + std::to_string(vlen) + " bytes)";
        } else {
          // The buffer bounds what is shown of an item, so a very long text appears cut.
          std::vector<char> buf(4001);
          const WORD got = NSFItemGetText(note, name, buf.data(), WORD(buf.size()));
          v.text.assign(buf.data(), got);
        }
        items->push_back(std::move(v));
      }
      // Continues from the item just handled, so items sharing a name are each visited.
      w = NSFItemInfoNext(note, item, nullptr, 0, &item, &type, &value, &vlen);
    }
    kd::tk::CloseNoteQuietly(note);
  }
  kd::tk::CloseDbQuietly(db);
  return s;
}

// Counts every message that can be opened in total and lists only those with the hold mark. As in
// ReadVirusLog, a missing mail box is empty rather than an error, and a failure midway leaves
// partial results.
STATUS ReadHeldMail(std::vector<HeldMail>* out, unsigned* total) {
  out->clear();
  *total = 0;
  DBHANDLE db = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen(kMailBox, &db));
  if (s == ERR_FILE_NOT_FOUND) return NOERROR;
  if (s != NOERROR) return s;
  std::vector<NOTEID> ids;
  s = kc::SearchDocuments(db, "", &ids);
  for (NOTEID id : ids) {
    if (s != NOERROR) break;
    NOTEHANDLE note = NULLHANDLE;
    // OPEN_SUMMARY avoids loading message bodies; the mark is therefore looked for among the
    // summary items.
    STATUS o = ERR(NSFNoteOpen(db, id, OPEN_SUMMARY, &note));
    if (o == ERR_NOTE_NOT_FOUND) continue;  // delivered since the search
    if (o != NOERROR) {
      s = o;
      break;
    }
    ++*total;
    if (HasItem(note, kHoldMark)) {
      ORIGINATORID oid{};
      NSFNoteGetInfo(note, _NOTE_OID, &oid);
      // The time is kept as seconds with their fraction: 12345 ticks give 123.45.
      out->push_back(HeldMail{kd::UnidHexText(kd::UnidOfOid(oid)),
                              static_cast<double>(kd::tk::TimedateTicks(oid.SequenceTime)) / 100.0});
    }
    kd::tk::CloseNoteQuietly(note);
  }
  kd::tk::CloseDbQuietly(db);
  return s;
}

// Both counts are set even when the status is an error; they then cover only the messages reached
// before it.
STATUS CountMailBox(MailBoxCount* out) {
  std::vector<HeldMail> held;
  unsigned total = 0;
  STATUS s = ReadHeldMail(&held, &total);
  out->held = static_cast<unsigned>(held.size());
  out->total = total;
  return s;
}

std::vector<TaskRow> ListTasks() {
  std::vector<TaskRow> rows;
  const WORD n = AddInListTasks(nullptr, 0);
  // Tasks may start between the two calls, so there is room for eight more than were counted: 20
  // tasks give 28 slots.
  std::vector<ADDIN_TASK_INFO> info(n + 8u);
  const WORD got = AddInListTasks(info.data(), WORD(info.size()));
  for (WORD i = 0; i < got && i < info.size(); ++i) {
    // Forces a terminator into both fixed-size fields before they are turned into strings.
    info[i].taskName[MAXTASKNAME - 1] = '\0';
    info[i].statusText[MAXSTATUSTEXT - 1] = '\0';
    rows.push_back(TaskRow{info[i].pid, info[i].taskName, info[i].statusText});
  }
  std::sort(rows.begin(), rows.end(),
            [](const TaskRow& a, const TaskRow& b) { return a.name < b.name || (a.name == b.name && a.pid < b.pid); });
  return rows;
}

// Finds the package file with the highest version in the data directory. Versions compare as
// numbers, so "sgt$pkg.10" beats "sgt$pkg.9", which text order would reverse. With no match, or an
// unreadable directory, the result keeps its defaults.
PatternInfo NewestPattern() {
  PatternInfo best;
  const char* dir = OSGetDataDirectory();
  DIR* d = opendir(dir);
  if (d == nullptr) return best;
  constexpr std::string_view kPrefix = "sgt$pkg.";
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    unsigned long version = 0;
    // Skips names whose ending is not a plain decimal number.
    if (!kd::tk::ParseDecimal(name.substr(kPrefix.size()), &version)) continue;
    // No AT_SYMLINK_NOFOLLOW here, unlike the quarantine functions: a link to a regular file
    // counts.
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!best.present || version > best.version) {
      best.present = true;
      best.version = version;
      best.file = std::string(name);
      best.modified = st.st_mtime;
    }
  }
  closedir(d);
  return best;
}

// Loads each form's configuration in turn and collects the distinct quarantine directories in form
// order. This changes process-wide state: load logging stays off and the last form's configuration
// stays selected, so callers must not run it beside other users of the configuration.
std::vector<std::string> QuarantineDirectories() {
  std::vector<std::string> dirs;
  kc::SetLoadLogging(false);
  for (const char* form : kc::kConfigForms) {
    kc::ConfigTask task{};
    kc::TaskForForm(form, &task);
    kc::SelectTask(task, form);
    // A failed load leaves the defaults, which are what the task uses then.
    (void)kc::LoadConfiguration();
    std::string d = kd::scan::QuarantineDirectory(kc::Config());
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  return dirs;
}

std::vector<QuarantineFile> ListQuarantine() {
  std::vector<QuarantineFile> files;
  for (const std::string& dir : QuarantineDirectories()) {
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened is passed over, and the others are still listed.
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      struct stat st {};
      if (!PlainName(e->d_name)) continue;
      // Links are not followed, so a symbolic link fails the regular-file test and is left out.
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      files.push_back(QuarantineFile{dir, e->d_name, static_cast<long long>(st.st_size), st.st_mtime});
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const QuarantineFile& a, const QuarantineFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
  });
  return files;
}

// The index counts into QuarantineDirectories, so it holds only while the configured directories
// stay the same. The output is written only when true is returned.
bool FindQuarantineFile(size_t dir_index, const std::string& name, QuarantineFile* out) {
  if (!PlainName(name)) return false;
  const std::vector<std::string> dirs = QuarantineDirectories();
  if (dir_index >= dirs.size()) return false;
  // The name must be one the directory lists: it is compared, never used
  // to build a path before it is known to be there.
  DIR* d = opendir(dirs[dir_index].c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (name != e->d_name) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      *out = QuarantineFile{dirs[dir_index], name, static_cast<long long>(st.st_size), st.st_mtime};
      found = true;
    }
    // A directory holds a name once, so the search ends here even if the entry was not a regular
    // file.
    break;
  }
  closedir(d);
  return found;
}

// Picks the unreleased quarantine entry with a matching name whose time lies closest to the
// file's. Returns null if there is none. The pointer refers into the given log, which must outlive
// it unchanged.
const LogEntry* FindingOf(const std::vector<LogEntry>& log, const QuarantineFile& file,
                          bool* ambiguous) {
  if (ambiguous != nullptr) *ambiguous = false;
  // "stem-N.ext" is the name a file gets beside an earlier one of its name.
  const std::string& name = file.name;
  std::string plain = name;
  const size_t dot = name.rfind('.');
  // A name without a dot, or with only a leading one, is all stem.
  const size_t stem_end = dot == std::string::npos || dot == 0 ? name.size() : dot;
  const size_t dash = stem_end == 0 ? std::string::npos : name.rfind('-', stem_end - 1);
  if (dash != std::string::npos && dash + 1 < stem_end) {
    bool digits = true;
    for (size_t i = dash + 1; i < stem_end; ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
    // For "report-2.pdf" the dot is at 8 and the dash at 6; the digits between them are dropped,
    // giving "report.pdf". "report-a.pdf" stays as it is.
    if (digits) plain = name.substr(0, dash) + name.substr(stem_end);
  }
  const LogEntry* best = nullptr;
  long long best_distance = 0;
  std::vector<std::pair<long long, const LogEntry*>> candidates;
  for (const LogEntry& e : log) {
    if (e.kind != ActionKind::kQuarantined || e.released) continue;
    char safe[512];
    // The log holds the original name, so it goes through the same cleaning before comparing. Both
    // the full and the shortened name are tried, because a file may really have been called
    // "report-2.pdf".
    kd::scan::SafeFileName(e.file.c_str(), safe, sizeof safe);
    if (name != safe && plain != safe) continue;
    const long long distance = std::llabs(static_cast<long long>(e.when - file.modified));
    candidates.emplace_back(distance, &e);
    // On equal distance the earlier entry in the log wins.
    if (best == nullptr || distance < best_distance) {
      best = &e;
      best_distance = distance;
    }
  }
  if (ambiguous != nullptr) {
    for (const auto& [distance, e] : candidates) {
      // Another candidate at most two seconds further away, with different recipients, makes the
      // choice uncertain. If the best is 1 second off, one at 3 seconds counts and one at 4 does
      // not.
      if (e != best && distance - best_distance <= 2 && e->recipients != best->recipients) {
        *ambiguous = true;
      }
    }
  }
  return best;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: byte 0xE4 gives the digits 14 and 4, hence "%E4", while a negative
  // char would index outside the table.
  for (unsigned char c : text) {
    // Only these characters pass unchanged. A slash, "&" or "=" is escaped too, so the result fits
    // a single path segment or query value, not a whole URL.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kd::console
