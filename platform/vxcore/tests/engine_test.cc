// The engine layer against real libclamav, real libzip files and real pattern files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "containers.h"
#include "cud.h"
#include "fixtures.h"
#include "internal.h"
#include "vxcore/vxcore.h"

using namespace fixtures;

namespace {

// Owns its strings and its data block, so a test can still read a finding after the callback that
// delivered it has returned.
struct Report {
  std::string name;
  std::string detail;
  uint16_t code1 = 0, code2 = 0, code3 = 0;
  // The raw block is kept beside the decoded one because VxClean takes these bytes back.
  unsigned char data[256];
  vx::Finding member;  // decoded data block
};

// Scan passes its vector through the request's user pointer, and each call appends one finding, so
// reports keep the order of delivery.
void Collect(const VxFindingReport* r) {
  auto* out = static_cast<std::vector<Report>*>(r->user);
  Report rep;
  rep.name = r->name;
  // A finding without detail comes as null, and std::string must not be built from null.
  rep.detail = r->detail ? r->detail : "";
  rep.code1 = r->code1;
  rep.code2 = r->code2;
  rep.code3 = r->code3;
  std::memcpy(rep.data, r->data, sizeof rep.data);
  // DecodeData needs somewhere to put this flag; the tests do not look at it.
  bool cut = false;
  vx::DecodeData(r->data, &rep.member, &cut);
  out->push_back(rep);
}

// Runs one scan with all types and all reports on, and gathers the findings. An empty answer means
// clean, since whatever was not scanned is itself a finding.
std::vector<Report> Scan(const std::string& path) {
  std::vector<Report> out;
  VxScanRequest req;
  // Zeroing comes first, so that fields not set below hold zero rather than stack contents.
  std::memset(&req, 0, sizeof req);
  std::snprintf(req.path, sizeof req.path, "%s", path.c_str());
  req.callback = Collect;
  req.types = VX_SCAN_ALL_TYPES;
  req.report = VX_REPORT_ALL;
  // The callback writes into this local vector, so the findings have to be delivered before VxScan
  // returns. The count check below relies on that.
  req.user = &out;
  int n = VxScan(&req);
  // A negative answer fails here too, because a vector's size is never below zero.
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

// Keeps order and duplicates, so comparing with a one-element vector checks both the name and that
// there was just one finding.
std::vector<std::string> Names(const std::vector<Report>& reps) {
  std::vector<std::string> n;
  for (const auto& r : reps) n.push_back(r.name);
  return n;
}

// Stage and commit the set in dir; answers the version or negative.
int Load(const std::string& dir) {
  // The wildcard is part of what VxLoadPatterns is given; no shell expands it.
  std::string spec = dir + "/sgt$pkg.*";
  int v = VxLoadPatterns(VX_LOAD_STAGE, spec.c_str(), 0);
  // A failed stage returns at once, without trying the commit. Tests that want to see the commit
  // refused as well call VxLoadPatterns themselves.
  if (v < 0) return v;
  int c = VxLoadPatterns(VX_LOAD_COMMIT, spec.c_str(), VX_COMMIT_KEY);
  // Only the sign of the commit's answer is used; the version comes from the stage.
  return c < 0 ? c : v;
}

// Packs signature files into one container that carries the given version. When the build fails,
// the test is marked failed with the reason and goes on with whatever is in out.
std::string Cud(int version, const std::vector<mkpattern::SignatureFile>& files) {
  std::string out, why;
  EXPECT_TRUE(mkpattern::BuildCud(version, files, 1700000000, &out, &why)) << why;
  return out;
}

// Each test starts with default limits and a loaded set of version 2, which knows EICAR by a body
// signature and the ClamAV test file by its hash.
class VxEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All fields zero stands for the default limits, which also clears what an earlier test
    // configured.
    VxSettings s{};
    VxConfigure(&s);
    WriteFile(patterns_ / "sgt$pkg.001", kEicarNdb);
    WriteFile(patterns_ / "sgt$pkg.002", kTestFileHdb);
    // The suffixes are 001 and 002 and the highest is the version, hence 2.
    ASSERT_EQ(Load(patterns_.path()), 2);
  }
  // This runs before the directories below are destroyed, so the engine is unloaded while they
  // still exist.
  void TearDown() override { VxUnload(); }
  // Applies limits by reloading the same set.
  void Configure(const VxSettings& s) {
    // Settings go in before the load, since the new engine is what takes them up. A failed
    // assertion here leaves only this helper; the calling test continues.
    VxConfigure(&s);
    ASSERT_EQ(Load(patterns_.path()), 2);
  }
  TempDir patterns_;
  TempDir work_;
};

