// The attachment way with the real engine, in this process: held mails with
// infected attachments and embedded objects in mail.box, processed by their
// universal ID, and what reaches the recipients, the virus log, the
// quarantine and the notification memos. No catalogue is installed, so each
// catalogue text is its own number (the virus mark is "114", the memo
// subject "113", an embedded object's file text "115").
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/config.h"
#include "fixtures/scan_fixtures.h"
#include "mailsweep.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "scanbridge/scanbridge.h"

// The engine initialises the crypto library once per process and never
// frees what that allocates; that is no leak of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace {

namespace fs = std::filesystem;
namespace fixtures = kd::fixtures;
using Members = std::vector<std::pair<std::string, std::string>>;

// A document's fields copied out while its note was open, so a test can look at them after the
// handles are closed. count stays 0 when the document has no I_Count.
struct Doc {
  NOTEID id;
  std::string form, subject, body;
  double count;
};

// Search callback of Docs: param is the vector of note IDs to fill. It gathers IDs and nothing
// else, so the notes are opened after the search has ended, as the sweep does with its held mails.
STATUS Collect(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  return NOERROR;
}

// Reads the documents of a database into plain values. A database that cannot be opened gives an
// empty list, the same as one without documents, so an expected count of 0 cannot tell the two
// apart.
std::vector<Doc> Docs(const char* path) {
  std::vector<Doc> docs;
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(path, &db) != NOERROR) return docs;
  std::vector<NOTEID> ids;
  EXPECT_EQ(
      NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Collect, &ids, nullptr),
      NOERROR);
  for (NOTEID id : ids) {
    NOTEHANDLE n = NULLHANDLE;
    if (NSFNoteOpen(db, id, 0, &n) != NOERROR) continue;
    Doc d{id, fixtures::ItemText(n, "Form"), fixtures::ItemText(n, "Subject"), "", 0};
    // Body may be several items of the same name, read by index until one comes back empty. Two
    // items "a" and "b" become "a\nb\n"; an empty item would end the text there.
    for (int i = 0;; ++i) {
      std::string part = fixtures::ItemText(n, "Body", i);
      if (part.empty()) break;
      d.body += part + "\n";
    }
    NUMBER count = 0;
    if (NSFItemGetNumber(n, "I_Count", &count)) d.count = count;
    docs.push_back(d);
    kd::tk::CloseNoteQuietly(n);
  }
  kd::tk::CloseDbQuietly(db);
  return docs;
}

class MailInfected : public ::testing::Test {
 protected:
  // The order matters: the pattern file must be in the engine directory, and that directory must
  // be the current one, before scan_init runs; the Notes runtime is up before the string table is
  // registered.
  static void SetUpTestSuite() {
    // The process ID keeps test processes that run side by side out of each other's files;
    // remove_all clears what an earlier process with the same ID left.
    root_ = fs::temp_directory_path() / ("mailinfected-" + std::to_string(getpid()));
    fs::remove_all(root_);
    for (const char* d : {"data", "engine", "stage"}) fs::create_directories(root_ / d);
    std::string patterns = std::string(KELDOR_BIN) + "/../share/patterns/sgt$pkg.001";
    ASSERT_TRUE(fs::exists(patterns)) << "sample pattern set missing: " << patterns;
    fs::copy_file(patterns, root_ / "engine" / "sgt$pkg.001");
    // The engine reads the current directory; the data directory is elsewhere,
    // so database files never stir its pattern watcher.
    ASSERT_EQ(chdir((root_ / "engine").c_str()), 0);
    ASSERT_EQ(NotesInitDataDir((root_ / "data").c_str(), "Keldor/Server"), NOERROR);
    static const OS_STRING_ENTRY strings[] = {{kd::mail::kStringId, "%s"}};
    OSRegisterStrings(strings, 1);
    ASSERT_GE(scan_init(), 0);
  }
  // Undoes the suite's set-up in reverse: engine, runtime, files. KELDOR_KEEP_TEST_DATA keeps the
  // files whatever its value, since only its presence is tested.
  static void TearDownTestSuite() {
    scan_terminate();
    NotesTerm();
    if (!std::getenv("KELDOR_KEEP_TEST_DATA")) fs::remove_all(root_);
  }
  // Runs before each test, and tests with several rows call it again for each row. The static
  // serial gives every call its own directory names (TEMP1/ and DIRTY1/, then TEMP2/ and DIRTY2/),
  // so quarantined files of one row are not counted in the next.
  void SetUp() override {
    static int serial = 0;
    ++serial;
    temp_ = (root_ / ("TEMP" + std::to_string(serial))).string() + "/";
    dirty_ = (root_ / ("DIRTY" + std::to_string(serial))).string() + "/";
    // The delete may find no file, as on the first call, so its result is ignored; the create
    // behind it must succeed, which leaves each database empty.
    for (const char* db : {"mail.box", "kdvlog.nsf", "kdconf.nsf"}) {
      (void)NSFDbDelete(db);
      ASSERT_EQ(NSFDbCreate(db, DBCLASS_NOTEFILE, FALSE), NOERROR) << db;
    }
  }

