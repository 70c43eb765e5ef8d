// sigfetch against real servers and a hostile one, with the engine of the
// test process watching the pattern directory as a scan task's does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/notes.h"
#include "scanbridge/scanbridge.h"
#include "site.h"
#include "support/support.h"

namespace ts = kd::testsupport;

// For sanitizer builds: the engine initialises the crypto library once per
// process and never frees what that allocates; that is no leak of ours.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}
using namespace kd::sigtest;

namespace {

// The catalogue text of a number, as the source catalogue holds it.
std::string Text(int number) {
  static std::map<int, std::string> texts = [] {
    std::map<int, std::string> m;
    std::ifstream in(std::string(KELDOR_SOURCE) + "/catalog/messages.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t sp = line.find_first_of(" \t");
      if (sp == std::string::npos) continue;
      std::string text = line.substr(line.find_first_not_of(" \t", sp));
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
      m[std::atoi(line.c_str())] = text;
    }
    return m;
  }();
  return texts[number];
}

bool Has(const FetchRun& run, const std::string& text) {
  for (const std::string& l : run.log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The names of the pattern directory that an update may touch.
std::vector<std::string> PatternNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : Names(dir))
    if (n.rfind("sgt$pkg.", 0) == 0 || n.rfind(".sigupdate", 0) == 0 || n.rfind("ptnauto", 0) == 0 ||
        n == "xxxxxxxx")
      out.push_back(n);
  return out;
}

const std::vector<std::string> kLimits = {"SigConnectTimeout=2", "SigReceiveTimeout=1", "SigLockWait=1",
                                          "SigMaxPatternSize=1000000"};

class SigfetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.Sub("data");
    PrepareDataDir(data_, kLimits);
    ASSERT_TRUE(SetUpdateSettings(data_, {"Register_CgiPath=/cgi-bin/"}));
    ts::WriteFile(tmp_.Sub("old.txt"), std::string("before ") + kOldMarker + " after\n");
    ts::WriteFile(tmp_.Sub("new.txt"), std::string("before ") + kNewMarker + " after\n");
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(data_.c_str()), 0);
    ASSERT_EQ(scan_init(), 412);
    oldSet_ = ts::Slurp(data_ + "/sgt$pkg.412");
  }
  void TearDown() override {
    (void)scan_terminate();
    ASSERT_EQ(chdir(cwd_), 0);
  }

  bool Detects(const std::string& file) {
    VirusInfo* infos = nullptr;
    int n = scan_file(tmp_.Sub(file).c_str(), &infos);
    free_virus_info(infos);
    return n > 0;
  }
  // The directory as it was, and the engine on its old patterns.
  void ExpectUnchanged(const std::string& what) {
    EXPECT_EQ(PatternNames(data_), std::vector<std::string>{"sgt$pkg.412"}) << what;
    EXPECT_EQ(ts::Slurp(data_ + "/sgt$pkg.412"), oldSet_) << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // longer than the watcher's quiet time
    EXPECT_EQ(get_pattern_version(), 412) << what;
    EXPECT_TRUE(Detects("old.txt")) << what;
    EXPECT_FALSE(Detects("new.txt")) << what;
  }
  void ExpectNewSetInUse() {
    EXPECT_TRUE(ts::WaitFor([] { return get_pattern_version() == 413; }, std::chrono::seconds(10)));
    EXPECT_TRUE(Detects("new.txt"));
    EXPECT_TRUE(Detects("old.txt"));
    EXPECT_EQ(PatternNames(data_), (std::vector<std::string>{"sgt$pkg.412", "sgt$pkg.413"}));
  }
  void PointAt(int port) { ASSERT_TRUE(SetUpdateSettings(data_, {"Register_URL=127.0.0.1:" + std::to_string(port)})); }

  ts::TempDir tmp_{"sigfetch"};
  std::string data_;
  std::string oldSet_;
  char cwd_[PATH_MAX];
};