// The cases sit around the limit. "Trojan.Agent-123456" has 19 characters and keeps its category;
// one digit more makes 20, so only "Agent-1234567" stays. A name with nothing left to drop is cut
// in the middle: 9 characters, a tilde and the last 9 make 19. A name that is nothing but the
// suffix is kept, as stripping would leave it empty.
TEST(VxNamesTest, ShortensToNineteenKeepingTheEnd) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Test.EICAR.NDB.UNOFFICIAL", "Test.EICAR.NDB"},
      {"ClamAV-Test-File.UNOFFICIAL", "ClamAV-Test-File"},
      {"Win.Trojan.Agent-123456", "Trojan.Agent-123456"},  // the platform goes
      {"Win.Trojan.Agent-1234567", "Agent-1234567"},       // then the category
      {"Doc.Macro.Downloader-99", "Macro.Downloader-99"},
      {"Exactly19CharsLong1", "Exactly19CharsLong1"},
      {"Win.Trojan.AVeryLongFamilyName-12345", "AVeryLong~ame-12345"},
      {".UNOFFICIAL", ".UNOFFICIAL"},
  };
  for (const auto& c : cases) {
    // The suffix goes first. "Test.EICAR.NDB.UNOFFICIAL" has 25 characters and would lose leading
    // parts, while the 14 left after stripping fit as they are.
    std::string got = vx::ShortenName(vx::StripUnofficial(c.in));
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_LE(got.size(), 19u) << c.in;
  }
}

