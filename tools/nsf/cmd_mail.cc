// cmd_mail.cc - mail send: a memo built with the platform's mail calls and
// handed to the router, i.e. stored in mail.box through the note hooks, as
// a mail client would.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edit.h"
#include "nsf.h"
#include "platform/toolkit.h"

namespace nsf {
namespace {

// Builds a memo in memory from the command line and stores it in mail.box. RunMailSend checks the
// input, opens the mail file, creates the message, and adds the header items, recipients, body and
// edits; only MailTransferMessageLocal at the end sends it. The small owner classes release their
// handles on every return. A name list belongs to the command until a mail call accepts it, after
// which it must be released from its owner.
struct MailArgs {
  std::string to;
  std::string cc;
  std::string from;
  std::string subject;
  std::string body;
  ItemEdits edits;  // --attach, --seal, --sign
  bool json = false;
};

// Splits at semicolons, trims blanks and drops empty names, keeping order and duplicates: " A ;
// ;B" gives A and B.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  // The last name has no semicolon after it: end becomes the text's size, start passes it, and the
  // loop stops. Empty text takes one pass and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    // Blanks around a name are the writer's spacing, not part of it.
    size_t b = name.find_first_not_of(' ');
    size_t e = name.find_last_not_of(' ');
    if (b != std::string::npos) names.push_back(name.substr(b, e - b + 1));
    start = end + 1;
  }
  return names;
}

// Closes the mail file at the end of its scope. It must outlive the Message created in it.
class MailFile {
 public:
  ~MailFile() {
    if (h_ != NULLHANDLE) (void)MailCloseMessageFile(h_);
  }
  DBHANDLE h_ = NULLHANDLE;
};

// Closes the message on every way out, whether or not it was sent.
class Message {
 public:
  ~Message() {
    if (h_ != NULLHANDLE) (void)MailCloseMessage(h_);
  }
  NOTEHANDLE h_ = NULLHANDLE;
};

// Owns a list's memory until Release hands the handle on and clears it, so the destructor then
// frees nothing.
class List {
 public:
  ~List() {
    if (h_ != NULLHANDLE) kd::tk::FreeQuietly(h_);
  }
  DHANDLE Release() {
    DHANDLE h = h_;
    h_ = NULLHANDLE;
    return h;
  }
  DHANDLE h_ = NULLHANDLE;
  // Size in bytes, kept up to date by the list calls and passed to the mail calls along with the
  // handle.
  WORD size = 0;
};

// A list of names with the data type word first, as the mail calls take it;
// a call that succeeds takes the handle over.
STATUS MakeList(const std::vector<std::string>& names, BOOL prefix, List* list) {
  void* p = nullptr;
  if (STATUS s = ERR(ListAllocate(0, 0, prefix, &list->h_, &p, &list->size))) return s;
  // ListAllocate returns the memory locked, while ListAddEntry works by handle and may have to
  // resize it, so the lock goes first.
  if (p) OSUnlockObject(list->h_);
  for (size_t i = 0; i < names.size(); ++i) {
    // prefix must be the same as in ListAllocate, as it decides where entries start. The index
    // fits a WORD because RunMailSend limits the number of names. On failure the caller's List
    // still frees the memory.
    if (STATUS s = ERR(ListAddEntry(list->h_, prefix, &list->size, WORD(i), names[i].c_str(),
                                    WORD(names[i].size())))) {
      return s;
    }
  }
  return NOERROR;
}

// Passes the text by count. RunMailSend has checked the option texts, so their lengths fit a WORD.
STATUS AddText(NOTEHANDLE msg, WORD code, const std::string& text) {
  return ERR(MailAddHeaderItem(msg, code, text.data(), WORD(text.size())));
}

