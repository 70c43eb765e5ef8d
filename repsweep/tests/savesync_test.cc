// The syncer of the document saves: with several threads it makes each
// database handed to it durable on a thread of its own, never holding more
// saves than it has threads, and reports each sync's status once; with one
// thread nothing is deferred and each save is made durable at once by its
// caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notes.h"
#include "savesync.h"

namespace {

namespace fs = std::filesystem;
using kd::rep::PendingSave;
using kd::rep::SaveSyncer;
using namespace std::chrono_literals;

class SaveSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("savesync-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Sync Test"), NOERROR);
    ASSERT_EQ(NSFDbCreate("docs.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A database handle with a document saved into it without waiting for the disk.
  static DBHANDLE SavedUnsynced() {
    DBHANDLE db = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen("docs.nsf", &db), NOERROR);
    NOTEHANDLE note = NULLHANDLE;
    EXPECT_EQ(NSFNoteCreate(db, &note), NOERROR);
    EXPECT_EQ(NSFItemSetText(note, "Form", "Memo", MAXWORD), NOERROR);
    EXPECT_EQ(NSFNoteUpdate(note, UPDATE_NOCOMMIT), NOERROR);
    EXPECT_EQ(NSFNoteClose(note), NOERROR);
    return db;
  }
  static PendingSave Save(DBHANDLE db, uint32_t serial) {
    PendingSave p;
    p.db = db;
    p.path = "docs.nsf";
    p.entry.serial = serial;
    return p;
  }
  fs::path dir_;
};

TEST_F(SaveSyncTest, SeveralThreadsSyncEverySaveOnceBesideTheCallerAndNeverHoldMoreThanThey) {
  SaveSyncer syncer;
  std::mutex mu;
  std::condition_variable cv;
  bool open_gate = false;
  std::vector<uint32_t> done;
  std::vector<STATUS> statuses;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  ASSERT_TRUE(syncer.Start(3, [&](const PendingSave& save, STATUS synced) {
    if (std::this_thread::get_id() == caller) on_caller = true;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open_gate; });
    done.push_back(save.entry.serial);
    statuses.push_back(synced);
  }));
  EXPECT_TRUE(kd::rep::SavesDeferred());
  for (uint32_t i = 1; i <= 3; ++i) syncer.Submit(Save(SavedUnsynced(), i));
  // Every thread holds a save: the fourth waits until one is done.
  std::atomic<bool> fourth_in{false};
  std::thread fourth([&] {
    syncer.Submit(Save(SavedUnsynced(), 4));
    fourth_in = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fourth_in);
  {
    std::lock_guard<std::mutex> lock(mu);
    open_gate = true;
  }
  cv.notify_all();
  fourth.join();
  // A handle that names no database: its failed sync is reported as such.
  syncer.Submit(Save(NULLHANDLE, 5));
  syncer.Stop();
  EXPECT_FALSE(kd::rep::SavesDeferred());
  EXPECT_FALSE(on_caller);
  ASSERT_EQ(done.size(), 5u);
  std::vector<uint32_t> sorted = done;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  for (size_t i = 0; i < done.size(); ++i) {
    if (done[i] == 5) {
      EXPECT_NE(statuses[i], NOERROR);
    } else {
      EXPECT_EQ(statuses[i], NOERROR) << "save " << done[i];
    }
  }
}

TEST_F(SaveSyncTest, OneThreadDefersNothing) {
  SaveSyncer syncer;
  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  bool on_caller = false;
  STATUS status = ERR_BAD_PARAM;
  EXPECT_FALSE(syncer.Start(1, [&](const PendingSave&, STATUS synced) {
    ++calls;
    on_caller = std::this_thread::get_id() == caller;
    status = synced;
  }));
  EXPECT_FALSE(kd::rep::SavesDeferred());
  syncer.Submit(Save(SavedUnsynced(), 1));
  // Made durable before Submit returned, on the caller's thread.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(on_caller);
  EXPECT_EQ(status, NOERROR);
  syncer.Stop();
  EXPECT_EQ(calls, 1);
}

}  // namespace
