// memo.cc - the memo in mail.box (see memo.h).
#include "memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "platform/unid.h"

namespace kd::smtp {
namespace {

constexpr std::size_t kMaxText = 0xF000;      // bytes of a header text item
constexpr std::size_t kMaxListBytes = 0xF000; // bytes of a name list item
constexpr std::size_t kMaxBodyLine = 0xF000;  // bytes of one body line

std::string StatusText(STATUS s) {
  char buf[256] = {0};
  OSLoadString(NULLHANDLE, ERR(s), buf, sizeof buf);
  return std::string(buf) + " (" + std::to_string(ERR(s)) + ")";
}

std::string Cut(std::string s, std::size_t room) {
  kd::tk::Utf8Cut(s, room);
  return s;
}

class Message {
 public:
  ~Message() {
    if (msg != NULLHANDLE) (void)MailCloseMessage(msg);
    if (file != NULLHANDLE) (void)MailCloseMessageFile(file);
  }
  DBHANDLE file = NULLHANDLE;
  NOTEHANDLE msg = NULLHANDLE;
};

// A list handle with the data type word first, as the mail calls take it;
// entries beyond the item's room are left out.
STATUS MakeList(const std::vector<std::string>& names, DHANDLE* h, WORD* size) {
  void* p = nullptr;
  if (STATUS s = ERR(ListAllocate(0, 0, TRUE, h, &p, size))) return s;
  if (p) OSUnlockObject(*h);
  std::size_t bytes = 0;
  WORD n = 0;
  for (const std::string& name : names) {
    std::string e = Cut(name, 1024);
    if (bytes + e.size() + 2 > kMaxListBytes) break;
    bytes += e.size() + 2;
    if (STATUS s = ERR(ListAddEntry(*h, TRUE, size, n, e.c_str(), static_cast<WORD>(e.size())))) {
      kd::tk::FreeQuietly(*h);
      *h = NULLHANDLE;
      return s;
    }
    ++n;
  }
  return NOERROR;
}

STATUS AddList(NOTEHANDLE msg, WORD code, const std::vector<std::string>& names, bool recipients) {
  DHANDLE h = NULLHANDLE;
  WORD size = 0;
  if (STATUS s = MakeList(names, &h, &size)) return s;
  STATUS s = recipients ? ERR(MailAddRecipientsItem(msg, h, size))
                        : ERR(MailAddHeaderItemByHandle(msg, code, h, size, 0));
  if (s != NOERROR) kd::tk::FreeQuietly(h);  // taken over only on success
  return s;
}

STATUS AddText(NOTEHANDLE msg, WORD code, const std::string& text) {
  std::string t = Cut(text, kMaxText);
  return ERR(MailAddHeaderItem(msg, code, t.data(), static_cast<WORD>(t.size())));
}

STATUS SetText(NOTEHANDLE msg, const char* item, const std::string& text) {
  std::string t = Cut(text, kMaxText);
  return ERR(NSFItemSetText(msg, item, t.c_str(), static_cast<WORD>(t.size())));
}

STATUS AddBody(NOTEHANDLE msg, const std::string& body) {
  DHANDLE item = NULLHANDLE;
  DWORD len = 0;
  if (STATUS s = ERR(MailCreateBodyItem(&item, &len))) return s;
  STATUS s = NOERROR;
  std::size_t start = 0;
  while (s == NOERROR && start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    // A line longer than a body line holds goes in pieces.
    do {
      std::size_t n = kd::tk::Utf8Fit(line, kMaxBodyLine);
      if (n == 0 && !line.empty()) n = std::min(line.size(), kMaxBodyLine);
      s = ERR(MailAppendBodyItemLine(item, &len, line.data(), static_cast<WORD>(n)));
      line.erase(0, n);
    } while (s == NOERROR && !line.empty());
    start = end + 1;
  }
  if (s == NOERROR) s = ERR(MailAddBodyItem(msg, item, len, nullptr));
  kd::tk::FreeQuietly(item);
  return s;
}

bool MakeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

// Writes the bytes to a new private file in dir; "" when it cannot.
std::string TempFile(const std::string& dir, const std::string& bytes) {
  std::string path = dir + "/part-XXXXXX";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return "";
  if (!kd::tk::WriteAll(fd, bytes.data(), bytes.size())) {
    close(fd);
    unlink(buf.data());
    return "";
  }
  close(fd);
  return buf.data();
}

// The platform's time: hundredths of a second since 1970.
TIMEDATE TimeOf(std::int64_t unixSeconds) {
  if (unixSeconds < 0) return kd::tk::NowTimedate();
  return kd::tk::TimedateOfTicks(static_cast<std::uint64_t>(unixSeconds) * 100u);
}

}  // namespace

bool StoreMemo(const Envelope& e, const MemoContent& c, bool senderLocal, const std::string& tempDir,
               std::string* id, std::string* why) {
  auto fail = [&](STATUS s, const std::string& what) {
    *why = what + ": " + StatusText(s);
    return false;
  };
  std::vector<std::string> recipients;
  for (const std::string& n : e.rcptNames)
    if (std::find(recipients.begin(), recipients.end(), n) == recipients.end()) recipients.push_back(n);
  if (recipients.empty()) {
    *why = "no recipients";
    return false;
  }
  Message m;
  if (STATUS s = ERR(MailOpenMessageFile(nullptr, &m.file))) return fail(s, "mail.box cannot be opened");
  if (STATUS s = ERR(MailCreateMessage(m.file, &m.msg))) return fail(s, "the memo cannot be made");
  NOTEHANDLE msg = m.msg;
  if (STATUS s = AddText(msg, MAIL_FORM_ITEM_NUM, "Memo")) return fail(s, "Form");
  if (STATUS s = AddList(msg, MAIL_SENDTO_ITEM_NUM, c.to.empty() ? recipients : c.to, false))
    return fail(s, "SendTo");
  if (!c.cc.empty()) {
    if (STATUS s = AddList(msg, MAIL_COPYTO_ITEM_NUM, c.cc, false)) return fail(s, "CopyTo");
  }
  if (STATUS s = AddList(msg, 0, recipients, true)) return fail(s, "Recipients");
  std::string from = !c.from.empty() ? c.from : e.sender;
  if (!from.empty()) {
    if (STATUS s = AddText(msg, MAIL_FROM_ITEM_NUM, from)) return fail(s, "From");
  }
  if (STATUS s = AddText(msg, MAIL_SUBJECT_ITEM_NUM, c.subject)) return fail(s, "Subject");
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  TIMEDATE posted = c.hasDate ? TimeOf(c.date) : now;
  if (STATUS s = ERR(MailAddHeaderItem(msg, MAIL_POSTEDDATE_ITEM_NUM, &posted, sizeof posted)))
    return fail(s, "PostedDate");
  if (STATUS s = ERR(NSFItemSetTime(msg, "DeliveredDate", &now))) return fail(s, "DeliveredDate");
  if (STATUS s = AddBody(msg, c.body)) return fail(s, "Body");
  if (!c.messageId.empty()) {
    if (STATUS s = SetText(msg, "$MessageID", "<" + c.messageId + ">")) return fail(s, "$MessageID");
  }
  if (STATUS s = SetText(msg, "SMTPOriginator", e.sender)) return fail(s, "SMTPOriginator");
  std::string auto_submitted = kd::tk::LowerAscii(c.autoSubmitted);
  if (!auto_submitted.empty() && auto_submitted.rfind("no", 0) != 0) {
    if (STATUS s = SetText(msg, "SMTPAutoSubmitted", c.autoSubmitted)) return fail(s, "SMTPAutoSubmitted");
  }
  if (senderLocal) {
    if (STATUS s = SetText(msg, "SMTPSenderLocal", "1")) return fail(s, "SMTPSenderLocal");
  }
  if (STATUS s = SetText(msg, "SMTPReceived", "from " + e.helo + " [" + e.peer + "]" +
                                                  (e.tls ? " with TLS" : "")))
    return fail(s, "SMTPReceived");

  if (!c.files.empty() && !MakeDir(tempDir)) {
    *why = "the directory " + tempDir + " cannot be made: " + std::strerror(errno);
    return false;
  }
  for (const MemoFile& f : c.files) {
    std::string path = TempFile(tempDir, f.bytes);
    if (path.empty()) {
      *why = "a file cannot be written in " + tempDir + ": " + std::strerror(errno);
      return false;
    }
    STATUS s = ERR(NSFNoteAttachFile(msg, ATTACH_ITEM_NAME, static_cast<WORD>(std::strlen(ATTACH_ITEM_NAME)),
                                     path.c_str(), f.name.c_str(), COMPRESS_NONE));
    unlink(path.c_str());
    if (s != NOERROR) return fail(s, "the file " + f.name + " cannot be attached");
  }
  if (STATUS s = ERR(MailTransferMessageLocal(msg))) return fail(s, "the memo cannot be stored in mail.box");
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(msg, _NOTE_OID, &oid);
  *id = kd::UnidHexText(kd::UnidOfOid(oid));  // as the router and nsf show it
  return true;
}

}  // namespace kd::smtp
