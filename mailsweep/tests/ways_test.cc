// Mail processing on a real data directory, in this process: held mails in
// mail.box taken up by their universal ID and released on the short ways
// (pass-all, encrypted, without attachments) and on the attachment way of a
// mail with nothing to scan, with the subject marks, the hold items and the
// virus log as the settings say. No engine is started: none of these mails
// has a file that is scanned.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/scanstate.h"
#include "mailsweep.h"
#include "ovshare/ovshare.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace {

namespace fs = std::filesystem;

STATUS CountDocument(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) ++*static_cast<int*>(param);
  return NOERROR;
}

int Documents(const char* path) {
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(path, &db) != NOERROR) return -1;
  int n = 0;
  EXPECT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CountDocument, &n,
                      nullptr),
            NOERROR);
  kd::tk::CloseDbQuietly(db);
  return n;
}

// A held mail as the hook leaves it, and what it looks like afterwards.
struct Mail {
  bool subject = true;
  std::string subject_text = "Offer";
  bool sealed = false;
  bool signed_ = false;
  bool attach = false;  // one attachment, notes.txt
};

struct Stored {
  bool routing = false, hold = false, scanned = false, has_subject = false;
  std::string subject;
  int attachments = 0;
};

class MailWays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("mailways-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // The catalogue, the temporary and quarantine directories are found in
    // the current directory, the data directory's as in the server.
    ASSERT_EQ(chdir((root_ / "data").c_str()), 0);
    ASSERT_EQ(NotesInitDataDir((root_ / "data").c_str(), "Keldor/Server"), NOERROR);
    static const OS_STRING_ENTRY strings[] = {{kd::mail::kStringId, "%s"}};
    OSRegisterStrings(strings, 1);
    std::FILE* f = std::fopen((root_ / "notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("Minutes of the meeting.\n", f);
    std::fclose(f);
  }
  static void TearDownTestSuite() {
    NotesTerm();
    if (!std::getenv("KELDOR_KEEP_TEST_DATA")) fs::remove_all(root_);
  }

  // Each test: an empty mail.box, virus log and configuration database.
  void SetUp() override {
    for (const char* db : {"mail.box", "kdvlog.nsf", "kdconf.nsf"}) {
      (void)NSFDbDelete(db);
      ASSERT_EQ(NSFDbCreate(db, DBCLASS_NOTEFILE, FALSE), NOERROR) << db;
    }
  }

  // Replaces the mail task's configuration document.
  void Configure(const std::map<std::string, std::string>& items) {
    DBHANDLE db = NULLHANDLE;
    ASSERT_EQ(NSFDbOpen("kdconf.nsf", &db), NOERROR);
    if (config_id_) {
      ASSERT_EQ(NSFNoteDelete(db, config_id_, 0), NOERROR);
    }
    NOTEHANDLE n = NULLHANDLE;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, "Form", kd::config::kMailForm, MAXWORD), NOERROR);
    for (const auto& [name, value] : items) {
      ASSERT_EQ(NSFItemSetText(n, name.c_str(), value.c_str(), MAXWORD), NOERROR);
    }
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteGetInfo(n, _NOTE_ID, &config_id_);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
  }

  // Stores a held mail in mail.box and answers its universal ID.
  UNID Hold(const Mail& m) {
    DBHANDLE db = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteCreate(db, &n), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Form", "Memo", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "From", "Sam Sender/Org", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Recipients", "Jane Doe/Org", MAXWORD), NOERROR);
    if (m.subject) {
      EXPECT_EQ(NSFItemSetText(n, "Subject", m.subject_text.c_str(), MAXWORD), NOERROR);
    }
    EXPECT_EQ(NSFItemSetText(n, kd::mail::kRoutingState, "DEAD", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemAppend(n, 0, kd::mail::kHoldItem, 11, TYPE_TEXT, "1", 1), NOERROR);
    if (m.sealed) {
      EXPECT_EQ(NSFItemAppend(n, 0, "$Seal", 5, TYPE_TEXT, "x", 1), NOERROR);
    }
    if (m.signed_) {
      EXPECT_EQ(NSFItemAppend(n, 0, "$Signature", 10, TYPE_TEXT, "x", 1), NOERROR);
    }
    if (m.attach) {
      std::string path = (root_ / "notes.txt").string();
      EXPECT_EQ(NSFNoteAttachFile(n, "$File", 5, path.c_str(), path.c_str(), 0), NOERROR);
    }
    EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    ORIGINATORID oid{};
    NSFNoteGetInfo(n, _NOTE_OID, &oid);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
    UNID unid;
    unid.File = oid.File;
    unid.Note = oid.Note;
    return unid;
  }

  static Stored Look(const UNID& unid) {
    Stored s;
    DBHANDLE db = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteOpenByUNID(db, &unid, 0, &n), NOERROR);
    s.routing = kd::mail::HasItem(n, kd::mail::kRoutingState);
    s.hold = kd::mail::HasItem(n, kd::mail::kHoldItem);
    s.scanned = kd::mail::HasItem(n, kd::mail::kScannedItem);
    s.has_subject = kd::mail::HasItem(n, "Subject");
    char text[600] = {};
    NSFItemGetText(n, "Subject", text, sizeof text);
    s.subject = text;
    BLOCKID item;
    for (STATUS st = NSFItemInfo(n, "$File", 5, &item, nullptr, nullptr, nullptr); st == NOERROR;
         st = NSFItemInfoNext(n, item, "$File", 5, &item, nullptr, nullptr, nullptr))
      ++s.attachments;
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
    return s;
  }

  // Whether the mail task's registration names this mail.
  static bool Registered(const UNID& unid) {
    DBHANDLE db = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteOpenByUNID(db, &unid, 0, &n), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
    return ovs_mail_is_current(static_cast<int32_t>(id), "MAIL.BOX") == 1;
  }

  static inline fs::path root_;
  NOTEID config_id_ = 0;
};

