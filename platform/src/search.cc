// search.cc - NSFSearch over the notes of a database, and over the database
// files of a directory (SEARCH_FILETYPE). The action routine runs with no
// lock held, so it may open and change notes of the same database.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db_formula.h"
#include "db_internal.h"
#include "internal.h"

using namespace kd::plat;

namespace {

constexpr size_t kMaxSummary = 64000;

struct SummaryEntry {
  std::string name;
  std::vector<uint8_t> value;  // with its type word
};

std::vector<uint8_t> BuildSummary(const std::vector<SummaryEntry>& entries) {
  std::vector<const SummaryEntry*> kept;
  size_t total = sizeof(ITEM_TABLE);
  for (const SummaryEntry& e : entries) {
    size_t add = sizeof(ITEM) + e.name.size() + e.value.size();
    if (e.name.size() > 0xFFFF || e.value.size() > 0xFFFF || total + add > kMaxSummary) continue;
    total += add;
    kept.push_back(&e);
  }
  std::vector<uint8_t> buf(total);
  ITEM_TABLE table{WORD(total), WORD(kept.size())};
  std::memcpy(buf.data(), &table, sizeof table);
  size_t at = sizeof table;
  for (const SummaryEntry* e : kept) {
    ITEM item{WORD(e->name.size()), WORD(e->value.size())};
    std::memcpy(&buf[at], &item, sizeof item);
    at += sizeof item;
  }
  for (const SummaryEntry* e : kept) {
    std::memcpy(&buf[at], e->name.data(), e->name.size());
    at += e->name.size();
    std::memcpy(&buf[at], e->value.data(), e->value.size());
    at += e->value.size();
  }
  return buf;
}

SummaryEntry TextEntry(const char* name, const std::string& text) {
  SummaryEntry e{name, std::vector<uint8_t>(2 + text.size())};
  tk::PutLe16(e.value.data(), TYPE_TEXT);
  std::memcpy(e.value.data() + 2, text.data(), text.size());
  return e;
}

// True for a file that is one of our databases (by its header).
bool IsOurDatabase(const std::string& path) {
  uint8_t head[72];
  if (!ReadDbFileHead(path, head, sizeof head) || !HasSqliteMagic(head)) return false;
  int32_t appId = int32_t(kd::tk::Be32(head + 68));
  return appId == kApplicationId;
}

std::string TitleOf(const std::string& fsPath) {
  std::shared_ptr<DbFile> f;
  if (OpenDbFile(fsPath, &f) != NOERROR) return "";
  std::lock_guard<std::mutex> lock(f->mu);
  Stmt st(*f, "SELECT value FROM meta WHERE key='title'");
  return st.ok() && st.Step() == SQLITE_ROW ? st.Text(0) : "";
}

struct FileMatch {
  std::string rel;  // relative to the data directory, '\' separators
  std::string fsPath;
  bool isDir;
};

void WalkDir(const std::string& dir, const std::string& rel, WORD fileType,
             std::vector<FileMatch>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::string relPath = rel.empty() ? name : rel + "\\" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    // A link to a database file counts; links to directories are not
    // followed, so a walk cannot loop.
    if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
    if (S_ISDIR(st.st_mode)) {
      if (fileType & FILE_DIRS) out->push_back({relPath, path, true});
      if (fileType & FILE_RECURSE) WalkDir(path, relPath, fileType, out);
    } else if (S_ISREG(st.st_mode) && IsOurDatabase(path)) {
      out->push_back({relPath, path, false});
    }
  }
}

STATUS FileSearch(const Database& dir, WORD fileType, NSFSEARCHPROC routine, void* param) {
  std::string rel;
  const std::string& root = DataDir();
  if (dir.fsPath.size() > root.size()) rel = dir.fsPath.substr(root.size() + 1);
  std::replace(rel.begin(), rel.end(), '/', '\\');
  std::vector<FileMatch> matches;
  WalkDir(dir.fsPath, rel, fileType, &matches);
  for (const FileMatch& m : matches) {
    std::vector<SummaryEntry> entries;
    entries.push_back(TextEntry("$Path", m.rel));
    // A directory's title is its own name; a database's is its stored title.
    std::string title = m.isDir ? m.fsPath.substr(m.fsPath.rfind('/') + 1) : TitleOf(m.fsPath);
    entries.push_back(TextEntry("$TITLE", title));
    std::vector<uint8_t> summary = BuildSummary(entries);
    SEARCH_MATCH match{};
    match.SERetFlags = SE_FMATCH;
    match.SummaryLength = WORD(summary.size());
    STATUS s = routine(param, &match, reinterpret_cast<ITEM_TABLE*>(summary.data()));
    if (s != NOERROR) return s;
  }
  return NOERROR;
}

// The write transaction of a search that hands out an until time, committed
// without waiting for the disk.
class UntilWrite {
 public:
  explicit UntilWrite(DbFile& f) : lazy_(f, CommitSync::kNone) { tx_.emplace(f.db); }
  UntilWrite(const UntilWrite&) = delete;
  UntilWrite& operator=(const UntilWrite&) = delete;
  int begin_rc() const { return tx_->begin_rc(); }
  int Commit() { return tx_->Commit(); }

 private:
  CommitSyncScope lazy_;
  std::optional<Transaction> tx_;  // ends before lazy_ does
};