// The hash length tells the two hash formats apart: 32 hex digits are kHdb, 64 are kHsb, and 4 are
// neither. The two container cases share their first fields and differ in the one after "abc",
// which holds one character for kCud and 300 for kCvd. Comments and blank lines are skipped, but a
// file with nothing else is unknown.
TEST(VxPatternsTest, RecognisesPatternFilesByContent) {
  struct {
    std::string head;
    vx::PatternKind kind;
  } cases[] = {
      {kEicarNdb, vx::PatternKind::kNdb},
      {kTestFileHdb, vx::PatternKind::kHdb},
      {"# comment\n\n" + std::string(kTestFileHdb), vx::PatternKind::kHdb},
      {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:68:Test.EICAR.SHA256\n",
       vx::PatternKind::kHsb},
      {"Sig.Logical;Engine:51-255,Target:0;0;41424344\n", vx::PatternKind::kLdb},
      {"ClamAV-VDB:18 Dec 2026 10-00 +0000:5:1:90:abc:X:keldor:1", vx::PatternKind::kCud},
      {"ClamAV-VDB:18 Dec 2026 10-00 +0000:5:1:90:abc:" + std::string(300, 'Q') + ":b:1", vx::PatternKind::kCvd},
      {"PK\x03\x04garbage", vx::PatternKind::kUnknown},
      {"", vx::PatternKind::kUnknown},
      {"# only a comment\n", vx::PatternKind::kUnknown},
      {"1234:68:Short.Hash\n", vx::PatternKind::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::SniffPattern(c.head), c.kind) << c.head;
}

TEST_F(VxEngineTest, VersionIsTheHighestThreeDigitSuffixAndCudLoads) {
  TempDir d;
  WriteFile(d / "sgt$pkg.007", kEicarNdb);
  WriteFile(d / "sgt$pkg.413", Cud(413, {{"t.hdb", kTestFileHdb}}));
  // Neither this text nor that of the next file is a pattern, and an unknown file refuses a whole
  // set, so taking either of them in would make the load fail.
  WriteFile(d / "sgt$pkg.4130", "not part of the set");  // not three digits
  WriteFile(d / "sgt$pkg.01", "not part of the set");
  EXPECT_EQ(Load(d.path()), 413);
  WriteFile(work_ / "eicar.com", Eicar());
  // The container holds only the hash file, so this hit comes from suffix 007. Older files of the
  // set are loaded along with the one that gives the version.
  EXPECT_EQ(Names(Scan(work_ / "eicar.com")), std::vector<std::string>{"Test.EICAR.NDB"});
}

// A load puts links to the pattern files into a .vxload- directory inside the pattern directory.
// The test checks that its own directory goes, that an old one goes with its contents, and that a
// recent one stays.
TEST_F(VxEngineTest, ALoadLeavesThePatternDirectoryAsItWasAndClearsWhatKilledLoadsLeft) {
  TempDir d;
  WriteFile(d / "sgt$pkg.020", kEicarNdb);
  // What a load killed two hours ago left, and one another process runs now.
  const std::string stale = d / ".vxload-stale1";
  const std::string young = d / ".vxload-young1";
  for (const auto& dir : {stale, young}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The hard link raises the pattern file's link count to 2, so the count of 1 checked below shows
  // that no link is left in either the stale or the new directory.
  ASSERT_EQ(link((d / "sgt$pkg.020").c_str(), (stale + "/p0.ndb").c_str()), 0);
  // The time is set after the link is made, because adding an entry would renew the directory's
  // modification time. 7200 seconds are two hours.
  struct timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  EXPECT_EQ(Load(d.path()), 20);
  struct stat st;
  EXPECT_NE(stat(stale.c_str(), &st), 0);
  EXPECT_EQ(stat(young.c_str(), &st), 0);
  ASSERT_EQ(stat((d / "sgt$pkg.020").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the load's own link is gone too
  // Counts every name but "." and "..": one that starts with a dot counts only if it is longer
  // than two characters, so a left-over .vxload- directory is seen.
  size_t entries = 0;
  if (DIR* dir = opendir(d.path().c_str())) {
    while (dirent* e = readdir(dir)) entries += e->d_name[0] != '.' || std::strlen(e->d_name) > 2;
    closedir(dir);
  }
  EXPECT_EQ(entries, 2u);  // the pattern file and the young directory
  WriteFile(work_ / "eicar.com", Eicar());
  EXPECT_EQ(Names(Scan(work_ / "eicar.com")), std::vector<std::string>{"Test.EICAR.NDB"});
}

// A set is taken whole or not at all. After each bad set, the set loaded by SetUp has to answer as
// before.
TEST_F(VxEngineTest, BadSetIsRefusedWholeAndTheOldSetStays) {
  // The damaged containers below are made from a good one, so that the damage alone is the reason
  // to refuse them.
  std::string good = Cud(5, {{"e.ndb", kEicarNdb}});
  std::string tampered = good;
  // Flipping this bit only changes the letter's case, so lengths and offsets stay as they were.
  tampered[512 + 1536 + 2] ^= 0x20;  // a letter of the signature file: its checksum no longer matches
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"no pattern files", {}},
      {"an unknown file", {{"sgt$pkg.010", kEicarNdb}, {"sgt$pkg.011", std::string("\x7f" "ELF\x02\x01", 6)}}},
      {"comments only", {{"sgt$pkg.010", "# nothing here\n"}}},
      {"empty file", {{"sgt$pkg.010", ""}}},
      {"malformed body signature", {{"sgt$pkg.010", "Bad.Sig:0:*:zz-not-hex\n"}}},
      {"tampered container", {{"sgt$pkg.010", tampered}}},
      {"container without header", {{"sgt$pkg.010", good.substr(512)}}},
  };
  WriteFile(work_ / "eicar.com", Eicar());
  for (const auto& c : cases) {
    // A new directory for each case keeps the files of one bad set out of the next.
    TempDir d;
    for (const auto& [name, body] : c.files) WriteFile(d / name, body);
    std::string spec = d.path() + "/sgt$pkg.*";
    EXPECT_LT(VxLoadPatterns(VX_LOAD_STAGE, spec.c_str(), 0), 0) << c.what;
    // The commit is tried although the stage failed: a refused stage must leave nothing behind
    // that a commit could put in force.
    EXPECT_LT(VxLoadPatterns(VX_LOAD_COMMIT, spec.c_str(), VX_COMMIT_KEY), 0) << c.what;
    // Still the set of SetUp: EICAR found, test-file hash loaded.
    EXPECT_EQ(Names(Scan(work_ / "eicar.com")), std::vector<std::string>{"Test.EICAR.NDB"}) << c.what;
  }
}

// A finding names a member of the scanned file itself, however deep the virus lies, because that
// is the member cleaning would take out.
TEST_F(VxEngineTest, DetectsEicarPlainZippedNestedAndInAnOfficeDocument) {
  std::string eicar = Eicar();
  WriteFile(work_ / "plain.com", eicar);
  ASSERT_TRUE(MakeZip(work_ / "one.zip", {{"readme.txt", "hello there, nothing to see"}, {"b/eicar.com", eicar}}));
  // The path "deep/eicar.com" inside this zip must not show up in the finding.
  std::string inner = ZipBytes({{"deep/eicar.com", eicar}});
  ASSERT_TRUE(MakeZip(work_ / "two.zip", {{"x.txt", "plain text member"}, {"inner.zip", inner}}));
  ASSERT_TRUE(MakeZip(work_ / "doc.docm", OfficeDocument(eicar)));
  struct {
    const char* file;
    uint16_t kind;
    const char* member;
    // Position in the outer archive, counted from 0. The VBA project is the fifth entry of
    // OfficeDocument, hence 4; 0xFFFFFFFF means that no member is named.
    uint32_t index;
  } cases[] = {
      {"plain.com", VX_KIND_FILE, "", 0xFFFFFFFFu},
      {"one.zip", VX_KIND_MEMBER, "b/eicar.com", 1},
      {"two.zip", VX_KIND_MEMBER, "inner.zip", 1},  // the outermost member that holds it
      {"doc.docm", VX_KIND_MEMBER, "word/vbaProject.bin", 4},
  };
  for (const auto& c : cases) {
    auto reps = Scan(work_ / c.file);
    ASSERT_EQ(reps.size(), 1u) << c.file;
    EXPECT_EQ(reps[0].name, "Test.EICAR.NDB") << c.file;
    EXPECT_EQ(reps[0].code1, c.kind) << c.file;
    // A hit in a plain file cannot be cleaned, as there is no member to remove; a hit in a zip
    // member carries 0 here.
    EXPECT_EQ(reps[0].code3, c.kind == VX_KIND_FILE ? VX_NOT_CLEANABLE : 0) << c.file;
    EXPECT_EQ(reps[0].member.member, c.member) << c.file;
    EXPECT_EQ(reps[0].member.index, c.index) << c.file;
    EXPECT_TRUE(reps[0].detail.empty()) << c.file;
  }
}

TEST_F(VxEngineTest, FindsTheTestFileInEverySampleOfTheTestFilesPackage) {
  const std::filesystem::path dir = "/usr/share/clamav-testfiles";
  // Skipped rather than failed, since the samples come from a system package.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "clamav-testfiles not installed";
  int samples = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++samples;
    auto names = Names(Scan(e.path().string()));
    // Looks for the name among the findings instead of comparing the list, because a sample may
    // yield more than one.
    EXPECT_NE(std::find(names.begin(), names.end(), "ClamAV-Test-File"), names.end()) << e.path();
    // Nothing in the package is out of reach of a full scan but the recursion sample.
    bool unscanned = std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("Unscanned.", 0) == 0; });
    if (e.path().filename() != "clam_cache_emax.tgz") {
      EXPECT_FALSE(unscanned) << e.path();
    }
  }
  // Without the count, an empty or partly installed directory would pass with little or nothing
  // checked. Another number of samples in the package needs a new number here.
  EXPECT_EQ(samples, 44);
}

