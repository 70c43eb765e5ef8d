// driver.cc - the scan driver: the configured lists or the command line,
// each database opened and its documents collected and scanned one by one,
// and the directory walks that find databases.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/catalog.h"
#include "common/scanstate.h"
#include "dbsweep.h"
#include "ovshare/ovshare.h"

namespace kd::db {
namespace {

std::string Msg(int number) { return kd::catalog::Lookup(number); }

// The server name that the document copy records: the entry's server part,
// or the name this task runs under.
void FixServerName(const Entry& entry) {
  kd::scan::ScanState& s = kd::scan::State();
  if (!entry.server.empty()) {
    kd::scan::CopyText(s.server_name, sizeof s.server_name, entry.server.c_str());
    return;
  }
  const STATUS status = SECKFMGetUserName(s.server_name);
  if (status != NOERROR) {
    s.server_name[0] = '\0';
    Console(StatusText(status));
  }
}

void ScanLine(const std::string& path) {
  Console(Msg(msg::kScanningDb) + "'" + kd::scan::VisibleText(path.c_str()) + "'");
}

// ---------------------------------------------------------------- documents

struct Collect {
  DHANDLE table;
  unsigned long failed;
};

STATUS CollectNote(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  auto* c = static_cast<Collect*>(param);
  if ((match->SERetFlags & SE_FMATCH) == 0) return NOERROR;
  BOOL inserted = FALSE;
  if (IDInsert(c->table, match->ID.NoteID, &inserted) != NOERROR) {
    Console(Msg(msg::kNoInsert));
    ++c->failed;
  }
  return NOERROR;
}

STATUS ScanOne(void* param, DWORD id) {
  Run& run = TheRun();
  const STATUS status = ScanDocument(*static_cast<DBHANDLE*>(param), id);
  ++run.db_done;
  ShowProgress(false);
  return status;
}

STATUS CollectId(void* param, DWORD id) {
  static_cast<std::vector<NOTEID>*>(param)->push_back(id);
  return NOERROR;
}

// What a worker takes over from the task's thread before its first
// document: its slot in the guard's registrations, its own temporary
// directory, the configuration, the names the log documents carry.
void PrepareWorker(int worker, const kd::scan::ScanState& main) {
  (void)ovs_set_worker(worker);  // 0 to 7: always a valid index
  kd::scan::ScanState& s = kd::scan::State();
  s.worker = worker;
  (void)LoadSettings(TheRun().program.c_str());  // loaded once already: the task's thread said any failure
  if (kd::scan::BindConfiguration(Cfg()) != NOERROR) {
    ServerLog("DBsweep: the temporary directory " + kd::scan::VisibleText(s.temp_dir) +
              " of a worker cannot be made; attachments that need it are reported as not scanned");
  }
  s.log_db = main.log_db;
  s.build_version = main.build_version;
  kd::scan::CopyText(s.server_name, sizeof s.server_name, main.server_name);
  kd::scan::CopyText(s.db_path, sizeof s.db_path, main.db_path);
  kd::scan::CopyText(s.db_name, sizeof s.db_name, main.db_name);
}

// The documents of the open database spread over `workers` threads, each
// with a handle of its own (the task's handle when its own does not open).
// A document's failure that stops the scan stops every worker.
STATUS ScanInWorkers(DHANDLE table, DBHANDLE db, const char* path, int workers) {
  std::vector<NOTEID> ids;
  STATUS status = IDEnumerate(table, CollectId, &ids);
  if (status != NOERROR) return status;
  const kd::scan::ScanState& main = kd::scan::State();
  std::atomic<std::size_t> next{0};
  std::atomic<STATUS> stopped{NOERROR};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      PrepareWorker(w, main);
      DBHANDLE own = NULLHANDLE;
      DBHANDLE use = NSFDbOpen(path, &own) == NOERROR ? own : db;
      for (std::size_t i = next++; i < ids.size() && stopped == NOERROR; i = next++) {
        const STATUS st = ScanOne(&use, ids[i]);
        if (st != NOERROR) stopped = st;
      }
      if (own != NULLHANDLE && NSFDbClose(own) != NOERROR) Console(Msg(msg::kEnumStopped));
    });
  }
  for (std::thread& t : threads) t.join();
  return stopped;
}

// ---------------------------------------------------------------- directories

