// The router and the directory on the real platform: SQLite databases in a
// fresh data directory, mail stored in mail.box as a client stores it.
#include "router.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "names.h"
#include "ovshare/ovshare.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "routerloop.h"

// Runs the router against real databases in a temporary directory: a test writes people and groups
// to names.nsf and mail to mail.box, calls RunOnce or lets a RouterLoop run its thread, then reads
// the mail files and mail.box back. RouterTest sets up the directory and the platform for each
// test and takes them down again; RouterLoopTest adds the thread, which must be gone before the
// platform ends. The program also puts its own fsync and fdatasync before the C library's, so that
// one test can check in which order files were synced.
extern "C" int ovs_segment_name(char* buf, size_t bufLen);

// The files this program syncs, in order, while `g_recording` is set: the
// database library's commits reach the disk through these two.
std::atomic<bool> g_recording{false};
// Guards the appends in RecordSync. The test clears and reads the list without the lock, which
// holds only because g_recording is off at those moments.
std::mutex g_syncedMu;
std::vector<std::string> g_synced;

namespace {
// Turns the descriptor into a path through its link in /proc/self/fd. A descriptor whose link
// cannot be read is still recorded, as "?", so the number and order of the syncs stay right.
void RecordSync(int fd) {
  if (!g_recording.load()) return;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminator, so the string below is built from the length it returns.
  ssize_t n = readlink(link, path, sizeof path - 1);
  std::lock_guard<std::mutex> lock(g_syncedMu);
  g_synced.push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : "?");
}
}  // namespace

// A definition in the program is found before the C library's, so the database library's calls
// land here. RTLD_NEXT looks up the definition after this one; calling fdatasync by name would
// recurse without end. The lookup is done once, on the first call.
extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  RecordSync(fd);
  return real(fd);
}

// Records into the same list as fdatasync, so the order holds across both calls whichever of them
// a commit uses.
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  RecordSync(fd);
  return real(fd);
}

namespace kd::server {
namespace {

namespace fs = std::filesystem;

// Keeps mail.box and names.nsf open for the whole test; Person, Group and Mail write through these
// handles, while mail files are opened by path when they are read.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/router-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/notes.ini") << "ServerName=Keldor/Server\nDomain=Keldor\n";
    fs::create_directory(dir_ + "/mail");
    fs::create_directory(dir_ + "/tmp");
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Keldor/Server"), NOERROR);
    for (const char* db : {"mail.box", "names.nsf"})
      ASSERT_EQ(NSFDbCreate(db, DBCLASS_NOTEFILE, FALSE), NOERROR);
    ASSERT_EQ(NSFDbOpen("mail.box", &box_), NOERROR);
    ASSERT_EQ(NSFDbOpen("names.nsf", &names_), NOERROR);
    router_ = std::make_unique<Router>();
  }
  // Takes things down in the reverse order of SetUp: the router, then the handles, then the
  // platform, and the directory last, when no database in it is in use by the test any more.
  void TearDown() override {
    router_.reset();
    kd::tk::CloseDbQuietly(box_);
    kd::tk::CloseDbQuietly(names_);
    char name[64];
    // A shared memory segment outlives the process until its name is removed. Unlinking removes
    // only the name and leaves existing mappings valid, so it can come before NotesTerm.
    if (ovs_segment_name(name, sizeof name) == 0) shm_unlink(name);
    NotesTerm();
    fs::remove_all(dir_);
  }

  // The pointers refer to the strings of `v`, which outlive the call. A failed ASSERT leaves only
  // this helper; the test that called it goes on.
  static void SetList(NOTEHANDLE h, const char* item, const std::vector<std::string>& v) {
    std::vector<const char*> p;
    for (const std::string& s : v) p.push_back(s.c_str());
    ASSERT_EQ(NSFItemSetTextList(h, item, p.data(), static_cast<WORD>(p.size())), NOERROR);
  }

