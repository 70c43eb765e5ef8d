// The taken-event journal on a real directory: what a crash can leave
// behind (a write cut short, a torn or foreign file) never passes for an
// entry, and what was taken and not finished is found again, in order,
// with its name and report mark; an event delivered again is told apart
// as done, being handled, or new.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "journal.h"

namespace {

namespace fs = std::filesystem;
using kd::rep::Journal;
using kd::rep::LogKey;
using kd::rep::JournalEntry;
using kd::rep::Seen;

constexpr uint64_t kGen = 0x1122334455667788ull;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("repjournal-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);  // the data directory the journal lies in
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Dir() const { return (dir_ / "repsweep.journal").string(); }
  fs::path dir_;
};

bool SameKey(const UNID& a, const UNID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Name(uint32_t serial) { return Journal::NameOf(kGen, serial); }

TEST_F(JournalTest, TakenAndNotDoneIsFoundAgainInOrderByAnotherOpen) {
  Journal j;
  ASSERT_TRUE(j.Open(Dir()));
  EXPECT_EQ(fs::status(Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  JournalEntry a, b, c;
  ASSERT_TRUE(j.Take(kGen, 11, "1;2;3;4;apps\\my db.nsf", &a));
  ASSERT_TRUE(j.Take(kGen, 12, "5;6;7;8;x.nsf", &b));
  ASSERT_TRUE(j.Take(kGen, 14, "9;9;9;9;y.nsf", &c));
  EXPECT_FALSE(SameKey(LogKey(a), LogKey(b)));
  JournalEntry other_gen = a;
  other_gen.generation = kGen + 1;
  EXPECT_FALSE(SameKey(LogKey(a), LogKey(other_gen)));
  EXPECT_TRUE(fs::exists(Dir() + "/" + Name(12)));
  ASSERT_TRUE(j.MarkReported(&b));
  ASSERT_TRUE(j.Done(a));

  Journal again;  // as the task started again after a crash
  ASSERT_TRUE(again.Open(Dir()));
  std::vector<JournalEntry> pending = again.Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].text, "5;6;7;8;x.nsf");
  EXPECT_TRUE(SameKey(LogKey(pending[0]), LogKey(b)));
  EXPECT_EQ(pending[0].serial, 12u);
  EXPECT_EQ(pending[0].generation, kGen);
  EXPECT_TRUE(pending[0].reported);
  EXPECT_EQ(pending[1].text, "9;9;9;9;y.nsf");
  EXPECT_FALSE(pending[1].reported);
  // New events come after those found, never under their names.
  JournalEntry d;
  ASSERT_TRUE(again.Take(kGen, 20, "0;0;0;1;z.nsf", &d));
  EXPECT_GT(d.seq, c.seq);
  EXPECT_EQ(again.Pending().back().text, "0;0;0;1;z.nsf");
}

TEST_F(JournalTest, WhatACrashLeavesIsNoEntry) {
  Journal j;
  ASSERT_TRUE(j.Open(Dir()));
  JournalEntry a;
  ASSERT_TRUE(j.Take(kGen, 1, "1;2;3;4;a.nsf", &a));
  const std::string whole = kd::rep::EncodeEntry(a);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(Dir() + "/" + name, std::ios::binary) << bytes;
  };
  // A write cut short before its rename, a torn entry under an entry's
  // name, one with a flipped byte, one whose name and serial disagree.
  write(Name(7) + ".tmp", whole.substr(0, 10));
  write(Name(8), whole.substr(0, whole.size() - 3));
  std::string flipped = whole;
  flipped[flipped.size() / 2] ^= 0x20;
  write(Name(9), flipped);
  write(Name(10), whole);
  write("notes.txt", "not ours");
  // A whole replacement of the first entry, kept by a kill from its rename.
  JournalEntry reported = a;
  reported.reported = true;
  write(Name(1) + ".tmp", kd::rep::EncodeEntry(reported));

  int damaged = 0;
  std::vector<JournalEntry> pending = j.Pending(&damaged);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].text, "1;2;3;4;a.nsf");
  EXPECT_TRUE(pending[0].reported);
  EXPECT_EQ(damaged, 3);
  EXPECT_FALSE(fs::exists(Dir() + "/" + Name(7) + ".tmp"));
  EXPECT_TRUE(fs::exists(Dir() + "/notes.txt"));
}

// A finished entry's file is written again for the next entry, cut to its
// new size; a spare, also one a kill left half written before its rename,
// is never taken for an entry.
TEST_F(JournalTest, AFinishedEntrysFileServesTheNextAndASpareIsNoEntry) {
  Journal j;
  ASSERT_TRUE(j.Open(Dir()));
  JournalEntry a, b;
  ASSERT_TRUE(j.Take(kGen, 1, "1;2;3;4;" + std::string(300, 'a') + ".nsf", &a));
  struct stat first{};
  ASSERT_EQ(::stat((Dir() + "/" + Name(1)).c_str(), &first), 0);
  ASSERT_TRUE(j.Done(a));
  EXPECT_FALSE(fs::exists(Dir() + "/" + Name(1)));
  ASSERT_TRUE(j.Take(kGen, 2, "5;6;7;8;b.nsf", &b));
  struct stat sb{};
  ASSERT_EQ(::stat((Dir() + "/" + Name(2)).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_ino, first.st_ino);
  EXPECT_EQ(static_cast<std::size_t>(sb.st_size), kd::rep::EncodeEntry(b).size());

  // A spare holding a whole entry (written, then killed before the rename).
  ASSERT_TRUE(j.Done(b));
  for (const auto& e : fs::directory_iterator(Dir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("spare-", 0) == 0) std::ofstream(e.path(), std::ios::binary) << kd::rep::EncodeEntry(b);
  }
  Journal again;
  ASSERT_TRUE(again.Open(Dir()));
  int damaged = 0;
  EXPECT_TRUE(again.Pending(&damaged).empty());
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(again.Check(kGen, 2), Seen::kDone);
  JournalEntry c;
  ASSERT_TRUE(again.Take(kGen, 3, "9;9;9;9;c.nsf", &c));
  std::vector<JournalEntry> pending = again.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].text, "9;9;9;9;c.nsf");
}

