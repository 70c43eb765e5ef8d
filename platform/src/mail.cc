// mail.cc - memos: built in an open mail file, handed to the router by
// storing them in mail.box through NSFNoteUpdate (so the note hooks see
// them like any other new note).
//
// Lists handed over with MailAddHeaderItemByHandle / MailAddRecipientsItem
// belong to the message once the call succeeds (the handle is freed); a
// body item stays the caller's. A body item is a memory handle holding the
// body lines joined by "\n".

#include <cstring>
#include <string>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "services.h"

using namespace kd::plat;

namespace {

constexpr const char kMailBox[] = "mail.box";

// Ties a header code to the item it is stored in; `time` marks the items whose raw value is a
// TIMEDATE and not text.
struct Header {
  WORD code;
  const char* item;
  bool time;
};

constexpr Header kHeaders[] = {
    {MAIL_SENDTO_ITEM_NUM, "SendTo", false},
    {MAIL_COPYTO_ITEM_NUM, "CopyTo", false},
    {MAIL_FROM_ITEM_NUM, "From", false},
    {MAIL_SUBJECT_ITEM_NUM, "Subject", false},
    {MAIL_COMPOSEDDATE_ITEM_NUM, "ComposedDate", true},
    {MAIL_POSTEDDATE_ITEM_NUM, "PostedDate", true},
    {MAIL_BODY_ITEM_NUM, "Body", false},
    {MAIL_FORM_ITEM_NUM, "Form", false},
    {MAIL_DELIVERYPRIORITY_ITEM_NUM, "DeliveryPriority", false},
    {MAIL_FROMDOMAIN_ITEM_NUM, "FromDomain", false},
    {MAIL_RETURNRECEIPT_ITEM_NUM, "ReturnReceipt", false},
};

// Null for a code outside the table, which the callers answer with ERR_BAD_PARAM.
const Header* FindHeader(WORD code) {
  for (const Header& h : kHeaders)
    if (h.code == code) return &h;
  return nullptr;
}

std::shared_ptr<MemoryBlock> Block(DHANDLE h) {
  return HandleTable::Instance().GetAs<MemoryBlock>(h, HandleKind::kMemory);
}

// The texts of a list block with its type prefix, checked against the
// block's bytes; false when it is not a well-formed text list.
bool ListTexts(const std::vector<unsigned char>& bytes, size_t limit,
               std::vector<std::string>* out) {
  // The caller's size and the block's real size may differ; the smaller one bounds every read. A
  // limit of 12 on a block of 20 bytes lets 12 be used.
  size_t size = bytes.size() < limit ? bytes.size() : limit;
  if (size < 4 || kd::tk::Le16(bytes.data()) != TYPE_TEXT_LIST) return false;
  WORD count = kd::tk::Le16(bytes.data() + 2);
  // Type word, count word, then the length words: with two entries the texts start at 4 + 2 * 2 =
  // 8.
  size_t off = 4 + 2u * count;
  if (off > size) return false;
  for (WORD i = 0; i < count; ++i) {
    WORD len = kd::tk::Le16(bytes.data() + 4 + 2u * i);
    if (off + len > size) return false;
    out->emplace_back(reinterpret_cast<const char*>(bytes.data() + off), len);
    off += len;
  }
  return true;
}

STATUS SetList(NOTEHANDLE hNote, const char* item, const std::vector<std::string>& texts) {
  // The pointers borrow from `texts`, which must stay unchanged until NSFItemSetTextList has
  // copied the bytes.
  std::vector<const char*> ptrs;
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
  // Checked before the cast below, which would otherwise wrap the count to a smaller one.
  if (texts.size() > MAXWORD) return ERR_ITEM_TOO_LARGE;
  // Texts with embedded zero bytes would be cut: lists of names have none.
  return NSFItemSetTextList(hNote, item, ptrs.data(), static_cast<WORD>(ptrs.size()));
}

// Compares the path of the open database with the router's file name, ignoring case. A database
// whose path cannot be read counts as another file.
bool IsMailBox(DBHANDLE hDB) {
  char path[MAXPATH] = {0};
  if (NSFDbPathGet(hDB, path, nullptr) != NOERROR) return false;
  return kd::tk::EqualNoCase(path, kMailBox);
}

// A copy of every item of `src` in a new note of `hDB`, attachments with
// their objects.
STATUS CopyToNew(NOTEHANDLE src, DBHANDLE hDB, NOTEHANDLE* retNote) {
  NOTEHANDLE dst = NULLHANDLE;
  STATUS st = NSFNoteCreate(hDB, &dst);
  if (st != NOERROR) return st;
  // A null BLOCKID makes NSFItemInfoNext start at the first item; afterwards `prev` carries the
  // walk forward, and the null name lets it visit items of every name.
  BLOCKID prev{NULLHANDLE, 0};
  for (;;) {
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    st = NSFItemInfoNext(src, prev, nullptr, 0, &item, &type, &value, &len);
    // Running out of items is the normal end of the walk, not a failure.
    if (ERR(st) == ERR_ITEM_NOT_FOUND) break;
    if (st != NOERROR) break;
    // NSFItemAppend takes names of up to 255 bytes, so this holds one with its terminator.
    char name[256];
    WORD nameLen = 0, flags = 0;
    st = NSFItemQuery(src, item, name, sizeof name, &nameLen, &flags, nullptr, nullptr, nullptr);
    if (st != NOERROR) break;
    const auto* v = static_cast<const unsigned char*>(OSLockBlock(value));
    // The length includes the type word, so less than 2 cannot be a value. The append below skips
    // that word (v + 2, len - 2) because it gets the type as a separate argument.
    if (v == nullptr || len < 2) {
      st = ERR_BAD_PARAM;
      break;
    }
    st = NSFItemAppend(dst, flags, name, static_cast<WORD>(strlen(name)), type, v + 2, len - 2);
    OSUnlockBlock(value);
    // An attachment's object lives in the store of the file it was made
    // in: it goes along.
    if (st == NOERROR && type == TYPE_OBJECT) st = CopyAttachmentObject(src, item, dst);
    if (st != NOERROR) break;
    prev = item;
  }
  if (ERR(st) == ERR_ITEM_NOT_FOUND) st = NOERROR;
  // A partly filled copy is closed here and never handed out; on success the caller has to close
  // the note.
  if (st != NOERROR) {
    kd::tk::CloseNoteQuietly(dst);
    return st;
  }
  *retNote = dst;
  return NOERROR;
}

}  // namespace