  // The note keeps the mail file name as given, while the file is created under the form
  // MailFileKey makes of it: "mail\\jdoe" in the note goes with mail/jdoe.nsf on disk. Passing
  // false for createMailFile gives a person whose mail file is missing.
  void Person(const std::vector<std::string>& fullNames, const std::string& shortName,
              const std::string& mailFile, bool createMailFile = true) {
    NOTEHANDLE h;
    ASSERT_EQ(NSFNoteCreate(names_, &h), NOERROR);
    ASSERT_EQ(NSFItemSetText(h, "Form", "Person", MAXWORD), NOERROR);
    SetList(h, "FullName", fullNames);
    if (!shortName.empty()) {
      ASSERT_EQ(NSFItemSetText(h, "ShortName", shortName.c_str(), MAXWORD), NOERROR);
    }
    if (!mailFile.empty()) {
      ASSERT_EQ(NSFItemSetText(h, "MailFile", mailFile.c_str(), MAXWORD), NOERROR);
    }
    ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    kd::tk::CloseNoteQuietly(h);
    if (createMailFile && !mailFile.empty()) {
      ASSERT_EQ(NSFDbCreate(Directory::MailFileKey(mailFile).c_str(), DBCLASS_NOTEFILE, FALSE),
                NOERROR);
    }
  }

  // Members are stored as they are given, with no lookup, so a group can name itself, a group that
  // is written later, or nobody at all.
  void Group(const std::string& name, const std::vector<std::string>& members) {
    NOTEHANDLE h;
    ASSERT_EQ(NSFNoteCreate(names_, &h), NOERROR);
    ASSERT_EQ(NSFItemSetText(h, "Form", "Group", MAXWORD), NOERROR);
    ASSERT_EQ(NSFItemSetText(h, "ListName", name.c_str(), MAXWORD), NOERROR);
    SetList(h, "Members", members);
    ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    kd::tk::CloseNoteQuietly(h);
  }