TEST_F(SigfetchTest, TheExactRequestDirectAndThroughAProxy) {
  RawServer raw(RawServer::Send(Answer("Content-Length: 0\r\n", "")));
  PointAt(raw.port());
  FetchRun direct = RunSigfetch(data_);
  EXPECT_TRUE(Has(direct, Text(6012))) << direct.Joined();
  ASSERT_TRUE(SetUpdateSettings(data_, {"Register_URL=updates.example:8080", "ProxyIPNumber=127.0.0.1",
                                        "ProxyPort=" + std::to_string(raw.port())}));
  FetchRun proxied = RunSigfetch(data_);
  EXPECT_TRUE(Has(proxied, Text(6012))) << proxied.Joined();
  std::vector<std::string> requests = raw.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /cgi-bin/patdownload.cgi?Version=412&vxcore=no HTTP/1.0\r\n\r\n");
  EXPECT_EQ(requests[1],
            "GET http://updates.example:8080/cgi-bin/patdownload.cgi?Version=412&vxcore=no HTTP/1.0\r\n\r\n");
  ExpectUnchanged("after answers of length 0");
}

TEST_F(SigfetchTest, ALaterDocumentWinsOnlyForTheSettingsItHas) {
  RawServer raw(RawServer::Send(Answer("Content-Length: 0\r\n", "")));
  ASSERT_TRUE(SetUpdateSettings(data_, {"Register_URL=first.example", "ProxyIPNumber=127.0.0.1",
                                        "ProxyPort=" + std::to_string(raw.port())}));
  ts::Result r = ts::Nsf(data_, {"config", "set", "ReplicationConfiguration", "Register_URL=second.example:81"});
  ASSERT_EQ(r.code, 0) << r.err;
  FetchRun run = RunSigfetch(data_);
  EXPECT_TRUE(Has(run, Text(6012))) << run.Joined();
  EXPECT_EQ(raw.Requests(), std::vector<std::string>{
                                "GET http://second.example:81/cgi-bin/patdownload.cgi?Version=412&vxcore=no HTTP/1.0\r\n\r\n"});
}

TEST_F(SigfetchTest, EveryHostileAnswerLeavesTheDirectoryAndTheEngineAsTheyWere) {
  const std::string set = PatternSet(413, kNewMarker);
  const std::string len = "Content-Length: " + std::to_string(set.size()) + "\r\n";
  const std::string half = set.substr(0, set.size() / 2);
  const std::string bin = "Content-Type: application/octet-stream\r\n";
  struct Case {
    const char* what;
    RawServer::Answer answer;
    int message;
  } cases[] = {
      {"a text page, as web servers spell it",
       RawServer::Send(Answer("Content-Type: text/html\r\n" + len + "Pattern-Version: 413\r\n", set)), 6011},
      {"a text page, the old spelling",
       RawServer::Send(Answer("Content-type: text/plain\r\n" + len + "Pattern-Version: 413\r\n", set)), 6011},
      {"a short body", RawServer::Send(Answer(bin + len + "Pattern-Version: 413\r\n", set.substr(1))), 6008},
      {"a long body", RawServer::Send(Answer(bin + len + "Pattern-Version: 413\r\n", set + "more")), 6008},
      {"no length", RawServer::Send(Answer(bin + "Pattern-Version: 413\r\n", set)), 6017},
      {"length 0", RawServer::Send(Answer(bin + "Content-Length: 0\r\nPattern-Version: 413\r\n", "")), 6012},
      {"version 4135", RawServer::Send(Answer(bin + len + "Pattern-Version: 4135\r\n", set)), 6017},
      {"no version", RawServer::Send(Answer(bin + len, set)), 6017},
      {"endless headers", RawServer::EndlessHeader(), 6017},
      {"a server that stops sending", RawServer::SendThenHold(Answer(bin + len + "Pattern-Version: 413\r\n", half)),
       6019},
      {"a reset mid-body", RawServer::SendThenReset(Answer(bin + len + "Pattern-Version: 413\r\n", half)), 6008},
      {"a body that is not a pattern set",
       RawServer::Send(Answer(bin + "Content-Length: 26\r\nPattern-Version: 413\r\n", "<html>Not Found</html>\r\n\r\n")),
       6016},
      {"a body over the size limit",
       RawServer::Send(Answer(bin + "Content-Length: 2000000\r\nPattern-Version: 413\r\n", set)), 6018},
      {"no answer at all", RawServer::Send(""), 6017},
  };
  for (Case& c : cases) {
    RawServer raw(c.answer);
    PointAt(raw.port());
    FetchRun run = RunSigfetch(data_);
    EXPECT_EQ(run.result.code, 0) << c.what;
    EXPECT_TRUE(Has(run, Text(c.message))) << c.what << ":\n" << run.Joined();
    EXPECT_FALSE(Has(run, Text(6015))) << c.what;
    ExpectUnchanged(c.what);
  }
  // The watcher was listening all along: a good answer is taken at once.
  RawServer good(RawServer::Send(Answer("content-type: application/octet-stream\r\n" + len +
                                        "pattern-version: 413\r\n", set)));
  PointAt(good.port());
  FetchRun run = RunSigfetch(data_);
  EXPECT_TRUE(Has(run, Text(6015) + "413")) << run.Joined();
  ExpectNewSetInUse();
}