// Each case runs into one limit, or into encryption, and expects the matching Unscanned finding
// first. In all of them the virus lies where the scan may not get to it, so an empty answer would
// call an infected file clean.
TEST_F(VxEngineTest, WhatWasNotFullyScannedIsAFindingNeverClean) {
  std::string eicar = Eicar();
  // The virus starts at byte 300000, past both the file-size and the scan-size limit of 100000
  // used below.
  std::string big = Filler(300000) + eicar;
  // Nesting: a zip in a zip in a zip in a zip.
  std::string nest = ZipBytes({{"e.com", eicar}});
  // Four rounds around the first zip make five, and the case file is a sixth around those, against
  // a limit of 3.
  for (int i = 0; i < 4; ++i) nest = ZipBytes({{"level" + std::to_string(i) + ".zip", nest}});
  // The virus is the seventh member, and the limit is 3 files.
  std::vector<Member> many;
  for (int i = 0; i < 6; ++i) many.push_back({"m" + std::to_string(i) + ".txt", Filler(2000, i + 2)});
  many.push_back({"last.com", eicar});
  // Each member of 200000 bytes is within the scan size of 300000, but the four together are
  // 800000, so it is the sum that goes over.
  std::vector<Member> wide;
  for (int i = 0; i < 4; ++i) wide.push_back({"w" + std::to_string(i) + ".bin", Filler(200000, i + 9)});
  struct Case {
    const char* what;
    std::vector<Member> zip;  // empty: `plain` is the file
    std::string plain;
    VxSettings settings;
    const char* name;
  };
  // Starts from zeroed settings and lets the case change them, so one limit at a time differs from
  // the defaults. The time case uses 40 MiB of filler so that the scan outlasts a limit of 1.
  auto with = [](auto set) {
    VxSettings s{};
    set(s);
    return s;
  };
  std::vector<Case> cases = {
      {"file over the size limit", {}, big, with([](VxSettings& s) { s.maxFileSize = 100000; }), "Unscanned.Size"},
      {"nesting over the limit", {{"outer.zip", nest}}, "", with([](VxSettings& s) { s.maxRecursion = 3; }),
       "Unscanned.Depth"},
      {"members over the limit", many, "", with([](VxSettings& s) { s.maxFiles = 3; }), "Unscanned.Files"},
      {"data over the scan size", wide, "", with([](VxSettings& s) { s.maxScanSize = 300000; }), "Unscanned.Data"},
      {"plain file over the scan size", {}, big, with([](VxSettings& s) { s.maxScanSize = 100000; }),
       "Unscanned.Data"},
      {"scan over the time limit", {}, Filler(40 << 20) + eicar, with([](VxSettings& s) { s.maxScanTime = 1; }),
       "Unscanned.Time"},
      {"encrypted archive", {{"secret.com", eicar, ZIP_CM_DEFLATE, true}}, "", VxSettings{}, "Unscanned.Encrypted"},
  };
  for (const auto& c : cases) {
    // Configured anew for each case, so that the limit of the case before does not carry over.
    Configure(c.settings);
    std::string file = work_ / "case";
    if (c.zip.empty()) {
      WriteFile(file, c.plain);
    } else {
      ASSERT_TRUE(MakeZip(file, c.zip)) << c.what;
    }
    auto reps = Scan(file);
    // Stops the test here, because the checks below read the first element.
    ASSERT_FALSE(reps.empty()) << c.what;
    // Only the first finding is checked; others may follow it.
    EXPECT_EQ(reps[0].name, c.name) << c.what;
    EXPECT_EQ(reps[0].code1, VX_KIND_UNSCANNED) << c.what;
    EXPECT_EQ(reps[0].code3, VX_NOT_CLEANABLE) << c.what;
    EXPECT_FALSE(reps[0].detail.empty()) << c.what;
    // The detail has to say something and still stay a short line of under 80 characters.
    EXPECT_LT(reps[0].detail.size(), 80u) << c.what;
  }
}