  // A memo in mail.box; answers its note ID.
  NOTEID Mail(const std::vector<std::string>& to, const std::string& subject,
              const std::string& attachment = "", bool held = false) {
    NOTEHANDLE h;
    // EXPECT is used here because ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_EQ(NSFNoteCreate(box_, &h), NOERROR);
    EXPECT_EQ(NSFItemSetText(h, "Form", "Memo", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(h, "Subject", subject.c_str(), MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(h, "From", "Al Sender/Keldor", MAXWORD), NOERROR);
    SetList(h, "SendTo", to);
    SetList(h, "Recipients", to);
    // The hold is the same "DEAD" state the router sets on mail it could not deliver, so held and
    // failed mail are released in the same way: by deleting the item.
    if (held) {
      EXPECT_EQ(NSFItemSetText(h, "RoutingState", "DEAD", MAXWORD), NOERROR);
    }
    if (!attachment.empty()) {
      std::string file = dir_ + "/tmp/src.bin";
      std::ofstream(file) << attachment;
      EXPECT_EQ(NSFNoteAttachFile(h, "$File", 5, file.c_str(), "report.txt", COMPRESS_NONE),
                NOERROR);
      // The source is removed at once, because CopyKeepsItemsAttachmentAndUniversalId counts the
      // files left in tmp.
      unlink(file.c_str());
    }
    EXPECT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(h, _NOTE_ID, &id);
    kd::tk::CloseNoteQuietly(h);
    return id;
  }

  struct Doc {
    NOTEID id;
    std::string subject;
    UNID unid;
  };
  // The documents of a database, in note ID order.
  std::vector<Doc> Docs(const std::string& path) {
    DBHANDLE db;
    std::vector<Doc> out;
    // A path that does not open gives an empty list, the same as a database without documents.
    if (NSFDbOpen(path.c_str(), &db) != NOERROR) return out;
    std::vector<NOTEID> ids;
    // The search only gathers note IDs and the notes are opened afterwards. The lambda captures
    // nothing, so that it converts to a plain function pointer; the vector reaches it through the
    // void pointer.
    EXPECT_EQ(NSFSearch(
                  db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
                  [](void* p, SEARCH_MATCH* m, ITEM_TABLE*) -> STATUS {
                    static_cast<std::vector<NOTEID>*>(p)->push_back(m->ID.NoteID);
                    return NOERROR;
                  },
                  &ids, nullptr),
              NOERROR);
    for (NOTEID id : ids) {
      NOTEHANDLE h;
      // In the loop tests the router's thread may remove a mail between the search and this open;
      // such a note is passed over.
      if (NSFNoteOpen(db, id, 0, &h) != NOERROR) continue;
      char subject[256];
      NSFItemGetText(h, "Subject", subject, sizeof subject);
      ORIGINATORID oid;
      NSFNoteGetInfo(h, _NOTE_OID, &oid);
      // File and Note of the originator ID make up the universal ID, by which a copy can be found
      // in another database, where its note ID may differ.
      out.push_back({id, subject, UNID{oid.File, oid.Note}});
      kd::tk::CloseNoteQuietly(h);
    }
    kd::tk::CloseDbQuietly(db);
    return out;
  }

  // A note that does not open answers "<no note>", so it cannot be mistaken for a note without the
  // item, which reads as "".
  std::string ItemText(DBHANDLE db, NOTEID id, const char* item) {
    NOTEHANDLE h;
    if (NSFNoteOpen(db, id, 0, &h) != NOERROR) return "<no note>";
    char buf[1024];
    NSFItemGetText(h, item, buf, sizeof buf);
    kd::tk::CloseNoteQuietly(h);
    return buf;
  }

  // Keeps the note ID order of Docs, so comparing with a list checks the order of the copies as
  // well as their number.
  std::vector<std::string> Subjects(const std::string& path) {
    std::vector<std::string> out;
    for (const Doc& d : Docs(path)) out.push_back(d.subject);
    return out;
  }

  std::string dir_;
  DBHANDLE box_ = NULLHANDLE, names_ = NULLHANDLE;
  std::unique_ptr<Router> router_;
};

using Subjects_ = std::vector<std::string>;

TEST_F(RouterTest, DirectoryResolvesPeopleGroupsAndFailures) {
  Person({"CN=Jane Doe/O=Keldor", "Janie"}, "jdoe", "mail\\jdoe");
  Person({"Bob Roe/Sales/Keldor"}, "", "mail/broe.nsf");
  Person({"Kim Lee/Keldor"}, "", "");  // no mail file
  Person({"Sam Twin/Keldor"}, "", "mail/twin1.nsf");
  Person({"Sam Twin/Other"}, "", "mail/twin2.nsf");
  // Team gives Jane, then Inner gives Bob, Team again and Ghost. The way back to Team adds
  // nothing, so the result is two files and one failure, and the expansion has to end despite the
  // loop.
  Group("Team", {"Jane Doe/Keldor", "Inner"});
  Group("Inner", {"Bob Roe/Sales/Keldor", "Team", "Ghost"});  // loop back, unknown
  Directory d;
  // The second argument is the domain the names belong to: "Jane Doe@Keldor" finds her, while
  // "Jane Doe@Elsewhere" is a failure although the person exists.
  ASSERT_EQ(d.Load(names_, "Keldor"), NOERROR);
  struct Case {
    std::vector<std::string> to;
    std::vector<std::string> files;
    size_t failures;
  } cases[] = {
      {{"Jane Doe/Keldor"}, {"mail/jdoe.nsf"}, 0},
      {{"CN=Jane Doe/O=Keldor"}, {"mail/jdoe.nsf"}, 0},
      {{"jane doe"}, {"mail/jdoe.nsf"}, 0},
      {{"JDOE"}, {"mail/jdoe.nsf"}, 0},
      {{"Janie"}, {"mail/jdoe.nsf"}, 0},
      {{"Jane Doe@Keldor"}, {"mail/jdoe.nsf"}, 0},
      {{"Jane Doe@Elsewhere"}, {}, 1},
      {{"Jane Doe", "jdoe", " Jane Doe/Keldor "}, {"mail/jdoe.nsf"}, 0},  // once each
      {{"Bob Roe"}, {"mail/broe.nsf"}, 0},
      {{"Bob Roe/Sales/Keldor"}, {"mail/broe.nsf"}, 0},
      {{"Kim Lee"}, {}, 1},
      {{"Sam Twin"}, {}, 1},  // two people answer to it
      {{"Sam Twin/Other"}, {"mail/twin2.nsf"}, 0},
      {{"Team"}, {"mail/jdoe.nsf", "mail/broe.nsf"}, 1},  // Ghost
      {{"nobody"}, {}, 1},
      {{""}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to.front());
    Resolution r = d.Resolve(c.to);
    // The order counts too: files come in the order in which the recipients first lead to them,
    // with Jane's before Bob's for Team.
    EXPECT_EQ(r.mailFiles, c.files);
    EXPECT_EQ(r.failures.size(), c.failures);
  }
}

TEST_F(RouterTest, DeliversToPeopleAndGroupMembersOnceAndRemoves) {
  Person({"Jane Doe/Keldor"}, "jdoe", "mail/jdoe.nsf");
  Person({"Bob Roe/Keldor"}, "broe", "mail/broe.nsf");
  Group("All", {"Jane Doe/Keldor", "Staff"});
  Group("Staff", {"jdoe", "broe", "All"});
  Mail({"Jane Doe"}, "to jane");
  Mail({"All"}, "to all");
  Mail({"jdoe;broe"}, "two in one entry");
  PassResult r = router_->RunOnce();
  EXPECT_EQ(r.routed, 3u);
  EXPECT_EQ(r.dead, 0u);
  EXPECT_TRUE(Docs("mail.box").empty());
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), (Subjects_{"to jane", "to all", "two in one entry"}));
  EXPECT_EQ(Subjects("mail/broe.nsf"), (Subjects_{"to all", "two in one entry"}));
  // One copy of the first mail and two of each of the others: 1 + 2 + 2 = 5. "All" reaches Jane by
  // name and again through Staff's "jdoe", and still counts once for her.
  EXPECT_EQ(router_->counters().delivered.load(), 5u);
  EXPECT_EQ(router_->RunOnce().routed, 0u);
}

