// The pattern directory: installed version, lock, and the install step
// with the real engine layer checking each file, as a directory watcher sees it.
#include "install.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "answer.h"
#include "cud.h"
#include "vxcore/vxcore.h"

namespace fs = std::filesystem;

// For sanitizer builds: the engine initialises the crypto library once per
// process and never frees what that allocates; that is no leak of ours.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by name and drops leaks whose stack passes through a module
  // matching the pattern.
  return "leak:libcrypto.so\n";
}

namespace kd::sig {
namespace {

// A temporary directory that lives as long as the object. Don't copy it: the destructor of either
// copy would remove the tree the other still uses.
class Dir {
 public:
  Dir() {
    // This has to be a writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/sigupdate-install-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// The temporary stream closes at the end of the statement, so the file is complete on disk when
// Write returns.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a loadable container with one signature that matches the marker's bytes and carries the
// version in its name. For version 412 and a marker starting with "OLD", the signature is
// Test.Marker.412 and its hex starts 4f4c44. A scan's finding thus tells which set the engine
// holds.
std::string PatternSet(int version, const std::string& marker) {
  std::string hex;
  // The bytes must be unsigned: a negative char would be widened to int and print as more than two
  // digits, which b cannot hold.
  for (unsigned char c : marker) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  std::string out, why;
  EXPECT_TRUE(mkpattern::BuildCud(version, {{"t.ndb", "Test.Marker." + std::to_string(version) + ":0:*:" + hex + "\n"}},
                                  1700000000, &out, &why))
      << why;
  return out;
}

// Lists every entry, hidden ones and directories included, so comparing the whole set also reveals
// work files left behind.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The names whose events a watcher of `dir` received, in order.
std::vector<std::string> Drain(int fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // The descriptor is non-blocking, so read fails once the queue is empty and that ends the loop
    // instead of waiting for more.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Events about the watched directory itself have length 0 and no name. Otherwise len counts
      // the name with its padding, which is why the step to the next record adds it in full.
      if (ev->len > 0) names.push_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return names;
}

// Neither 001, below 100, nor 1000, with four digits, counts, so the answer stays 0 until 105
// arrives. The contents are a mere "x": the version comes from the names alone, without loading
// the files.
TEST(SigInstalledVersion, HighestThreeDigitFileFrom100) {
  Dir d;
  EXPECT_EQ(InstalledVersion(d.path()), 0);
  Write(d.Sub("sgt$pkg.001"), "x");
  Write(d.Sub("sgt$pkg.1000"), "x");
  EXPECT_EQ(InstalledVersion(d.path()), 0);
  Write(d.Sub("sgt$pkg.105"), "x");
  Write(d.Sub("sgt$pkg.412"), "x");
  EXPECT_EQ(InstalledVersion(d.path()), 412);
}

TEST(SigDirectoryLock, ASecondUpdateIsRefusedWhileTheFirstRuns) {
  Dir d;
  DirectoryLock first;
  bool busy = false;
  std::string why;
  ASSERT_TRUE(first.Acquire(d.path(), 1, &busy, &why)) << why;
  // Both locks belong to this one process, so the lock has to exclude a second holder even there.
  DirectoryLock second;
  EXPECT_FALSE(second.Acquire(d.path(), 1, &busy, &why));
  EXPECT_TRUE(busy);
  {
    DirectoryLock gone;
    Dir other;
    // busy is still true from the attempt before, so Acquire must itself set it to false when it
    // fails for another reason, here a missing directory.
    EXPECT_FALSE(gone.Acquire(other.Sub("missing"), 1, &busy, &why));
    EXPECT_FALSE(busy);
  }
}

TEST(SigScratch, StaleWorkDirectoriesGoAndOwnOnesAreRemoved) {
  Dir d;
  std::string why;
  fs::create_directory(d.Sub(".sigupdate-old"));
  Write(d.Sub(".sigupdate-old/ptnauto"), "left by a crash");
  Write(d.Sub("sgt$pkg.412"), "kept");
  RemoveStaleScratch(d.path());
  EXPECT_EQ(Names(d.path()), std::set<std::string>{"sgt$pkg.412"});
  {
    Scratch s;
    ASSERT_TRUE(s.Make(d.path(), &why)) << why;
    // The work directory is open to its owner only, with no rights for group or others.
    EXPECT_EQ(fs::status(s.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    Write(s.File("ptnauto"), "x");
  }
  // Leaving the block destroyed the Scratch, which took its directory and the file inside with it.
  EXPECT_EQ(Names(d.path()), std::set<std::string>{"sgt$pkg.412"});
}

class SigInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old set is written before the watch starts, so its own events never show up in
    // PatternEvents.
    Write(d_.Sub("sgt$pkg.412"), PatternSet(412, "OLD-SET-MARKER"));
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_, 0);
    // IN_CREATE and IN_CLOSE_WRITE would betray a file written directly under its final name,
    // while a rename into the directory gives only IN_MOVED_TO. The watch does not reach into
    // subdirectories, so work inside the scratch directory goes unseen.
    ASSERT_GE(inotify_add_watch(watch_, d_.path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE), 0);
  }
  void TearDown() override { close(watch_); }

  // Puts bytes into a fresh scratch directory and runs the install step.
  Installed Install(const std::string& bytes, int version, bool replace, std::string* why) {
    // The scratch directory lasts only for this call, so tests that list the directory afterwards
    // expect it to be gone.
    Scratch s;
    EXPECT_TRUE(s.Make(d_.path(), why));
    Write(s.File("ptnauto2"), bytes);
    return CheckAndInstall(d_.path(), s, s.File("ptnauto2"), version, replace, 60, why);
  }
  // Reading empties the queue, so each call reports only the events since the call before; the
  // loop over bad files relies on that to judge each case separately.
  std::vector<std::string> PatternEvents() {
    std::vector<std::string> out;
    for (const std::string& n : Drain(watch_))
      if (n.rfind("sgt$pkg.", 0) == 0) out.push_back(n);
    return out;
  }

  Dir d_;
  int watch_ = -1;
};

TEST_F(SigInstallTest, AGoodSetAppearsInOneStepUnderItsName) {
  const std::string set = PatternSet(413, "NEW-SET-MARKER");
  std::string why;
  EXPECT_EQ(Install(set, 413, true, &why), Installed::kInstalled) << why;
  EXPECT_EQ(Read(d_.Sub("sgt$pkg.413")), set);
  EXPECT_EQ(Names(d_.path()), (std::set<std::string>{"sgt$pkg.412", "sgt$pkg.413"}));
  // The watcher saw the name once, as a rename: never a file being written.
  EXPECT_EQ(PatternEvents(), std::vector<std::string>{"sgt$pkg.413"});
}

TEST_F(SigInstallTest, WhatDoesNotLoadNeverGetsAPatternName) {
  const std::string old = Read(d_.Sub("sgt$pkg.412"));
  // The damaged case overwrites 64 bytes from offset 600 and resumes at 664, so the length stays
  // the same and only the content is wrong. This needs a set of at least 664 bytes, as substr
  // throws beyond the end.
  std::string set = PatternSet(413, "NEW-SET-MARKER");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"an error page", "<html><body>404 Not Found</body></html>\n"},
      {"empty", ""},
      {"a cut container", set.substr(0, set.size() / 2)},
      {"a damaged container", set.substr(0, 600) + std::string(64, '\0') + set.substr(664)},
      {"a signature file with a bad line", "Bad.Sig:0:*:zz-not-hex\n"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(Install(c.bytes, 413, true, &why), Installed::kDoesNotLoad) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(Names(d_.path()), std::set<std::string>{"sgt$pkg.412"}) << c.what;
    EXPECT_TRUE(PatternEvents().empty()) << c.what;
  }
  EXPECT_EQ(Read(d_.Sub("sgt$pkg.412")), old);
}

TEST_F(SigInstallTest, AnExistingFileIsReplacedOnlyWhenAsked) {
  const std::string old = Read(d_.Sub("sgt$pkg.412"));
  // Same version but another marker, so the bytes read back show which of the two files is in
  // place.
  const std::string again = PatternSet(412, "OTHER-412-MARKER");
  std::string why;
  EXPECT_EQ(Install(again, 412, false, &why), Installed::kAlreadyThere);
  EXPECT_EQ(Read(d_.Sub("sgt$pkg.412")), old);
  EXPECT_EQ(Install(again, 412, true, &why), Installed::kInstalled) << why;
  EXPECT_EQ(Read(d_.Sub("sgt$pkg.412")), again);
  EXPECT_EQ(Names(d_.path()), std::set<std::string>{"sgt$pkg.412"});
}

// The engine hands back the request's user pointer in each report; here it must point to the
// vector in ScanNames.
void CollectName(const VxFindingReport* r) { static_cast<std::vector<std::string>*>(r->user)->push_back(r->name); }

std::vector<std::string> ScanNames(const std::string& path) {
  std::vector<std::string> names;
  VxScanRequest req;
  // Request fields not set below are zero rather than stack leftovers.
  std::memset(&req, 0, sizeof req);
  std::snprintf(req.path, sizeof req.path, "%s", path.c_str());
  req.callback = CollectName;
  req.types = VX_SCAN_ALL_TYPES;
  req.report = VX_REPORT_ALL;
  // The address of a local is enough only because the reports arrive before VxScan returns.
  req.user = &names;
  VxScan(&req);
  return names;
}

// Checking a file means loading it, and this test shows that neither a failed nor a successful
// check replaces the patterns the process had loaded. After both installs the directory holds 414
// as well, yet the scan must still report Test.Marker.412.
TEST_F(SigInstallTest, TheChecksLeaveAnEngineOfThisProcessAsItWas) {
  // A caller of the library may scan with an engine of its own.
  const std::string spec = d_.path() + "/sgt$pkg.*";
  // The load answers the version it took, here 412 from the only file that matches the wildcard.
  ASSERT_EQ(VxLoadPatterns(VX_LOAD_COMMIT, spec.c_str(), VX_COMMIT_KEY), 412);
  Dir files;
  Write(files.Sub("old.txt"), "x OLD-SET-MARKER x");
  ASSERT_EQ(ScanNames(files.Sub("old.txt")), std::vector<std::string>{"Test.Marker.412"});
  std::string why;
  EXPECT_EQ(Install("not a pattern set\n", 413, true, &why), Installed::kDoesNotLoad);
  EXPECT_EQ(Install(PatternSet(414, "NEW-SET-MARKER"), 414, true, &why), Installed::kInstalled) << why;
  EXPECT_EQ(ScanNames(files.Sub("old.txt")), std::vector<std::string>{"Test.Marker.412"});
  (void)VxUnload();
}

}  // namespace
}  // namespace kd::sig