// Every container kind, with the test virus at the end of a 5 KB member:
// under a 1 KB file-size limit the member is over it, under the defaults it
// is within. Each answer is the virus or an Unscanned finding, never clean,
// and the same again when the file is scanned a second time (libclamav keeps
// a cache of files it called clean).
TEST_F(VxEngineTest, EveryContainerKindAnswersTheVirusOrWhyNotNeverClean) {
  // 5000 zero bytes and the virus deflate to far less than 1 KB. The packed containers are
  // therefore within the 1024-byte limit while their member of 5068 bytes is over it. Filler bytes
  // would not do, as they hardly compress.
  const std::string body = std::string(5000, '\0') + Eicar();
  const std::string zip = ZipBytes({{"a.txt", "a small text member"}, {"big/e.bin", body}});
  // The two names differ for nested zips: within the limit the finding names the outer member to
  // remove, over the limit it names the innermost member that was too large. A tar or gz has no
  // zip member, so both are empty there.
  struct Kind {
    const char* what;
    std::string file;
    const char* member;      // the member a finding names within the limit ("": the file)
    const char* overMember;  // the member an Unscanned finding names over the limit ("": the file)
  } kinds[] = {
      {"plain file", body, "", ""},
      {"zip stored", ZipBytes({{"big/e.bin", body, ZIP_CM_STORE}}), "big/e.bin", ""},  // the zip is over the limit too
      {"zip deflated", zip, "big/e.bin", "big/e.bin"},
      {"zip64 streamed member", containers::StreamedZip64("e.bin", body, false), "e.bin", "e.bin"},
      {"zip64 streamed member with descriptor", containers::StreamedZip64("e.bin", body, true), "e.bin", "e.bin"},
      {"zip in a zip", ZipBytes({{"inner.zip", zip}}), "inner.zip", "big/e.bin"},
      {"zip64 streamed member in a zip", ZipBytes({{"inner.zip", containers::StreamedZip64("e.bin", body, true)}}),
       "inner.zip", "e.bin"},
      {"tar.gz", containers::Gzip(containers::Tar("e.bin", body)), "", ""},
      {"gz", containers::Gzip(body), "", ""},
  };
  for (bool over : {true, false}) {
    VxSettings s{};
    // Left at zero in the other round, which means the default limit.
    if (over) s.maxFileSize = 1024;
    Configure(s);
    for (const auto& k : kinds) {
      std::string what = std::string(k.what) + (over ? ", member over the limit" : ", within the limit");
      std::string file = work_ / "case";
      WriteFile(file, k.file);
      for (int pass = 0; pass < 2; ++pass) {
        auto reps = Scan(file);
        // Reported without stopping, so that the remaining kinds still run, and skipped so that no
        // first element is read from an empty list.
        if (reps.empty()) {
          ADD_FAILURE() << what << " pass " << pass << ": answered clean";
          continue;
        }
        if (over) {
          EXPECT_EQ(reps[0].name, "Unscanned.Size") << what << " pass " << pass;
          EXPECT_EQ(reps[0].code1, VX_KIND_UNSCANNED) << what;
          EXPECT_EQ(reps[0].member.member, k.overMember) << what;
          // Searching for an empty name succeeds in any text, so for kinds without a member this
          // line asks nothing of the detail.
          EXPECT_NE(reps[0].detail.find(k.overMember), std::string::npos) << what << ": " << reps[0].detail;
          EXPECT_NE(reps[0].detail.find("size limit"), std::string::npos) << what << ": " << reps[0].detail;
        } else {
          EXPECT_EQ(Names(reps), std::vector<std::string>{"Test.EICAR.NDB"}) << what << " pass " << pass;
          // The first character is zero for an empty name, which stands for a finding on the whole
          // file.
          EXPECT_EQ(reps[0].code1, *k.member ? VX_KIND_MEMBER : VX_KIND_FILE) << what;
          EXPECT_EQ(reps[0].member.member, k.member) << what;
        }
      }
    }
  }
}

// A clean zip whose member libclamav does not open: scanned by the layer,
// answered clean, and no finding.
TEST_F(VxEngineTest, CleanStreamedZip64MemberIsScannedAndClean) {
  std::string file = work_ / "clean.zip";
  WriteFile(file, containers::StreamedZip64("notes.txt", Filler(3000, 7), true));
  EXPECT_TRUE(Scan(file).empty());
  // The repeat shows that the answer holds when the same file comes round again.
  EXPECT_TRUE(Scan(file).empty());
}