// The copies of a pass are on the disk before their mails leave mail.box,
// or before a mail that did not reach everyone is made dead there; each
// mail file is synced once for all the copies it got.
TEST_F(RouterTest, CopiesAreOnTheDiskBeforeTheirMailsLeaveMailBoxOrAreMadeDead) {
  Person({"Jane Doe/Keldor"}, "jdoe", "mail/jdoe.nsf");
  Person({"Bob Roe/Keldor"}, "broe", "mail/broe.nsf");
  // Each mail file is open and has a log already, as on a server that has
  // delivered before: a new log's first write has a sync of its own.
  std::vector<DBHANDLE> open;
  for (const char* file : {"mail/jdoe.nsf", "mail/broe.nsf"}) {
    DBHANDLE h;
    ASSERT_EQ(NSFDbOpen(file, &h), NOERROR);
    open.push_back(h);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    kd::tk::CloseNoteQuietly(n);
  }
  struct Case {
    const char* what;
    std::vector<std::string> to;
    int mails;
    unsigned routed, dead;
    std::vector<const char*> files;  // that get copies
  } cases[] = {
      {"delivered", {"Jane Doe", "Bob Roe"}, 5, 5, 0, {"jdoe.nsf", "broe.nsf"}},
      {"dead", {"Jane Doe", "Nobody Here"}, 1, 0, 1, {"jdoe.nsf"}},
  };
  // Looks for the name anywhere in the path, so a log file named after its database counts as that
  // database.
  auto is = [](const std::string& path, const char* name) { return path.find(name) != std::string::npos; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.mails; ++i) Mail(c.to, std::string(c.what) + " " + std::to_string(i), "bytes\n");
    // The mails above were written before recording begins, so the test's own syncs of mail.box
    // are not taken for the router's.
    g_synced.clear();
    g_recording = true;
    PassResult r = router_->RunOnce();
    g_recording = false;
    EXPECT_EQ(r.routed, c.routed);
    EXPECT_EQ(r.dead, c.dead);
    // Starts one past the last entry, meaning "not found"; the ASSERT_LT below fails if no sync of
    // mail.box turns up.
    size_t firstBox = g_synced.size();
    for (size_t i = 0; i < g_synced.size(); ++i)
      if (is(g_synced[i], "mail.box")) {
        firstBox = i;
        break;
      }
    ASSERT_LT(firstBox, g_synced.size()) << "the change of mail.box is synced";
    for (const char* file : c.files) {
      SCOPED_TRACE(file);
      std::vector<size_t> at;
      for (size_t i = 0; i < g_synced.size(); ++i)
        if (is(g_synced[i], file)) at.push_back(i);
      // Exactly one sync however many copies: in the first case each file gets five mails and must
      // appear once, ahead of the first sync of mail.box.
      ASSERT_EQ(at.size(), 1u);
      EXPECT_LT(at[0], firstBox);
    }
  }
  for (DBHANDLE h : open) kd::tk::CloseDbQuietly(h);
  // The note that started the log plus five delivered copies. The dead mail named Bob nowhere, so
  // it adds none.
  EXPECT_EQ(Subjects("mail/broe.nsf").size(), 6u);
}

