// Memos built with the mail calls land in mail.box with their header items,
// body and recipients, stored through the note hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hook_test_util.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace {

using kd::hooktest::DataDir;

// NSFSearch calls this for a matching note. param must point to the vector of note IDs given to
// the search, and returning NOERROR lets the search go on.
STATUS Collect(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  return NOERROR;
}

// A file that cannot be opened gives an empty list, the same as a file without documents, so
// callers can count mail.box without first making sure it exists.
std::vector<NOTEID> NotesIn(const char* path) {
  std::vector<NOTEID> ids;
  DBHANDLE h = NULLHANDLE;
  if (NSFDbOpen(path, &h) != NOERROR) return ids;
  EXPECT_EQ(
      NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Collect, &ids, nullptr),
      NOERROR);
  kd::tk::CloseDbQuietly(h);
  return ids;
}

// Builds a text list and hands its handle to the caller. ListAddEntry keeps *size up to date as
// entries go in, and the mail calls need that final size along with the handle.
DHANDLE NameList(const std::vector<std::string>& names, WORD* size) {
  DHANDLE h = NULLHANDLE;
  void* p = nullptr;
  EXPECT_EQ(ListAllocate(0, 0, TRUE, &h, &p, size), NOERROR);
  // ListAllocate returns the block locked. It is unlocked here because the entries are added
  // through the handle, and the pointer p is not used again.
  OSUnlockObject(h);
  for (WORD i = 0; i < names.size(); ++i)
    EXPECT_EQ(ListAddEntry(h, TRUE, size, i, names[i].data(), static_cast<WORD>(names[i].size())), NOERROR);
  return h;
}

// Reads the entries by index in stored order, so comparing the result with a vector checks order
// as well as content. An entry has to fit the 128-byte buffer to come back whole.
std::vector<std::string> ListItem(NOTEHANDLE h, const char* item) {
  std::vector<std::string> out;
  WORD n = NSFItemGetTextListEntries(h, item);
  for (WORD i = 0; i < n; ++i) {
    char buf[128] = {0};
    NSFItemGetTextListEntry(h, item, i, buf, sizeof buf);
    out.push_back(buf);
  }
  return out;
}

class MailTest : public ::testing::Test {
 protected:
  // The user name given here comes back twice: as the memo's From item, through SECKFMGetUserName,
  // and as the user in the hook's record.
  void SetUp() override { ASSERT_EQ(NotesInitDataDir(d_.path().c_str(), "Scanner/Org"), NOERROR); }
  void TearDown() override { NotesTerm(); }