int RunMailSend(const MailArgs& a) {
  std::vector<std::string> to = SplitNames(a.to);
  std::vector<std::string> cc = SplitNames(a.cc);
  if (to.empty()) return UsageError("--to names no recipient");
  // The sum is what counts, because the Recipients list holds both groups.
  if (to.size() + cc.size() > 0xFFFF) return UsageError("too many recipients");
  for (const std::string* t : {&a.from, &a.subject}) {
    if (t->size() >= MAXWORD) return UsageError("header text too long");
  }
  if (int rc = CheckEdits(a.edits)) return rc;
  if (int rc = OpenDataDir()) return rc;

  std::string from = a.from;
  if (from.empty()) {
    char user[MAXUSERNAME] = {0};
    // If the user name cannot be had, from stays empty and no From item is written.
    if (SECKFMGetUserName(user) == NOERROR) from = user;
  }
  // Declared before the message, so it is destroyed after it: the message closes first, then its
  // file.
  MailFile file;
  if (STATUS s = ERR(MailOpenMessageFile(nullptr, &file.h_))) return Fail(s, "cannot open mail.box");
  Message msg;
  if (STATUS s = ERR(MailCreateMessage(file.h_, &msg.h_))) return Fail(s, "cannot create the memo");

  if (STATUS s = AddText(msg.h_, MAIL_FORM_ITEM_NUM, "Memo")) return Fail(s, "cannot set Form");
  {
    List sendTo;
    if (STATUS s = MakeList(to, TRUE, &sendTo)) return Fail(s, "cannot build SendTo");
    if (STATUS s = ERR(MailAddHeaderItemByHandle(msg.h_, MAIL_SENDTO_ITEM_NUM, sendTo.h_,
                                                 sendTo.size, 0))) {
      return Fail(s, "cannot set SendTo");
    }
    sendTo.Release();  // the message took it
  }
  if (!cc.empty()) {
    List copyTo;
    if (STATUS s = MakeList(cc, TRUE, &copyTo)) return Fail(s, "cannot build CopyTo");
    if (STATUS s = ERR(MailAddHeaderItemByHandle(msg.h_, MAIL_COPYTO_ITEM_NUM, copyTo.h_,
                                                 copyTo.size, 0))) {
      return Fail(s, "cannot set CopyTo");
    }
    // Without this the destructor would free memory that now belongs to the message.
    copyTo.Release();
  }
  {
    // The router delivers by Recipients, while SendTo and CopyTo show readers who was addressed.
    // To "A;B" with copy "C" gives A, B, C.
    std::vector<std::string> all = to;
    all.insert(all.end(), cc.begin(), cc.end());
    List recipients;
    if (STATUS s = MakeList(all, TRUE, &recipients)) return Fail(s, "cannot build Recipients");
    if (STATUS s = ERR(MailAddRecipientsItem(msg.h_, recipients.h_, recipients.size))) {
      return Fail(s, "cannot set Recipients");
    }
    recipients.Release();
  }
  if (!from.empty()) {
    if (STATUS s = AddText(msg.h_, MAIL_FROM_ITEM_NUM, from)) return Fail(s, "cannot set From");
  }
  if (STATUS s = AddText(msg.h_, MAIL_SUBJECT_ITEM_NUM, a.subject)) {
    return Fail(s, "cannot set Subject");
  }
  {
    DHANDLE body = NULLHANDLE;
    DWORD bodyLen = 0;
    if (STATUS s = ERR(MailCreateBodyItem(&body, &bodyLen))) return Fail(s, "cannot build Body");
    List owner;  // the body item stays ours: freed on every way out
    owner.h_ = body;
    size_t start = 0;
    // Adds one body line for each newline-separated piece: "a", newline, "b" makes two, and an
    // empty body makes one empty line.
    while (start <= a.body.size()) {
      size_t end = a.body.find('\n', start);
      if (end == std::string::npos) end = a.body.size();
      std::string line = a.body.substr(start, end - start);
      if (line.size() >= MAXWORD) return UsageError("body line too long");
      // bodyLen grows with each line and must reach MailAddBodyItem with its final value.
      if (STATUS s = ERR(MailAppendBodyItemLine(body, &bodyLen, line.data(), WORD(line.size())))) {
        return Fail(s, "cannot build Body");
      }
      start = end + 1;
    }
    if (STATUS s = ERR(MailAddBodyItem(msg.h_, body, bodyLen, nullptr))) {
      return Fail(s, "cannot set Body");
    }
  }
  // Edits follow the header and body so that they meet a complete memo, and precede the transfer
  // so that they are stored with it.
  if (int rc = ApplyEdits(msg.h_, a.edits)) return rc;
  if (STATUS s = ERR(MailTransferMessageLocal(msg.h_))) return Fail(s, "cannot send the memo");
  // A note hook may have given the memo a new identity while it was stored.
  PrintStored(msg.h_, a.json);
  return kExitOk;
}

void AddMailCommands(CLI::App& app) {
  CLI::App* mail = app.add_subcommand("mail", "Mail through the router's mail.box");
  mail->require_subcommand(1);
  auto a = std::make_shared<MailArgs>();
  CLI::App* c = mail->add_subcommand(
      "send", "Send a memo (stored in mail.box as --user); prints its note ID and UNID");
  c->add_option("--to", a->to, "Recipients, \"A;B\"")->required();
  c->add_option("--cc", a->cc, "Copy recipients, \"A;B\"");
  c->add_option("--from", a->from, "From (default: the user)");
  c->add_option("--subject", a->subject, "Subject");
  c->add_option("--body", a->body, "Body text (lines split at newlines)");
  // Offers attachments and marks only; the memo's items come from the options above.
  AddEditOptions(c, &a->edits, kEditAttach | kEditMarks);
  c->add_flag("--json", a->json, "Print {\"noteid\",\"unid\"}");
  OnRun(c, [a] { return RunMailSend(*a); });
}

NSF_COMMAND_GROUP(mail, AddMailCommands);

}  // namespace
}  // namespace nsf