TEST_F(RouterTest, CopyKeepsItemsAttachmentAndUniversalId) {
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  NOTEID id = Mail({"Jane Doe"}, "with file", "attachment bytes\n");
  // Taken before the pass, since the mail leaves mail.box with it; its universal ID is then used
  // to open the copy in Jane's file.
  std::vector<Doc> before = Docs("mail.box");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(router_->RunOnce().routed, 1u);
  (void)id;
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen("mail/jdoe.nsf", &db), NOERROR);
  NOTEHANDLE h;
  ASSERT_EQ(NSFNoteOpenByUNID(db, &before[0].unid, 0, &h), NOERROR);
  char buf[256];
  NSFItemGetText(h, "From", buf, sizeof buf);
  EXPECT_STREQ(buf, "Al Sender/Keldor");
  TIMEDATE delivered{};
  EXPECT_TRUE(NSFItemGetTime(h, "DeliveredDate", &delivered));
  BLOCKID item;
  ASSERT_EQ(NSFItemInfo(h, "$File", 5, &item, nullptr, nullptr, nullptr), NOERROR);
  // This extracted file is the single entry that the count of tmp at the end allows.
  std::string out = dir_ + "/tmp/out.txt";
  ASSERT_EQ(NSFNoteExtractFile(h, item, out.c_str(), nullptr), NOERROR);
  std::ifstream in(out);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "attachment bytes\n");
  kd::tk::CloseNoteQuietly(h);
  kd::tk::CloseDbQuietly(db);
  // No copy of the attachment is left behind in the router's directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/tmp"), fs::directory_iterator()), 1);
}

TEST_F(RouterTest, UnknownRecipientOrMissingMailFileMakesTheMailDead) {
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  Person({"Bob Roe/Keldor"}, "", "mail/broe.nsf", /*createMailFile=*/false);
  NOTEID unknown = Mail({"Nobody"}, "unknown");
  NOTEID missing = Mail({"Jane Doe", "Bob Roe"}, "missing file");
  NOTEID outside = 0;
  // The path climbs out of the data directory and no file is created for it. The mail must end up
  // dead, and the router must not make the file itself.
  Person({"Eve Out/Keldor"}, "", "../escape.nsf", false);
  outside = Mail({"Eve Out"}, "outside");
  PassResult r = router_->RunOnce();
  EXPECT_EQ(r.dead, 3u);
  EXPECT_EQ(r.routed, 0u);
  EXPECT_EQ(Docs("mail.box").size(), 3u);
  for (NOTEID id : {unknown, missing, outside}) EXPECT_EQ(ItemText(box_, id, "RoutingState"), "DEAD");
  EXPECT_NE(ItemText(box_, unknown, "FailureReason").find("Nobody"), std::string::npos);
  EXPECT_NE(ItemText(box_, missing, "FailureReason").find("mail/broe.nsf"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/../escape.nsf"));
  // The reachable recipient has the mail already; a dead mail waits.
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), (Subjects_{"missing file"}));
  // The second pass reports only what it changes: three mails are still dead, but none became dead
  // now.
  EXPECT_EQ(router_->RunOnce().dead, 0u);

  // Once the mail file is there and the hold is lifted, the rest get it,
  // and the one who had it gets no second copy.
  ASSERT_EQ(NSFDbCreate("mail/broe.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  NOTEHANDLE h;
  ASSERT_EQ(NSFNoteOpen(box_, missing, 0, &h), NOERROR);
  // 12 is the length of "RoutingState". Deleting the item and saving the note is the release; the
  // next pass then tries all the recipients again, Jane included.
  ASSERT_EQ(NSFItemDelete(h, "RoutingState", 12), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  kd::tk::CloseNoteQuietly(h);
  EXPECT_EQ(router_->RunOnce().routed, 1u);
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), (Subjects_{"missing file"}));
  EXPECT_EQ(Subjects("mail/broe.nsf"), (Subjects_{"missing file"}));
  // Three dead mails less the one released: "unknown" and "outside" are still in mail.box.
  EXPECT_EQ(Docs("mail.box").size(), 2u);
}

TEST_F(RouterTest, HeldMailWaitsUntilItsHoldIsRemoved) {
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  NOTEID held = Mail({"Jane Doe"}, "held", "", /*held=*/true);
  PassResult first = router_->RunOnce();
  EXPECT_EQ(first.routed, 0u);
  EXPECT_EQ(first.writes, 0u);  // a pass that leaves everything as it is writes nothing
  EXPECT_TRUE(Docs("mail/jdoe.nsf").empty());
  EXPECT_EQ(ItemText(box_, held, "RoutingState"), "DEAD");
  EXPECT_EQ(ItemText(box_, held, "FailureReason"), "");  // untouched

  NOTEHANDLE h;
  ASSERT_EQ(NSFNoteOpen(box_, held, 0, &h), NOERROR);
  ASSERT_EQ(NSFItemDelete(h, "RoutingState", 12), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  kd::tk::CloseNoteQuietly(h);
  EXPECT_EQ(router_->RunOnce().routed, 1u);
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), (Subjects_{"held"}));
}