// The "$Path" text of a file search's summary; false when it has none or
// its value is not a text of at most 255 bytes.
bool SummaryPath(const SEARCH_MATCH* match, const ITEM_TABLE* summary, std::string* path) {
  if (summary == nullptr || match->SummaryLength < sizeof(ITEM_TABLE)) return false;
  const auto* base = reinterpret_cast<const unsigned char*>(summary);
  const std::size_t length = match->SummaryLength;
  ITEM_TABLE table;
  std::memcpy(&table, base, sizeof table);
  std::size_t heads = sizeof table;
  std::size_t at = heads + std::size_t(table.Items) * sizeof(ITEM);
  if (at > length) return false;
  for (WORD i = 0; i < table.Items; ++i) {
    ITEM item;
    std::memcpy(&item, base + heads + i * sizeof(ITEM), sizeof item);
    if (at + item.NameLength + item.ValueLength > length) return false;
    const std::string name(reinterpret_cast<const char*>(base + at), item.NameLength);
    const unsigned char* value = base + at + item.NameLength;
    at += item.NameLength + item.ValueLength;
    if (name != "$Path" || item.ValueLength < 2) continue;
    WORD type = 0;
    std::memcpy(&type, value, sizeof type);
    if (type != TYPE_TEXT || item.ValueLength - 2u > 255u) return false;
    path->assign(reinterpret_cast<const char*>(value + 2), item.ValueLength - 2u);
    return true;
  }
  return false;
}

struct Found {
  std::vector<std::string> paths;
  unsigned long unreadable = 0;
};

STATUS CollectPath(void* param, SEARCH_MATCH* match, ITEM_TABLE* summary) {
  auto* found = static_cast<Found*>(param);
  if ((match->SERetFlags & SE_FMATCH) == 0) return NOERROR;
  std::string path;
  if (SummaryPath(match, summary, &path)) {
    found->paths.push_back(path);
  } else {
    ++found->unreadable;
  }
  return NOERROR;
}

// A subdirectory that the recursive walk lists: its databases come from
// the walk itself.
bool IsDirectory(const std::string& path) {
  std::string fs = path;
  for (char& ch : fs) {
    if (ch == '\\') ch = '/';
  }
  const char* data = OSGetDataDirectory();
  struct stat sb;
  return ::stat((std::string(data != nullptr ? data : ".") + "/" + fs).c_str(), &sb) == 0 &&
         S_ISDIR(sb.st_mode);
}

}  // namespace

void ScanDatabase(const Entry& entry) {
  Run& run = TheRun();
  kd::scan::ScanState& s = kd::scan::State();
  Current& c = run.db;
  c = Current{};
  c.entry = entry;
  if (!entry.server.empty()) {
    c.display = entry.server + ":" + entry.path;
    const STATUS status =
        OSPathNetConstruct(nullptr, entry.server.c_str(), entry.path.c_str(), c.net_path);
    if (status != NOERROR) {
      Console(Msg(msg::kCannotOpen) + "'" + kd::scan::VisibleText(c.display.c_str()) + "'. " +
              StatusText(status));
      return;
    }
  } else {
    c.display = entry.path;
    if (!kd::scan::CopyText(c.net_path, sizeof c.net_path, entry.path.c_str())) {
      Console(Msg(msg::kCannotOpen) + "'" + kd::scan::VisibleText(entry.path.c_str()) +
              "'. the path is longer than " + std::to_string(MAXPATH - 1) + " bytes");
      return;
    }
  }
  // A directory opens too, for its file search; it is no database.
  if (entry.server.empty() && IsDirectory(entry.path)) {
    std::printf("%s'%s'. (a directory)\n", Msg(msg::kCannotOpen).c_str(),
                kd::scan::VisibleText(c.net_path).c_str());
    std::fflush(stdout);
    return;
  }
  DBHANDLE db = NULLHANDLE;
  STATUS status = NSFDbOpen(c.net_path, &db);
  if (status != NOERROR) {
    std::printf("%s'%s'.\n", Msg(msg::kCannotOpen).c_str(),
                kd::scan::VisibleText(c.net_path).c_str());
    std::fflush(stdout);
    return;
  }
  status = NSFDbGetBuildVersion(db, &c.build_version);
  if (status != NOERROR) {
    // Unknown: the attachments get the size test, as in an old database.
    c.build_version = 0;
    Console(StatusText(status));
  }
  ++run.totals.databases;
  kd::scan::CopyText(s.db_path, sizeof s.db_path, c.display.c_str());
  kd::scan::CopyText(s.db_name, sizeof s.db_name, c.display.c_str());
  run.db_total = 0;
  run.db_done = 0;
  ShowProgress(true);

  // Every note ID first: what the document scan changes (detached and
  // re-attached files, saved documents) comes after the search has ended.
  Collect collect{NULLHANDLE, 0};
  status = IDCreateTable(sizeof(NOTEID), &collect.table);
  if (status != NOERROR) {
    Console(Msg(msg::kNoTable));
    if (NSFDbClose(db) != NOERROR) Console(Msg(msg::kCannotOpen) + "'" + c.display + "'.");
    return;
  }
  status = NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CollectNote,
                     &collect, nullptr);
  if (status != NOERROR) {
    Console(Msg(msg::kSearchFailed));
  } else {
    run.db_total = IDEntries(collect.table);
    run.totals.not_scanned += collect.failed;
    ShowProgress(true);
    const int workers = static_cast<int>(std::min<unsigned long>(run.workers, run.db_total));
    status = workers > 1 ? ScanInWorkers(collect.table, db, c.net_path, workers)
                         : IDEnumerate(collect.table, ScanOne, &db);
    if (status != NOERROR) Console(Msg(msg::kEnumStopped));
    ShowProgress(true);
  }
  if (OSMemFree(collect.table) != NOERROR) Console(Msg(msg::kEnumStopped));
  status = NSFDbClose(db);
  if (status != NOERROR) Console(StatusText(status));
}

