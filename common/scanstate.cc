// scanstate.cc - the process-wide scan state and its small helpers.
#include "common/scanstate.h"

#include <cstring>

#include "common/catalog.h"

namespace kd::scan {

ScanState& State() {
  static ScanState state;
  return state;
}

void ReleaseFindings() {
  ScanState& st = State();
  if (st.findings != nullptr) {
    free_virus_info(st.findings);
    st.findings = nullptr;
  }
}

void BeginDocument(DBHANDLE db, NOTEHANDLE note, NOTEID note_id) {
  ScanState& st = State();
  ReleaseFindings();
  st.db = db;
  st.note = note;
  st.note_id = note_id;
  st.attachment_count = 0;
  st.action[0] = '\0';
  st.virus_names[0] = '\0';
  std::memset(st.rows, 0, sizeof st.rows);
  st.embedded_count = 0;
  st.extracts.clear();
  st.cleaned.clear();
  st.attach_name[0] = '\0';
  st.damaged = false;
  st.sender[0] = '\0';
  st.recipients[0] = '\0';
  st.copy_note_id = note_id;
  st.copy_made = false;
  st.copy_stored = false;
  st.encrypted_mark = false;
}

void StartTask(const ScanProfile& profile) {
  State().profile = &profile;
  BeginDocument(NULLHANDLE, NULLHANDLE, 0);
}

const char* Msg(int number) { return kd::catalog::Lookup(number); }

bool CopyText(char* dst, std::size_t size, const char* src) {
  if (size == 0) return false;
  if (src == nullptr) src = "";
  std::size_t n = std::strlen(src);
  bool fits = n < size;
  if (!fits) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return fits;
}

}  // namespace kd::scan
