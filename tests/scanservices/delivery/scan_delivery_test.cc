// The scan services' mail end to end: the server (notesd) runs on a data
// directory it prepared, with its router and no server task; this process
// composes memos and reports as a scan task would, and the router delivers
// them to the people's mail files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/notify.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "fixtures/scan_fixtures.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "scanbridge/scanbridge.h"
#include "support/support.h"

// LeakSanitizer looks this function up by name at run time. The used attribute makes the compiler
// emit an inline function that nothing here calls, and default visibility lets the runtime find
// it.
extern "C" __attribute__((used, visibility("default"))) inline const char*
__lsan_default_suppressions() {
  // One pattern a line: a leak whose stack passes through a matching module is not reported.
  return "leak:libcrypto.so\n";
}

namespace kd::scantest {
namespace {

namespace ts = kd::testsupport;
using namespace std::chrono_literals;
using scan::State;
using ts::WaitFor;

// NSFSearch calls this once per note it reports; param is the caller's vector of note IDs.
// Returning 0 keeps the search going, while another status would end it.
STATUS CollectId(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) {
    static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  }
  return 0;
}

// The note of a mail file with that subject, opened; NULLHANDLE when none.
NOTEHANDLE FindBySubject(const char* path, const std::string& subject, DBHANDLE* db) {
  // A file that cannot be opened counts as "not found", so a caller polling with WaitFor simply
  // tries again.
  if (NSFDbOpen(path, db) != 0) return NULLHANDLE;
  std::vector<NOTEID> ids;
  // No formula and no start time: every document of the file is a candidate, and the subjects are
  // compared below.
  EXPECT_EQ(NSFSearch(*db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CollectId, &ids,
                      nullptr),
            NOERROR);
  for (NOTEID id : ids) {
    NOTEHANDLE n = NULLHANDLE;
    if (NSFNoteOpen(*db, id, 0, &n) != 0) continue;
    // On a match the note and *db both stay open. The caller closes them, the note first.
    if (fixtures::ItemText(n, "Subject") == subject) return n;
    kd::tk::CloseNoteQuietly(n);
  }
  // On a miss nothing stays open, so the function can be polled many times without piling up
  // handles.
  kd::tk::CloseDbQuietly(*db);
  *db = NULLHANDLE;
  return NULLHANDLE;
}

// Closes all it opens, unlike FindBySubject, so it can be polled freely. An unopenable file gives
// 0, the same as a file without that subject.
int CountBySubject(const char* path, const std::string& subject) {
  int count = 0;
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(path, &db) != 0) return 0;
  std::vector<NOTEID> ids;
  EXPECT_EQ(
      NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CollectId, &ids, nullptr),
      NOERROR);
  for (NOTEID id : ids) {
    NOTEHANDLE n = NULLHANDLE;
    if (NSFNoteOpen(db, id, 0, &n) != 0) continue;
    if (fixtures::ItemText(n, "Subject") == subject) ++count;
    kd::tk::CloseNoteQuietly(n);
  }
  kd::tk::CloseDbQuietly(db);
  return count;
}

constexpr const char* kAnn = "Ann Smith/Keldor";
constexpr const char* kBob = "Bob Jones/Keldor";

// The tests share one server, one data directory and two mail files. Delivered mail stays there
// for the tests that follow, so each test uses a subject of its own ("Composer memo", "Admin
// notice", "Offer").
class ScanDeliveryTest : public testing::Test {
 protected:
  // The order matters: the server runs once to make its files and is stopped, notes.ini is
  // rewritten, this process joins the same data directory, the people are added, and only then
  // does the server start for the tests.
  static void SetUpTestSuite() {
    root_ = new ts::TempDir("keldor-delivery");
    ASSERT_FALSE(root_->path().empty());
    data_ = root_->Sub("data");
    std::string engine = root_->Sub("engine");
    ASSERT_EQ(::mkdir(engine.c_str(), 0700), 0);
    std::string share = ts::Bin("../share/");
    ts::WriteFile(engine + "/sgt$pkg.001", ts::Slurp(share + "patterns/sgt$pkg.001"));
    ts::WriteFile(engine + "/messages.bin", ts::Slurp(share + "messages.bin"));

    // The server prepares the directory; then it runs with our settings and
    // no task, so only its router touches the mail. Up once it has made
    // its files; nothing here needs the nsf tool.
    ts::Server::Options options;
    options.args = {"--no-console"};
    // On the second start both files already exist, so this condition holds at once. The 15 s
    // waits in the tests cover the time the router needs.
    options.ready = [](const ts::Server&) {
      return fixtures::Exists(data_ + "/notes.ini") && fixtures::Exists(data_ + "/mail.box");
    };
    options.limit = 15s;
    server_ = new ts::Server(data_, options);
    StartServer();
    server_->Stop();
    std::string ini;
    {
      std::ifstream in(data_ + "/notes.ini");
      std::string line;
      while (std::getline(in, line)) {
        // Old values of the two settings are dropped here, so the empty ones appended below are
        // the only ones in the file.
        if (line.rfind("ServerTasks=", 0) == 0 || line.rfind("NSF_HOOKS=", 0) == 0) continue;
        // "ServerName=" has 11 characters, so "ServerName=Hub/Keldor" gives "Hub/Keldor". The line
        // itself is kept in the new file.
        if (line.rfind("ServerName=", 0) == 0) server_name_ = line.substr(11);
        ini += line + "\n";
      }
    }
    ASSERT_FALSE(server_name_.empty()) << ini;
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before NotesInitDataDir and the second start.
    std::ofstream(data_ + "/notes.ini", std::ios::trunc) << ini << "ServerTasks=\nNSF_HOOKS=\n";
    ASSERT_EQ(::chdir(engine.c_str()), 0);
    ASSERT_EQ(NotesInitDataDir(data_.c_str(), server_name_.c_str()), 0);
    ASSERT_GE(scan_init(), 0);
    // Needs the initialised runtime, since the file names are relative to the data directory. Done
    // while the server is down, so the router starts with both people in place.
    AddPerson(kAnn, "mail/ann.nsf");
    AddPerson(kBob, "mail/bob.nsf");
    StartServer();
  }