struct WayCase {
  const char* name;
  std::map<std::string, std::string> settings;
  Mail mail;
  int times;  // processed this many times
  Stored expected;
  int logs;   // virus log documents written
};

TEST_F(MailWays, ShortWaysAndMarks) {
  const std::map<std::string, std::string> base = {{"FileType", "1"}, {"FileExtensions", "exe"},
                                                    {"LogOnEncrypted", "N"}, {"ActionOnVirus", "D"},
                                                    {"ActionOnInfectedFile", "N"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> all = base;
    for (auto& [k, v] : extra) all[k] = v;
    return all;
  };
  Mail plain;
  Mail attached;
  attached.attach = true;
  Mail sealed;
  sealed.sealed = true;
  sealed.subject_text = "Hello";
  Mail sealed_empty = sealed;
  sealed_empty.subject_text = "";
  Mail sealed_none = sealed;
  sealed_none.subject = false;
  Mail signed_mail;
  signed_mail.signed_ = true;
  Mail attached_no_subject = attached;
  attached_no_subject.subject = false;
  Mail signed_attached = attached;
  signed_attached.signed_ = true;

  // routing, hold, scanned, has subject, subject, attachments
  const std::vector<WayCase> cases = {
      {"pass-all", with({{"FileType", "2"}}), attached, 1,
       {false, false, false, true, "Offer", 1}, 0},
      {"encrypted, not logged", with({}), sealed, 1, {false, false, false, true, "Hello", 0}, 0},
      {"encrypted, logged", with({{"LogOnEncrypted", "Y"}}), sealed, 1,
       {false, false, false, true, "Hello", 0}, 1},
      {"encrypted, marked", with({{"EncryptYN", "1"}, {"MessagesEncrypt", "ENC"}}), sealed, 1,
       {false, false, false, true, "Hello ENC", 0}, 0},
      {"encrypted, empty subject marked", with({{"EncryptYN", "1"}, {"MessagesEncrypt", "ENC"}}),
       sealed_empty, 1, {false, false, false, true, "ENC", 0}, 0},
      {"encrypted, no subject item", with({{"EncryptYN", "1"}, {"MessagesEncrypt", "ENC"}}),
       sealed_none, 1, {false, false, false, true, "ENC", 0}, 0},
      // A released mail has no hold item: processing it again changes
      // nothing.
      {"no attachment, marked once",
       with({{"MessagesYN", "1"}, {"MessageString", "checked"}}), plain, 2,
       {false, false, false, true, "Offer checked", 0}, 0},
      {"no attachment, signed", with({{"MessagesYN", "1"}, {"MessageString", "checked"}}),
       signed_mail, 2, {false, false, false, true, "Offer", 0}, 0},
      {"clean attachment, marked once",
       with({{"MessagesYN", "1"}, {"MessagesNotInfected", "clean"}}), attached, 2,
       {false, false, true, true, "Offer clean", 1}, 0},
      // Without a Subject item no "scanned" item is added; the mail leaves
      // with an empty Subject item and without its hold item.
      {"clean attachment, no subject item", with({}), attached_no_subject, 1,
       {false, false, false, true, "", 1}, 0},
      {"clean attachment, signed", with({{"MessagesYN", "1"}, {"MessagesNotInfected", "clean"}}),
       signed_attached, 2, {false, false, false, true, "Offer", 1}, 0},
  };
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.settings);
    int logs_before = Documents("kdvlog.nsf");
    UNID unid = Hold(c.mail);
    for (int i = 0; i < c.times; ++i) kd::mail::ProcessMail(&unid);
    Stored got = Look(unid);
    EXPECT_EQ(got.routing, c.expected.routing) << "RoutingState";
    EXPECT_EQ(got.hold, c.expected.hold) << "2beescanned";
    EXPECT_EQ(got.scanned, c.expected.scanned) << "scanned";
    EXPECT_EQ(got.has_subject, c.expected.has_subject);
    EXPECT_EQ(got.subject, c.expected.subject);
    EXPECT_EQ(got.attachments, c.expected.attachments);
    EXPECT_EQ(Documents("kdvlog.nsf") - logs_before, c.logs);
    // Every way out withdraws the mail task's registration.
    EXPECT_FALSE(Registered(unid));
  }
}