TEST_F(SigfetchTest, ConnectionFailures) {
  const int closed = FreePort();
  struct Case {
    const char* what;
    std::vector<std::string> settings;
    int message;
  } cases[] = {
      {"nobody listens on the update port", {"Register_URL=127.0.0.1:" + std::to_string(closed)}, 6008},
      {"the update host has no address", {"Register_URL=no-such-host.invalid"}, 6008},
      {"no update host", {"Register_URL="}, 6008},
      {"nobody listens on the proxy port",
       {"Register_URL=updates.example", "ProxyIPNumber=127.0.0.1", "ProxyPort=" + std::to_string(closed)}, 6007},
      {"the proxy port is not a number", {"ProxyIPNumber=127.0.0.1", "ProxyPort=eighty"}, 6007},
      {"a CGI path that would add request lines",
       {"ProxyIPNumber=", "Register_URL=127.0.0.1:" + std::to_string(closed), "Register_CgiPath=/a\tb/"}, 6009},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetUpdateSettings(data_, c.settings)) << c.what;
    FetchRun run = RunSigfetch(data_);
    EXPECT_TRUE(Has(run, Text(c.message))) << c.what << ":\n" << run.Joined();
    EXPECT_EQ(PatternNames(data_), std::vector<std::string>{"sgt$pkg.412"}) << c.what;
  }
  ExpectUnchanged("after failed connections");
}

TEST_F(SigfetchTest, ASecondUpdateIsRefusedWhileTheFirstHoldsTheDirectory) {
  ts::WriteServerSettings(data_, "", {"SigReceiveTimeout=4", "SigLockWait=1"});
  const std::string set = PatternSet(413, kNewMarker);
  RawServer raw(RawServer::SendThenHold(Answer("Content-Length: " + std::to_string(set.size()) +
                                               "\r\nPattern-Version: 413\r\n", set.substr(0, 100))));
  PointAt(raw.port());
  FetchRun first;
  std::thread t([&] { first = RunSigfetch(data_); });
  ASSERT_TRUE(ts::WaitFor([&] { return !raw.Requests().empty(); }, std::chrono::seconds(10)));
  FetchRun second = RunSigfetch(data_);
  t.join();
  EXPECT_TRUE(Has(second, Text(6020))) << second.Joined();
  EXPECT_TRUE(Has(first, Text(6019))) << first.Joined();
  EXPECT_EQ(raw.Requests().size(), 1u);
  ExpectUnchanged("after two updates at once");
}

// ---- a real web server and a real proxy ----