TEST_F(RouterTest, MailTheMailTaskIsOnWaits) {
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  NOTEID id = Mail({"Jane Doe"}, "busy");
  // Marks this note as the one being worked on, so the pass counts it as waiting and leaves it
  // alone. The name matches mail.box despite its capitals. Registering -1 below takes the mark
  // off, and the next pass delivers.
  ovs_mail_register(static_cast<int32_t>(id), "MAIL.BOX");
  PassResult r = router_->RunOnce();
  EXPECT_EQ(r.waiting, 1u);
  EXPECT_TRUE(Docs("mail/jdoe.nsf").empty());
  ovs_mail_register(-1, "MAIL.BOX");
  EXPECT_EQ(router_->RunOnce().routed, 1u);
}

TEST_F(RouterTest, StoppingBetweenDeliveryAndRemovalDeliversNoSecondCopy) {
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  Person({"Bob Roe/Keldor"}, "", "mail/broe.nsf");
  Mail({"Jane Doe", "Bob Roe"}, "crash");
  std::vector<Doc> box = Docs("mail.box");
  ASSERT_EQ(box.size(), 1u);
  // What a server that stopped after delivering to Jane leaves behind: her
  // copy, under the mail's universal ID, and the mail still in mail.box.
  DBHANDLE jane;
  ASSERT_EQ(NSFDbOpen("mail/jdoe.nsf", &jane), NOERROR);
  NOTEHANDLE h;
  ASSERT_EQ(NSFNoteCreate(jane, &h), NOERROR);
  ASSERT_EQ(NSFItemSetText(h, "Subject", "crash", MAXWORD), NOERROR);
  ORIGINATORID oid{};
  oid.File = box[0].unid.File;
  oid.Note = box[0].unid.Note;
  // Set before the update, so that the copy is stored under the mail's own universal ID; under an
  // ID of its own it would not be recognised as Jane's copy.
  NSFNoteSetInfo(h, _NOTE_OID, &oid);
  ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  kd::tk::CloseNoteQuietly(h);
  kd::tk::CloseDbQuietly(jane);

  // A new Router knows nothing of the earlier delivery, so what keeps Jane from a second copy has
  // to be found in the databases.
  Router restarted;
  EXPECT_EQ(restarted.RunOnce().routed, 1u);
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), (Subjects_{"crash"}));
  EXPECT_EQ(Subjects("mail/broe.nsf"), (Subjects_{"crash"}));
  EXPECT_TRUE(Docs("mail.box").empty());
  // The mail counts as routed because everyone has it now, but only Bob's copy was written by this
  // router.
  EXPECT_EQ(restarted.counters().delivered.load(), 1u);
}