TEST_F(JournalTest, DecodeRefusesEveryCutOfAnEntry) {
  JournalEntry e;
  e.seq = 42;
  e.generation = kGen;
  e.serial = 7;
  e.text = std::string(299, 'p');
  const std::string whole = kd::rep::EncodeEntry(e);
  JournalEntry out;
  ASSERT_TRUE(kd::rep::DecodeEntry(whole, &out));
  EXPECT_EQ(out.text, e.text);
  EXPECT_EQ(out.serial, 7u);
  EXPECT_EQ(out.generation, kGen);
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(kd::rep::DecodeEntry(whole.substr(0, n), &out)) << n;
  EXPECT_FALSE(kd::rep::DecodeEntry(whole + "x", &out));
}

TEST_F(JournalTest, ADirectoryThatCannotBeMadeKeepsNothing) {
  std::ofstream(dir_ / "file") << "x";
  Journal j;
  EXPECT_FALSE(j.Open((dir_ / "file" / "journal").string()));
  JournalEntry e;
  EXPECT_FALSE(j.Take(kGen, 1, "1;2;3;4;a.nsf", &e));
  EXPECT_EQ(e.serial, 1u);  // filled all the same: the event is handled
  EXPECT_TRUE(j.Pending().empty());
  EXPECT_EQ(j.Check(kGen, 1), Seen::kNew);
}

// The queue hands the last event taken before a crash out again. Whatever
// point the crash came at, the journal opened anew tells that event (and
// only that) from a new one.
TEST_F(JournalTest, AnEventDeliveredAgainIsToldFromANewOne) {
  struct Case {
    const char* crash;
    int step;   // 0: not journaled, 1: journaled, 2: done (mark and removal),
                // 3: the mark written, the file not yet removed
    Seen seen;  // what the event delivered again is
    size_t pending;  // entries found at start (the late event 5 among them)
  };
  const Case cases[] = {
      {"between the take and the journal", 0, Seen::kNew, 1},
      {"after the journal", 1, Seen::kPending, 2},
      {"after its document was done", 2, Seen::kDone, 1},
      {"between the done mark and the removal", 3, Seen::kDone, 1},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    const std::string dir = Dir() + std::to_string(run++);
    {
      Journal j;
      ASSERT_TRUE(j.Open(dir));
      JournalEntry late, done, last;
      // 5 waits for its document; 6 is done; 8 is the last one taken.
      ASSERT_TRUE(j.Take(kGen, 5, "5;5;5;5;a.nsf", &late));
      ASSERT_TRUE(j.Take(kGen, 6, "6;6;6;6;a.nsf", &done));
      ASSERT_TRUE(j.Done(done));
      if (c.step >= 1) {
        ASSERT_TRUE(j.Take(kGen, 8, "8;8;8;8;a.nsf", &last));
      }
      if (c.step == 2) {
        ASSERT_TRUE(j.Done(last));
      }
      if (c.step == 3) {
        // As Done, killed before the removal: the file put back.
        const std::string bytes = kd::rep::EncodeEntry(last);
        ASSERT_TRUE(j.Done(last));
        std::ofstream(dir + "/" + Name(8), std::ios::binary) << bytes;
      }
    }
    Journal again;
    ASSERT_TRUE(again.Open(dir));
    std::vector<JournalEntry> pending = again.Pending();
    ASSERT_EQ(pending.size(), c.pending);
    EXPECT_EQ(pending[0].serial, 5u);
    EXPECT_EQ(again.Check(kGen, 8), c.seen);
    // A late event finished after a later one leaves the later one done.
    ASSERT_TRUE(again.Done(pending[0]));
    EXPECT_EQ(again.Check(kGen, 8), c.seen);
    EXPECT_EQ(again.Check(kGen, 6), Seen::kDone);
    // The next events of the queue are new; so is every event of a new
    // segment, whose serials count from 1 again.
    EXPECT_EQ(again.Check(kGen, 9), Seen::kNew);
    EXPECT_EQ(again.Check(kGen + 1, 1), Seen::kNew);
    JournalEntry fresh;
    ASSERT_TRUE(again.Take(kGen + 1, 1, "1;1;1;1;a.nsf", &fresh));
    ASSERT_TRUE(again.Done(fresh));
    EXPECT_EQ(again.Check(kGen + 1, 1), Seen::kDone);
    EXPECT_EQ(again.Check(kGen + 1, 2), Seen::kNew);
  }
  // A torn mark is no mark: the event is handled again rather than lost.
  const std::string dir = Dir() + "0";
  std::fstream(dir + "/" + Journal::kMarkName, std::ios::in | std::ios::out | std::ios::binary) << "XXXX";
  Journal torn;
  ASSERT_TRUE(torn.Open(dir));
  EXPECT_EQ(torn.Check(kGen + 1, 1), Seen::kNew);
}

}  // namespace
