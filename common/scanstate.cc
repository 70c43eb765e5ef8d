// scanstate.cc - the process-wide scan state and its small helpers.
#include "common/scanstate.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/catalog.h"

namespace kd::scan {

// One record per thread: each worker of a task works on its own document.
// On the heap, as the record is large.
ScanState& State() {
  thread_local std::unique_ptr<ScanState> state = std::make_unique<ScanState>();
  return *state;
}

void ReleaseFindings() {
  ScanState& st = State();
  if (st.findings != nullptr && st.findings != &st.own_finding) free_virus_info(st.findings);
  st.findings = nullptr;
}

void SetUnscannedFinding(const char* name, const char* detail) {
  ScanState& st = State();
  ReleaseFindings();
  st.own_finding = VirusInfo{};
  CopyText(st.own_finding.virusName, sizeof st.own_finding.virusName, name);
  CopyText(st.own_finding.detail, sizeof st.own_finding.detail, detail);
  st.own_finding.engineCode1 = VI_KIND_UNSCANNED;
  st.own_finding.engineCode3 = VI_NOT_CLEANABLE;
  st.findings = &st.own_finding;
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
  // The rows are read as texts: emptying each field is enough, and far
  // cheaper per document than clearing the whole table (some 1.7 MB).
  for (FindingRow& row : st.rows) row.file_name[0] = row.virus_names[0] = row.action[0] = '\0';
  st.embedded_count = 0;
  st.extracts.clear();
  st.cleaned.clear();
  st.attach_name[0] = '\0';
  st.damaged = false;
  st.sender[0] = '\0';
  st.recipients[0] = '\0';
  st.log_once = false;
  st.log_key = UNID{};
  st.logged_names.clear();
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

namespace {

// The visible form of the character at p (an escape, or the bytes of one
// UTF-8 character); *len gets the bytes of text it stands for.
std::string VisibleUnit(const char* p, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(*p);
  *len = 1;
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    return hex;
  }
  while ((static_cast<unsigned char>(p[*len]) & 0xC0) == 0x80) ++*len;
  return std::string(p, *len);
}

}  // namespace

std::string VisibleText(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  std::size_t len = 0;
  for (const char* p = text; *p; p += len) out += VisibleUnit(p, &len);
  return out;
}

void CopyVisible(char* dst, std::size_t size, const char* src) {
  if (size == 0) return;
  std::size_t n = 0;
  std::size_t len = 0;
  for (const char* p = src ? src : ""; *p; p += len) {
    std::string unit = VisibleUnit(p, &len);
    if (n + unit.size() >= size) break;
    std::memcpy(dst + n, unit.data(), unit.size());
    n += unit.size();
  }
  dst[n] = '\0';
}

}  // namespace kd::scan