  // Builds and sends a memo the way the scan tasks do.
  STATUS Send(const char* mailFile, const std::vector<std::string>& to, const std::string& subject,
              const std::vector<std::string>& lines, bool posted = true) {
    DBHANDLE file = NULLHANDLE;
    // A null mailFile means the router's own mail.box. A failure returns before anything has been
    // allocated, so there is nothing to release.
    STATUS st = MailOpenMessageFile(mailFile, &file);
    if (st != NOERROR) return st;
    NOTEHANDLE msg = NULLHANDLE;
    EXPECT_EQ(MailCreateMessage(file, &msg), NOERROR);
    WORD rsize = 0, ssize = 0;
    // Two separate lists with the same names are needed, because the message takes over the handle
    // passed to each of the two calls below.
    DHANDLE recipients = NameList(to, &rsize), sendTo = NameList(to, &ssize);
    EXPECT_EQ(MailAddRecipientsItem(msg, recipients, rsize), NOERROR);
    EXPECT_EQ(MailAddHeaderItemByHandle(msg, MAIL_SENDTO_ITEM_NUM, sendTo, ssize, 0), NOERROR);
    // The lists now belong to the message.
    EXPECT_EQ(OSMemFree(recipients), ERR_INVALID_HANDLE);
    EXPECT_EQ(OSMemFree(sendTo), ERR_INVALID_HANDLE);
    TIMEDATE when = {{123456, 7}};
    char user[MAXUSERNAME], domain[MAXDOMAINNAME];
    EXPECT_EQ(SECKFMGetUserName(user), NOERROR);
    EXPECT_EQ(MailGetDomain(domain, sizeof domain), NOERROR);
    EXPECT_EQ(MailAddHeaderItem(msg, MAIL_COMPOSEDDATE_ITEM_NUM, &when, sizeof when), NOERROR);
    // With posted false the item is left out, so that the transfer has to supply the date itself.
    if (posted) {
      EXPECT_EQ(MailAddHeaderItem(msg, MAIL_POSTEDDATE_ITEM_NUM, &when, sizeof when), NOERROR);
    }
    EXPECT_EQ(MailAddHeaderItem(msg, MAIL_DELIVERYPRIORITY_ITEM_NUM, "N", 1), NOERROR);
    EXPECT_EQ(MailAddHeaderItem(msg, MAIL_RETURNRECEIPT_ITEM_NUM, "0", 1), NOERROR);
    EXPECT_EQ(MailAddHeaderItem(msg, MAIL_FROM_ITEM_NUM, user, static_cast<WORD>(strlen(user))), NOERROR);
    EXPECT_EQ(MailAddHeaderItem(msg, MAIL_FROMDOMAIN_ITEM_NUM, domain, static_cast<WORD>(strlen(domain))), NOERROR);
    EXPECT_EQ(MailAddHeaderItem(msg, MAIL_COPYTO_ITEM_NUM, "Cc Person", 9), NOERROR);
    EXPECT_EQ(MailAddHeaderItem(msg, MAIL_SUBJECT_ITEM_NUM, subject.data(), static_cast<WORD>(subject.size())), NOERROR);
    DHANDLE body = NULLHANDLE;
    // Starts at 99 so that the zero checked below must have been written by MailCreateBodyItem.
    DWORD bodyLen = 99;
    EXPECT_EQ(MailCreateBodyItem(&body, &bodyLen), NOERROR);
    EXPECT_EQ(bodyLen, 0u);
    for (const auto& l : lines)
      EXPECT_EQ(MailAppendBodyItemLine(body, &bodyLen, l.data(), static_cast<WORD>(l.size())), NOERROR);
    EXPECT_EQ(MailAddBodyItem(msg, body, bodyLen, nullptr), NOERROR);
    // The status is kept rather than asserted, since a test may expect a refusal. The message,
    // body and file are released whatever it is.
    st = MailTransferMessageLocal(msg);
    EXPECT_EQ(MailCloseMessage(msg), NOERROR);
    EXPECT_EQ(OSMemFree(body), NOERROR);  // the body item stays the caller's
    EXPECT_EQ(MailCloseMessageFile(file), NOERROR);
    return st;
  }

  DataDir d_;
};

TEST_F(MailTest, AMemoLandsInMailBoxThroughTheHooks) {
  struct Case {
    const char* how;
    const char* mailFile;
  };
  // The router's file itself, and a memo composed in another mail file.
  for (const Case& c : {Case{"router file", nullptr}, Case{"own mail file", "mail\\scanner.nsf"}}) {
    SCOPED_TRACE(c.how);
    if (c.mailFile != nullptr) {
      ASSERT_EQ(NSFDbCreate(c.mailFile, DBCLASS_NOTEFILE, FALSE), NOERROR);
    }
    const std::string subject = std::string("Virus found (") + c.how + ")";
    // Both passes share one data directory, so mail.box still holds the first memo during the
    // second pass. The check is therefore for one more note, not for a fixed count.
    size_t before = NotesIn("mail.box").size();
    ASSERT_EQ(Send(c.mailFile, {"Admin One/Org", "Admin Two/Org"}, subject, {"first line", "", "third"}), NOERROR);
    auto ids = NotesIn("mail.box");
    ASSERT_EQ(ids.size(), before + 1);
    // Composing in another mail file must leave no copy there; the transfer stores the memo in
    // mail.box alone.
    if (c.mailFile != nullptr) {
      EXPECT_TRUE(NotesIn(c.mailFile).empty());
    }

    DBHANDLE box = NULLHANDLE;
    ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
    NOTEHANDLE h = NULLHANDLE;
    // Takes the last ID found as the new memo, which relies on the search reporting notes in the
    // order they were stored.
    ASSERT_EQ(NSFNoteOpen(box, ids.back(), 0, &h), NOERROR);
    struct Text {
      const char* item;
      const char* want;
    };
    // Send never sets Form, so "Memo" has to come from the mail calls. The body lines "first
    // line", "" and "third" read back joined by newlines, with the empty line kept.
    for (const Text& t : {Text{"Form", "Memo"}, Text{"Subject", subject.c_str()}, Text{"From", "Scanner/Org"},
                          Text{"FromDomain", "Testdom"}, Text{"DeliveryPriority", "N"},
                          Text{"ReturnReceipt", "0"}, Text{"CopyTo", "Cc Person"},
                          Text{"Body", "first line\n\nthird"}}) {
      char buf[256] = {0};
      NSFItemGetText(h, t.item, buf, sizeof buf);
      EXPECT_STREQ(buf, t.want) << t.item;
      WORD type = 0;
      EXPECT_EQ(NSFItemInfo(h, t.item, static_cast<WORD>(strlen(t.item)), nullptr, &type, nullptr, nullptr), NOERROR);
      EXPECT_EQ(type, TYPE_TEXT) << t.item;
    }
    const std::vector<std::string> names = {"Admin One/Org", "Admin Two/Org"};
    EXPECT_EQ(ListItem(h, "SendTo"), names);
    EXPECT_EQ(ListItem(h, "Recipients"), names);
    for (const char* item : {"ComposedDate", "PostedDate"}) {
      WORD type = 0;
      EXPECT_EQ(NSFItemInfo(h, item, static_cast<WORD>(strlen(item)), nullptr, &type, nullptr, nullptr), NOERROR);
      EXPECT_EQ(type, TYPE_TIME) << item;
      TIMEDATE t{};
      EXPECT_TRUE(NSFItemGetTime(h, item, &t));
      EXPECT_EQ(t.Innards[0], 123456u);
      EXPECT_EQ(t.Innards[1], 7u);
    }
    kd::tk::CloseNoteQuietly(h);
    kd::tk::CloseDbQuietly(box);
    auto updates = d_.Calls("update ");
    ASSERT_FALSE(updates.empty());
    // The ID is 0 because the hook runs before the new note has one. The database is mail.box even
    // for the memo composed elsewhere.
    EXPECT_EQ(updates.back(), "update user=Scanner/Org db=mail.box id=0 flags=0 unused=null subject=" + subject);
  }
}