// Each way in which a scan cannot take place has its own finding: a path that does not exist or is
// a directory, a scan directory that is gone, and no engine at all.
TEST_F(VxEngineTest, ReadErrorsMissingEngineAndLostTempDirectoryAreFindings) {
  WriteFile(work_ / "eicar.com", Eicar());
  EXPECT_EQ(Names(Scan(work_ / "missing.com")), std::vector<std::string>{"Unscanned.ReadError"});
  EXPECT_EQ(Names(Scan(work_.path())), std::vector<std::string>{"Unscanned.ReadError"});

  // libclamav cannot make its scan directory: it would answer clean.
  vx::EnginePtr engine = vx::CurrentEngine();
  ASSERT_TRUE(engine);
  // rmdir only removes an empty directory, so this also shows that earlier scans left nothing in
  // it.
  ASSERT_EQ(rmdir(engine->tempDir.c_str()), 0);
  auto reps = Scan(work_ / "eicar.com");
  ASSERT_FALSE(reps.empty());
  EXPECT_EQ(reps[0].name, "Unscanned.Error");
  EXPECT_FALSE(reps[0].detail.empty());
  // Puts the directory back before the unload, so that the engine ends with what it started with.
  ASSERT_EQ(mkdir(engine->tempDir.c_str(), 0700), 0);

  VxUnload();
  // The test still holds the engine object here. The answer depends on there being no current
  // engine, not on the old one being destroyed.
  EXPECT_EQ(Names(Scan(work_ / "eicar.com")), std::vector<std::string>{"Unscanned.NoEngine"});
}

// What the engines of killed processes left goes when an engine starts;
// what a live engine holds, another program's directory, and one that may
// be an engine just starting stay.
TEST_F(VxEngineTest, ScanDirectoriesOfEndedEnginesAreRemovedOthersStay) {
  TempDir parent;
  const time_t old = time(nullptr) - 2 * 3600;
  // Makes a directory with a subdirectory and a file in it, so that removal has to go down the
  // tree. The age is set last, since adding entries renews the modification time. EXPECT is used
  // because ASSERT needs a function that returns nothing.
  auto make = [&](const std::string& name, bool aged) {
    const std::string dir = parent / name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(mkdir((dir + "/20261219_155430-scantemp.87abc4a3f4").c_str(), 0700), 0);
    WriteFile(dir + "/20261219_155430-scantemp.87abc4a3f4/member.tmp", Eicar());
    if (aged) {
      const struct timespec times[2] = {{old, 0}, {old, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    }
    return dir;
  };
  // One directory for each rule: this one is old and unlocked and goes. The next is old but
  // locked, the third is unlocked but recent, and the last is old but has another prefix; those
  // three stay.
  const std::string dead = make("vxscan.AbCd12", true);
  const std::string held = make("vxscan.EfGh34", true);
  const std::string young = make("vxscan.IjKl56", false);
  const std::string other = make("vxtest.MnOp78", true);
  // Another open description of the directory holds the lock, as a live
  // engine of another process would.
  int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  // A flock lock belongs to the open description, not to the process, so the engine's own attempt
  // conflicts with it even inside this one process.
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  VxSettings s{};
  std::snprintf(s.tempDir, sizeof s.tempDir, "%s", parent.path().c_str());
  // The reload starts a new engine under the parent directory, and that start does the clearing.
  Configure(s);
  struct stat st;
  EXPECT_NE(lstat(dead.c_str(), &st), 0) << "left by an ended engine";
  for (const std::string& kept : {held, young, other}) EXPECT_EQ(lstat(kept.c_str(), &st), 0) << kept;

  // The new engine's own directory is locked while it lives, so that no
  // other process takes it for dead, and goes with it.
  vx::EnginePtr engine = vx::CurrentEngine();
  ASSERT_TRUE(engine);
  // Copied because the path is still needed after the engine has been let go.
  const std::string own = engine->tempDir;
  EXPECT_EQ(own.rfind(parent / "vxscan.", 0), 0u) << own;
  int probe = open(own.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(probe, 0);
  // Taking the lock must fail while the engine lives.
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
  WriteFile(work_ / "eicar.com", Eicar());
  EXPECT_EQ(Names(Scan(work_ / "eicar.com")).size(), 1u);
  // The order counts: this reference is dropped, the engine is unloaded, the wait lets retired
  // engines end, and only then is the directory looked for.
  engine.reset();
  VxUnload();
  vx::WaitForRetiredEngines();
  EXPECT_NE(lstat(own.c_str(), &st), 0);
  close(lock);
}

// The members alternate between clean and infected, and the clean ones use both deflate and store.
TEST_F(VxEngineTest, CleaningKeepsCleanMembersByteForByte) {
  std::string eicar = Eicar();
  std::string file = work_ / "four.zip";
  ASSERT_TRUE(MakeZip(file, {{"a/report.txt", Filler(5000, 3)},
                             {"b/one.com", eicar},
                             {"c/stored.bin", Filler(3000, 4), ZIP_CM_STORE},
                             {"d/two.com", eicar + "\r\n"}}));
  // Listed before cleaning, because VxClean changes the file in place.
  auto before = ListZip(file);
  auto reps = Scan(file);
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].member.member, "b/one.com");
  EXPECT_EQ(reps[1].member.member, "d/two.com");
  // One call with the first finding takes out both infected members, as the rescan below finds
  // nothing.
  EXPECT_EQ(VxClean(file.c_str(), reps[0].code1, reps[0].data, 0, 0), 0);
  EXPECT_TRUE(Scan(file).empty());
  auto after = ListZip(file);
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The clean members were at 0 and 2 and move up to 0 and 1.
    const Entry& was = before[i * 2];
    EXPECT_EQ(after[i].name, was.name);
    EXPECT_EQ(after[i].crc, was.crc);
    EXPECT_EQ(after[i].data, was.data);
    EXPECT_EQ(after[i].method, was.method);
    // An equal compressed size along with an equal method speaks for packed data that was carried
    // over, not deflated again.
    EXPECT_EQ(after[i].compSize, was.compSize);
  }
}

