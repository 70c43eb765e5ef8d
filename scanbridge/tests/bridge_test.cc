// scanbridge over a stand-in engine (for what the real one cannot be made to
// do) and over the real engine layer in a real pattern directory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/vxcore/tests/fixtures.h"
#include "bridge_internal.h"
#include "cud.h"
#include "scanbridge/scanbridge.h"

using namespace fixtures;

// The leak checker lists the suppressed libclamav leaks at exit; the child
// processes below must end with nothing on standard error, and real leaks are
// still reported.
extern "C" __attribute__((used)) const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

// ---- stand-in engine ----
struct StandIn {
  // Tests fill this by position as name, detail, c1, c2, c3, c4, tag, so the field order matters.
  // A short {"A", ""} is a member finding without detail, which clean_file may try to clean.
  struct Hit {
    std::string name;
    std::string detail;  // empty: none
    uint16_t c1 = VX_KIND_MEMBER, c2 = 0, c3 = 0, c4 = 0;
    unsigned char tag = 0;  // first byte of the data block
  };
  std::vector<Hit> hits;
  // Compared with cleans in StandInScan. With 2, scans report the hits while cleans is 0 or 1 and
  // find nothing from the second clean call on.
  int cleansUntilClean = -1;  // -1: cleaning never helps
  int32_t cleanResult = 0;
  // Answered by the staging step. A negative value makes LoadPatterns give up before the commit.
  int32_t version = 7;
  // loads counts engine calls, not pattern sets: a successful load adds two (stage and commit),
  // one refused at staging adds one.
  int scans = 0, cleans = 0, loads = 0, unloads = 0;
  uint16_t lastCleanCode = 0;
  unsigned char lastCleanTag = 0;
};
// The engine operations are plain function pointers without a context argument, so they reach the
// test's engine through this pointer. It must be set before scan_init and stay valid until
// scan_terminate has joined the watcher, whose thread also calls load.
StandIn* g_standIn = nullptr;

int32_t StandInLoad(int32_t mode, const char*, int32_t param) {
  ++g_standIn->loads;
  // A commit with another key fails, so the bridge must pass VX_COMMIT_KEY for its loads to
  // succeed here.
  if (mode == VX_LOAD_COMMIT) return param == VX_COMMIT_KEY ? 0 : -1;
  return g_standIn->version;
}
// The comma expression counts the call and then yields 0, which scan_terminate hands on as its own
// result.
int32_t StandInUnload() { return ++g_standIn->unloads, 0; }
int32_t StandInScan(VxScanRequest* req) {
  ++g_standIn->scans;
  // A file counts as clean once enough clean calls were made; no callback runs then, so
  // scan_file's list stays NULL.
  if (g_standIn->cleansUntilClean >= 0 && g_standIn->cleans >= g_standIn->cleansUntilClean) return 0;
  for (const auto& h : g_standIn->hits) {
    // A report on the stack is enough, because OnFinding copies the name, detail and data before
    // it returns.
    VxFindingReport r;
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    std::snprintf(r.name, sizeof r.name, "%s", h.name.c_str());
    r.detail = h.detail.empty() ? nullptr : h.detail.c_str();
    r.code1 = h.c1;
    r.code2 = h.c2;
    r.code3 = h.c3;
    r.code4 = h.c4;
    r.user = req->user;
    r.data[0] = h.tag;
    // Marks the last byte of the block; together with the tag in the first byte it shows that all
    // 256 bytes reach engineData.
    r.data[255] = 0xAB;
    req->callback(&r);
  }
  return static_cast<int32_t>(g_standIn->hits.size());
}
// Cleaning changes no hits. The raised counter alone makes later scans come back clean, and it is
// raised even when cleanResult reports a failure.
int32_t StandInClean(const char*, uint16_t code1, const unsigned char* data, int32_t, int32_t) {
  ++g_standIn->cleans;
  g_standIn->lastCleanCode = code1;
  g_standIn->lastCleanTag = data[0];
  return g_standIn->cleanResult;
}
int32_t StandInConfigure(const VxSettings*) { return 0; }
const scanbridge::EngineOps kStandIn = {StandInLoad, StandInUnload, StandInScan, StandInClean, StandInConfigure};