class SigfetchRealServerTest : public SigfetchTest {
 protected:
  void SetUp() override {
    SigfetchTest::SetUp();
    ts::WriteFile(tmp_.Sub("set413"), PatternSet(413, kNewMarker));
    web_ = std::make_unique<WebServer>(tmp_.Sub("web"), tmp_.Sub("set413"), 413);
    std::string why;
    ASSERT_TRUE(web_->Start(&why)) << why;
    PointAt(web_->port());
  }
  std::unique_ptr<WebServer> web_;
};

TEST_F(SigfetchRealServerTest, DirectInstallsStoresAndThenFindsNothingNew) {
  // One pattern document the store updates, one without Body it leaves.
  ts::WriteFile(tmp_.Sub("sgt$pkg.412"), oldSet_);
  auto put = [&](std::vector<std::string> items) {
    std::vector<std::string> args = {"put", "kdency.nsf", "--form", "Patternfile", "--json"};
    args.insert(args.end(), items.begin(), items.end());
    ts::Result r = ts::Nsf(data_, args);
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false)["noteid"].get<std::string>();
  };
  const std::string withBody = put({"Patternnumber=412", "Body=the current set", "--attach", tmp_.Sub("sgt$pkg.412")});
  const std::string without = put({"Patternnumber=412", "--attach", tmp_.Sub("sgt$pkg.412")});
  const std::string current = put({"Patternnumber=413", "Body=already there", "--attach", tmp_.Sub("sgt$pkg.412")});

  auto doc = [&](const std::string& id) {
    ts::Result r = ts::Nsf(data_, {"show", "kdency.nsf", id, "--json"});
    return nlohmann::json::parse(r.out, nullptr, false);
  };
  const nlohmann::json currentBefore = doc(current);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a save would show in its time

  FetchRun run = RunSigfetch(data_);
  EXPECT_TRUE(Has(run, Text(6015) + "413")) << run.Joined();
  ExpectNewSetInUse();
  EXPECT_EQ(doc(current), currentBefore);  // already at that version: not saved again
  EXPECT_NE(web_->AccessLog().find("\"GET /cgi-bin/patdownload.cgi?Version=412&vxcore=no HTTP/1.0\" 200"),
            std::string::npos)
      << web_->AccessLog();

  nlohmann::json a = doc(withBody), b = doc(without);
  EXPECT_EQ(ts::ItemOf(a, "Patternnumber")["value"], "413") << a.dump();
  EXPECT_EQ(ts::Attachments(a), std::vector<std::string>{"sgt$pkg.413"});
  EXPECT_EQ(ts::ItemOf(b, "Patternnumber")["value"], "412");
  EXPECT_EQ(ts::Attachments(b), std::vector<std::string>{"sgt$pkg.412"});
  ts::Result stored = ts::Nsf(data_, {"extract", "kdency.nsf", withBody, "sgt$pkg.413", tmp_.Sub("stored")});
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(ts::Slurp(tmp_.Sub("stored")), ts::Slurp(tmp_.Sub("set413")));

  FetchRun again = RunSigfetch(data_);
  EXPECT_TRUE(Has(again, Text(6012))) << again.Joined();
  EXPECT_EQ(web_->Queries(), (std::vector<std::string>{"Version=412&vxcore=no", "Version=413&vxcore=no"}));
  EXPECT_EQ(PatternNames(data_), (std::vector<std::string>{"sgt$pkg.412", "sgt$pkg.413"}));
}

TEST_F(SigfetchRealServerTest, ThroughTinyproxy) {
  Proxy proxy(tmp_.Sub("proxy"));
  std::string why;
  ASSERT_TRUE(proxy.Start(&why)) << why;
  ASSERT_TRUE(SetUpdateSettings(data_, {"ProxyIPNumber=127.0.0.1", "ProxyPort=" + std::to_string(proxy.port())}));
  FetchRun run = RunSigfetch(data_);
  EXPECT_TRUE(Has(run, Text(6015) + "413")) << run.Joined() << proxy.Log();
  ExpectNewSetInUse();
  EXPECT_NE(proxy.Log().find("patdownload.cgi?Version=412&vxcore=no"), std::string::npos) << proxy.Log();
  EXPECT_EQ(web_->Queries(), std::vector<std::string>{"Version=412&vxcore=no"});
}

