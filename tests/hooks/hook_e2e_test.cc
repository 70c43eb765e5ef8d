// The platform's note-hook loader end to end: libraries named in NSF_HOOKS
// are loaded into every process that changes notes, see each change with
// the right arguments, may refuse or change it, and a missing one is
// reported once without stopping the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hook_test_util.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace {

using kd::hooktest::DataDir;
using kd::hooktest::RunProgram;
using kd::hooktest::Subject;

NOTEID StoredId(const std::string& probeOut) {
  unsigned st = 0, id = 0;
  sscanf(probeOut.c_str(), "status=%u id=%u", &st, &id);
  return id;
}

TEST(HookE2E, AnUpdateByAnotherProcessReachesTheHook) {
  DataDir d;
  auto created = RunProgram("hookprobe", {"new", "Docs\\Work.nsf", "hello"}, d.path(), "Jane Doe/Org");
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  NOTEID id = StoredId(created.out);
  ASSERT_NE(id, 0u);
  auto changed = RunProgram("hookprobe", {"set", "docs/work.nsf", std::to_string(id), "changed"}, d.path(), "John Roe/Org");
  ASSERT_EQ(changed.code, 0) << changed.out << changed.err;
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{
                           "init",
                           "update user=Jane Doe/Org db=Docs\\Work.nsf id=0 flags=0 unused=null subject=hello",
                           "term",
                           "init",
                           "open user=John Roe/Org db=docs\\work.nsf id=" + std::to_string(id) +
                               " flags=0 unused=null subject=hello",
                           "update user=John Roe/Org db=docs\\work.nsf id=" + std::to_string(id) +
                               " flags=0 unused=null subject=changed",
                           "term"}));
}

class HookInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NotesInitDataDir(d_.path().c_str(), "Tester/Org"), NOERROR);
    ASSERT_EQ(NSFDbCreate("docs.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
    ASSERT_EQ(NSFDbOpen("docs.nsf", &db_), NOERROR);
  }
  void TearDown() override {
    kd::tk::CloseDbQuietly(db_);
    NotesTerm();
  }
  STATUS Store(const std::string& subject, NOTEID* id, bool stamp = false) {
    NOTEHANDLE h = NULLHANDLE;
    STATUS st = NSFNoteCreate(db_, &h);
    if (st != NOERROR) return st;
    EXPECT_EQ(NSFItemSetText(h, "Subject", subject.c_str(), MAXWORD), NOERROR);
    if (stamp) {
      EXPECT_EQ(NSFItemSetText(h, "Stamp", "1", MAXWORD), NOERROR);
    }
    st = NSFNoteUpdate(h, 0);
    NSFNoteGetInfo(h, _NOTE_ID, id);
    kd::tk::CloseNoteQuietly(h);
    return st;
  }
  DataDir d_;
  DBHANDLE db_ = NULLHANDLE;
};

TEST_F(HookInProcess, ARefusalLeavesTheStoredNoteUnchanged) {
  NOTEID id = 0;
  ASSERT_EQ(Store("before", &id), NOERROR);
  d_.Refuse("after");
  NOTEHANDLE h = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(db_, id, 0, &h), NOERROR);
  ASSERT_EQ(NSFItemSetText(h, "Subject", "after", MAXWORD), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(h, 0), ERR_HOOK_REFUSED);
  kd::tk::CloseNoteQuietly(h);
  EXPECT_EQ(Subject(db_, id), "before");
  // A refused new note is not stored at all.
  NOTEID fresh = 0;
  EXPECT_EQ(Store("after", &fresh), ERR_HOOK_REFUSED);
  EXPECT_EQ(fresh, 0u);
  // Deleting asks the hook too, with the deletion flag.
  EXPECT_EQ(NSFNoteDelete(db_, id, 0), NOERROR);
  std::vector<std::string> deletes;
  for (const auto& c : d_.Calls("update "))
    if (c.find(" flags=" + std::to_string(UPDATE_DELETED)) != std::string::npos) deletes.push_back(c);
  EXPECT_EQ(deletes.size(), 1u);
}

