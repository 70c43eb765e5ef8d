// What a scan task's next start makes of the scans its last run left in the
// engine: by the signal that ended it, by whether a scan was alone, and
// across starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/inflight.h"
#include "common/scanstate.h"
#include "platform/unid.h"

namespace {

namespace fs = std::filesystem;
using kd::scan::InflightAlone;
using kd::scan::InflightFailed;
using kd::scan::InflightForget;
using kd::scan::InflightReturned;
using kd::scan::InflightScanning;
using kd::scan::InflightStart;

UNID Unid(DWORD n) {
  UNID u{};
  u.File.Innards[0] = 0x1000 + n;
  u.Note.Innards[1] = n;
  return u;
}

class Inflight : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kd-inflight-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/task.inflight";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<UNID> Start(int sig) { return InflightStart(dir_.c_str(), "Test", "note", sig); }
  // A scan left in the engine by the calling thread (the main thread's slot).
  void LeaveInEngine(const UNID& unid, int number, bool alone) {
    InflightAlone(alone);
    InflightScanning(unid, number);
  }
  static bool Same(const std::vector<UNID>& got, const std::vector<UNID>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::memcmp(&got[i], &want[i], sizeof(UNID)) != 0) return false;
    return true;
  }

  std::string root_;
  std::string dir_;
};

// By the signal and by being alone: only a crash names anything; a scan
// alone in the engine is the one that failed, one beside others a suspect.
TEST_F(Inflight, TheLastEndDecidesWhatAScanLeftInTheEngineMeans) {
  struct Case {
    const char* what;
    int sig;
    bool alone;
    bool failed;
    bool suspect;
  };
  const Case cases[] = {
      {"no signal", 0, true, false, false},
      {"a kill", SIGKILL, true, false, false},
      {"a stop", SIGTERM, false, false, false},
      {"a crash, alone", SIGSEGV, true, true, false},
      {"an abort, alone", SIGABRT, true, true, false},
      {"a bus error beside others", SIGBUS, false, false, true},
  };
  DWORD n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(0).empty());
    const UNID unid = Unid(n++);
    LeaveInEngine(unid, 2, c.alone);
    const std::vector<UNID> suspects = Start(c.sig);
    EXPECT_EQ(InflightFailed(unid, 2), c.failed);
    EXPECT_FALSE(InflightFailed(unid, 1)) << "another attachment of it is scanned";
    EXPECT_TRUE(Same(suspects, c.suspect ? std::vector<UNID>{unid} : std::vector<UNID>{}));
    // What a start read is cleared: a later crash does not name it again.
    EXPECT_TRUE(Start(SIGSEGV).empty());
    InflightForget(unid);
  }
}

// What failed stays known over later starts of any kind until the note is
// forgotten; a scan that returned leaves nothing; number 0 (the embedded
// objects) stands for every attachment; a damaged slot counts as none.
TEST_F(Inflight, WhatFailedIsKeptUntilTheNoteIsForgotten) {
  ASSERT_TRUE(Start(0).empty());
  const UNID whole = Unid(7);
  const UNID one = Unid(8);
  LeaveInEngine(whole, 0, true);
  ASSERT_TRUE(Start(SIGILL).empty());
  LeaveInEngine(one, 3, true);
  InflightReturned();  // the engine came back: nothing is left
  ASSERT_TRUE(Start(SIGSEGV).empty());
  EXPECT_FALSE(InflightFailed(one, 3));
  LeaveInEngine(one, 3, true);
  ASSERT_TRUE(Start(SIGFPE).empty());
  for (int sig : {SIGKILL, 0, SIGSEGV}) {
    ASSERT_TRUE(Start(sig).empty());
    EXPECT_TRUE(InflightFailed(whole, 1));
    EXPECT_TRUE(InflightFailed(whole, 5));
    EXPECT_TRUE(InflightFailed(one, 3));
    EXPECT_FALSE(InflightFailed(one, 4));
  }
  InflightForget(whole);
  ASSERT_TRUE(Start(0).empty());
  EXPECT_FALSE(InflightFailed(whole, 1));
  EXPECT_TRUE(InflightFailed(one, 3));

  // A slot torn by a machine crash, and a list line cut short.
  std::ofstream(dir_ + "/slot-0") << "0000ZZZZ not a record";
  std::ofstream(dir_ + "/failed", std::ios::app) << "00001009";
  EXPECT_TRUE(Start(SIGSEGV).empty());
  EXPECT_TRUE(InflightFailed(one, 3));
  EXPECT_FALSE(InflightFailed(Unid(9), 1));
  InflightForget(one);
}

// A worker writes into a slot of its own: scans of several threads left in
// the engine beside each other are all suspects.
TEST_F(Inflight, EachWorkerHasItsSlot) {
  ASSERT_TRUE(Start(0).empty());
  InflightAlone(false);
  std::vector<UNID> left;
  for (int w = 0; w < 3; ++w) {
    left.push_back(Unid(20 + static_cast<DWORD>(w)));
    std::thread([&, w] {
      kd::scan::State().worker = w;
      InflightScanning(left.back(), 1);
    }).join();
  }
  InflightScanning(Unid(30), 1);  // the main thread's own
  const std::vector<UNID> suspects = Start(SIGSEGV);
  EXPECT_EQ(suspects.size(), 4u);
  for (const UNID& u : left) EXPECT_FALSE(InflightFailed(u, 1));
}

}  // namespace
