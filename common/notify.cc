// notify.cc - notification mail (see notify.h).
#include "common/notify.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/scanstate.h"
#include "platform/toolkit.h"

namespace kd::scan {
namespace {

// Builds and sends Notes memos, decides whether a mail's sender may be told of a finding, and
// writes a four-line finding report as rich-text CD records. SendMemo runs a memo's whole life:
// two name lists, the mail file, a message, headers, body, local transfer, then the closes.
// NotifyAdministrators sends through it, one memo per configured name, while SenderNoticeAllowed
// only answers and leaves the sending to its caller. The report path is separate: ReportSize
// measures, WriteReport fills, and the result is either returned as bytes or appended to a note's
// Body.
constexpr std::size_t kMailFileSize = 256;
constexpr std::size_t kTranslatedBodySize = 26576;  // bytes, terminator apart
constexpr WORD kMarginTwips = 1440;
constexpr short kFirstTabTwips = 720;
constexpr BYTE kPointSize = 12;

// API lengths are 16-bit, so a longer text is cut at MAXWORD instead of wrapping: 70000 bytes give
// 65535, where a bare cast would give 4464.
WORD Len(const char* s) {
  std::size_t n = std::strlen(s);
  return static_cast<WORD>(n > MAXWORD ? MAXWORD : n);
}

// Adds a name at the end of a list handle.
STATUS AddToList(DHANDLE list, WORD* size, const char* name) {
  // The lock is held just long enough to count the entries; that count is the index of the new
  // last entry. It is released before ListAddEntry, which works from the handle and may resize the
  // block, so p must not be used after this.
  void* p = OSLockObject(list);
  if (p == nullptr) return ERR_INVALID_HANDLE;
  WORD entries = ListGetNumEntries(p, TRUE);
  OSUnlockObject(list);
  return ERR(ListAddEntry(list, TRUE, size, entries, name, Len(name)));
}

// ListAllocate hands the new list back locked. It is unlocked here because AddToList takes its own
// lock for each entry.
STATUS AllocList(DHANDLE* list, WORD* size) {
  void* p = nullptr;
  STATUS status = ERR(ListAllocate(0, 0, TRUE, list, &p, size));
  if (status == 0) OSUnlockObject(*list);
  return status;
}

// The longest text a CDTEXT record can carry.
constexpr std::size_t MaxRecordText() { return 0xFFF0u; }

// The cap is 65520 bytes, which leaves room for the CDTEXT header within the 16-bit record length.
// ReportSize and WriteReport both measure through this function, so they agree on where a long
// line is cut.
std::size_t TextLen(const char* s) {
  std::size_t n = std::strlen(s);
  return n > MaxRecordText() ? MaxRecordText() : n;
}

// CD records start at even offsets, so an odd text takes one filler byte: 5 becomes 6, and 6 stays
// 6.
std::size_t Padded(std::size_t n) { return n + (n & 1u); }

// Must count exactly what WriteReport emits: four paragraph definitions, then for each line a
// paragraph, a reference, a text header and the padded text. A record added there and not here
// would run past the buffer.
std::size_t ReportSize(const char* const lines[4]) {
  std::size_t total = 4u * ODSLength(_CDPABDEFINITION);
  for (int i = 0; i < 4; ++i) {
    total += ODSLength(_CDPARAGRAPH) + ODSLength(_CDPABREFERENCE) + ODSLength(_CDTEXT) +
             Padded(TextLen(lines[i]));
  }
  return total;
}

// Writes the records into buf (room for ReportSize bytes); answers the
// bytes written.
std::size_t WriteReport(BYTE* buf, const char* const lines[4]) {
  // ODSWriteMemory moves p past each record it writes, so p is both the write position and, at the
  // end, the measure of the bytes used.
  void* p = buf;
  for (WORD id = 1; id <= 4; ++id) {
    CDPABDEFINITION def{};
    def.Header.Signature = SIG_CD_PABDEFINITION;
    def.Header.Length = ODSLength(_CDPABDEFINITION);
    def.PABID = id;
    def.LeftMargin = kMarginTwips;
    def.FirstLineLeftMargin = kMarginTwips;
    def.RightMargin = 0;
    def.Tabs = 0;
    def.Tab[0] = kFirstTabTwips;
    ODSWriteMemory(&p, _CDPABDEFINITION, &def, 1);
  }
  for (WORD i = 0; i < 4; ++i) {
    CDPARAGRAPH para{};
    para.Header.Signature = SIG_CD_PARAGRAPH;
    para.Header.Length = ODSLength(_CDPARAGRAPH);
    ODSWriteMemory(&p, _CDPARAGRAPH, &para, 1);

    CDPABREFERENCE ref{};
    ref.Header.Signature = SIG_CD_PABREFERENCE;
    ref.Header.Length = ODSLength(_CDPABREFERENCE);
    ref.PABID = static_cast<WORD>(i + 1);
    ODSWriteMemory(&p, _CDPABREFERENCE, &ref, 1);

    // Line 1 (index 1) is the virus line: bold underlined red; the others
    // bold blue.
    bool virus = i == 1;
    std::size_t n = TextLen(lines[i]);
    CDTEXT text{};
    text.Header.Signature = SIG_CD_TEXT;
    // The record length counts the text without its filler byte. A 5-byte line records the header
    // plus 5, while p below advances by 6.
    text.Header.Length = static_cast<WORD>(ODSLength(_CDTEXT) + n);
    text.FontID.Face = FONT_FACE_SWISS;
    text.FontID.Attrib = virus ? (ISBOLD | ISUNDERLINE) : ISBOLD;
    text.FontID.Color = virus ? NOTES_COLOR_RED : NOTES_COLOR_BLUE;
    text.FontID.PointSize = kPointSize;
    ODSWriteMemory(&p, _CDTEXT, &text, 1);
    BYTE* b = static_cast<BYTE*>(p);
    std::memcpy(b, lines[i], n);
    if (n & 1u) b[n++] = 0;
    p = b + n;
  }
  return static_cast<std::size_t>(static_cast<BYTE*>(p) - buf);
}

}  // namespace

namespace {

// The two name lists of a memo (Recipients and SendTo), each the same names.
struct NameLists {
  DHANDLE recipients = NULLHANDLE;
  DHANDLE send_to = NULLHANDLE;
  WORD recipients_size = 0;
  WORD send_to_size = 0;
  // Frees what is still owned and resets both handles, so a second call does nothing. AddHeaders
  // relies on this by clearing a handle once the memo owns that list.
  void Free() {
    if (recipients != NULLHANDLE) kd::tk::FreeQuietly(recipients);
    if (send_to != NULLHANDLE) kd::tk::FreeQuietly(send_to);
    recipients = send_to = NULLHANDLE;
  }
};

// On failure both lists are already freed, and the caller has nothing to release. A null name is
// added as an empty entry, and a count of 0 gives two empty lists.
STATUS BuildNameLists(const char* const* names, int count, NameLists* lists) {
  STATUS status = AllocList(&lists->recipients, &lists->recipients_size);
  if (status == 0) status = AllocList(&lists->send_to, &lists->send_to_size);
  for (int i = 0; i < count && status == 0; ++i) {
    const char* name = names[i] == nullptr ? "" : names[i];
    status = AddToList(lists->recipients, &lists->recipients_size, name);
    if (status == 0) status = AddToList(lists->send_to, &lists->send_to_size, name);
  }
  if (status != 0) lists->Free();
  return status;
}

// The mail file named by MailFile, or the platform's own when it will not
// open.
STATUS OpenMailFile(DBHANDLE* file) {
  char mail_file[kMailFileSize] = {};
  OSGetEnvironmentString("MailFile", mail_file, sizeof mail_file);
  STATUS status = ERR(MailOpenMessageFile(mail_file, file));
  if (status != 0) status = ERR(MailOpenMessageFile(nullptr, file));
  return status;
}

// The header items. The memo takes the name lists over once they are added;
// a list it has not taken is freed here.
STATUS AddHeaders(NOTEHANDLE msg, NameLists& lists, const char* subject) {
  STATUS status = ERR(MailAddRecipientsItem(msg, lists.recipients, lists.recipients_size));
  if (status == 0) {
    lists.recipients = NULLHANDLE;
    status = ERR(MailAddHeaderItemByHandle(msg, MAIL_SENDTO_ITEM_NUM, lists.send_to,
                                           lists.send_to_size, 0));
    if (status == 0) lists.send_to = NULLHANDLE;
  }
  // Reached on success and failure alike. After success both handles are null and nothing is
  // freed; if only the recipients were taken, just send_to is freed. From here on the lists are no
  // concern of SendMemo.
  lists.Free();
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  char user[MAXUSERNAME] = {};
  char domain[MAXDOMAINNAME] = {};
  if (status == 0) status = ERR(MailAddHeaderItem(msg, MAIL_COMPOSEDDATE_ITEM_NUM, &now, sizeof now));
  if (status == 0) status = ERR(MailAddHeaderItem(msg, MAIL_POSTEDDATE_ITEM_NUM, &now, sizeof now));
  if (status == 0) status = ERR(MailAddHeaderItem(msg, MAIL_DELIVERYPRIORITY_ITEM_NUM, "N", 1));
  if (status == 0) status = ERR(MailAddHeaderItem(msg, MAIL_RETURNRECEIPT_ITEM_NUM, "0", 1));
  if (status == 0) status = ERR(MailAddHeaderItem(msg, MAIL_FORM_ITEM_NUM, "Memo", 4));
  if (status == 0) status = ERR(SECKFMGetUserName(user));
  if (status == 0) status = ERR(MailAddHeaderItem(msg, MAIL_FROM_ITEM_NUM, user, Len(user)));
  if (status == 0) {
    // Fails only without a buffer; with no domain set it stays empty.
    (void)MailGetDomain(domain, sizeof domain);
    status = ERR(MailAddHeaderItem(msg, MAIL_FROMDOMAIN_ITEM_NUM, domain, Len(domain)));
  }
  if (status == 0) status = ERR(MailAddHeaderItem(msg, MAIL_SUBJECT_ITEM_NUM, subject, Len(subject)));
  return status;
}

// The body: one line per piece between carriage returns when the profile
// says so, else the text as one line.
STATUS AddBody(NOTEHANDLE msg, const char* body, std::size_t body_len) {
  const ScanProfile& prof = *State().profile;
  DHANDLE body_item = NULLHANDLE;
  DWORD body_item_len = 0;
  STATUS status = ERR(MailCreateBodyItem(&body_item, &body_item_len));
  if (status != 0) return status;
  // The text ends at the first null byte or at body_len, whichever comes first, so body needs no
  // terminator within body_len.
  std::string text(body, strnlen(body, body_len));
  auto append = [&](const std::string& line) {
    std::size_t n = line.size() > MAXWORD ? MAXWORD : line.size();
    return ERR(MailAppendBodyItemLine(body_item, &body_item_len, line.data(),
                                      static_cast<WORD>(n)));
  };
  if (prof.split_body_at_cr && text.find('\r') != std::string::npos) {
    std::size_t start = 0;
    // Empty pieces are skipped: "ab\r\rcd" appends "ab" and "cd". When the last piece ends at
    // text.size(), start becomes size + 1 and the loop stops.
    while (status == 0 && start <= text.size()) {
      std::size_t end = text.find('\r', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) status = append(text.substr(start, end - start));
      start = end + 1;
    }
  } else {
    status = append(text);
  }
  if (status == 0) status = ERR(MailAddBodyItem(msg, body_item, body_item_len, nullptr));
  kd::tk::FreeQuietly(body_item);
  return status;
}

}  // namespace

// Answers the first error met. Until AddHeaders is called, each early return must free the lists
// itself, and once the mail file is open it must be closed as well.
STATUS SendMemo(const char* const* names, int count, const char* body, std::size_t body_len,
                const char* subject) {
  if (body == nullptr) body = "";
  if (subject == nullptr) subject = "";
  NameLists lists;
  STATUS status = BuildNameLists(names, count, &lists);
  if (status != 0) return status;
  DBHANDLE file = NULLHANDLE;
  status = OpenMailFile(&file);
  if (status != 0) {
    lists.Free();
    return status;
  }
  NOTEHANDLE msg = NULLHANDLE;
  status = ERR(MailCreateMessage(file, &msg));
  if (status != 0) {
    lists.Free();
    (void)MailCloseMessageFile(file);
    return status;
  }
  status = AddHeaders(msg, lists, subject);
  if (status == 0) status = AddBody(msg, body, body_len);
  if (status == 0) status = ERR(MailTransferMessageLocal(msg));
  // The message and then its file are closed even when an earlier step failed. A close error is
  // reported only if nothing failed before it, so the first cause is not hidden.
  STATUS close_status = ERR(MailCloseMessage(msg));
  if (status == 0) status = close_status;
  close_status = ERR(MailCloseMessageFile(file));
  if (status == 0) status = close_status;
  return status;
}

bool SenderNoticeAllowed(NOTEHANDLE mail, const char* sender) {
  // Items of a mail that came in over SMTP (see the listener's memo).
  BLOCKID item;
  // Presence is tested apart from the text, because a missing item and an empty one mean different
  // things: without the item the notice is allowed, while an empty originator is a null sender and
  // stops it. The 14 is the length of the item name.
  if (NSFItemInfo(mail, "SMTPOriginator", 14, &item, nullptr, nullptr, nullptr) != NOERROR) return true;
  char local[8] = {};
  NSFItemGetText(mail, "SMTPSenderLocal", local, sizeof local);
  if (local[0] == '1') return true;
  char originator[512] = {};
  char auto_submitted[256] = {};
  NSFItemGetText(mail, "SMTPOriginator", originator, sizeof originator);
  NSFItemGetText(mail, "SMTPAutoSubmitted", auto_submitted, sizeof auto_submitted);
  std::string why;
  if (originator[0] == '\0') {
    why = "the mail came from outside with a null sender";
  } else if (auto_submitted[0] != '\0') {
    why = std::string("the mail came from outside marked Auto-Submitted: ") + VisibleText(auto_submitted);
  } else {
    return true;
  }
  AddInLogMessageText("Notification to the sender %s not sent: %s", NOERROR,
                      VisibleText(sender != nullptr ? sender : "").c_str(), why.c_str());
  return false;
}

// Splits the group at commas and skips empty parts: "a,,b" sends to "a" and "b". Spaces around a
// name are kept. A failed memo does not stop the ones after it, and no error is returned.
void NotifyAdministrators(const char* subject, const char* body) {
  const char* group = State().messages_user_group;
  if (group == nullptr || group[0] == '\0') return;
  if (body == nullptr) body = "";
  std::string names = group;
  // Static per thread, which keeps some 26 KB off the stack and lets workers send at the same time
  // without sharing the buffer.
  thread_local char translated[kTranslatedBodySize + 1];
  std::size_t start = 0;
  while (start <= names.size()) {
    std::size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    if (end > start) {
      std::string name = names.substr(start, end - start);
      std::size_t in = std::strlen(body);
      WORD n = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, body,
                           static_cast<WORD>(in > MAXWORD ? MAXWORD : in), translated,
                           sizeof translated);
      const char* one = name.c_str();
      SendMemo(&one, 1, translated, n, subject);
    }
    start = end + 1;
  }
}

