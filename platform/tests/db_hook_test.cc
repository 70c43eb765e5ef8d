// The note hooks as the database layer asks them: before anything is
// stored, with note ID 0 for a new note and UPDATE_DELETED for a deletion;
// a refusal stores nothing, and the hook's own changes are stored.
#include <algorithm>
#include <sstream>

#include "db_test_util.h"
#include "platform/toolkit.h"

namespace {

// Gives each test a temporary data directory of its own, with the hook library already named in
// its notes.ini. Tests steer the hook through items they put on a note (Refuse, Stamp, Keep) and
// learn what it was asked from hook.log.
class DbHookTest : public dbtest::DataDirTest {
 protected:
  // mkdtemp replaces the X's in place, so the template has to be a writable array. notes.ini is
  // written before NotesInitDataDir gets the directory, so the hook setting is there from the
  // start. "Tester" is the user name that ends each expected update line.
  void SetUp() override {
    char tmpl[] = "/tmp/kd_dbhook_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WriteFile("notes.ini", "ServerName=Alpha/Keldor\nNSF_HOOKS=db_testhook\n");
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Tester"), NOERROR);
  }
  // Reads the log and then removes it, so a call returns just what was logged since the previous
  // one. Calling it and dropping the result clears the lines left by a test's preparation.
  std::vector<std::string> HookLog() {
    std::istringstream in(ReadFile(Path("hook.log")));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::filesystem::remove(Path("hook.log"));
    return lines;
  }
  size_t CountNotes(DBHANDLE h) {
    size_t n = 0;
    // The lambda captures nothing, as it must to convert to a plain callback pointer; the counter
    // travels through the void* argument instead.
    auto count = [](void* p, SEARCH_MATCH*, ITEM_TABLE*) -> STATUS {
      ++*static_cast<size_t*>(p);
      return NOERROR;
    };
    EXPECT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_ALL, nullptr, count, &n, nullptr),
              NOERROR);
    return n;
  }
};