TEST_F(RouterTest, MailWithoutRecipientsIsDead) {
  NOTEHANDLE h;
  // Built by hand because Mail sets SendTo and Recipients on each note it makes.
  ASSERT_EQ(NSFNoteCreate(box_, &h), NOERROR);
  ASSERT_EQ(NSFItemSetText(h, "Subject", "nobody", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  NOTEID id;
  NSFNoteGetInfo(h, _NOTE_ID, &id);
  kd::tk::CloseNoteQuietly(h);
  EXPECT_EQ(router_->RunOnce().dead, 1u);
  EXPECT_EQ(ItemText(box_, id, "RoutingState"), "DEAD");
  EXPECT_NE(ItemText(box_, id, "FailureReason"), "");
}

// The router's thread, woken by changes of mail.box. The timed pass is made
// long, so only a wake-up can explain a prompt delivery.
class RouterLoopTest : public RouterTest {
 protected:
  using Clock = std::chrono::steady_clock;

  // Returns after the first pass, so the tests count from a router that is already running. That
  // pass does not wait for the interval: one test starts with 60 seconds and still needs it within
  // two.
  void Start(std::chrono::milliseconds interval) {
    loop_ = std::make_unique<RouterLoop>(dir_, interval);
    ASSERT_TRUE(loop_->watching());
    ASSERT_TRUE(WaitFor([&] { return loop_->passes() >= 1; }, std::chrono::seconds(2)));
  }
  // The thread must end first, since it works on the databases and the platform that the base
  // class closes.
  void TearDown() override {
    loop_.reset();
    RouterTest::TearDown();
  }
  // Polls until ok() or the limit; answers ok().
  static bool WaitFor(const std::function<bool()>& ok, Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a condition that came true during the final sleep.
    return ok();
  }
  // Waits until no pass has run for `quiet` (three seconds at most: a
  // router that never rests fails the count); answers the count then.
  uint64_t SettledPasses(std::chrono::milliseconds quiet) {
    uint64_t n = loop_->passes();
    for (auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
      // `quiet` has to be well below the router's interval, or the timed passes alone would keep
      // the count moving: here 100 and 200 ms against 5 s.
      std::this_thread::sleep_for(quiet);
      uint64_t now = loop_->passes();
      if (now == n) return n;
      n = now;
    }
    return n;
  }

  std::unique_ptr<RouterLoop> loop_;
};

TEST_F(RouterLoopTest, ReleasedAndNewMailGoAtOnceAndCostAFewPassesOnly) {
  using namespace std::chrono_literals;
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  Start(5s);
  // Filled in by one step and read by a later one through the captured references, so the rows
  // must run in this order: the second releases the mail that the first wrote.
  NOTEID held = 0, dead = 0;
  struct Case {
    const char* what;
    std::function<void()> act;
    std::function<bool()> done;  // null: nothing is to move
  } cases[] = {
      {"a held mail", [&] { held = Mail({"Jane Doe"}, "held", "", /*held=*/true); }, nullptr},
      {"its hold removed",
       [&] {
         NOTEHANDLE h;
         ASSERT_EQ(NSFNoteOpen(box_, held, 0, &h), NOERROR);
         ASSERT_EQ(NSFItemDelete(h, "RoutingState", 12), NOERROR);
         ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
         kd::tk::CloseNoteQuietly(h);
       },
       [&] { return Subjects("mail/jdoe.nsf") == Subjects_{"held"}; }},
      {"a new mail", [&] { Mail({"Jane Doe"}, "new"); },
       [&] {
         return Subjects("mail/jdoe.nsf") == Subjects_{"held", "new"};
       }},
      {"a mail to no one", [&] { dead = Mail({"Nobody"}, "lost"); },
       [&] { return dead && ItemText(box_, dead, "RoutingState") == "DEAD"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = SettledPasses(100ms);
    auto begun = Clock::now();
    c.act();
    if (!c.done) {
      // Nothing may arrive, so this wait is meant to run out: the held mail wakes the router but
      // stays where it is.
      EXPECT_FALSE(WaitFor([&] { return !Subjects("mail/jdoe.nsf").empty(); }, 300ms));
    } else {
      // Half the 5 s timed pass: only the wake-up gets there so soon.
      EXPECT_TRUE(WaitFor(c.done, 2500ms));
      EXPECT_LT(Clock::now() - begun, 2500ms);
    }
    // A burst of writes, the router's own included, costs a few passes and
    // then the router rests: no loop on its own writes.
    uint64_t after = SettledPasses(200ms);
    // Even the held mail costs a pass, because writing it changed mail.box. The upper bound of
    // four would be passed soon if the router kept waking itself.
    EXPECT_GE(after, before + 1);
    EXPECT_LE(after, before + 4);
  }
  EXPECT_EQ(Subjects("mail.box"), Subjects_{"lost"});
  EXPECT_EQ(loop_->counters().dead.load(), 1u);
  // "held" and "new" were routed; "lost" is counted as dead and is the one mail still in mail.box.
  EXPECT_EQ(loop_->counters().routed.load(), 2u);
}

TEST_F(RouterLoopTest, AnIdleRouterPassesOnlyAtTheInterval) {
  using namespace std::chrono_literals;
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  Mail({"Jane Doe"}, "held", "", /*held=*/true);  // something to look at on each pass
  struct Case {
    std::chrono::milliseconds interval;
    // At 100 ms about ten passes fit in a second; 7 to 11 leaves room for the time a pass takes
    // and for where the second begins. At 5 s none is due.
    uint64_t least, most;  // passes in one second
  } cases[] = {{5000ms, 0, 0}, {100ms, 7, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.count());
    Start(c.interval);
    std::this_thread::sleep_for(100ms);
    // Writes to other databases of the directory do not wake it.
    NOTEHANDLE h;
    ASSERT_EQ(NSFNoteCreate(names_, &h), NOERROR);
    ASSERT_EQ(NSFItemSetText(h, "Form", "Note", MAXWORD), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    kd::tk::CloseNoteQuietly(h);
    // Read right after the write to names.nsf, so that a pass set off by it would tend to fall
    // within the second measured, where the 5 s row allows none.
    uint64_t before = loop_->passes();
    std::this_thread::sleep_for(1s);
    uint64_t passes = loop_->passes() - before;
    EXPECT_GE(passes, c.least);
    EXPECT_LE(passes, c.most);
    // Ends this row's thread before the next Start makes another, so two routers never run on the
    // same mail.box.
    loop_.reset();
  }
}

TEST_F(RouterLoopTest, StopEndsAWaitAtOnce) {
  using namespace std::chrono_literals;
  // A minute's interval: if Stop waited for the timed pass, it would miss the 500 ms limit by far.
  Start(60s);
  auto begun = Clock::now();
  loop_->Stop();
  EXPECT_LT(Clock::now() - begun, 500ms);
  uint64_t passes = loop_->passes();
  Mail({"Nobody"}, "after the stop");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop_->passes(), passes);
  // A pass would have made this mail dead, since nobody answers to its recipient. An empty state
  // shows that the write woke nothing after the stop.
  EXPECT_EQ(ItemText(box_, Docs("mail.box")[0].id, "RoutingState"), "");
}

TEST_F(RouterLoopTest, UnwatchedItStillPassesEveryInterval) {
  using namespace std::chrono_literals;
  Person({"Jane Doe/Keldor"}, "", "mail/jdoe.nsf");
  // A directory that cannot be watched: timed passes only.
  loop_ = std::make_unique<RouterLoop>(dir_ + "/no such directory", 150ms);
  EXPECT_FALSE(loop_->watching());
  // The directory given to the loop serves the watch; the passes still reach mail.box without it,
  // as the delivery below shows.
  ASSERT_TRUE(WaitFor([&] { return loop_->passes() >= 1; }, 2s));
  Mail({"Jane Doe"}, "timed");
  // One second leaves room for several passes at 150 ms, so the mail needs no wake-up to arrive in
  // time.
  EXPECT_TRUE(WaitFor([&] { return Subjects("mail/jdoe.nsf") == Subjects_{"timed"}; }, 1s));
}

}  // namespace
}  // namespace kd::server