// Gives the same records as AppendBodyReport, but as bytes and without touching a note. Null texts
// become empty lines, so there are four paragraphs in any case.
std::vector<BYTE> BodyReportRecords(const char* date, const char* virus, const char* file,
                                    const char* action) {
  const char* lines[4] = {date ? date : "", virus ? virus : "", file ? file : "",
                          action ? action : ""};
  std::vector<BYTE> buf(ReportSize(lines), 0);
  buf.resize(WriteReport(buf.data(), lines));
  return buf;
}

STATUS AppendBodyReport(NOTEHANDLE note, const char* date, const char* virus, const char* file,
                        const char* action) {
  const char* lines[4] = {date ? date : "", virus ? virus : "", file ? file : "",
                          action ? action : ""};
  std::size_t size = ReportSize(lines);
  DHANDLE mem = NULLHANDLE;
  BYTE* buf = nullptr;
  // The lock is tried only after the allocation succeeded. If the lock is what failed, mem is set
  // and must be freed; both cases answer ERR_MEMORY.
  if (ERR(OSMemAlloc(0, static_cast<DWORD>(2 * size), &mem)) != 0 ||
      (buf = static_cast<BYTE*>(OSLockObject(mem))) == nullptr) {
    if (mem != NULLHANDLE) kd::tk::FreeQuietly(mem);
    char text[256];
    OSLoadString(NULLHANDLE, ERR_MEMORY, text, sizeof text);
    std::printf("%s \n", text);
    return ERR_MEMORY;
  }
  std::memset(buf, 0, 2 * size);
  std::size_t written = WriteReport(buf, lines);
  STATUS status = ERR(NSFItemAppend(note, 0, "Body", 4, TYPE_COMPOSITE, buf,
                                    static_cast<DWORD>(written)));
  OSUnlockObject(mem);
  kd::tk::FreeQuietly(mem);
  // The note is written to disk only if the append succeeded. UPDATE_FORCE saves it even if
  // someone else has changed the stored note meanwhile.
  if (status == 0) status = ERR(NSFNoteUpdate(note, UPDATE_FORCE));
  return status;
}

}  // namespace kd::scan