TEST_F(HookInProcess, TheHooksChangeIsStored) {
  NOTEID id = 0;
  ASSERT_EQ(Store("stamp me", &id, true), NOERROR);
  NOTEHANDLE h = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(db_, id, 0, &h), NOERROR);
  char buf[64] = {0};
  NSFItemGetText(h, "Stamped", buf, sizeof buf);
  kd::tk::CloseNoteQuietly(h);
  EXPECT_STREQ(buf, "by hook");
}

// A hook that stores a note from inside its own call is not called again
// for that nested change (it would recurse without end); the change is
// stored.
TEST_F(HookInProcess, ANestedUpdateDoesNotReenterTheHook) {
  NOTEID id = 0;
  ASSERT_EQ(Store("nested", &id), NOERROR);
  EXPECT_EQ(d_.Calls("update ").size(), 1u);
  auto nested = d_.Calls("nested-child");
  ASSERT_EQ(nested.size(), 1u);
  unsigned status = 99, child = 0;
  ASSERT_EQ(sscanf(nested[0].c_str(), "nested-child status=%u id=%u", &status, &child), 2) << nested[0];
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Subject(db_, child), "child");
  EXPECT_EQ(Subject(db_, id), "nested");
}

TEST_F(HookInProcess, UpdatesFromManyThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      DBHANDLE mine = NULLHANDLE;
      if (NSFDbOpen("docs.nsf", &mine) != NOERROR) {
        failed++;
        return;
      }
      for (int i = 0; i < 15; ++i) {
        NOTEHANDLE h = NULLHANDLE;
        std::string s = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (NSFNoteCreate(mine, &h) != NOERROR) { failed++; continue; }
        ASSERT_EQ(NSFItemSetText(h, "Subject", s.c_str(), MAXWORD), NOERROR);
        if (NSFNoteUpdate(h, 0) != NOERROR) failed++;
        kd::tk::CloseNoteQuietly(h);
      }
      kd::tk::CloseDbQuietly(mine);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(d_.Calls("update ").size(), 6u * 15);
}

// A process never writes past a hook it was told to load: a missing one
// stops the start, the hooks loaded before it end again, and another
// process that tries says so too.
TEST(HookLoading, AMissingLibraryStopsTheStart) {
  DataDir d("testhook, nosuchhook");
  EXPECT_EQ(ERR(NotesInitDataDir(d.path().c_str(), "Tester/Org")), ERR_HOOK_NOT_LOADED);
  auto log = d.Lines("keldor.log");
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (const auto& l : log) n += l.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("nosuchhook"), 1);
  // The hook that loaded was ended again.
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"init", "term"}));
  auto run = RunProgram("hookprobe", {"new", "x.nsf", "s"}, d.path(), "U/Org");
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.err.find("nosuchhook"), std::string::npos) << run.err;
  log = d.Lines("keldor.log");
  EXPECT_EQ(count("nosuchhook"), 2);
  EXPECT_TRUE(d.Calls("update ").empty()) << "a note was stored past the missing hook";
}

TEST(StartUp, TheProgramsStatusBecomesItsExitCode) {
  DataDir d("");
  struct Case {
    unsigned status;
    int code;
  };
  for (const Case& c : {Case{0, 0}, Case{ERR_IO, ERR_IO & 0xFF}, Case{0x1500, 255},
                        Case{0xC000 | ERR_IO, ERR_IO & 0xFF}, Case{0xC000, 0}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RunProgram("hookprobe", {"exit", std::to_string(c.status)}, d.path(), "U").code, c.code);
  }
  auto failed = RunProgram("hookprobe", {"exit", "0"}, d.path() + "/missing", "U");
  EXPECT_NE(failed.code, 0);
  EXPECT_NE(failed.err.find("cannot start"), std::string::npos) << failed.err;
}

}  // namespace