// Taking out the VBA project is not enough for a valid package: the content type and the
// relationship that name it have to go as well, and the rest has to stay well formed.
TEST_F(VxEngineTest, CleanedOfficeDocumentKeepsAValidPackage) {
  std::string file = work_ / "doc.docm";
  ASSERT_TRUE(MakeZip(file, OfficeDocument(Eicar())));
  auto reps = Scan(file);
  ASSERT_EQ(reps.size(), 1u);
  ASSERT_EQ(VxClean(file.c_str(), reps[0].code1, reps[0].data, 0, 0), 0);
  EXPECT_TRUE(Scan(file).empty());
  auto entries = ListZip(file);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                             "word/_rels/document.xml.rels"}));
  // The parts compared here do not depend on the VBA argument, so an empty one serves. Entries 0
  // and 3 are edited by the cleaning and are checked by their text instead.
  auto original = OfficeDocument("");
  EXPECT_EQ(entries[1].data, original[1].data);
  EXPECT_EQ(entries[2].data, original[2].data);
  EXPECT_EQ(entries[0].data.find("vbaProject"), std::string::npos);
  EXPECT_NE(entries[0].data.find("/word/document.xml"), std::string::npos);
  EXPECT_NE(entries[0].data.find("</Types>"), std::string::npos);
  // The internal relationship goes; the external link of the same name stays.
  EXPECT_EQ(entries[3].data.find("Target=\"vbaProject.bin\""), std::string::npos);
  EXPECT_NE(entries[3].data.find("https://example.org/vbaProject.bin"), std::string::npos);
  EXPECT_NE(entries[3].data.find("</Relationships>"), std::string::npos);
}

// A zip that would be left empty gets one text entry saying what was removed. A nested zip is
// removed whole, together with its clean member ok.txt.
TEST_F(VxEngineTest, AllInfectedZipKeepsANoteAndNestedZipLosesItsOuterMember) {
  std::string eicar = Eicar();
  std::string all = work_ / "all.zip";
  ASSERT_TRUE(MakeZip(all, {{"one.com", eicar}, {"two.com", eicar + " "}}));
  auto reps = Scan(all);
  ASSERT_EQ(reps.size(), 2u);
  ASSERT_EQ(VxClean(all.c_str(), reps[0].code1, reps[0].data, 0, 0), 0);
  auto entries = ListZip(all);
  // The single entry is the note, which lists the removed members with what was found in them.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].data.find("one.com: Test.EICAR.NDB"), std::string::npos);
  EXPECT_NE(entries[0].data.find("two.com"), std::string::npos);
  EXPECT_TRUE(Scan(all).empty());

  std::string nested = work_ / "nested.zip";
  ASSERT_TRUE(MakeZip(nested, {{"keep.txt", "keep me"}, {"in.zip", ZipBytes({{"e.com", eicar}, {"ok.txt", "ok"}})}}));
  reps = Scan(nested);
  ASSERT_EQ(reps.size(), 1u);
  ASSERT_EQ(VxClean(nested.c_str(), reps[0].code1, reps[0].data, 0, 0), 0);
  entries = ListZip(nested);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "keep.txt");
}

// In each case VxClean has to answer negative and leave the file's bytes exactly as they were.
TEST_F(VxEngineTest, WhatCannotBeCleanedIsLeftAlone) {
  // A member libzip cannot decompress: the finding stays on the whole file.
  const std::string d64 = "/usr/share/clamav-testfiles/clam.d64.zip";
  if (access(d64.c_str(), R_OK) == 0) {
    std::string file = work_ / "d64.zip";
    // Works on a copy, so the installed sample is never the target of the cleaning.
    WriteFile(file, ReadFile(d64));
    auto reps = Scan(file);
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].name, "ClamAV-Test-File");
    EXPECT_EQ(reps[0].code1, VX_KIND_FILE);
    EXPECT_EQ(reps[0].code3, VX_NOT_CLEANABLE);
    EXPECT_FALSE(reps[0].detail.empty());
    EXPECT_LT(VxClean(file.c_str(), reps[0].code1, reps[0].data, 0, 0), 0);
    EXPECT_EQ(ReadFile(file), ReadFile(d64));
  }
  // A plain file, and a finding that no longer describes the file.
  std::string plain = work_ / "plain.com";
  WriteFile(plain, Eicar());
  auto reps = Scan(plain);
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_LT(VxClean(plain.c_str(), reps[0].code1, reps[0].data, 0, 0), 0);
  EXPECT_EQ(ReadFile(plain), Eicar());

  std::string zip = work_ / "z.zip";
  ASSERT_TRUE(MakeZip(zip, {{"a.txt", "text"}, {"e.com", Eicar()}}));
  reps = Scan(zip);
  ASSERT_EQ(reps.size(), 1u);
  // The member keeps its name and its position, so only its contents can show that the finding is
  // out of date.
  ASSERT_TRUE(MakeZip(zip, {{"a.txt", "text"}, {"e.com", Eicar() + "changed"}}));
  // Read after the change: this is the state that has to survive the refused call.
  std::string now = ReadFile(zip);
  EXPECT_LT(VxClean(zip.c_str(), reps[0].code1, reps[0].data, 0, 0), 0);
  EXPECT_EQ(ReadFile(zip), now);
}