TEST_F(DbHookTest, RefusalStoresNothing) {
  DBHANDLE h = CreateOpen("box.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Refuse", "yes", MAXWORD), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(n, 0), ERR_HOOK_REFUSED);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  NOTEID id = 1;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(CountNotes(h), 0u);
  EXPECT_EQ(HookLog(), std::vector<std::string>{"update 0 0000 Tester"});

  // An existing note keeps its stored state when a change is refused.
  ASSERT_EQ(NSFItemDelete(n, "Refuse", 6), NOERROR);
  // The refused handle is still usable: with Refuse gone, the same note is stored by the next
  // update.
  ASSERT_EQ(NSFItemSetText(n, "Subject", "v1", MAXWORD), NOERROR);
  WriteFile("a.txt", "attachment");
  ASSERT_EQ(NSFNoteAttachFile(n, "$File", 5, Path("a.txt").c_str(), "a.txt", 0), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  ASSERT_EQ(NSFItemSetText(n, "Subject", "v2", MAXWORD), NOERROR);
  BLOCKID item;
  ASSERT_EQ(NSFItemInfo(n, "$File", 5, &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(NSFNoteDetachFile(n, item), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Refuse", "yes", MAXWORD), NOERROR);
  // UPDATE_FORCE doesn't override the hook's refusal.
  EXPECT_EQ(NSFNoteUpdate(n, UPDATE_FORCE), ERR_HOOK_REFUSED);
  // The handle still holds v2 and the detached file in memory, so it is closed and the note
  // reopened to see what was stored.
  kd::tk::CloseNoteQuietly(n);
  HookLog();
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
  char buf[8];
  NSFItemGetText(n, "Subject", buf, sizeof buf);
  EXPECT_STREQ(buf, "v1");
  ASSERT_EQ(NSFItemInfo(n, "$File", 5, &item, nullptr, nullptr, nullptr), NOERROR);
  // Extracting shows that the attachment's data survived, not just its $File item.
  EXPECT_EQ(NSFNoteExtractFile(n, item, Path("a.out").c_str(), nullptr), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  EXPECT_EQ(HookLog(), std::vector<std::string>{"open " + std::to_string(id)});
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbHookTest, HookChangesAreStoredAndItMayWriteElsewhere) {
  // Creates other.nsf up front, since the hook writes a note there when it sees Stamp.
  kd::tk::CloseDbQuietly(CreateOpen("other.nsf"));
  DBHANDLE h = CreateOpen("box.nsf");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Stamp", "yes", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  kd::tk::CloseNoteQuietly(n);
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
  char buf[16];
  NSFItemGetText(n, "Stamped", buf, sizeof buf);
  EXPECT_STREQ(buf, "by hook");
  kd::tk::CloseNoteQuietly(n);
  // The note of the hook in the same database, and the one in other.nsf.
  EXPECT_EQ(CountNotes(h), 2u);
  DBHANDLE other;
  ASSERT_EQ(NSFDbOpen("other.nsf", &other), NOERROR);
  EXPECT_EQ(CountNotes(other), 1u);
  kd::tk::CloseDbQuietly(other);
  // Only the first line is compared, as reopening the note has logged an "open" line after it.
  EXPECT_EQ(HookLog().front(), "update 0 0000 Tester");
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbHookTest, DeletionIsOfferedWithTheDeletedFlag) {
  DBHANDLE h = CreateOpen("box.nsf");
  NOTEID keep = AddDoc(h, "Memo", "keep me");
  NOTEID drop = AddDoc(h, "Memo", "drop me");
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(h, keep, 0, &n), NOERROR);
  // Keep makes the hook refuse a deletion but not an update, so this change is stored.
  ASSERT_EQ(NSFItemSetText(n, "Keep", "yes", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  HookLog();
  EXPECT_EQ(NSFNoteDelete(h, keep, 0), ERR_HOOK_REFUSED);
  EXPECT_EQ(NSFNoteDelete(h, drop, UPDATE_FORCE), NOERROR);
  // The flags are logged in hex: 8000 is the deletion alone, and UPDATE_FORCE adds 1 to make 8001.
  EXPECT_EQ(HookLog(), (std::vector<std::string>{"update " + std::to_string(keep) + " 8000 Tester",
                                                 "update " + std::to_string(drop) +
                                                     " 8001 Tester"}));
  ASSERT_EQ(NSFNoteOpen(h, keep, 0, &n), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  EXPECT_EQ(NSFNoteOpen(h, drop, 0, &n), ERR_NOTE_NOT_FOUND);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbHookTest, ManyDeletionsGoTogetherOrNotAtAll) {
  DBHANDLE h = CreateOpen("box.nsf");
  std::vector<NOTEID> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(AddDoc(h, "Memo", ("mail " + std::to_string(i)).c_str()));
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(h, ids[3], 0, &n), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Keep", "yes", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  // Builds an ID table that the caller must destroy. It uses EXPECT because ASSERT returns without
  // a value, which a lambda returning a handle can't do.
  auto table = [&](std::vector<NOTEID> of) {
    DHANDLE t = NULLHANDLE;
    EXPECT_EQ(IDCreateTable(sizeof(NOTEID), &t), NOERROR);
    for (NOTEID id : of) EXPECT_EQ(IDInsert(t, id, nullptr), NOERROR);
    return t;
  };
  struct Case {
    const char* what;
    std::vector<NOTEID> asked;
    STATUS status;
    size_t left;
  };
  const NOTEID gone = ids.back() + 1000;
  // The cases share one database and run in order, so left is the running total: the first three
  // leave all 5 notes, and the last removes 3, leaving 2. A case added after it would start from
  // 2.
  const Case cases[] = {
      {"one refused", {ids[0], ids[3], ids[4]}, ERR_HOOK_REFUSED, 5},
      {"one not there", {ids[0], gone}, ERR_NOTE_NOT_FOUND, 5},
      {"none", {}, NOERROR, 5},
      {"all may go", {ids[0], ids[1], ids[4]}, NOERROR, 2},
  };
  for (const Case& c : cases) {
    DHANDLE t = table(c.asked);
    EXPECT_EQ(NSFDbDeleteNotes(h, t, 0), c.status) << c.what;
    // The table still belongs to the caller after NSFDbDeleteNotes, whether that succeeded or
    // failed.
    EXPECT_EQ(IDDestroyTable(t), NOERROR);
    EXPECT_EQ(CountNotes(h), c.left) << c.what;
  }
  // Each that went was offered to the hooks as a deletion.
  const auto log = HookLog();
  for (NOTEID id : {ids[0], ids[1], ids[4]}) {
    // The log covers the whole test, including the updates that made the notes, so each line is
    // searched for rather than the whole log compared.
    EXPECT_NE(std::find(log.begin(), log.end(), "update " + std::to_string(id) + " 8000 Tester"), log.end());
  }
  for (NOTEID id : {ids[0], ids[1], ids[4]}) EXPECT_EQ(NSFNoteOpen(h, id, 0, &n), ERR_NOTE_NOT_FOUND);
  // ids[2] was never asked for, and ids[3] is the one the hook kept.
  for (NOTEID id : {ids[2], ids[3]}) {
    ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
    kd::tk::CloseNoteQuietly(n);
  }
  kd::tk::CloseDbQuietly(h);
}

}  // namespace