TEST_F(MailTest, PostedDateIsSetWhenMissingAndRefusalsAndErrorsAreReported) {
  // Read before sending, so it is a lower bound for the date the transfer sets.
  TIMEDATE before;
  OSCurrentTIMEDATE(&before);
  ASSERT_EQ(Send(nullptr, {"A/Org"}, "no date", {"x"}, false), NOERROR);
  DBHANDLE box = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
  NOTEHANDLE h = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(box, NotesIn("mail.box").back(), 0, &h), NOERROR);
  TIMEDATE posted{};
  EXPECT_TRUE(NSFItemGetTime(h, "PostedDate", &posted));
  // Innards[1] is the high half, so the two are joined into one 64-bit number before comparing:
  // {0, 2} is later than {4294967295, 1}, though its low half is smaller.
  EXPECT_GE((static_cast<uint64_t>(posted.Innards[1]) << 32) | posted.Innards[0],
            (static_cast<uint64_t>(before.Innards[1]) << 32) | before.Innards[0]);
  kd::tk::CloseNoteQuietly(h);

  // The hook refuses: nothing is stored and the caller hears why.
  d_.Refuse("refuse me");
  // The hook reads its refusal file again on every update, so the new text applies without a
  // restart. The count taken here must still hold after the refused send and the failed calls
  // below.
  size_t count = NotesIn("mail.box").size();
  EXPECT_EQ(Send(nullptr, {"A/Org"}, "refuse me", {"x"}), ERR_HOOK_REFUSED);
  EXPECT_EQ(NotesIn("mail.box").size(), count);

  // No recipients; an unknown header code; a date of the wrong size; a
  // mail file that does not exist.
  NOTEHANDLE msg = NULLHANDLE;
  ASSERT_EQ(MailCreateMessage(box, &msg), NOERROR);
  EXPECT_EQ(MailTransferMessageLocal(msg), ERR_NO_RECIPIENTS);
  EXPECT_EQ(MailAddHeaderItem(msg, 99, "x", 1), ERR_BAD_PARAM);
  // A TIMEDATE is two 32-bit values, 8 bytes in all, so 4 bytes are rejected.
  EXPECT_EQ(MailAddHeaderItem(msg, MAIL_POSTEDDATE_ITEM_NUM, "1234", 4), ERR_BAD_PARAM);
  EXPECT_EQ(MailAddRecipientsItem(msg, 0x54321, 4), ERR_INVALID_HANDLE);
  (void)MailCloseMessage(msg);
  kd::tk::CloseDbQuietly(box);
  EXPECT_EQ(NotesIn("mail.box").size(), count);
  DBHANDLE none = NULLHANDLE;
  EXPECT_NE(MailOpenMessageFile("mail\\nobody.nsf", &none), NOERROR);
  // A failed open must leave the caller's handle null.
  EXPECT_EQ(none, NULLHANDLE);

  // Room for three characters and the terminator: "Testdom" is cut to "Tes", and the call still
  // returns NOERROR.
  char domain[4];
  EXPECT_EQ(MailGetDomain(domain, sizeof domain), NOERROR);
  EXPECT_STREQ(domain, "Tes");
}

}  // namespace