// Four threads scan while the set is replaced 15 times. A scan that met a moment without an
// engine, or a half-loaded one, would give another answer and be counted.
TEST_F(VxEngineTest, ScansGoOnWhileTheSetIsReloaded) {
  WriteFile(work_ / "eicar.com", Eicar());
  ASSERT_TRUE(MakeZip(work_ / "e.zip", {{"a.txt", "text"}, {"e.com", Eicar()}}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, scans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, as the loop variable moves on while the thread runs.
    // Odd threads scan the plain file, even ones the zip.
    threads.emplace_back([&, t] {
      std::string file = work_ / (t % 2 ? "eicar.com" : "e.zip");
      while (!stop) {
        auto reps = Scan(file);
        // The size is tested first, so an empty answer is counted without reading a first element.
        if (reps.size() != 1 || reps[0].name != "Test.EICAR.NDB") ++wrong;
        ++scans;
      }
    });
  }
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Load(patterns_.path()), 2);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // Rules out a pass in which no thread completed a scan.
  EXPECT_GT(scans, 0);
}

TEST_F(VxEngineTest, EngineMessagesGoToTheLogNotToStandardError) {
  // Static because the sink is a plain function pointer, and a lambda without captures can reach
  // only such a variable. It is cleared in case the test runs more than once in a process.
  static std::vector<std::string> logged;
  logged.clear();
  VxSetLogSink([](int, const char* text) { logged.push_back(text); });
  TempDir bad;
  // The container is well built and only the signature in it is malformed, so it is the engine
  // that has something to complain about.
  WriteFile(bad / "sgt$pkg.010", Cud(10, {{"e.ndb", "Broken.Sig:0:*:not-hex-at-all\n"}}));
  std::string err = work_ / "stderr.txt";
  // Text buffered earlier must go to the real standard error and not into the file.
  fflush(stderr);
  int saved = dup(2);
  int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Redirects the descriptor itself, so that output of libraries is caught whatever way they write
  // it.
  ASSERT_GE(dup2(fd, 2), 0);
  EXPECT_LT(Load(bad.path()), 0);
  fflush(stderr);
  // Standard error is restored before the checks, so that their failures are seen.
  dup2(saved, 2);
  close(fd);
  close(saved);
  // The sink is taken off before the test ends, so later tests do not log into this vector.
  VxSetLogSink(nullptr);
  EXPECT_EQ(ReadFile(err), "");
  EXPECT_FALSE(logged.empty());
}

// A target is resolved against the folder of the part that the .rels file belongs to. From
// xl/worksheets, "../media/a.bin" gives xl/media/a.bin, which was removed. From the package root,
// "vbaProject.bin" is not word/vbaProject.bin and stays. A leading slash counts from the root, and
// case does not matter.
TEST(VxPackageTest, RelationshipsToRemovedPartsGo) {
  std::vector<std::string> removed = {"word/vbaProject.bin", "xl/media/a.bin"};
  struct {
    const char* rels;
    const char* target;
    bool dropped;
  } cases[] = {
      {"word/_rels/document.xml.rels", "vbaProject.bin", true},
      {"word/_rels/document.xml.rels", "./VBAPROJECT.bin", true},
      {"_rels/.rels", "/word/vbaProject.bin", true},
      {"xl/worksheets/_rels/sheet1.xml.rels", "../media/a.bin", true},
      {"word/_rels/document.xml.rels", "media/vbaProject.bin", false},
      {"_rels/.rels", "vbaProject.bin", false},
  };
  for (const auto& c : cases) {
    // The second relationship uses single quotes and a closing tag, the first double quotes and
    // the short form. The second has to come through unchanged in every case.
    std::string xml = std::string("<Relationships><Relationship Id=\"r1\" Target=\"") + c.target +
                      "\"/><Relationship Id='r2' Target='other.xml'></Relationship></Relationships>";
    bool changed = false;
    std::string out = vx::DropRelationships(xml, c.rels, removed, &changed);
    EXPECT_EQ(changed, c.dropped) << c.rels << " " << c.target;
    EXPECT_EQ(out.find("r1") == std::string::npos, c.dropped) << c.rels << " " << c.target;
    EXPECT_NE(out.find("<Relationship Id='r2' Target='other.xml'></Relationship>"), std::string::npos);
    EXPECT_NE(out.find("<Relationships>"), std::string::npos);
  }
}

}  // namespace