  // The server and this process's runtime are ended before the directory they work in is deleted.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    scan_terminate();
    NotesTerm();
    delete root_;
  }

  // State() outlives a test, so settings and the administrator list are put back here. A server
  // that is not running fails the test now instead of after a full wait.
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->running());
    scan::StartTask(scan::kMailProfile);
    State().settings = config::TaskSettings{};
    State().messages_user_group = "";
  }

  // Drops what scan_file left in State().findings, so that no later test reports it.
  void TearDown() override { scan::ReleaseFindings(); }

  // Creates the mail file and the Person document that ties the name to it; the router needs both
  // to deliver to that name.
  static void AddPerson(const char* name, const char* mailFile) {
    ASSERT_EQ(NSFDbCreate(mailFile, DBCLASS_NOTEFILE, FALSE), 0);
    DBHANDLE names = NULLHANDLE;
    ASSERT_EQ(NSFDbOpen("names.nsf", &names), 0);
    NOTEHANDLE n = NULLHANDLE;
    ASSERT_EQ(NSFNoteCreate(names, &n), 0);
    ASSERT_EQ(NSFItemSetText(n, "Form", "Person", MAXWORD), NOERROR);
    const char* full[] = {name};
    ASSERT_EQ(NSFItemSetTextList(n, "FullName", full, 1), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, "MailFile", mailFile, MAXWORD), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), 0);
    kd::tk::CloseNoteQuietly(n);
    kd::tk::CloseDbQuietly(names);
  }

  // A failed ASSERT leaves only this function, not its caller. The running check in SetUp then
  // stops the tests.
  static void StartServer() { ASSERT_TRUE(server_->Start()) << server_->Report(); }

  static ts::TempDir* root_;
  static std::string data_;
  // Read from notes.ini. This process is initialised under the same name, which is why memos carry
  // it as sender.
  static std::string server_name_;
  static ts::Server* server_;
};

ts::TempDir* ScanDeliveryTest::root_ = nullptr;
std::string ScanDeliveryTest::data_;
std::string ScanDeliveryTest::server_name_;
ts::Server* ScanDeliveryTest::server_ = nullptr;

TEST_F(ScanDeliveryTest, ComposerMemoReachesTheMailFile) {
  const char* names[] = {kAnn};
  const std::string body = "A virus was found.\rFile: report.exe";
  ASSERT_EQ(scan::SendMemo(names, 1, body.c_str(), body.size(), "Composer memo"), 0);
  DBHANDLE db = NULLHANDLE;
  NOTEHANDLE n = NULLHANDLE;
  // Only a hit sets n to a handle, and it leaves db open with it; both are closed at the end of
  // the test.
  ASSERT_TRUE(WaitFor([&] { return (n = FindBySubject("mail/ann.nsf", "Composer memo", &db)) != 0; },
                      15s))
      << server_->Report();
  EXPECT_EQ(fixtures::ItemText(n, "Form"), "Memo");
  EXPECT_EQ(fixtures::ItemText(n, "From"), server_name_);
  // The composer takes '\r' as line break; read back as text, the break is '\n'.
  EXPECT_EQ(fixtures::ItemText(n, "Body"), "A virus was found.\nFile: report.exe");
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(db);
  EXPECT_EQ(CountBySubject("mail/bob.nsf", "Composer memo"), 0);
}