TEST_F(MailWays, UnknownMailChangesNothing) {
  Configure({{"FileType", "1"}});
  Mail m;
  UNID held = Hold(m);
  int logs_before = Documents("kdvlog.nsf");
  int mails_before = Documents("mail.box");
  UNID unknown = held;
  unknown.Note.Innards[0] ^= 0x5A5A5A5A;
  EXPECT_EQ(kd::mail::ProcessMail(&unknown), 0);
  EXPECT_EQ(Documents("mail.box"), mails_before);
  EXPECT_EQ(Documents("kdvlog.nsf"), logs_before);
  Stored got = Look(held);
  EXPECT_TRUE(got.routing);
  EXPECT_TRUE(got.hold);
}

// An attachment that cannot be extracted ends processing early: the mail
// keeps its hold, the registration is withdrawn, and each sweep tries it
// again until it goes through.
TEST_F(MailWays, FailedExtractionKeepsTheHoldForTheSweep) {
  const std::string blocked = (root_ / "notes.txt").string() + "/sub/";
  Configure({{"FileType", "1"}, {"FileExtensions", "exe"}, {"DetachTemp", blocked}});
  Mail m;
  m.attach = true;
  UNID held = Hold(m);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0) {
      EXPECT_EQ(kd::mail::ProcessMail(&held), 0);
    } else {
      EXPECT_EQ(kd::mail::SweepHeldMail(), NOERROR);
    }
    Stored got = Look(held);
    EXPECT_TRUE(got.routing);
    EXPECT_TRUE(got.hold);
    EXPECT_EQ(got.subject, "Offer");
    EXPECT_EQ(got.attachments, 1);
    EXPECT_FALSE(Registered(held));
  }
  Configure({{"FileType", "1"}, {"FileExtensions", "exe"}});
  EXPECT_EQ(kd::mail::SweepHeldMail(), NOERROR);
  Stored got = Look(held);
  EXPECT_FALSE(got.routing);
  EXPECT_FALSE(got.hold);
  EXPECT_EQ(got.attachments, 1);
}

// The sweep's limit counts held mails: mail dead for other reasons in front
// of a held one never hides it, and held mail beyond the limit is left for
// the next sweep, which is asked for at once.
TEST_F(MailWays, SweepFindsHeldMailBehindDeadMailAndTakesFiftyAtATime) {
  Configure({{"FileType", "1"}, {"FileExtensions", "exe"}});
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
  for (int i = 0; i < 59; ++i) {
    NOTEHANDLE n = NULLHANDLE;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, "Form", "Memo", MAXWORD), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, kd::mail::kRoutingState, "DEAD", MAXWORD), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    kd::tk::CloseNoteQuietly(n);
  }
  kd::tk::CloseDbQuietly(db);
  Mail m;
  m.attach = true;
  UNID behind = Hold(m);
  bool more = true;
  EXPECT_EQ(kd::mail::SweepHeldMail(&more), NOERROR);
  EXPECT_FALSE(more);
  Stored got = Look(behind);
  EXPECT_FALSE(got.routing) << "the held mail behind 59 dead ones was not found";
  EXPECT_FALSE(got.hold);
  EXPECT_TRUE(got.scanned);

  std::vector<UNID> held;
  for (int i = 0; i < 55; ++i) held.push_back(Hold(m));
  EXPECT_EQ(kd::mail::SweepHeldMail(&more), NOERROR);
  EXPECT_TRUE(more);
  int released = 0;
  for (const UNID& u : held) released += Look(u).routing ? 0 : 1;
  EXPECT_EQ(released, 50);
  EXPECT_EQ(kd::mail::SweepHeldMail(&more), NOERROR);
  EXPECT_FALSE(more);
  for (const UNID& u : held) EXPECT_FALSE(Look(u).routing);
  // Released mail that stays in mail.box is not taken up again.
  int logs = Documents("kdvlog.nsf");
  EXPECT_EQ(kd::mail::SweepHeldMail(&more), NOERROR);
  EXPECT_EQ(Documents("kdvlog.nsf"), logs);
}

}  // namespace