// The bridge keeps its state in process-wide variables, so each test gets a fresh engine here and
// must leave the bridge terminated for the next one.
class BridgeStandInTest : public ::testing::Test {
 protected:
  // The pointer comes first because scan_init calls the engine at once. The expected 7 is the
  // default version of StandIn.
  void SetUp() override {
    g_standIn = &engine_;
    scanbridge::SetEngineOps(&kStandIn);
    ASSERT_EQ(scan_init(), 7);
  }
  void TearDown() override {
    scan_terminate();
    scanbridge::SetEngineOps(nullptr);
    g_standIn = nullptr;
  }
  StandIn engine_;
};

TEST(BridgeTest, VersionIsMinusOneBeforeInitAndAfterAFailedLoadUntilARetryLoads) {
  TempDir dir;
  char old[4096];
  ASSERT_EQ(getcwd(old, sizeof old), old);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(get_pattern_version(), -1);
  StandIn engine;
  // Any negative staging result becomes -1 in LoadPatterns, so the -5 must not show through in
  // scan_init or get_pattern_version.
  engine.version = -5;
  g_standIn = &engine;
  scanbridge::SetEngineOps(&kStandIn);
  // Quiet time, first retry and longest retry in milliseconds. StartWatcher copies the pacing, so
  // it must be set before scan_init. Here the first retry falls due 100 ms after the failed start,
  // then the pauses are 200, 400 and 400 again.
  scanbridge::SetWatcherPacing({50, 100, 400});
  EXPECT_EQ(scan_init(), -1);
  EXPECT_EQ(get_pattern_version(), -1);
  // A start that did not load is retried like a failed reload, even when no
  // file name changes (the fault may have been elsewhere, such as the disk).
  engine.version = 9;
  // Waits up to 100 times 20 ms, about two seconds, and goes on as soon as the watcher has
  // published the version.
  for (int i = 0; i < 100 && get_pattern_version() != 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(get_pattern_version(), 9);
  EXPECT_EQ(scan_terminate(), 0);
  EXPECT_EQ(get_pattern_version(), -1);
  scanbridge::SetEngineOps(nullptr);
  // An empty pacing brings back the defaults of 300, 1000 and 60000 ms.
  scanbridge::SetWatcherPacing({});
  g_standIn = nullptr;
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(BridgeStandInTest, CleanFileIsZeroWithANullListAndNoCleanCall) {
  // A junk pointer rather than NULL, so the test fails if scan_file leaves the caller's variable
  // untouched when there are no findings.
  VirusInfo* list = reinterpret_cast<VirusInfo*>(0x1);
  EXPECT_EQ(scan_file("/any/file", &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(clean_file("/any/file"), 0);
  EXPECT_EQ(engine_.cleans, 0);
  free_virus_info(nullptr);
}

TEST_F(BridgeStandInTest, FindingsKeepTheEngineOrderAndLoseOneTrailingStar) {
  // Longer than the 80-byte detail field, which keeps 79 characters and the closing NUL.
  std::string longDetail(120, 'd');
  engine_.hits = {{"W32.Foo*", "", 2, 11, 0, 12, 1},
                  {"W32.Bar**", longDetail, 3, 21, 4, 22, 2},
                  {"Plain.Name", "short", 1, 31, 4, 32, 3}};
  VirusInfo* list = nullptr;
  ASSERT_EQ(scan_file("/any/file", &list), 3);
  const char* names[] = {"W32.Foo", "W32.Bar*", "Plain.Name"};
  int i = 0;
  for (VirusInfo* v = list; v; v = v->next, ++i) {
    // Stops before names is read past its end if the list is longer than expected; the check of i
    // after the loop catches a shorter one.
    ASSERT_LT(i, 3);
    EXPECT_STREQ(v->virusName, names[i]);
    EXPECT_EQ(v->engineCode1, engine_.hits[i].c1);
    EXPECT_EQ(v->engineCode2, engine_.hits[i].c2);
    EXPECT_EQ(v->engineCode3, engine_.hits[i].c3);
    EXPECT_EQ(v->engineCode4, engine_.hits[i].c4);
    EXPECT_EQ(v->engineData[0], engine_.hits[i].tag);
    EXPECT_EQ(v->engineData[255], 0xAB);
  }
  EXPECT_EQ(i, 3);
  EXPECT_STREQ(list->detail, "");
  EXPECT_EQ(std::string(list->next->detail), longDetail.substr(0, 79));
  EXPECT_STREQ(list->next->next->detail, "short");
  free_virus_info(list);  // all three; ASan reports a leak otherwise
}

TEST_F(BridgeStandInTest, CleanPasses) {
  // In the first case the detail sits on the second finding, so the whole list must be checked
  // before any clean call. In the third, two passes clean and the third pass's scan finds nothing,
  // which gives 0. In the fourth, the result 3 ends the loop after one call.
  struct {
    const char* what;
    std::vector<StandIn::Hit> hits;
    int cleansUntilClean;
    int32_t cleanResult;
    int32_t want;
    int wantCleans;
  } cases[] = {
      {"a detail forbids cleaning", {{"A", ""}, {"B", "encrypted"}}, -1, 0, -1, 0},
      {"never clean: ten clean calls", {{"A", ""}}, -1, 0, -1, 10},
      {"clean after two calls", {{"A", ""}}, 2, 0, 0, 2},
      {"clean call fails", {{"A", ""}}, -1, 3, -1, 1},
  };
  for (const auto& c : cases) {
    engine_.hits = c.hits;
    engine_.cleansUntilClean = c.cleansUntilClean;
    engine_.cleanResult = c.cleanResult;
    // The engine is shared by the cases, and a count left from the previous one would make
    // StandInScan report a clean file too early.
    engine_.cleans = 0;
    EXPECT_EQ(clean_file("/any/file"), c.want) << c.what;
    EXPECT_EQ(engine_.cleans, c.wantCleans) << c.what;
  }
  // The first finding's code and data go to the clean call.
  engine_.hits = {{"A", "", 2, 0, 0, 0, 42}, {"B", "", 3, 0, 0, 0, 43}};
  // One clean call is enough, so the recorded code and tag come from that call and must be those
  // of A (2 and 42), not of B (3 and 43).
  engine_.cleansUntilClean = 1;
  engine_.cleanResult = 0;
  engine_.cleans = 0;
  EXPECT_EQ(clean_file("/any/file"), 0);
  EXPECT_EQ(engine_.lastCleanCode, 2);
  EXPECT_EQ(engine_.lastCleanTag, 42);
}

TEST_F(BridgeStandInTest, APathTheRequestCannotHoldIsAFindingNotAScan) {
  // 301 characters. scan_file stops measuring at 260, which is already over the limit of 259, and
  // builds the finding itself.
  std::string path = "/" + std::string(300, 'p');
  VirusInfo* list = nullptr;
  ASSERT_EQ(scan_file(path.c_str(), &list), 1);
  EXPECT_EQ(engine_.scans, 0);
  EXPECT_STREQ(list->virusName, "Unscanned.Path");
  EXPECT_EQ(list->engineCode3, VI_NOT_CLEANABLE);
  EXPECT_NE(list->detail[0], '\0');
  free_virus_info(list);
  // The finding made for the long path carries a detail, and that makes clean_file give up before
  // it calls the engine.
  EXPECT_EQ(clean_file(path.c_str()), -1);
  EXPECT_EQ(engine_.cleans, 0);
}

// ---- the real engine in a real pattern directory ----
std::vector<std::pair<std::string, std::string>> g_settings;
// Answers false for a name not listed, so Number falls back to 0 and the engine's default limit
// applies. A value longer than the buffer is cut and still terminated.
bool TestSetting(const char* name, char* buf, uint16_t len) {
  for (const auto& [k, v] : g_settings) {
    if (k == name) {
      std::snprintf(buf, len, "%s", v.c_str());
      return true;
    }
  }
  return false;
}

// Builds the pattern file in memory, so a test can damage the bytes or choose how they reach the
// directory. An empty signature text leaves that member out.
std::string PatternFile(int version, const std::string& ndb, const std::string& hdb) {
  std::vector<mkpattern::SignatureFile> files;
  if (!ndb.empty()) files.push_back({"p.ndb", ndb});
  if (!hdb.empty()) files.push_back({"p.hdb", hdb});
  std::string out, why;
  mkpattern::BuildCud(version, files, 1700000000, &out, &why);
  return out;
}

// Runs in its own current directory, because the bridge looks for patterns and sets its watch
// there. scan_init is left to each test, since some must first change the settings or remove the
// pattern file.
class BridgeRealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    g_settings.clear();
    scanbridge::SetSettingReader(TestSetting);
    scanbridge::SetWatcherPacing({50, 100, 400});
    WriteFile("sgt$pkg.001", PatternFile(1, kEicarNdb, kTestFileHdb));
    // An inotify watch does not cover subdirectories, so files written here for scanning cause no
    // events for the watcher.
    mkdir("work", 0700);
  }
  void TearDown() override {
    // Also runs after tests that terminated themselves; there is no watcher to stop then, and the
    // second unload's result is not checked.
    scan_terminate();
    scanbridge::SetSettingReader(nullptr);
    scanbridge::SetWatcherPacing({});
    ASSERT_EQ(chdir(oldCwd_), 0);
  }
  static std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    VirusInfo* list = nullptr;
    scan_file(path.c_str(), &list);
    for (VirusInfo* v = list; v; v = v->next) names.push_back(v->virusName);
    free_virus_info(list);
    return names;
  }
  // Polls for up to about five seconds. The last read decides, so a version that arrives during
  // the final sleep still counts.
  static bool WaitForVersion(int32_t v) {
    for (int i = 0; i < 100 && get_pattern_version() != v; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return get_pattern_version() == v;
  }
  TempDir dir_;
  char oldCwd_[4096];
};

TEST_F(BridgeRealEngineTest, ScansAndCleansThroughTheEngineLayer) {
  WriteFile("work/eicar.com", Eicar());
  EXPECT_EQ(Names("work/eicar.com"), std::vector<std::string>{"Unscanned.NoEngine"});  // before scan_init
  ASSERT_EQ(scan_init(), 1);
  EXPECT_EQ(get_pattern_version(), 1);
  EXPECT_EQ(Names("work/eicar.com"), std::vector<std::string>{"Test.EICAR.NDB"});
  EXPECT_EQ(clean_file("work/eicar.com"), -1);  // a whole file cannot be cleaned
  EXPECT_EQ(ReadFile("work/eicar.com"), Eicar());

  // Two infected members around a harmless one: cleaning must remove both and leave the middle one
  // as it was.
  ASSERT_TRUE(MakeZip("work/mixed.zip", {{"one.com", Eicar()}, {"a.txt", "harmless"}, {"two.com", Eicar() + "\n"}}));
  VirusInfo* list = nullptr;
  ASSERT_EQ(scan_file("work/mixed.zip", &list), 2);
  EXPECT_EQ(list->engineCode1, VI_KIND_MEMBER);
  EXPECT_EQ(list->engineCode3, 0);
  free_virus_info(list);
  // A 0 from clean_file means that its last scan found nothing, not merely that a clean call
  // succeeded.
  EXPECT_EQ(clean_file("work/mixed.zip"), 0);
  auto entries = ListZip("work/mixed.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "harmless");
  EXPECT_TRUE(Names("work/mixed.zip").empty());
}

TEST_F(BridgeRealEngineTest, LimitsComeFromSettings) {
  // A device that is not there is skipped.
  g_settings = {{"VxMaxFileSize", "1000"}, {"VxDevice", "/nonexistent/kvmon"}};
  // The settings are read inside scan_init, so they have to be in place before this call.
  ASSERT_EQ(scan_init(), 1);
  WriteFile("work/big.bin", Filler(5000) + Eicar());
  EXPECT_EQ(Names("work/big.bin"), std::vector<std::string>{"Unscanned.Size"});
  EXPECT_EQ(clean_file("work/big.bin"), -1);
}

TEST_F(BridgeRealEngineTest, WatcherLoadsANewSetAndKeepsTheOldOneWhileANewOneIsBroken) {
  ASSERT_EQ(scan_init(), 1);
  WriteFile("work/eicar.com", Eicar());
  WriteFile("work/clam.bin", Filler(10));

  // A new version with only the hash signature: EICAR is then found by hash.
  WriteFile("sgt$pkg.tmp-download", PatternFile(2, "", "44d88612fea8a8f36de82e1278abb02f:68:Test.EICAR.HDB\n"));
  // The temporary name has the pattern prefix too, so the write, the rename and the unlink each
  // move the due time to 50 ms after themselves. Done in quick succession they normally lead to
  // one reload.
  ASSERT_EQ(rename("sgt$pkg.tmp-download", "sgt$pkg.002"), 0);
  ASSERT_EQ(unlink("sgt$pkg.001"), 0);
  ASSERT_TRUE(WaitForVersion(2));
  EXPECT_EQ(Names("work/eicar.com"), std::vector<std::string>{"Test.EICAR.HDB"});

  // A broken file refuses the whole set: version 2 goes on scanning.
  WriteFile("sgt$pkg.003", "this is no pattern file\n");
  // Long enough for several attempts: about 50 ms after the write, then after pauses of 100 and
  // 200 ms, with the next one due near 750 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(get_pattern_version(), 2);
  EXPECT_EQ(Names("work/eicar.com"), std::vector<std::string>{"Test.EICAR.HDB"});

  // Once the file is replaced by a good one, the retry loads the set of both.
  WriteFile("sgt$pkg.003", PatternFile(3, kEicarNdb, ""));
  ASSERT_TRUE(WaitForVersion(3));
  // The file of version 2 is still in the directory, so its hash signature matches beside the new
  // one.
  EXPECT_EQ(Names("work/eicar.com"), (std::vector<std::string>{"Test.EICAR.NDB", "Test.EICAR.HDB"}));

  EXPECT_EQ(scan_terminate(), 0);
  EXPECT_EQ(get_pattern_version(), -1);
}

TEST_F(BridgeRealEngineTest, WithoutAGoodSetAtStartEveryFileIsUnscannedUntilOneArrives) {
  std::string good = PatternFile(4, kEicarNdb, "");
  std::string damaged = good;
  damaged[512 + 1536 + 2] ^= 0x20;  // a letter of the signature file: its checksum no longer matches
  ASSERT_EQ(unlink("sgt$pkg.001"), 0);
  WriteFile("work/clean.txt", "nothing to see here, just words");
  WriteFile("work/eicar.com", Eicar());
  struct {
    const char* what;
    std::string atStart;               // empty: no pattern file
    std::vector<std::string> arrivals; // put in place one after the other; the last one is good
    // Covers both ways an update can show up: a rename arrives as a moved-in name, a rewrite as a
    // finished write.
    bool inPlace;                      // rewritten in place rather than renamed over
  } cases[] = {
      {"no pattern file, then a good one", "", {good}, false},
      {"no pattern file, then a damaged one, then a good one", "", {damaged, good}, false},
      {"a damaged one at start, then a good one over it", damaged, {good}, true},
  };
  // The fatal check on the list leaves just this lambda, not the test, and keeps the lines below
  // it from reading through NULL.
  auto expectUnscanned = [](const char* file, const char* what) {
    VirusInfo* list = nullptr;
    EXPECT_EQ(scan_file(file, &list), 1) << what << ": " << file;
    ASSERT_NE(list, nullptr) << what;
    EXPECT_STREQ(list->virusName, "Unscanned.NoEngine") << what;
    EXPECT_EQ(list->engineCode1, VI_KIND_UNSCANNED) << what;
    EXPECT_EQ(std::string(list->detail).rfind("not scanned", 0), 0u) << what << ": " << list->detail;
    free_virus_info(list);
  };
  for (const auto& c : cases) {
    if (!c.atStart.empty()) WriteFile("sgt$pkg.004", c.atStart);
    EXPECT_EQ(scan_init(), -1) << c.what;
    EXPECT_EQ(get_pattern_version(), -1) << c.what;
    expectUnscanned("work/clean.txt", c.what);
    expectUnscanned("work/eicar.com", c.what);
    for (const auto& body : c.arrivals) {
      if (c.inPlace) {
        WriteFile("sgt$pkg.004", body);
      } else {
        WriteFile("sgt$pkg.tmp-download", body);
        ASSERT_EQ(rename("sgt$pkg.tmp-download", "sgt$pkg.004"), 0);
      }
      // Compares addresses, which works because body refers to the element in the vector; it tells
      // the last arrival, the good one, from those before it.
      if (&body != &c.arrivals.back()) {
        // Several tries of the watcher: the damaged set never loads.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(get_pattern_version(), -1) << c.what;
        expectUnscanned("work/clean.txt", c.what);
      }
    }
    ASSERT_TRUE(WaitForVersion(4)) << c.what;
    EXPECT_TRUE(Names("work/clean.txt").empty()) << c.what;
    EXPECT_EQ(Names("work/eicar.com"), std::vector<std::string>{"Test.EICAR.NDB"}) << c.what;
    // Without this, the next case's scan_init would answer the version in use instead of loading
    // again.
    EXPECT_EQ(scan_terminate(), 0) << c.what;
    ASSERT_EQ(unlink("sgt$pkg.004"), 0);
  }
}

// Runs body in a forked child whose standard error goes to a pipe and which
// ends through exit(), so atexit handlers and static destructors run.
struct ChildEnd {
  // Stays -1 when the pipe or the fork fails; WIFEXITED is false for that value, so the test does
  // not take it for a normal end.
  int status = -1;
  std::string err;
};
ChildEnd RunChild(const std::function<int()>& body) {
  ChildEnd end;
  int p[2];
  if (pipe(p) != 0) return end;
  // Output still buffered at the fork would otherwise be written twice, by the parent and by the
  // child's exit.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    std::exit(body());
  }
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the pipe.
  close(p[1]);
  char buf[4096];
  // Read to the end before waiting: a child that fills the pipe would block in its write while the
  // parent waited for it to exit.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) end.err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (pid > 0) waitpid(pid, &end.status, 0);
  return end;
}

TEST_F(BridgeRealEngineTest, AProcessThatEndsWithoutTerminateEndsQuietlyWithItsOwnStatus) {
  struct {
    const char* what;
    bool patterns;     // a good set in the directory at start
    bool reloadDue;    // a pattern file arrives just before the end
    int exitCode;
  } cases[] = {
      {"a loaded set", true, false, 0},
      {"a loaded set with a reload due", true, true, 0},
      {"no set: the watcher is still waiting for one", false, false, 0},
      {"no set, another exit status", false, true, 3},
  };
  for (const auto& c : cases) {
    if (!c.patterns) {
      ASSERT_EQ(unlink("sgt$pkg.001"), 0);
    }
    // scan_init runs in the child because threads do not survive a fork. The child then owns the
    // watcher, so its exit handler has a thread to stop.
    ChildEnd end = RunChild([&] {
      // 90 is none of the exit codes in the table, so a wrong start shows up as a wrong status.
      if (scan_init() != (c.patterns ? 1 : -1)) return 90;
      VirusInfo* list = nullptr;
      scan_file("work/none.txt", &list);
      free_virus_info(list);
      // The quiet time is 50 ms, so the child normally reaches exit with this reload still
      // pending.
      if (c.reloadDue) WriteFile("sgt$pkg.002", PatternFile(2, kEicarNdb, ""));
      return c.exitCode;
    });
    ASSERT_TRUE(WIFEXITED(end.status)) << c.what << ": status " << end.status << "\n" << end.err;
    EXPECT_EQ(WEXITSTATUS(end.status), c.exitCode) << c.what;
    EXPECT_EQ(end.err, "") << c.what;
    unlink("sgt$pkg.002");
    // Put back after each case, since the cases without patterns remove it and the next one may
    // expect it.
    WriteFile("sgt$pkg.001", PatternFile(1, kEicarNdb, kTestFileHdb));
  }
}

TEST(BridgeWatcherTest, OnlyPatternFileNamesReloadAndTerminateStopsTheWatcher) {
  TempDir dir;
  char old[4096];
  ASSERT_EQ(getcwd(old, sizeof old), old);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  StandIn engine;
  g_standIn = &engine;
  scanbridge::SetEngineOps(&kStandIn);
  scanbridge::SetWatcherPacing({50, 100, 400});
  ASSERT_EQ(scan_init(), 7);
  int loads = engine.loads;  // stage and commit
  WriteFile("mail.box", "a database");
  WriteFile("kdvlog.nsf-wal", "a journal");
  ASSERT_EQ(rename("mail.box", "mail2.box"), 0);
  // Six times the quiet time. The first load succeeded, so no retry is pending either, and any
  // further load would come from these names.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine.loads, loads);
  engine.version = 8;
  WriteFile("SGT$PKG.008", "any");
  for (int i = 0; i < 100 && get_pattern_version() != 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(get_pattern_version(), 8);
  // Creating the file and closing it are separate events, but the quiet time joins them into one
  // reload, one stage and one commit.
  EXPECT_EQ(engine.loads, loads + 2);
  EXPECT_EQ(scan_terminate(), 0);
  EXPECT_EQ(engine.unloads, 1);
  loads = engine.loads;
  WriteFile("sgt$pkg.009", "any");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine.loads, loads);  // no watcher any more
  scanbridge::SetEngineOps(nullptr);
  scanbridge::SetWatcherPacing({});
  g_standIn = nullptr;
  ASSERT_EQ(chdir(old), 0);
}

// A reload that takes its time (a large set compiling) holds no scan up:
// scans from several threads go on with the engine in use meanwhile.
std::atomic<bool> g_loadMayEnd{true};
std::atomic<bool> g_loadStarted{false};
// Blocks in the commit, while LoadPatterns holds the load lock, so a scan that needed that lock
// would hang as well. The flag starts out true, which lets the first load through.
int32_t SlowLoad(int32_t mode, const char* spec, int32_t param) {
  if (mode == VX_LOAD_COMMIT && !g_loadMayEnd) {
    g_loadStarted = true;
    while (!g_loadMayEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return StandInLoad(mode, spec, param);
}
int32_t CleanScan(VxScanRequest*) { return 0; }
const scanbridge::EngineOps kSlowLoad = {SlowLoad, StandInUnload, CleanScan, StandInClean, StandInConfigure};

TEST(BridgeWatcherTest, ScansGoOnWhileAReloadTakesItsTime) {
  TempDir dir;
  char old[4096];
  ASSERT_EQ(getcwd(old, sizeof old), old);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  StandIn engine;
  g_standIn = &engine;
  scanbridge::SetEngineOps(&kSlowLoad);
  scanbridge::SetWatcherPacing({50, 100, 400});
  ASSERT_EQ(scan_init(), 7);
  // Lowered after scan_init, whose own load runs on this thread and would otherwise wait here
  // forever.
  g_loadMayEnd = false;
  g_loadStarted = false;
  engine.version = 8;
  WriteFile("sgt$pkg.008", "any");
  for (int i = 0; i < 200 && !g_loadStarted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(g_loadStarted);
  // The reload is stuck in its compile: every scan still answers.
  std::atomic<int> done{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 4; ++t) {
    scanners.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        VirusInfo* list = nullptr;
        scan_file("any.file", &list);
        free_virus_info(list);
        ++done;
      }
    });
  }
  // Waits on the count (4 threads times 25 scans) rather than joining, so blocked scans fail the
  // check after about five seconds instead of hanging the test.
  for (int i = 0; i < 500 && done < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 100) << "scans waited for the reload";
  // The watcher publishes a version after the commit has returned, so the old number stays visible
  // during the whole reload.
  EXPECT_EQ(get_pattern_version(), 7);  // still the old set
  // Must come before the joins and scan_terminate: blocked scanners could not finish, and stopping
  // the watcher waits for the load it is in.
  g_loadMayEnd = true;
  for (auto& t : scanners) t.join();
  for (int i = 0; i < 100 && get_pattern_version() != 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(get_pattern_version(), 8);
  EXPECT_EQ(scan_terminate(), 0);
  scanbridge::SetEngineOps(nullptr);
  scanbridge::SetWatcherPacing({});
  g_standIn = nullptr;
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