TEST_F(SigfetchRealServerTest, TheWebServersOwnErrorPageIsRefusedAsText) {
  ASSERT_TRUE(SetUpdateSettings(data_, {"Register_CgiPath=/no-such-path/"}));
  FetchRun run = RunSigfetch(data_);
  EXPECT_TRUE(Has(run, Text(6011))) << run.Joined();
  EXPECT_NE(web_->AccessLog().find("/no-such-path/patdownload.cgi?Version=412&vxcore=no HTTP/1.0\" 404"),
            std::string::npos);
  ExpectUnchanged("after a 404 page");
}

// ---- the pattern database as the source ----

TEST_F(SigfetchTest, FetchFromThePatternDatabaseTakesOnlyFilesThatLoad) {
  RawServer raw(RawServer::Send(""));
  PointAt(raw.port());
  ASSERT_TRUE(SetUpdateSettings(data_, {"PatternSource=1"}));
  FetchRun none = RunSigfetch(data_);
  EXPECT_TRUE(Has(none, Text(6022) + "412")) << none.Joined();

  ts::WriteFile(tmp_.Sub("sgt$pkg.413"), PatternSet(413, kNewMarker));
  ts::WriteFile(tmp_.Sub("bad"), "<html>not a pattern set</html>\n");
  auto put = [&](const std::string& number, const std::string& file, const std::string& name) {
    ts::Result r = ts::Nsf(data_, {"put", "kdency.nsf", "--form", "Patternfile", "Patternnumber=" + number,
                                   "--attach", file + ":" + name});
    ASSERT_EQ(r.code, 0) << r.err;
  };
  put("416", tmp_.Sub("bad"), "sgt$pkg.416");
  put("4155", tmp_.Sub("sgt$pkg.413"), "sgt$pkg.4155");
  put("412", tmp_.Sub("bad"), "sgt$pkg.412");  // the installed version: passed over
  ASSERT_EQ(ts::Nsf(data_, {"put", "kdency.nsf", "--form", "Patternfile", "Patternnumber=417"}).code, 0);  // no file
  FetchRun refused = RunSigfetch(data_);
  EXPECT_TRUE(Has(refused, Text(6021) + "sgt$pkg.416")) << refused.Joined();
  EXPECT_TRUE(Has(refused, Text(6021) + "sgt$pkg.4155")) << refused.Joined();
  EXPECT_FALSE(Has(refused, Text(6015))) << refused.Joined();
  ExpectUnchanged("after files that do not load");

  EXPECT_EQ(refused.log.size(), 2u) << refused.Joined();

  // Another version is taken, an older one too; the line names the highest.
  put("413", tmp_.Sub("sgt$pkg.413"), "sgt$pkg.413");
  ts::WriteFile(tmp_.Sub("sgt$pkg.411"), PatternSet(411, "KELDOR-UPDATE-TEST-411"));
  put("411", tmp_.Sub("sgt$pkg.411"), "sgt$pkg.411");
  FetchRun taken = RunSigfetch(data_);
  EXPECT_TRUE(Has(taken, Text(6015) + "413")) << taken.Joined();
  EXPECT_TRUE(ts::WaitFor([] { return get_pattern_version() == 413; }, std::chrono::seconds(10)));
  EXPECT_TRUE(Detects("new.txt"));
  EXPECT_EQ(PatternNames(data_), (std::vector<std::string>{"sgt$pkg.411", "sgt$pkg.412", "sgt$pkg.413"}));
  EXPECT_EQ(ts::Slurp(data_ + "/sgt$pkg.411"), ts::Slurp(tmp_.Sub("sgt$pkg.411")));
  EXPECT_TRUE(raw.Requests().empty());  // no connection is made
}