struct NoteRow {
  NOTEID id;
  ORIGINATORID oid;
  WORD cls;
  std::vector<uint8_t> body;
};

}  // namespace

extern "C" {

STATUS NSFSearch(DBHANDLE hDB, FORMULAHANDLE hFormula, const char* viewTitle, WORD searchFlags,
                 WORD noteClassMask, const TIMEDATE* since, NSFSEARCHPROC actionRoutine,
                 void* param, TIMEDATE* retUntil) {
  auto db = GetDb(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!actionRoutine) return ERR_BAD_PARAM;
  std::shared_ptr<Formula> formula;
  if (hFormula != NULLHANDLE) {
    formula = HandleTable::Instance().GetAs<Formula>(hFormula, HandleKind::kFormula);
    if (!formula) return ERR_INVALID_HANDLE;
  }
  if (retUntil) *retUntil = tk::NowTimedate();
  if (searchFlags & SEARCH_FILETYPE) {
    if (!db->isDirectory) return ERR_BAD_PARAM;
    return FileSearch(*db, noteClassMask, actionRoutine, param);
  }
  if (!db->file) return NOERROR;  // a directory holds no notes
  bool summary = searchFlags & SEARCH_SUMMARY;
  // Without an until time the notes are read in batches by note ID, the
  // database's lock let go between them, so a search of a large database
  // holds a batch in memory, never the whole list. With one, every note is
  // read under the write lock at once (no store is half-way).
  // Only notes that were there when the search began are delivered, as
  // when all were read at once: a routine that stores notes into the same
  // database never makes its own search run on.
  constexpr int kBatch = 512;
  NOTEID after = 0;
  int64_t last_id = -1;
  for (;;) {
    std::vector<NoteRow> rows;
    {
      DbFile& f = *db->file;
      std::lock_guard<std::mutex> lock(f.mu);
      // Handing out an until time: take it and read the notes under the write
      // lock, so that no store is half-way, and record it so that every later
      // store is modified after it. The record need not survive a crash (the
      // clock is past it by then), so that commit does not wait for the disk.
      std::optional<UntilWrite> untilTx;
      TIMEDATE until{};
      if (retUntil) {
        untilTx.emplace(f);
        if (untilTx->begin_rc() != SQLITE_OK) return SqlStatus(untilTx->begin_rc());
        if (STATUS s = TakeUntil(f, &until); s != NOERROR) return s;
      }
      std::string sql = "SELECT id, oid, cls";
      sql += summary ? ", body" : "";
      sql += " FROM notes WHERE (cls & ?1) != 0";
      if (formula && !formula->selectAll) sql += " AND form = ?2";
      if (since && (since->Innards[0] || since->Innards[1])) sql += " AND modified > ?3";
      if (!retUntil) sql += " AND id > ?4 AND id <= ?5";
      sql += " ORDER BY id";
      if (!retUntil) sql += " LIMIT " + std::to_string(kBatch);
      {
        Stmt st(f, sql.c_str());
        if (!st.ok()) return SqlStatus(st.prepareRc());
        st.Bind(1, noteClassMask);
        if (formula && !formula->selectAll) st.Bind(2, formula->formLower);
        if (since) st.Bind(3, TimedateToInt(*since));
        if (!retUntil) {
          if (last_id < 0) {
            Stmt top(f, "SELECT COALESCE(MAX(id), 0) FROM notes");
            if (!top.ok()) return SqlStatus(top.prepareRc());
            last_id = top.Step() == SQLITE_ROW ? top.Int(0) : 0;
          }
          st.Bind(4, static_cast<int64_t>(after));
          st.Bind(5, last_id);
        }
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
          NoteRow row{NOTEID(st.Int(0)), {}, WORD(st.Int(2)), {}};
          std::vector<uint8_t> oid = st.Blob(1);
          std::memcpy(&row.oid, oid.data(), std::min(oid.size(), sizeof row.oid));
          if (summary) row.body = st.Blob(3);
          rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) return SqlStatus(rc);
      }
      if (untilTx) {
        if (int rc = untilTx->Commit(); rc != SQLITE_OK) return SqlStatus(rc);
        *retUntil = until;
      }
    }
    const bool last = retUntil != nullptr || rows.size() < static_cast<std::size_t>(kBatch);
    if (!rows.empty()) after = rows.back().id;
    for (NoteRow& row : rows) {
      SEARCH_MATCH match{};
      match.ID.File = row.oid.File;
      match.ID.Note = row.oid.Note;
      match.ID.NoteID = row.id;
      match.OriginatorID = row.oid;
      match.NoteClass = row.cls;
      match.SERetFlags = SE_FMATCH;
      std::vector<uint8_t> buf;
      if (summary) {
        Note tmp;
        std::vector<SummaryEntry> entries;
        if (DecodeItems(row.body, &tmp)) {
          for (const Item& it : tmp.items)
            if (it.flags & ITEM_SUMMARY) entries.push_back({it.name, it.block});
        }
        buf = BuildSummary(entries);
        match.SummaryLength = WORD(buf.size());
      }
      STATUS s = actionRoutine(param, &match,
                               summary ? reinterpret_cast<ITEM_TABLE*>(buf.data()) : nullptr);
      if (s != NOERROR) return s;
    }
    if (last) return NOERROR;
  }
}

}  // extern "C"
