// Notification mail on the real platform: memos handed to the router
// (mail.box, no server running here), by task and by administrator list.
#include <algorithm>

#include "common/notify.h"
#include "common/scanstate.h"
#include "platform/toolkit.h"
#include "scan_env.h"

namespace kd::scantest {
namespace {

using scan::State;

// Sends notification memos through scan::SendMemo and scan::NotifyAdministrators and checks what
// arrives in mail.box. A test picks a task with UseProfile, sends, then calls TakeMemos, which
// returns the waiting memos and deletes them, so the next case starts from an empty box. The
// mailbox lives in the data directory shared by the whole program, unlike the fresh databases
// ScanTest makes for each test.
struct Memo {
  std::string send_to;
  std::string recipients;
  std::string subject;
  std::string body;
  std::string from;
  std::string form;
  std::string priority;
};

// The memos waiting in mail.box, in search order; removes them.
std::vector<Memo> TakeMemos() {
  std::vector<Memo> memos;
  std::vector<NOTEID> ids = NotesOf("mail.box", "Memo");
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen("mail.box", &db) != 0) return memos;
  // The IDs were gathered before this loop, so deleting notes here does not disturb the search. A
  // note that cannot be opened is skipped and stays in the box.
  for (NOTEID id : ids) {
    NOTEHANDLE n = NULLHANDLE;
    if (NSFNoteOpen(db, id, 0, &n) != 0) continue;
    char buf[4096];
    Memo m;
    NSFItemGetText(n, "SendTo", buf, sizeof buf);
    m.send_to = buf;
    NSFItemGetText(n, "Recipients", buf, sizeof buf);
    m.recipients = buf;
    m.subject = fixtures::ItemText(n, "Subject");
    m.body = fixtures::ItemText(n, "Body");
    m.from = fixtures::ItemText(n, "From");
    m.form = fixtures::ItemText(n, "Form");
    m.priority = fixtures::ItemText(n, "DeliveryPriority");
    kd::tk::CloseNoteQuietly(n);
    memos.push_back(m);
    EXPECT_EQ(NSFNoteDelete(db, id, 0), NOERROR);
  }
  kd::tk::CloseDbQuietly(db);
  return memos;
}

class ScanNotifyTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    // Drops memos left behind by an earlier test that a failed ASSERT ended before it read them.
    TakeMemos();
    (void)OSSetEnvironmentVariable("MailFile", nullptr);
  }
};

TEST_F(ScanNotifyTest, MemoHeadersAndBodyLinesByTask) {
  // The two returns in a row enclose an empty line: the mail task drops it and stores three lines,
  // the other two tasks keep the bytes unchanged.
  const std::string body = "one\rtwo\r\rthree";
  struct Case {
    const scan::ScanProfile* profile;
    std::string stored_body;  // lines joined by the platform with "\n"
  };
  const Case cases[] = {
      {&scan::kMailProfile, "one\ntwo\nthree"},
      {&scan::kReplicationProfile, body},
      {&scan::kDatabaseProfile, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile->name);
    UseProfile(*c.profile);
    const char* names[] = {"Ann Smith/Acme", "Bob Jones/Acme"};
    ASSERT_EQ(scan::SendMemo(names, 2, body.c_str(), body.size(), "Virus found"), 0);
    std::vector<Memo> memos = TakeMemos();
    ASSERT_EQ(memos.size(), 1u);
    EXPECT_EQ(memos[0].send_to, "Ann Smith/Acme;Bob Jones/Acme");
    EXPECT_EQ(memos[0].recipients, "Ann Smith/Acme;Bob Jones/Acme");
    EXPECT_EQ(memos[0].subject, "Virus found");
    EXPECT_EQ(memos[0].form, "Memo");
    // The sender is the user name given to NotesInitDataDir, not the "Start Server/Keldor" that
    // UseProfile puts in the state.
    EXPECT_EQ(memos[0].from, kUser);
    EXPECT_EQ(memos[0].priority, "N");
    EXPECT_EQ(memos[0].body, c.stored_body);
  }
}

TEST_F(ScanNotifyTest, BodyIsCutAtTheGivenLength) {
  UseProfile(scan::kReplicationProfile);
  const char* name = "Ann/Acme";
  const char body[] = "keep this|drop this";
  // 9 is the length of "keep this"; the array runs on to its own terminator, so the cut can come
  // only from this argument.
  ASSERT_EQ(scan::SendMemo(&name, 1, body, 9, "s"), 0);
  std::vector<Memo> memos = TakeMemos();
  ASSERT_EQ(memos.size(), 1u);
  EXPECT_EQ(memos[0].body, "keep this");
}

TEST_F(ScanNotifyTest, MailFileSettingFallsBackToTheDefault) {
  UseProfile(scan::kDatabaseProfile);
  const char* name = "Ann/Acme";
  // The cast gives both entries one type, without which the list's element type could not be
  // deduced.
  for (const char* setting : {static_cast<const char*>(nullptr), "mail/nobody-here.nsf"}) {
    SCOPED_TRACE(setting ? setting : "(not set)");
    ASSERT_EQ(OSSetEnvironmentVariable("MailFile", setting), NOERROR);
    EXPECT_EQ(scan::SendMemo(&name, 1, "b", 1, "s"), 0);
    EXPECT_EQ(TakeMemos().size(), 1u);
  }
  (void)OSSetEnvironmentVariable("MailFile", nullptr);
}

TEST_F(ScanNotifyTest, OneMemoPerAdministrator) {
  UseProfile(scan::kDatabaseProfile);
  struct Case {
    const char* group;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Admin One/Acme,Admin Two/Acme", {"Admin One/Acme", "Admin Two/Acme"}},
      {",Admin One/Acme,Admin Two/Acme", {"Admin One/Acme", "Admin Two/Acme"}},
      {"Admin One/Acme,,Admin Two/Acme,", {"Admin One/Acme", "Admin Two/Acme"}},
      {" Admin One/Acme , Admin Two/Acme", {" Admin One/Acme ", " Admin Two/Acme"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    // Must follow UseProfile, which empties this list. Empty entries between commas yield no memo,
    // while spaces around a name are kept.
    State().messages_user_group = c.group;
    scan::NotifyAdministrators("Virus found", "Body \xc3\xa9\r \rreport");
    std::vector<Memo> memos = TakeMemos();
    std::vector<std::string> got;
    for (const Memo& m : memos) {
      got.push_back(m.send_to);
      EXPECT_EQ(m.subject, "Virus found");
      EXPECT_EQ(m.body, "Body \xc3\xa9\r \rreport");
    }
    // Both sides are sorted because TakeMemos returns search order, which need not be the order of
    // sending.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Registered during static initialisation, before the tests run; googletest takes ownership and
// deletes the environment.
testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new ScanEnvironment);

}  // namespace
}  // namespace kd::scantest
