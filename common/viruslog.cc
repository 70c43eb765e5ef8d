// viruslog.cc - the virus log database (see viruslog.h).
#include "common/viruslog.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/notify.h"
#include "common/scanstate.h"
#include "ovshare/ovshare.h"
#include "platform/toolkit.h"

namespace kd::scan {
namespace {

constexpr std::size_t kStatusTextSize = 512;

// Item name lengths are passed as a WORD. A longer string is capped at MAXWORD, because a plain
// cast would wrap: 65536 would become 0.
WORD Len(const char* s) {
  std::size_t n = std::strlen(s);
  return static_cast<WORD>(n > MAXWORD ? MAXWORD : n);
}

// The value is handed over with its length and without the terminator. Text must not be null. ERR
// strips the flag bits from the status, so callers can compare the result with 0.
STATUS AppendText(NOTEHANDLE note, const char* name, const char* text) {
  return ERR(NSFItemAppend(note, ITEM_SUMMARY, name, Len(name), TYPE_TEXT, text,
                           std::strlen(text)));
}

STATUS AppendNumber(NOTEHANDLE note, const char* name, double value) {
  return ERR(NSFItemAppend(note, ITEM_SUMMARY, name, Len(name), TYPE_NUMBER, &value,
                           sizeof value));
}

void PrintStatus(STATUS status) {
  char text[kStatusTextSize];
  OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
  std::printf("%s\n", text);
}

void PrintWithDb(int msg) { std::printf("%s %s\n", Msg(msg), State().log_db); }

// Eight uppercase hex digits after NT: ID 0x8F6 gives NT000008F6. With the terminator that is 11
// bytes, which the callers' 16-byte buffers hold.
void NoteIdText(NOTEID id, char* out, std::size_t size) {
  std::snprintf(out, size, "NT%8.8X", static_cast<unsigned>(id));
}



// Gives a note about to be stored the universal ID `unid`.
void SetUnid(NOTEHANDLE note, const UNID& unid) {
  // The present originator ID is read first so that its sequence number and time are kept; just
  // the File and Note parts are replaced. Callers do this before NSFNoteUpdate, which stores the
  // note under the new ID.
  ORIGINATORID oid{};
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  oid.File = unid.File;
  oid.Note = unid.Note;
  NSFNoteSetInfo(note, _NOTE_OID, &oid);
}

// The note of the log database with that universal ID, if any.
bool FindByUnid(DBHANDLE db, const UNID& unid, NOTEID* id) {
  // The note is opened just to learn that it exists and is closed again before the return. The
  // output ID is written on success alone, and a caller that needs no ID passes nullptr.
  NOTEHANDLE n = NULLHANDLE;
  if (NSFNoteOpenByUNID(db, &unid, 0, &n) != NOERROR) return false;
  if (id != nullptr) NSFNoteGetInfo(n, _NOTE_ID, id);
  kd::tk::CloseNoteQuietly(n);
  return true;
}

}  // namespace

// A universal ID derived from the document's own and a tag: the same
// document and tag give the same ID in every run.
UNID DerivedUnid(const UNID& key, const std::string& tag) {
  // Two chained 64-bit hashes fill the 128 bits. The first runs over key, then tag; the second
  // starts from the first with another seed and runs in the opposite order, so the halves differ.
  // Seeds, order and tag texts must stay as they are: IDs stored by earlier runs are looked up by
  // deriving them again, and a change would make documents be written a second time.
  uint64_t a = kd::tk::Fnv1a64(&key, sizeof key);
  a = kd::tk::Fnv1a64(tag, a);
  uint64_t b = kd::tk::Fnv1a64(tag, a ^ 0x9E3779B97F4A7C15ull);
  b = kd::tk::Fnv1a64(&key, sizeof key, b);
  UNID u{};
  // The low half of each hash goes first: 0x1122334455667788 gives 0x55667788, then 0x11223344.
  u.File.Innards[0] = static_cast<DWORD>(a);
  u.File.Innards[1] = static_cast<DWORD>(a >> 32);
  u.Note.Innards[0] = static_cast<DWORD>(b);
  u.Note.Innards[1] = static_cast<DWORD>(b >> 32);
  return u;
}

// Joins the names, each followed by a space, and returns the length without the terminator. The
// text is terminated after each step, so an empty list or one with no fitting name leaves an empty
// string.
std::size_t BuildVirusNames(const VirusInfo* list, char* out, std::size_t size) {
  if (size == 0) return 0;
  std::size_t len = 0;
  out[0] = '\0';
  for (const VirusInfo* v = list; v != nullptr; v = v->next) {
    // The length is bounded by the field, since a name may fill it without a terminator.
    std::size_t n = strnlen(v->virusName, sizeof v->virusName);
    if (n == 0) continue;
    // The second test reserves the space and the terminator. With size 10, "Eicar" takes 6;
    // "Other" would need 6 + 5 + 1 = 12 and is skipped, while a later "Ab" gives 9 and still fits.
    // Hence continue and not break.
    if (len + n >= kVirusListLimit || len + n + 1 >= size) continue;
    std::memcpy(out + len, v->virusName, n);
    len += n;
    out[len++] = ' ';
    out[len] = '\0';
  }
  return len;
}

void FormatLogDate(DateStyle style, const std::tm& t, char* out, std::size_t size) {
  if (style == DateStyle::kPaddedFourDigitYear) {
    std::snprintf(out, size, "%2d/%2d/%d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  } else {
    // The remainder is needed because %02d sets a minimum width: 2000 would be printed in full
    // instead of as 00.
    std::snprintf(out, size, "%02d/%02d/%02d", t.tm_mon + 1, t.tm_mday, (t.tm_year + 1900) % 100);
  }
}

void FormatLogTime(const std::tm& t, char* out, std::size_t size) {
  std::snprintf(out, size, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

namespace {

// The date and clock texts of a log document or a report, now, and the
// broken-down time they were made from.
struct LogTime {
  char date[32];
  char clock[16];
  std::tm t;
};

// The clock is read once and all parts come from that reading, so the date text, the time text and
// the day, month and year numbers agree even around midnight. localtime_r fills a local structure,
// which threads do not share.
LogTime Now(DateStyle style) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  LogTime when{};
  when.t = t;
  FormatLogDate(style, t, when.date, sizeof when.date);
  FormatLogTime(t, when.clock, sizeof when.clock);
  return when;
}

}  // namespace

// Adds the finding to the scanned document itself, if the task's profile asks for a body report
// and the encrypted mark is not set. The profile in the state must be set before the call. The
// note is changed in memory; storing it is not done here.
void ReportFindingInMail(NOTEHANDLE note, const char* file_text, const char* action) {
  ScanState& st = State();
  const ScanProfile& prof = *st.profile;
  if (!prof.body_report || st.encrypted_mark) return;
  const LogTime when = Now(prof.date_style);
  // One buffer for each thread: it is too large to put on the stack lightly, and a shared one
  // would mix the names of scans running side by side.
  thread_local char names[kVirusListSize];
  BuildVirusNames(st.findings, names, sizeof names);
  const std::string file = VisibleText(file_text);
  std::string date_line = std::string(Msg(kMsgLabelDate)) + ":\t" + when.date + " " + when.clock;
  std::string virus_line = std::string(Msg(kMsgLabelVirus)) + ":\t" + names;
  std::string file_line = std::string(Msg(kMsgLabelFile)) + ":\t" + file;
  std::string action_line = std::string(Msg(kMsgLabelAction)) + ":\t" + (action ? action : "");
  AppendBodyReport(note, date_line.c_str(), virus_line.c_str(), file_line.c_str(),
                   action_line.c_str());
}

// Writes one log document whose items and their order come from the profile. Second can feed both
// Server and I_UserName, and third both I_Empfaenger and Events. The note is used for its
// universal ID text. The first failing status is returned, and 0 also covers a document that was
// already there.
STATUS LogEvent(const char* file_text, const char* second, const char* third,
                const char* action, NOTEHANDLE note) {
  ScanState& st = State();
  const ScanProfile& prof = *st.profile;
  if (action == nullptr) action = "";
  // Names from documents go into the log with control characters made
  // visible: a line break in a file name must not forge a line of a view
  // or a report.
  const std::string file_shown = VisibleText(file_text);
  const std::string second_shown = VisibleText(second);
  const std::string third_shown = VisibleText(third);
  file_text = file_shown.c_str();
  second = second_shown.c_str();
  third = third_shown.c_str();

  const LogTime when = Now(prof.date_style);
  const char* date = when.date;
  const char* clock = when.clock;
  const std::tm& t = when.t;
  thread_local char names[kVirusListSize];
  BuildVirusNames(st.findings, names, sizeof names);
  const char* virus_text = names;
  // Replaces what the log shows, not what identifies the document: file_shown keeps the real name
  // for the derived ID below.
  if (prof.body_report && st.encrypted_mark) {
    file_text = Msg(kMsgEncrypted);
    virus_text = Msg(kMsgEncrypted);
  }

  DBHANDLE db = NULLHANDLE;
  STATUS status = ERR(NSFDbOpen(st.log_db, &db));
  if (status != 0) {
    PrintStatus(status);
    return status;
  }
  // The n-th log document of a file text in this document: written once,
  // however often the document is processed.
  UNID once{};
  if (st.log_once) {
    std::size_t nth = 0;
    // Counts earlier log documents with the same shown name. If a.exe, b.exe and a.exe were logged
    // before, another a.exe gets number 2 and so an ID of its own.
    for (const std::string& n : st.logged_names) nth += n == file_shown ? 1 : 0;
    // Recorded before the lookup, so the numbering advances even when the document already exists.
    // Otherwise a repeated run would find number 0 again for the second equal name and never reach
    // number 1.
    st.logged_names.push_back(file_shown);
    // Line feeds can separate the parts because VisibleText has turned those in the name into
    // escapes. The leading word keeps this ID apart from the one CopyDocument derives from the
    // same key.
    once = DerivedUnid(st.log_key, "log\n" + file_shown + "\n" + std::to_string(nth));
    if (FindByUnid(db, once, nullptr)) {
      kd::tk::CloseDbQuietly(db);
      return 0;
    }
  }
  NOTEHANDLE log = NULLHANDLE;
  status = ERR(NSFNoteCreate(db, &log));
  if (status != 0) {
    kd::tk::CloseDbQuietly(db);
    PrintStatus(status);
    return status;
  }
  if (st.log_once) SetUnid(log, once);

  // Works on a copy because the Server item still needs the text with its backslashes: mail\jdoe
  // becomes mail/jdoe for I_UserName alone.
  std::string user_name = second;
  if (prof.slashes_in_user_name) {
    for (char& c : user_name) {
      if (c == '\\') c = '/';
    }
  }
  char unid[OVS_UNID_TEXT_SIZE] = {};
  char org[16];
  // This is the ID that CopyDocument left in the state, so the copy has to be made first. With
  // copying switched off it is 0 and the item reads NT00000000.
  NoteIdText(st.copy_note_id, org, sizeof org);
  char server[MAXUSERNAME] = {};

  for (std::size_t i = 0; i < prof.log_item_count && status == 0; ++i) {
    switch (prof.log_items[i]) {
      case LogItem::kForm:
        status = AppendText(log, "Form", "Events");
        break;
      case LogItem::kStartTime:
        status = AppendText(log, "StartTime", date);
        break;
      case LogItem::kFinishTime:
        status = AppendText(log, "FinishTime", date);
        break;
      case LogItem::kTime:
        status = AppendText(log, "I_Zeit", clock);
        break;
      case LogItem::kDay:
        status = AppendNumber(log, "I_Tag", t.tm_mday);
        break;
      case LogItem::kMonth:
        status = AppendNumber(log, "I_Monat", t.tm_mon + 1);
        break;
      case LogItem::kYear:
        status = AppendNumber(log, "I_Jahr", t.tm_year + 1900);
        break;
      case LogItem::kFileName:
        status = AppendText(log, "I_Infectfilename", file_text);
        break;
      case LogItem::kServer:
        status = AppendText(log, "Server", second);
        break;
      case LogItem::kUserName:
        status = AppendText(log, "I_UserName", user_name.c_str());
        break;
      case LogItem::kAction:
        status = AppendText(log, "I_Aktion", action);
        break;
      case LogItem::kRecipients:
        status = AppendText(log, "I_Empfaenger", third);
        break;
      case LogItem::kEvents:
        status = AppendText(log, "Events", third);
        break;
      case LogItem::kVirusName:
        status = AppendText(log, "I_VirusName", virus_text);
        break;
      case LogItem::kMarker:
        status = AppendText(log, prof.marker_item, Msg(prof.msg_marker));
        break;
      case LogItem::kDbName:
        // For the mail task the item is still written, but empty.
        status = AppendText(log, "I_DbName", prof.task == Task::kMail ? "" : st.db_name);
        break;
      case LogItem::kUnid:
        ovs_note_unid_text(note, unid);
        unid[sizeof unid - 1] = '\0';
        status = AppendText(log, "I_UNID", unid);
        break;
      case LogItem::kOrgNoteId:
        status = AppendText(log, "I_OrgNoteId", org);
        break;
      case LogItem::kServerName:
        if (prof.log_server_name_now) {
          status = ERR(SECKFMGetUserName(server));
          // This break leaves the switch; the loop then ends because its condition sees the failed
          // status.
          if (status != 0) break;
        } else {
          CopyText(server, sizeof server, st.server_name);
        }
        status = AppendText(log, "I_ServerName", server);
        break;
      case LogItem::kProgram:
        status = AppendText(log, "I_EventsProgramm", prof.program_text);
        break;
    }
  }
  // The document is stored only after all items were appended, so a failure halfway leaves no
  // partial entry in the log.
  if (status == 0) status = ERR(NSFNoteUpdate(log, UPDATE_FORCE));
  kd::tk::CloseNoteQuietly(log);
  kd::tk::CloseDbQuietly(db);
  if (status != 0) PrintStatus(status);
  return status;
}

// Copies the document into the log database and marks the copy. LogEvent and UpdateCount later
// find it through copy_note_id in the state.
STATUS CopyDocument(DBHANDLE db, NOTEID note_id, const char* unused, NOTEHANDLE note) {
  (void)unused;
  ScanState& st = State();
  const ScanProfile& prof = *st.profile;
  // Set on entry, so it stays true when copying is switched off or fails; copy_stored is what
  // tells that a copy exists.
  st.copy_made = true;
  if (!st.settings.copy_infected) {
    // Clearing both values makes a later UpdateCount do nothing.
    st.copy_note_id = 0;
    st.copy_stored = false;
    return 0;
  }
  DBHANDLE log = NULLHANDLE;
  STATUS status = ERR(NSFDbOpen(st.log_db, &log));
  if (status != 0) {
    PrintWithDb(prof.msg_log_open);
    return status;
  }
  DBID src_id{};
  DBID dst_id{};
  DBREPLICAINFO src_rep{};
  DBREPLICAINFO dst_rep{};
  // The second call runs only if the first succeeded, so status holds the failure that stopped the
  // chain.
  if ((status = ERR(NSFDbIDGet(db, &src_id))) != 0 ||
      (status = ERR(NSFDbIDGet(log, &dst_id))) != 0) {
    std::printf("%s\n", Msg(prof.msg_log_identity));
    kd::tk::CloseDbQuietly(log);
    return status;
  }
  if ((status = ERR(NSFDbReplicaInfoGet(db, &src_rep))) != 0 ||
      (status = ERR(NSFDbReplicaInfoGet(log, &dst_rep))) != 0) {
    std::printf("%s\n", Msg(prof.msg_log_replica));
    kd::tk::CloseDbQuietly(log);
    return status;
  }
  // Copied once per document, however often it is processed.
  UNID once{};
  if (st.log_once) {
    once = DerivedUnid(st.log_key, "copy");
    NOTEID made = 0;
    if (FindByUnid(log, once, &made)) {
      // The state gets the ID of the copy made earlier, so log entries and the count refer to it
      // just as to a new one.
      st.copy_note_id = made;
      st.copy_stored = true;
      kd::tk::CloseDbQuietly(log);
      return 0;
    }
  }
  NOTEID copy_id = 0;
  WORD note_class = 0;
  if (prof.copy_with_identities) {
    status = ERR(NSFDbCopyNote(db, &src_id, &src_rep.ID, note_id, log, &dst_id, &dst_rep.ID,
                               &copy_id, &note_class));
  } else {
    status = ERR(NSFDbCopyNote(db, nullptr, nullptr, note_id, log, nullptr, nullptr, &copy_id,
                               &note_class));
  }
  if (status != 0) {
    PrintWithDb(prof.msg_log_copy);
    kd::tk::CloseDbQuietly(log);
    return status;
  }
  NOTEHANDLE copy = NULLHANDLE;
  status = ERR(NSFNoteOpen(log, copy_id, 0, &copy));
  if (status == 0) {
    char unid[OVS_UNID_TEXT_SIZE] = {};
    ovs_note_unid_text(note, unid);
    unid[sizeof unid - 1] = '\0';
    char org[16];
    // The item holds the copy's own ID in the log database, the same text LogEvent writes from
    // copy_note_id; that lets a log document and its copy be matched.
    NoteIdText(copy_id, org, sizeof org);
    // MAXWORD as the length makes the call take the text up to its terminator.
    status = ERR(NSFItemSetText(copy, "I_UNID", unid, MAXWORD));
    if (status == 0) status = ERR(NSFItemSetText(copy, "I_OrgNoteId", org, MAXWORD));
    for (int i = 0; i < prof.copy_server_name_items && status == 0; ++i) {
      status = ERR(NSFItemSetText(copy, "I_ServerName", st.server_name, MAXWORD));
    }
    // Must precede the update: the stored ID is what FindByUnid looks for the next time this
    // document is processed.
    if (st.log_once) SetUnid(copy, once);
    if (status == 0) status = ERR(NSFNoteUpdate(copy, UPDATE_FORCE));
    kd::tk::CloseNoteQuietly(copy);
  }
  if (status != 0) {
    PrintStatus(status);
  } else {
    // Set only after the update succeeded, so a copy that could not be completed is not announced
    // to the later steps.
    st.copy_note_id = copy_id;
    st.copy_stored = true;
  }
  kd::tk::CloseDbQuietly(log);
  return status;
}

// Writes the count into the stored copy, so it must run after CopyDocument. It does nothing for a
// count of 0 or without a stored copy. Failures are printed and not returned.
void UpdateCount(unsigned count) {
  ScanState& st = State();
  if (count == 0 || st.copy_note_id == 0 || !st.copy_stored) return;
  DBHANDLE log = NULLHANDLE;
  if (ERR(NSFDbOpen(st.log_db, &log)) != 0) {
    PrintWithDb(st.profile->msg_log_open);
    return;
  }
  NOTEHANDLE copy = NULLHANDLE;
  STATUS status = ERR(NSFNoteOpen(log, st.copy_note_id, 0, &copy));
  if (status == 0) {
    // The calls take the address of a NUMBER, a floating-point type, so the unsigned count is
    // converted first. A count of 3 stores I_Count 3 and I_Archive 0 in one update, or neither if
    // a step fails.
    NUMBER n = count;
    NUMBER zero = 0;
    status = ERR(NSFItemSetNumber(copy, "I_Count", &n));
    if (status == 0) status = ERR(NSFItemSetNumber(copy, "I_Archive", &zero));
    if (status == 0) status = ERR(NSFNoteUpdate(copy, UPDATE_FORCE));
    kd::tk::CloseNoteQuietly(copy);
  }
  if (status != 0) PrintStatus(status);
  kd::tk::CloseDbQuietly(log);
}

}  // namespace kd::scan
