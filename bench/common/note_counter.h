// note_counter.h - notes in a database file, counted from outside the
// platform, so that the counting does not compete with the road it times.
#pragma once

#include <sqlite3.h>

#include <string>

namespace kd::bench {

// Counted with a read-only SQLite connection of its own: no note is opened
// and none of the platform's locks is taken.
class NoteCounter {
 public:
  explicit NoteCounter(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Close();
    if (db_ && sqlite3_prepare_v2(db_, "SELECT count(*) FROM notes", -1, &count_, nullptr) != SQLITE_OK) Close();
    if (db_) sqlite3_busy_timeout(db_, 1000);
  }
  ~NoteCounter() { Close(); }
  NoteCounter(const NoteCounter&) = delete;
  NoteCounter& operator=(const NoteCounter&) = delete;
  // -1 when the count cannot be read.
  long Count() {
    if (!count_) return -1;
    long n = -1;
    if (sqlite3_step(count_) == SQLITE_ROW) n = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    return n;
  }

 private:
  void Close() {
    if (count_) sqlite3_finalize(count_);
    if (db_) sqlite3_close(db_);
    count_ = nullptr;
    db_ = nullptr;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

}  // namespace kd::bench
