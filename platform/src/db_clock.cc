// db_clock.cc - the note clock of a database (see db_internal.h): the
// until times searches hand out and the modified times stores take, kept
// in order across processes and a clock that steps back.
#include <algorithm>
#include <string>

#include "db_internal.h"

namespace kd::plat {

namespace {

// The clock's records: the last until handed out, and the highest modified
// time a store took ahead of the clock (a store in the same tick as that
// until). Both 0 when none.
STATUS ClockRecords(DbFile& f, int64_t* until, int64_t* ahead) {
  *until = *ahead = 0;
  Stmt st(f, "SELECT key, value FROM meta WHERE key IN ('until', 'ahead')");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) *(st.Text(0) == "until" ? until : ahead) = st.Int(1);
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(rc);
}

STATUS SetClockRecord(DbFile& f, const char* key, int64_t value) {
  Stmt st(f, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, std::string(key)).Bind(2, value);
  int rc = st.Step();
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(rc);
}

}  // namespace

STATUS TakeUntil(DbFile& f, TIMEDATE* out) {
  int64_t last, ahead;
  if (STATUS s = ClockRecords(f, &last, &ahead); s != NOERROR) return s;
  // At or after every committed note, and never below an until handed out
  // before, should the clock step back.
  int64_t until = std::max({TimedateToInt(tk::NowTimedate()), last, ahead});
  if (until != last) {
    if (STATUS s = SetClockRecord(f, "until", until); s != NOERROR) return s;
  }
  *out = IntToTimedate(until);
  return NOERROR;
}

STATUS StoreTime(DbFile& f, TIMEDATE* out) {
  int64_t last, ahead;
  if (STATUS s = ClockRecords(f, &last, &ahead); s != NOERROR) return s;
  int64_t now = TimedateToInt(tk::NowTimedate());
  if (now <= last) {
    // Still the tick of an until handed out: the note takes the next one,
    // and the next until is taken at or after it.
    now = last + 1;
    if (ahead < now) {
      if (STATUS s = SetClockRecord(f, "ahead", now); s != NOERROR) return s;
    }
  }
  *out = IntToTimedate(now);
  return NOERROR;
}

}  // namespace kd::plat