extern "C" {

// A null or empty name means the router's mail.box. The caller closes the handle with
// MailCloseMessageFile.
STATUS MailOpenMessageFile(const char* fileName, DBHANDLE* rethFile) {
  if (rethFile == nullptr) return ERR_BAD_PARAM;
  *rethFile = NULLHANDLE;
  const bool router = fileName == nullptr || *fileName == '\0';
  const char* name = router ? kMailBox : fileName;
  STATUS st = NSFDbOpen(name, rethFile);
  // The router's file is made on first use; another mail file must exist.
  if (router && ERR(st) == ERR_FILE_NOT_FOUND) {
    st = NSFDbCreate(kMailBox, DBCLASS_NOTEFILE, FALSE);
    // ERR_DB_EXISTS means the file appeared between the failed open and the create, so opening it
    // again is right in both cases.
    if (st == NOERROR || ERR(st) == ERR_DB_EXISTS) st = NSFDbOpen(kMailBox, rethFile);
  }
  return st;
}

STATUS MailCloseMessageFile(DBHANDLE hFile) { return NSFDbClose(hFile); }

// The new note is a memo from the start. If the form cannot be set the note is closed again and
// *rethMessage stays NULLHANDLE.
STATUS MailCreateMessage(DBHANDLE hFile, NOTEHANDLE* rethMessage) {
  if (rethMessage == nullptr) return ERR_BAD_PARAM;
  *rethMessage = NULLHANDLE;
  NOTEHANDLE h = NULLHANDLE;
  STATUS st = NSFNoteCreate(hFile, &h);
  if (st != NOERROR) return st;
  st = NSFItemSetText(h, "Form", "Memo", 4);
  if (st != NOERROR) {
    kd::tk::CloseNoteQuietly(h);
    return st;
  }
  *rethMessage = h;
  return NOERROR;
}

// Takes the raw value without a type word. A time item needs exactly the bytes of a TIMEDATE, and
// every other item is stored as text.
STATUS MailAddHeaderItem(NOTEHANDLE hMessage, WORD itemCode, const void* value,
                         WORD valueLength) {
  const Header* h = FindHeader(itemCode);
  if (h == nullptr) return ERR_BAD_PARAM;
  if (value == nullptr && valueLength > 0) return ERR_BAD_PARAM;
  if (h->time) {
    if (valueLength != sizeof(TIMEDATE)) return ERR_BAD_PARAM;
    TIMEDATE t;
    // Copied because the caller's pointer need not be aligned for a TIMEDATE.
    memcpy(&t, value, sizeof t);
    return NSFItemSetTime(hMessage, h->item, &t);
  }
  // NSFItemSetText refuses a null text, so an empty value is passed as "".
  return NSFItemSetText(hMessage, h->item, valueLength ? static_cast<const char*>(value) : "",
                        valueLength);
}

// The leading type word decides how the block is read: text list, text, or a time for the items
// that hold one. Anything else is ERR_BAD_PARAM.
STATUS MailAddHeaderItemByHandle(NOTEHANDLE hMessage, WORD itemCode, DHANDLE hValue,
                                 WORD valueLength, WORD /*flags*/) {
  const Header* h = FindHeader(itemCode);
  if (h == nullptr) return ERR_BAD_PARAM;
  auto block = Block(hValue);
  if (!block) return ERR_INVALID_HANDLE;
  const auto& bytes = block->bytes;
  STATUS st;
  std::vector<std::string> texts;
  if (ListTexts(bytes, valueLength, &texts)) {
    st = SetList(hMessage, h->item, texts);
  } else if (bytes.size() >= 2 && valueLength >= 2 && kd::tk::Le16(bytes.data()) == TYPE_TEXT) {
    // The smaller of the two sizes, less the type word: valueLength 12 with a block of 20 bytes
    // stores 10 bytes of text.
    size_t n = (valueLength < bytes.size() ? valueLength : bytes.size()) - 2;
    st = NSFItemSetText(hMessage, h->item, reinterpret_cast<const char*>(bytes.data() + 2),
                        static_cast<WORD>(n));
  } else if (h->time && bytes.size() >= 10 && valueLength >= 10 &&
             kd::tk::Le16(bytes.data()) == TYPE_TIME) {
    TIMEDATE t;
    memcpy(&t, bytes.data() + 2, sizeof t);
    st = NSFItemSetTime(hMessage, h->item, &t);
  } else {
    return ERR_BAD_PARAM;
  }
  // Only success passes ownership; after an error the caller still has the handle and must free
  // it.
  if (st == NOERROR) kd::tk::FreeQuietly(hValue);
  return st;
}

STATUS MailAddRecipientsItem(NOTEHANDLE hMessage, DHANDLE hRecipients, WORD size) {
  auto block = Block(hRecipients);
  if (!block) return ERR_INVALID_HANDLE;
  std::vector<std::string> texts;
  if (!ListTexts(block->bytes, size, &texts)) return ERR_BAD_PARAM;
  STATUS st = SetList(hMessage, "Recipients", texts);
  if (st == NOERROR) kd::tk::FreeQuietly(hRecipients);
  return st;
}

// Starts with an empty block, which MailAppendBodyItemLine grows line by line.
STATUS MailCreateBodyItem(DHANDLE* rethBodyItem, DWORD* retBodyItemLength) {
  if (rethBodyItem == nullptr) return ERR_BAD_PARAM;
  if (retBodyItemLength != nullptr) *retBodyItemLength = 0;
  return OSMemAlloc(0, 0, rethBodyItem);
}

// *pBodyItemLength is the number of bytes in use, read on entry and updated on success, so the
// same variable goes into each call. Without it the whole block counts as used.
STATUS MailAppendBodyItemLine(DHANDLE hBodyItem, DWORD* pBodyItemLength, const char* text,
                              WORD textLength) {
  auto block = Block(hBodyItem);
  if (!block) return ERR_INVALID_HANDLE;
  if (text == nullptr && textLength > 0) return ERR_BAD_PARAM;
  auto& bytes = block->bytes;
  size_t used = pBodyItemLength ? *pBodyItemLength : bytes.size();
  if (used > bytes.size()) return ERR_BAD_PARAM;
  // The separator goes in front of a line once there is text before it. Appending "c" to "ab"
  // needs 2 + 1 + 1 = 4 bytes and gives "ab\nc".
  size_t grown = used + (used > 0 ? 1 : 0) + textLength;
  if (grown > 0xFFFFFFF0u) return ERR_ITEM_TOO_LARGE;
  // Drops any bytes behind the used part, so that the new line follows directly on the text.
  bytes.resize(used);
  if (used > 0) bytes.push_back('\n');
  bytes.insert(bytes.end(), text, text + textLength);
  if (pBodyItemLength != nullptr) *pBodyItemLength = static_cast<DWORD>(bytes.size());
  return NOERROR;
}

STATUS MailAddBodyItem(NOTEHANDLE hMessage, DHANDLE hBodyItem, DWORD bodyItemLength,
                       const char* /*fileName*/) {
  auto block = Block(hBodyItem);
  if (!block) return ERR_INVALID_HANDLE;
  size_t n = bodyItemLength < block->bytes.size() ? bodyItemLength : block->bytes.size();
  // A message keeps one Body: earlier ones are removed first, and finding none is fine. The new
  // item gets no flags, unlike items set through NSFItemSetText, which are marked as summary.
  STATUS st = NSFItemDelete(hMessage, "Body", 4);
  if (st != NOERROR && ERR(st) != ERR_ITEM_NOT_FOUND) return st;
  static const char kEmpty = 0;
  return NSFItemAppend(hMessage, 0, "Body", 4, TYPE_TEXT,
                       n ? static_cast<const void*>(block->bytes.data()) : &kEmpty,
                       static_cast<DWORD>(n));
}

STATUS MailTransferMessageLocal(NOTEHANDLE hMessage) {
  // The count is 0 for a bad handle as well as for a note without recipients; asking for the
  // note's database tells the two apart.
  if (NSFItemGetTextListEntries(hMessage, "Recipients") == 0) {
    DBHANDLE any = NULLHANDLE;
    NSFNoteGetInfo(hMessage, _NOTE_DB, &any);
    return any == NULLHANDLE ? ERR_INVALID_HANDLE : ERR_NO_RECIPIENTS;
  }
  TIMEDATE posted;
  // A posting time already on the message is kept; otherwise the current time is set on the
  // message itself, before any copy is made, so that the copy carries it too.
  if (!NSFItemGetTime(hMessage, "PostedDate", &posted)) {
    OSCurrentTIMEDATE(&posted);
    STATUS st = NSFItemSetTime(hMessage, "PostedDate", &posted);
    if (st != NOERROR) return st;
  }
  DBHANDLE hDB = NULLHANDLE;
  NSFNoteGetInfo(hMessage, _NOTE_DB, &hDB);
  if (hDB == NULLHANDLE) return ERR_INVALID_HANDLE;
  if (IsMailBox(hDB)) return NSFNoteUpdate(hMessage, 0);

  // Built in another mail file: the router's copy goes into mail.box.
  DBHANDLE box = NULLHANDLE;
  STATUS st = MailOpenMessageFile(nullptr, &box);
  // Whatever kept mail.box from opening, the caller sees this one status.
  if (st != NOERROR) return ERR_MAIL_NOT_OPEN;
  NOTEHANDLE copy = NULLHANDLE;
  st = CopyToNew(hMessage, box, &copy);
  if (st == NOERROR) {
    st = NSFNoteUpdate(copy, 0);
    // The copy is closed before its database, whether or not it could be stored, and `st` keeps
    // the result of the update.
    kd::tk::CloseNoteQuietly(copy);
  }
  kd::tk::CloseDbQuietly(box);
  return st;
}

STATUS MailCloseMessage(NOTEHANDLE hMessage) { return NSFNoteClose(hMessage); }

// Reads the "Domain" setting into the buffer. The result of the lookup is not passed on: NOERROR
// says only that the arguments were usable.
STATUS MailGetDomain(char* retDomain, WORD bufLen) {
  if (retDomain == nullptr || bufLen == 0) return ERR_BAD_PARAM;
  OSGetEnvironmentString("Domain", retDomain, bufLen);
  return NOERROR;
}

}  // extern "C"
