// The pattern update end to end: notesd with the mail task on a data
// directory whose patterns miss a test file; the server's schedule starts
// sigfetch, which downloads a set from lighttpd that catches it; the next
// mail carrying the file is caught, and the task logs the new version. The
// set then travels through kdency.nsf to a second data directory whose
// update takes its patterns from that database.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "site.h"
#include "support/support.h"

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using namespace kd::sigtest;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr char kMark[] = " [VIRUS FOUND]";

std::string Text(int number) {
  std::ifstream in(std::string(KELDOR_SOURCE) + "/catalog/messages.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || std::atoi(line.c_str()) != number) continue;
    std::string text = line.substr(line.find_first_not_of(" \t", line.find_first_of(" \t")));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
  }
  return "";
}

// A local time a few seconds from now, as a Program document names it.
std::string SoonLocal(int seconds) {
  time_t t = time(nullptr) + seconds;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

class Site {
 public:
  Site(const std::string& dir, const std::vector<std::string>& settings) {
    ts::WriteServerSettings(dir, "mailsweep", {"AddInIdleWait=50", "SigReceiveTimeout=5", "SigConnectTimeout=5"});
    // The patterns in use before the update: they know the old marker only.
    ts::WriteFile(dir + "/sgt$pkg.412", PatternSet(412, kOldMarker));
    ts::Server::Options o;
    o.ready = ts::Server::TaskReady("mailsweep");
    server = std::make_unique<ts::Server>(dir, o);
    ok = server->Start();
    if (!ok) return;
    ok = server->Nsf({"create", "mail/jdoe.nsf"}).code == 0 &&
         server->Nsf({"person", "add", "Jane Doe/Org", "--short", "jdoe", "--mailfile", "mail/jdoe.nsf"}).code == 0;
    std::vector<std::string> args = {"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0"};
    args.insert(args.end(), settings.begin(), settings.end());
    ts::Result r = server->Nsf(args);
    ok = ok && r.code == 0;
  }

  // Sends a memo with the file to Jane Doe; answers it as delivered.
  json Deliver(const std::string& subject, const std::string& file) {
    ts::Result r = server->Nsf({"mail", "send", "--to", "Jane Doe/Org", "--subject", subject, "--body", "See the file.",
                                "--attach", file},
                               "Sam Sender/Org");
    EXPECT_EQ(r.code, 0) << r.err;
    json delivered;
    EXPECT_TRUE(ts::WaitFor(
        [&] {
          for (const json& doc : server->List("mail/jdoe.nsf")) {
            if (doc.value("subject", "").rfind(subject, 0) == 0) {
              delivered = server->Show("mail/jdoe.nsf", doc["noteid"].get<std::string>());
              return true;
            }
          }
          return false;
        },
        20s))
        << subject << "\n" << server->Log();
    return delivered;
  }

  // The server's schedule starts sigfetch a moment from now; waits for its line.
  bool ScheduledUpdate(const std::string& expect) {
    ts::Result r = server->Nsf({"program", "add", "sigfetch", "--at", SoonLocal(2)});
    EXPECT_EQ(r.code, 0) << r.err;
    return ts::WaitFor([&] { return server->Log().find(expect) != std::string::npos; }, 30s);
  }

  std::unique_ptr<ts::Server> server;
  bool ok = false;
};

std::string Subject(const json& memo) {
  json s = ts::ItemOf(memo, "Subject");
  return s.is_null() ? "" : s["value"].get<std::string>();
}

TEST(SigupdateEndToEnd, DownloadedThenThroughThePatternDatabase) {
  ts::TempDir root("sigupdate-e2e");
  const std::string file = root.Sub("report.txt");
  ts::WriteFile(file, std::string("Quarterly figures.\n") + kNewMarker + "\n");
  ts::WriteFile(root.Sub("set413"), PatternSet(413, kNewMarker));
  WebServer web(root.Sub("web"), root.Sub("set413"), 413);
  std::string why;
  ASSERT_TRUE(web.Start(&why)) << why;

  // ---- the first server downloads ----
  Site a(root.Sub("a"), {"Register_URL=127.0.0.1:" + std::to_string(web.port()), "Register_CgiPath=/cgi-bin/"});
  ASSERT_TRUE(a.ok) << a.server->Report();
  ts::WriteFile(root.Sub("sgt$pkg.412"), PatternSet(412, kOldMarker));
  ts::Result put = a.server->Nsf({"put", "kdency.nsf", "--form", "Patternfile", "Patternnumber=412", "Body=current set",
                                  "--attach", root.Sub("sgt$pkg.412"), "--json"});
  ASSERT_EQ(put.code, 0) << put.err;
  const std::string doc = json::parse(put.out)["noteid"].get<std::string>();

  json before = a.Deliver("before the update", file);
  EXPECT_EQ(Subject(before), "before the update");
  EXPECT_EQ(ts::Attachments(before), std::vector<std::string>{"report.txt"});

  ASSERT_TRUE(a.ScheduledUpdate(Text(6015) + "413")) << a.server->Log();
  EXPECT_TRUE(ts::WaitFor([&] { return a.server->Log().find(Text(4) + " 413") != std::string::npos; }, 30s))
      << a.server->Log();
  json after = a.Deliver("after the update", file);
  EXPECT_EQ(Subject(after), std::string("after the update") + kMark);
  EXPECT_TRUE(ts::Attachments(after).empty());
  EXPECT_EQ(web.Queries(), std::vector<std::string>{"Version=412&vxcore=no"});

  // The download was stored for other servers.
  json stored = a.server->Show("kdency.nsf", doc);
  EXPECT_EQ(ts::ItemOf(stored, "Patternnumber")["value"], "413");
  ASSERT_EQ(ts::Attachments(stored), std::vector<std::string>{"sgt$pkg.413"});
  ASSERT_EQ(a.server->Nsf({"extract", "kdency.nsf", doc, "sgt$pkg.413", root.Sub("replicated")}).code, 0);

  // ---- the second server takes its patterns from kdency.nsf ----
  // Its update host is the web server too: it must not be asked.
  Site b(root.Sub("b"), {"PatternSource=1", "Register_URL=127.0.0.1:" + std::to_string(web.port()),
                         "Register_CgiPath=/cgi-bin/"});
  ASSERT_TRUE(b.ok) << b.server->Report();
  // The document as replication brings it.
  ts::Result put2 = b.server->Nsf({"put", "kdency.nsf", "--form", "Patternfile", "Patternnumber=413",
                                   "Body=current set", "--attach", root.Sub("replicated") + ":sgt$pkg.413"});
  ASSERT_EQ(put2.code, 0) << put2.err;
  json missed = b.Deliver("before the fetch", file);
  EXPECT_EQ(ts::Attachments(missed), std::vector<std::string>{"report.txt"});

  ASSERT_TRUE(b.ScheduledUpdate(Text(6015) + "413")) << b.server->Log();
  EXPECT_TRUE(ts::WaitFor([&] { return b.server->Log().find(Text(4) + " 413") != std::string::npos; }, 30s))
      << b.server->Log();
  json caught = b.Deliver("after the fetch", file);
  EXPECT_EQ(Subject(caught), std::string("after the fetch") + kMark);
  EXPECT_TRUE(ts::Attachments(caught).empty());
  EXPECT_EQ(ts::Slurp(root.Sub("b") + "/sgt$pkg.413"), ts::Slurp(root.Sub("set413")));
  EXPECT_EQ(web.Queries().size(), 1u);  // only the first server asked
  for (const std::string& n : Names(root.Sub("b")))
    EXPECT_TRUE(n != "xxxxxxxx" && n.rfind(".sigupdate", 0) != 0) << n;
}

}  // namespace