void WalkDirectory(const std::string& dir) {
  DBHANDLE handle = NULLHANDLE;
  STATUS status = NSFDbOpen(dir.c_str(), &handle);
  if (status != NOERROR) {
    Console(StatusText(status) + " ");
    return;
  }
  const bool recursive = Cfg().ScanDirsRecursive[0] != '\0';
  const WORD type = recursive ? WORD(FILE_DBANY | FILE_NOUPDIRS | FILE_DIRS | FILE_RECURSE)
                              : WORD(FILE_DBANY | FILE_NOUPDIRS);
  Found found;
  status = NSFSearch(handle, NULLHANDLE, nullptr, SEARCH_SUMMARY | SEARCH_FILETYPE, type, nullptr,
                     CollectPath, &found, nullptr);
  const STATUS closed = NSFDbClose(handle);
  if (closed != NOERROR) Console(StatusText(closed));
  if (status != NOERROR) {
    Console("DBsweep: the directory '" + kd::scan::VisibleText(dir.c_str()) +
            "' cannot be searched: " + StatusText(status));
    return;
  }
  if (found.unreadable != 0) {
    Console("DBsweep: " + std::to_string(found.unreadable) + " entries of the directory '" +
            kd::scan::VisibleText(dir.c_str()) + "' have no usable path and are not scanned");
  }
  // The walked databases are local: the copy records this server's name.
  FixServerName(Entry{});
  for (const std::string& path : found.paths) {
    if (IsLogDatabase(path) || IsDirectory(path)) continue;
    const std::string line = Msg(msg::kScanningDb) + "'" + path + "'";
    char native[8192];
    OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, line.c_str(), MAXWORD, native, sizeof native);
    AddInLogMessageText("%s", 0, kd::scan::VisibleText(native).c_str());
    ScanDatabase(Entry{"", path});
  }
}

void ScanLists() {
  // Split once: the scans inside the walk never disturb the list.
  for (const std::string& text : SplitList(Cfg().ScanDatabase)) {
    const Entry entry = SplitEntry(text);
    FixServerName(entry);
    if (IsLogDatabase(entry.path)) continue;
    ScanLine(entry.path);
    ScanDatabase(entry);
  }
  for (const std::string& dir : SplitList(Cfg().ScanDatabaseDirectories)) WalkDirectory(dir);
}

void ScanArguments() {
  Run& run = TheRun();
  const int count = run.mode == 3 ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    const std::string first = FirstOfArgument(run.args[i]);
    char platform[4096];
    OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, first.c_str(), MAXWORD, platform, sizeof platform);
    const Entry entry = SplitEntry(platform);
    FixServerName(entry);
    if (!IsLogDatabaseArgument(entry.path)) {
      ScanLine(entry.path);
      ScanDatabase(entry);
    }
    // An entry may name a directory as well: the walk that does not fit
    // fails with its line, the other does the work.
    WalkDirectory(entry.server.empty() ? entry.path : entry.server);
  }
}

}  // namespace kd::db