  // Stores one configuration document, so it has to run after SetUp, which empties kdconf.nsf, and
  // before Process. The map is taken by value because the two directories are added to it.
  void Configure(std::map<std::string, std::string> items) {
    // emplace leaves an existing key alone, so a test that names its own DetachTemp or
    // MessagesLogFindVirus keeps it.
    items.emplace("DetachTemp", temp_);
    items.emplace("MessagesLogFindVirus", dirty_);
    DBHANDLE db = NULLHANDLE;
    ASSERT_EQ(NSFDbOpen("kdconf.nsf", &db), NOERROR);
    NOTEHANDLE n = NULLHANDLE;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    // MAXWORD as the length makes the call take the text up to its zero byte.
    ASSERT_EQ(NSFItemSetText(n, "Form", kd::config::kMailForm, MAXWORD), NOERROR);
    for (const auto& [name, value] : items) {
      ASSERT_EQ(NSFItemSetText(n, name.c_str(), value.c_str(), MAXWORD), NOERROR);
    }
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
  }

  // A held mail with these attachments (and embedded objects, each the test
  // file split in two parts); answers its note ID after processing.
  NOTEID Process(const Members& files, int objects = 0, const std::string& recipients = "Jane Doe/Org") {
    DBHANDLE db = NULLHANDLE;
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function that
    // answers a note ID cannot do.
    EXPECT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteCreate(db, &n), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Form", "Memo", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "From", "Sam Sender/Org", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Recipients", recipients.c_str(), MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Subject", "Offer", MAXWORD), NOERROR);
    // The routing state and the hold item together play a mail the hook has held. The 11 is the
    // length of the hold item's name and must follow the constant if that changes.
    EXPECT_EQ(NSFItemSetText(n, kd::mail::kRoutingState, "DEAD", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemAppend(n, 0, kd::mail::kHoldItem, 11, TYPE_TEXT, "1", 1), NOERROR);
    const std::string stage = (root_ / "stage").string();
    // Object 1 is named OBJINDX1 and its parts are built from the stem OBJ1P, so several objects
    // in one mail do not collide.
    for (int k = 1; k <= objects; ++k) {
      std::string stem = "OBJ" + std::to_string(k) + "P";
      EXPECT_EQ(fixtures::AddEmbeddedObject(n, stage, "OBJINDX" + std::to_string(k),
                                            fixtures::SplitParts(fixtures::Eicar(), stem, {30})),
                NOERROR);
    }
    for (const auto& [name, bytes] : files) EXPECT_EQ(fixtures::AttachBytes(n, stage, name, bytes), NOERROR);
    EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    // Both identifiers are read after the update, because a new note gets its note ID when it is
    // first saved. The UNID goes to ProcessMail, the note ID to the caller.
    ORIGINATORID oid{};
    NSFNoteGetInfo(n, _NOTE_OID, &oid);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
    // The UNID is the first two members of the originator ID, File and Note; the sweep takes it
    // from there as well. Both handles are closed by now, so ProcessMail works on the stored mail.
    UNID unid{oid.File, oid.Note};
    kd::mail::ProcessMail(&unid);
    return id;
  }

  // Opens the mail afresh by its note ID, so the names are those stored in mail.box after
  // processing.
  static std::vector<std::string> Attachments(NOTEID id) {
    DBHANDLE db = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
    std::vector<std::string> names = fixtures::AttachmentNames(n);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
    return names;
  }
  static std::string AttachmentBytes(NOTEID id, const std::string& name) {
    DBHANDLE db = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
    std::string bytes = fixtures::AttachmentBytes(n, name, (root_ / "stage").string());
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(db);
    return bytes;
  }
  static int Count(const std::vector<Doc>& docs, const std::string& form) {
    int n = 0;
    for (const Doc& d : docs) n += d.form == form;
    return n;
  }
  // Counts the entries of the current quarantine directory. A directory that was never made counts
  // as 0, since directory_iterator would throw on a missing path.
  int Quarantined() const {
    return fs::exists(dirty_) ? static_cast<int>(std::distance(fs::directory_iterator(dirty_),
                                                               fs::directory_iterator()))
                              : 0;
  }

  static inline fs::path root_;
  std::string temp_, dirty_;
};

TEST_F(MailInfected, ActionsOnAttachments) {
  const std::string eicar = fixtures::Eicar();
  const std::string text = "Minutes of the meeting.\n";
  // One row: the settings, the files sent, the attachments expected to stay, then the event
  // documents, mail copies in the log and files in quarantine.
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    Members files;
    std::vector<std::string> delivered;
    int events, copies, quarantined;
  };
  // Events count findings and copies count mails: the first row has two infected files of three,
  // so 2 events but 1 copy. In "by extension" all three files are infected, yet only report.EXE
  // matches the list, giving 1 event. "left in the mail" removes nothing and still logs its
  // finding.
  const std::vector<Case> cases = {
      {"two deleted, one copy", {{"ActionOnVirus", "D"}, {"FileType", "0"}, {"ActionOnInfectedFile", "K"}},
       {{"one.com", eicar}, {"notes.txt", text}, {"two.com", eicar}}, {"notes.txt"}, 2, 1, 0},
      {"two quarantined, one copy",
       {{"ActionOnVirus", "Q"}, {"FileType", "0"}, {"ActionOnInfectedFile", "K"}},
       {{"one.com", eicar}, {"two.com", eicar}}, {}, 2, 1, 2},
      {"by extension", {{"ActionOnVirus", "D"}, {"FileType", "1"}, {"FileExtensions", "exe;com"}},
       {{"report.EXE", eicar}, {"report.exe.txt", eicar}, {"report", eicar}},
       {"report.exe.txt", "report"}, 1, 0, 0},
      {"every file without an extension too", {{"ActionOnVirus", "D"}, {"FileType", "0"}},
       {{"README", eicar}, {"notes.txt", text}}, {"notes.txt"}, 1, 0, 0},
      {"not cleanable, deleted at once", {{"ActionOnVirus", "A"}, {"ActionOnNonClean", "D"}, {"FileType", "0"}},
       {{"one.com", eicar}, {"notes.txt", text}}, {"notes.txt"}, 1, 0, 0},
      {"left in the mail", {{"ActionOnVirus", "P"}, {"FileType", "0"}},
       {{"one.com", eicar}}, {"one.com"}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already run SetUp once for the test; this call gives the row empty databases
    // and new directories.
    SetUp();
    Configure(c.settings);
    NOTEID id = Process(c.files);
    // The vectors are compared whole, so the order of the remaining attachments counts too.
    EXPECT_EQ(Attachments(id), c.delivered);
    std::vector<Doc> box = Docs("mail.box");
    std::vector<Doc> log = Docs("kdvlog.nsf");
    for (const Doc& d : box)
      if (d.id == id) {
        // The infected mark follows the subject without a blank: "Offer" and "114" give
        // "Offer114".
        EXPECT_EQ(d.subject, "Offer114");
      }
    EXPECT_EQ(Count(log, "Events"), c.events);
    EXPECT_EQ(Count(log, "Memo"), c.copies);
    for (const Doc& d : log)
      if (d.form == "Memo") {
        EXPECT_EQ(d.count, c.events) << "finding count on the copy";
      }
    EXPECT_EQ(Quarantined(), c.quarantined);
  }
}

// A cleaned attachment goes back under its own name, also when the
// temporary directory leaves no room for that name in a path: the infected
// one never stays in a mail logged as cleaned.
TEST_F(MailInfected, CleanedZipReattachedWhateverTheTemporaryDirectory) {
  const std::string name = "bundle-with-a-rather-long-name-for-the-path.zip";
  const Members members = {{"readme.txt", "Hello there.\n"}, {"eicar.com", fixtures::Eicar()}};
  // The second pass stretches temp_ to 230 characters: a path of 40 gets 190 more. With the 47
  // characters of the file name that makes 277.
  for (std::size_t pad : {std::size_t(0), std::size_t(230) - temp_.size()}) {
    SCOPED_TRACE(pad ? "long temporary directory" : "short temporary directory");
    SetUp();
    // Must stand between SetUp, which sets temp_ anew, and Configure, which writes it to
    // DetachTemp. The last slash is taken off and put back behind the padding.
    if (pad) temp_ = temp_.substr(0, temp_.size() - 1) + std::string(pad, 'd') + "/";
    Configure({{"ActionOnVirus", "A"}, {"ActionOnNonClean", "Q"}, {"FileType", "0"}});
    NOTEID id = Process({{name, fixtures::Zip(members)}});
    ASSERT_EQ(Attachments(id), std::vector<std::string>{name});
    std::string bytes = AttachmentBytes(id, name);
    // Member names stand uncompressed in a zip's headers, so a plain search of the bytes finds the
    // clean member.
    EXPECT_NE(bytes.find("readme.txt"), std::string::npos);
    EXPECT_EQ(bytes.find("EICAR-STANDARD"), std::string::npos) << "the infected member is still there";
    // With ActionOnNonClean at Q a file that could not be cleaned would land here, so 0 shows the
    // cleaning itself worked.
    EXPECT_EQ(Quarantined(), 0);
    EXPECT_EQ(Count(Docs("kdvlog.nsf"), "Events"), 1);
  }
}

// Three infected embedded objects and two infected attachments: the report
// lists five findings, the objects first; each recipient gets a memo of
// its own; the copy in the log carries the count of five.
TEST_F(MailInfected, ReportListsEmbeddedFindingsFirst) {
  Configure({{"ActionOnVirus", "D"}, {"FileType", "0"}, {"ActionOnInfectedFile", "K"},
             {"RecepientYN", "1"}, {"SenderYN", "1"}});
  const std::string eicar = fixtures::Eicar();
  // The empty entry between the two semicolons gets no memo: three names and the sender make the
  // four memos expected below.
  NOTEID id = Process({{"e1.com", eicar}, {"e2.com", eicar}}, 3, "Ann/Org;Bob/Org;;Cy/Org");
  std::vector<std::string> left = Attachments(id);
  // The objects are still listed under their own names, while the two deleted attachments are
  // gone.
  EXPECT_EQ(left, (std::vector<std::string>{"OBJINDX1", "OBJINDX2", "OBJINDX3"}));
  std::vector<Doc> box = Docs("mail.box");
  int memos = 0;
  for (const Doc& d : box) {
    if (d.subject != "113") continue;
    ++memos;
    // Each embedded object shows the catalogue text 115 in place of a file name, so three objects
    // give it three times before the two attachment names.
    EXPECT_NE(d.body.find("115 115 115 e1.com e2.com "), std::string::npos) << d.body;
  }
  EXPECT_EQ(memos, 4) << "three recipients and the sender";
  std::vector<Doc> log = Docs("kdvlog.nsf");
  EXPECT_EQ(Count(log, "Events"), 5);
  ASSERT_EQ(Count(log, "Memo"), 1);
  for (const Doc& d : log)
    if (d.form == "Memo") {
      EXPECT_EQ(d.count, 5);
    }
}

// A mail processed again after a crash (its release never saved): what the
// first run logged and sent is not logged or sent again. The crash is
// played by putting the stored mail back as the first run's last save
// before the release left it: held, notifications marked as sent.
TEST_F(MailInfected, ProcessedAgainAfterACrashLogsAndNotifiesOnce) {
  // ActionOnVirus P leaves the infected files in the mail, so the second run meets the same
  // findings again; with D there would be no attachments left to log twice.
  Configure({{"ActionOnVirus", "P"}, {"FileType", "0"}, {"ActionOnInfectedFile", "K"},
             {"RecepientYN", "1"}});
  const std::string eicar = fixtures::Eicar();
  // Two attachments share one name, and both must be logged: telling findings apart by file name
  // alone would lose one.
  NOTEID id = Process({{"e1.com", eicar}, {"e1.com", eicar}, {"notes.txt", "plain"}}, 1);
  auto tally = [] {
    std::vector<Doc> log = Docs("kdvlog.nsf");
    int memos = 0;
    for (const Doc& d : Docs("mail.box")) memos += d.subject == "113";
    return std::vector<int>{Count(log, "Events"), Count(log, "Memo"), memos};
  };
  const std::vector<int> first = tally();
  // These checks come first because the comparison after the second run would also hold if neither
  // run had logged or sent anything.
  ASSERT_GE(first[0], 3) << "the embedded object and the two attachments at least";
  ASSERT_EQ(first[1], 1) << "one copy";
  ASSERT_EQ(first[2], 1) << "one memo";

  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
  NOTEHANDLE n = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
  UNID unid{};
  ORIGINATORID oid{};
  NSFNoteGetInfo(n, _NOTE_OID, &oid);
  unid.File = oid.File;
  unid.Note = oid.Note;
  ASSERT_EQ(NSFItemSetText(n, kd::mail::kRoutingState, "DEAD", MAXWORD), NOERROR);
  ASSERT_EQ(NSFItemAppend(n, 0, kd::mail::kHoldItem, 11, TYPE_TEXT, "1", 1), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, kd::mail::kNotifiedItem, "1", 1), NOERROR);
  // The delete must succeed, which also proves that the first run had set the scanned item. The 7
  // is the length of its name.
  ASSERT_EQ(NSFItemDelete(n, kd::mail::kScannedItem, 7), NOERROR);
  // The mark is taken off again, so the "Offer114" found at the end can only come from the second
  // run.
  ASSERT_EQ(NSFItemSetText(n, "Subject", "Offer", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(db);

  kd::mail::ProcessMail(&unid);
  // A second round of logging would show here: 3 events, 1 copy and 1 memo would become 6, 2 and
  // 2.
  EXPECT_EQ(tally(), first);
  for (const Doc& d : Docs("mail.box"))
    if (d.id == id) {
      EXPECT_EQ(d.subject, "Offer114") << "the mail was released again";
    }
  for (const Doc& d : Docs("kdvlog.nsf"))
    if (d.form == "Memo") {
      EXPECT_EQ(d.count, first[0]);
    }
}

}  // namespace