// ---- the library ----

// Runs PatternDownLoad of libsigloader in a child process on the data
// directory; answers its result and what it showed.
std::pair<int, std::string> PatternDownLoadIn(const std::string& dir, const std::string& errFile) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    if (chdir(dir.c_str()) != 0 || NotesInitDataDir(dir.c_str(), nullptr) != NOERROR) _exit(100);
    void* lib = dlopen(KELDOR_LIB "/libsigloader.so", RTLD_NOW);
    if (!lib) _exit(101);
    auto run = reinterpret_cast<int (*)()>(dlsym(lib, "PatternDownLoad"));
    auto bare = reinterpret_cast<int32_t (*)(const char*, const char*, const char*, const char*)>(
        dlsym(lib, "DnLoadPtnFile"));
    if (!run || !bare) _exit(102);
    int r = run();
    // The settings stay loaded for the bare download.
    std::fprintf(stderr, "bare download: %d\n", bare("0", dir.c_str(), "", ""));
    NotesTerm();
    _exit(r);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ts::Slurp(errFile)};
}

TEST_F(SigfetchTest, TheLibraryShowsEachOutcome) {
  const std::string set = PatternSet(413, kNewMarker);
  const std::string len = "Content-Length: " + std::to_string(set.size()) + "\r\n";
  const std::string caption = Text(6014);
  {
    // Without the configuration database the library stops; the program
    // goes on with empty settings and fails for want of an update host.
    ASSERT_EQ(rename((data_ + "/kdconf.nsf").c_str(), tmp_.Sub("kdconf.nsf").c_str()), 0);
    auto [r, shown] = PatternDownLoadIn(data_, tmp_.Sub("err0"));
    EXPECT_EQ(r, 1);
    EXPECT_NE(shown.find("[error] " + caption + ": " + Text(6000)), std::string::npos) << shown;
    FetchRun run = RunSigfetch(data_);
    EXPECT_TRUE(Has(run, Text(6000))) << run.Joined();
    EXPECT_TRUE(Has(run, Text(6008))) << run.Joined();
    ASSERT_EQ(rename(tmp_.Sub("kdconf.nsf").c_str(), (data_ + "/kdconf.nsf").c_str()), 0);
  }
  {
    RawServer raw(RawServer::Send(Answer("Content-Type: text/html\r\n" + len + "Pattern-Version: 413\r\n", set)));
    PointAt(raw.port());
    auto [r, shown] = PatternDownLoadIn(data_, tmp_.Sub("err1"));
    EXPECT_EQ(r, 1);
    EXPECT_NE(shown.find("[error] " + caption + ": " + Text(6011)), std::string::npos) << shown;
    EXPECT_NE(shown.find("bare download: -6"), std::string::npos) << shown;
  }
  {
    RawServer raw(RawServer::Send(Answer("Content-Length: 0\r\n", "")));
    PointAt(raw.port());
    auto [r, shown] = PatternDownLoadIn(data_, tmp_.Sub("err2"));
    EXPECT_EQ(r, 1);
    EXPECT_NE(shown.find(caption + ": " + Text(6012)), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[error]"), std::string::npos) << shown;
  }
  ExpectUnchanged("after the library's failures");
  {
    RawServer raw(RawServer::Send(Answer(len + "Pattern-Version: 413\r\n", set)));
    PointAt(raw.port());
    auto [r, shown] = PatternDownLoadIn(data_, tmp_.Sub("err3"));
    EXPECT_EQ(r, 1);  // the OK of the success message
    EXPECT_NE(shown.find(caption + ": " + Text(6015) + "413"), std::string::npos) << shown;
    EXPECT_NE(shown.find("bare download: 413"), std::string::npos) << shown;
  }
  ExpectNewSetInUse();
}

}  // namespace