TEST_F(ScanDeliveryTest, AdministratorNotificationReachesEachAdministrator) {
  std::string group = std::string(kAnn) + "," + kBob;
  State().messages_user_group = group.c_str();
  scan::NotifyAdministrators("Admin notice", "Infection report\r \rdetails");
  for (const char* file : {"mail/ann.nsf", "mail/bob.nsf"}) {
    SCOPED_TRACE(file);
    // Exactly one copy is wanted: two copies would keep the condition false until the wait runs
    // out.
    EXPECT_TRUE(WaitFor([&] { return CountBySubject(file, "Admin notice") == 1; }, 15s))
        << server_->Report();
  }
}

TEST_F(ScanDeliveryTest, BodyReportTravelsWithTheMail) {
  // A mail held in mail.box, as the hook leaves it for the mail task.
  DBHANDLE box = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("mail.box", &box), 0);
  NOTEHANDLE mail = NULLHANDLE;
  ASSERT_EQ(NSFNoteCreate(box, &mail), 0);
  ASSERT_EQ(NSFItemSetText(mail, "Form", "Memo", MAXWORD), NOERROR);
  ASSERT_EQ(NSFItemSetText(mail, "Subject", "Offer", MAXWORD), NOERROR);
  ASSERT_EQ(NSFItemSetText(mail, "From", kBob, MAXWORD), NOERROR);
  const char* to[] = {kAnn};
  ASSERT_EQ(NSFItemSetTextList(mail, "Recipients", to, 1), NOERROR);
  ASSERT_EQ(NSFItemSetTextList(mail, "SendTo", to, 1), NOERROR);
  ASSERT_EQ(NSFItemSetText(mail, "Body", "Hello", MAXWORD), NOERROR);
  // Must be part of the first save: the router is already running and could otherwise deliver the
  // mail before the report is in it.
  ASSERT_EQ(NSFItemSetText(mail, "RoutingState", "DEAD", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(mail, 0), 0);
  NOTEID id = 0;
  // A new note gets its ID when it is first saved, so this comes after NSFNoteUpdate.
  NSFNoteGetInfo(mail, _NOTE_ID, &id);
  scan::BeginDocument(box, mail, id);

  std::string path = root_->Sub("r.exe");
  ts::WriteFile(path, ts::Eicar());
  // The findings go into State(), as neither reporting call below takes them as an argument.
  ASSERT_GT(scan_file(path.c_str(), &State().findings), 0);
  testing::internal::CaptureStdout();
  scan::ReportFindingInMail(mail, "report.exe", "deleted");
  ASSERT_EQ(scan::LogEvent("report.exe", kBob, kAnn, "deleted", mail), 0);
  testing::internal::GetCapturedStdout();
  // The task then lifts the hold and saves; the router delivers.
  ASSERT_EQ(NSFItemDelete(mail, "RoutingState", 12), NOERROR);
  // One save stores the report and the lifted hold together, so the router never sees a
  // deliverable mail without its report.
  ASSERT_EQ(NSFNoteUpdate(mail, UPDATE_NOREVISION), 0);
  kd::tk::CloseNoteQuietly(mail);
  kd::tk::CloseDbQuietly(box);

  DBHANDLE db = NULLHANDLE;
  NOTEHANDLE n = NULLHANDLE;
  ASSERT_TRUE(WaitFor([&] { return (n = FindBySubject("mail/ann.nsf", "Offer", &db)) != 0; }, 15s))
      << server_->Report();
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  ASSERT_EQ(NSFItemInfo(n, "Body", 4, &item, &type, &value, &len), 0);
  EXPECT_EQ(type, TYPE_TEXT);
  EXPECT_EQ(fixtures::ItemText(n, "Body"), "Hello");
  // The call below writes the next item into item, so the starting point is kept in a variable of
  // its own.
  BLOCKID prev = item;
  ASSERT_EQ(NSFItemInfoNext(n, prev, "Body", 4, &item, &type, &value, &len), 0);
  EXPECT_EQ(type, TYPE_COMPOSITE);
  // The file line's text record, found in the stored bytes.
  const char* v = static_cast<const char*>(OSLockBlock(value));
  ASSERT_NE(v, nullptr);
  // Built with its length, because rich text records can contain zero bytes. The copy lets the
  // block be unlocked before the search.
  std::string bytes(v, len);
  OSUnlockBlock(value);
  EXPECT_NE(bytes.find(std::string(scan::Msg(scan::kMsgLabelFile)) + ":\treport.exe"),
            std::string::npos);
  EXPECT_NE(bytes.find(std::string(scan::Msg(scan::kMsgLabelAction)) + ":\tdeleted"),
            std::string::npos);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(db);
}

}  // namespace
}  // namespace kd::scantest
