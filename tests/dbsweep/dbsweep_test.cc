// The database scan end to end with real processes: databases made with
// nsf on a running server, scanned by dbsweep (from a shell, and loaded by
// the server) with the real engine, each finding dealt with as configured
// and checked in the database, kdvlog.nsf, the quarantine directory and the
// administrators' mail.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <zip.h>

#include <ctime>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/zipfiles.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using ts::WriteZip;
using namespace std::chrono_literals;
using nlohmann::json;
using ts::Attachments;
using ts::Server;

// Drives dbsweep, also under its name plansweep, as real processes against one server shared by
// the suite, and judges each run by its output, the attachments left, kdvlog.nsf, the quarantine
// directory and the administrators' mail. SetUpTestSuite makes the server, the people and the
// sample files once. A test then writes its settings with Configure, starts the scan through Sweep
// or the server, and reads the outcome back. Settings, log and mail last from one test to the
// next, so tests set the items they depend on and compare counts before and after or search the
// log from a mark.
constexpr char kAlertSubject[] = "Keldor: virus found";
// The engine layer's test fault: a file holding this text ends the process
// that scans it by SIGABRT. Every task of the suite's server has it set.
constexpr char kEngineFault[] = "dbsweep-test-engine-fault";

class DbSweep : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function early, so prepared_ is set on the very last line, and
  // SetUp fails with the server's report when it is still false.
  static void SetUpTestSuite() {
    root_ = new ts::TempDir("dbsweep");
    ASSERT_FALSE(root_->path().empty());
    files_ = root_->Sub("files");
    fs::create_directories(files_);
    // Set before the server starts, because a process takes its environment when it is started and
    // does not see later changes made here.
    setenv("KELDOR_TEST_ENGINE_FAULT", kEngineFault, 1);
    server_ = new Server(root_->Sub("data"));
    Server& s = *server_;
    ASSERT_TRUE(s.Start()) << s.Report();
    ASSERT_EQ(s.Nsf({"create", "mail/admin.nsf"}).code, 0);
    ASSERT_EQ(s.Nsf({"person", "add", "Ann Admin/Org", "--short", "admin", "--mailfile", "mail/admin.nsf"}).code, 0);
    ASSERT_EQ(s.Nsf({"group", "add", "Virus Admins", "Ann Admin/Org"}).code, 0);
    ts::WriteFile(files_ + "/eicar.com", ts::Eicar());
    ts::WriteFile(files_ + "/clean.txt", "Minutes of the meeting.\n");
    // One harmless and one infected member, so that cleaning can deal with the archive and still
    // leave bundle.zip on the document.
    WriteZip(files_ + "/bundle.zip", {{"readme.txt", "Hello there.\n"}, {"eicar.com", ts::Eicar()}});
    // The databases of the list cases: apps/a, apps/b, apps/kdvlog, apps/sub/c.
    for (const char* db : {"apps/a.nsf", "apps/b.nsf", "apps/kdvlog.nsf", "apps/sub/c.nsf"})
      ASSERT_EQ(s.Nsf({"create", db}).code, 0);
    prepared_ = true;
  }
  // The server is deleted before the directory, because its data lies inside. After a set-up that
  // stopped early the pointers may still be null, which delete accepts.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete root_;
    root_ = nullptr;
    unsetenv("KELDOR_TEST_ENGINE_FAULT");
  }
  void SetUp() override { ASSERT_TRUE(prepared_) << (server_ ? server_->Report() : ""); }

  // Runs the program from a shell in the data directory.
  static ts::Result Sweep(const std::vector<std::string>& args, const std::string& program = "dbsweep") {
    std::vector<std::string> full = {ts::Bin(program)};
    full.insert(full.end(), args.begin(), args.end());
    ts::RunOptions o;
    o.cwd = server_->dir();
    o.env = {{"KELDOR_DATA", server_->dir()}};
    o.timeout = 300s;
    return ts::Run(full, o);
  }
  // The database paths the run said it scans, in order ("Scanning database 'x'").
  static std::vector<std::string> Scanned(const std::string& out) {
    std::vector<std::string> paths;
    // Captures whatever stands between the quotes, so backslashes and a leading blank survive into
    // the comparison. A repeated path is returned as often as it was printed.
    static const std::regex line("Scanning database '([^']*)'");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      paths.push_back((*it)[1]);
    return paths;
  }
  // The form belongs to the whole suite, and what is written here is still there for the next
  // test. That is why tests also name items they want empty, as in "ActionOnNonClean=".
  static void Configure(const std::string& form, const std::vector<std::string>& settings) {
    std::vector<std::string> args = {"config", "set", form};
    args.insert(args.end(), settings.begin(), settings.end());
    ts::Result r = server_->Nsf(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Adds one for each match, as a true comparison counts as 1. A document without the item is read
  // as "" and so never matches a real form name.
  static int CountForm(const std::string& db, const std::string& form) {
    int n = 0;
    for (const json& doc : server_->List(db)) n += doc.value("form", "") == form;
    return n;
  }
  static int CountSubject(const std::string& db, const std::string& subject) {
    int n = 0;
    for (const json& doc : server_->List(db)) n += doc.value("subject", "") == subject;
    return n;
  }
  // The directory may not exist until something has been quarantined, and directory_iterator
  // throws on a missing path, so that case is answered with 0 first. Only entries directly inside
  // are counted.
  static int QuarantineFiles() {
    fs::path q = fs::path(server_->dir()) / "DIRTY";
    if (!fs::exists(q)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(q), fs::directory_iterator()));
  }
  // Takes the last Events document in the order List gives, so it is the newest only as far as
  // that order follows writing. The listing serves to find the noteid; the items are then read
  // with Show. Without any such document the result is a null json.
  static json LastEvent() {
    json last;
    for (const json& doc : server_->List("kdvlog.nsf"))
      if (doc.value("form", "") == "Events") last = doc;
    return last.is_null() ? last : server_->Show("kdvlog.nsf", last["noteid"].get<std::string>());
  }
  // A missing item and one that is not text both give "", so a check on it fails as a comparison
  // and does not throw.
  static std::string Text(const json& note, const std::string& item) {
    json it = ts::ItemOf(note, item);
    return it.is_object() && it["value"].is_string() ? it["value"].get<std::string>() : "";
  }

  static inline ts::TempDir* root_ = nullptr;
  static inline bool prepared_ = false;
  static inline std::string files_;
  static inline Server* server_ = nullptr;
};

// One run of the list test. scanned must match completely, with order and repeats, while lines
// need only occur somewhere in the output. The settings always go to OnDemand, so the plansweep
// case, which lists apps\a.nsf there but expects apps\b.nsf, shows that the other form is the one
// read.
struct ListCase {
  const char* name;
  const char* program;
  std::vector<std::string> settings;  // OnDemand items (and PrescheduledConfiguration below)
  std::vector<std::string> args;
  std::vector<std::string> scanned;   // "Scanning database" paths, in order
  std::vector<std::string> lines;     // further texts the output holds
};

TEST_F(DbSweep, ListsAndCommandLine) {
  Configure("PrescheduledConfiguration", {"ScanDatabase=apps\\b.nsf", "ScanDatabaseDirectories="});
  // Log databases are told apart in two ways. In a configured list case is ignored, so
  // logs\KdVlog.NSF is skipped; on the command line KDVLOG.NSF and apps\OLDKDVLOG.nsf are skipped
  // but kdvlog.nsf is scanned. With two arguments, apps is first tried as a database, which fails,
  // then walked for a and b; apps\a.nsf follows as the second argument, and the third is ignored.
  const std::vector<ListCase> cases = {
      {"list order, empty and log entries skipped, blanks kept, twice", "dbsweep",
       {"ScanDatabase=apps\\a.nsf;;apps\\b.nsf;kdvlog.nsf;logs\\KdVlog.NSF;apps\\a.nsf; apps\\b.nsf;"},
       {},
       {"apps\\a.nsf", "apps\\b.nsf", "apps\\a.nsf", " apps\\b.nsf"},
       {"cannot open database ' apps\\b.nsf'."}},
      {"flat walk", "dbsweep", {"ScanDatabaseDirectories=apps", "ScanDirsRecursive="}, {},
       {"apps\\a.nsf", "apps\\b.nsf"}, {}},
      {"recursive walk by default", "dbsweep", {"ScanDatabaseDirectories=apps"}, {},
       {"apps\\a.nsf", "apps\\b.nsf", "apps\\sub\\c.nsf"}, {}},
      {"scheduled form under the name plansweep", "plansweep", {"ScanDatabase=apps\\a.nsf"}, {},
       {"apps\\b.nsf"}, {}},
      {"one argument up to its ';', then walked", "dbsweep", {"ScanDatabase=apps\\a.nsf"},
       {"apps\\b.nsf;apps\\a.nsf"}, {"apps\\b.nsf"}, {"cannot be searched"}},
      {"two arguments: a directory, then a database", "dbsweep", {"ScanDirsRecursive="},
       {"apps", "apps\\a.nsf", "ignored.nsf"}, {"apps", "apps\\a.nsf", "apps\\b.nsf", "apps\\a.nsf"},
       {"cannot open database 'apps'. (a directory)"}},
      {"argument log test is exact-case", "dbsweep", {}, {"KDVLOG.NSF", "apps\\OLDKDVLOG.nsf"}, {}, {}},
      {"kdvlog in lower case on the command line", "dbsweep", {}, {"kdvlog.nsf"}, {"kdvlog.nsf"}, {}},
      {"server part", "dbsweep", {}, {"Keldor/Server::apps\\a.nsf"},
       {"apps\\a.nsf"}, {"DBsweep: 1 databases"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsetting differs from setting to empty: without ScanDirsRecursive the walk goes into
    // apps\sub, with the empty value it stays flat. Leftovers of the case before would therefore
    // change both what is listed and how it is walked.
    ASSERT_EQ(server_->Nsf({"config", "unset", "OnDemand", "ScanDatabase", "ScanDatabaseDirectories",
                            "ScanDirsRecursive"}).code, 0);
    // A case without settings still gives Configure an item to write.
    Configure("OnDemand", c.settings.empty() ? std::vector<std::string>{"FileType=0"} : c.settings);
    ts::Result r = Sweep(c.args, c.program);
    // Also 0 for the cases with a database that cannot be opened: such an entry is reported in the
    // output and the run goes on to the next.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The walk's lines go to the server log, which a task also prints.
    std::vector<std::string> scanned = Scanned(r.out);
    // Each database is named once on its way in: the console for a list or
    // argument entry, the server log for a walked one.
    EXPECT_EQ(scanned, c.scanned) << r.out;
    for (const std::string& text : c.lines) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_NE(r.out.find("DBsweep finished"), std::string::npos) << r.out;
  }
}

TEST_F(DbSweep, FileTypeTwoEndsBeforeAnythingIsMade) {
  // No other test here uses these two directory names, so finding neither afterwards shows that
  // this run made none.
  Configure("OnDemand", {"FileType=2", "DetachTemp=t2temp", "MessagesLogFindVirus=t2dirty",
                         "ScanDatabase=apps\\a.nsf"});
  ts::Result r = Sweep({});
  // Put back right after the run and before the checks, because FileType=2 left in the shared form
  // would end later scans as well.
  Configure("OnDemand", {"FileType=0", "DetachTemp=", "MessagesLogFindVirus="});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(fs::path(server_->dir()) / "t2temp"));
  EXPECT_FALSE(fs::exists(fs::path(server_->dir()) / "t2dirty"));
  EXPECT_EQ(r.out.find("Keldor DBsweep: scans whole databases"), std::string::npos) << r.out;
  EXPECT_EQ(Scanned(r.out).size(), 0u) << r.out;
  EXPECT_NE(r.out.find("DBsweep finished"), std::string::npos) << r.out;
}

// One document, one scan and what it must lead to. The three counts are increases over the state
// before the scan, not totals.
struct WayCase {
  const char* name;
  std::vector<std::string> settings;  // OnDemand items for this case
  std::vector<std::string> put;       // extra arguments of nsf put
  std::vector<std::string> kept;      // attachments the document keeps
  int logs;                           // Events documents written
  int quarantined;                    // files added to the quarantine directory
  int alerts;                         // administrators' notifications
  const char* action;                 // I_Aktion of the last log document ("" : not checked)
};

// Each case gets a new database, ways/w1.nsf, ways/w2.nsf and so on, so an infected attachment
// that one case leaves in place cannot turn up in the next.
TEST_F(DbSweep, DocumentWaysAndActions) {
  const std::string eicar = files_ + "/eicar.com";
  const std::string clean = files_ + "/clean.txt";
  const std::string bundle = files_ + "/bundle.zip";
  ts::WriteFile(files_ + "/notadir", "a file where the quarantine directory should be");
  // With ActionOnVirus=A the scan tries to clean, and ActionOnNonClean decides only if that fails:
  // bundle.zip is cleaned and stays, eicar.com cannot be and is quarantined, deleted or left. Log
  // documents count findings and mails count documents, so two infected attachments give 2 and 1.
  // In the filter case REPORT.DOC and setup.Exe match doc;exe whatever their case, while
  // readme.txt and the extensionless MAKEFILE are not scanned and stay.
  const std::vector<WayCase> cases = {
      {"clean", {"ActionOnVirus=A", "ActionOnNonClean=Q"}, {"--attach", clean}, {"clean.txt"}, 0, 0, 0, ""},
      {"no attachment", {"ActionOnVirus=D"}, {}, {}, 0, 0, 0, ""},
      {"delete", {"ActionOnVirus=D"}, {"--attach", eicar, "--attach", clean}, {"clean.txt"}, 1, 0, 1, "Deleted"},
      {"delete two, one report", {"ActionOnVirus=D"}, {"--attach", eicar, "--attach", eicar + ":second.com"}, {}, 2, 0, 1, "Deleted"},
      {"quarantine", {"ActionOnVirus=Q"}, {"--attach", eicar}, {}, 1, 1, 1, "Quarantined and removed"},
      {"clean a zip", {"ActionOnVirus=A", "ActionOnNonClean=Q"}, {"--attach", bundle}, {"bundle.zip"}, 1, 0, 1, "Cleaned"},
      {"not cleanable, quarantine", {"ActionOnVirus=A", "ActionOnNonClean=Q"}, {"--attach", eicar}, {}, 1, 1, 1,
       "Not cleaned, quarantined"},
      {"not cleanable, delete", {"ActionOnVirus=A", "ActionOnNonClean=D"}, {"--attach", eicar}, {}, 1, 0, 1,
       "Not cleaned, deleted"},
      {"not cleanable, pass", {"ActionOnVirus=A", "ActionOnNonClean=P"}, {"--attach", eicar}, {"eicar.com"}, 1, 0, 1,
       "Not cleaned, left in place"},
      {"pass", {"ActionOnVirus=P"}, {"--attach", eicar}, {"eicar.com"}, 1, 0, 1, "Passed;"},
      {"encrypted, logged", {"ActionOnVirus=D", "LogOnEncrypted=Y"}, {"--attach", eicar, "--seal"}, {"eicar.com"}, 1, 0, 0,
       ""},
      {"encrypted, not logged", {"ActionOnVirus=D"}, {"--attach", eicar, "--seal"}, {"eicar.com"}, 0, 0, 0, ""},
      {"two $SealData, quarantine", {"ActionOnVirus=Q"},
       {"--attach", eicar, "--append", "$SealData=a", "--append", "$SealData=b"}, {}, 1, 1, 1, "Quarantined and removed"},
      {"two $SealData, not cleanable, quarantine", {"ActionOnVirus=A", "ActionOnNonClean=Q"},
       {"--attach", eicar, "--append", "$SealData=a", "--append", "$SealData=b"}, {}, 1, 1, 1, ""},
      {"file-type filter", {"ActionOnVirus=D", "FileType=1", "FileExtensions=doc;exe"},
       {"--attach", eicar + ":REPORT.DOC", "--attach", eicar + ":setup.Exe", "--attach", eicar + ":readme.txt",
        "--attach", eicar + ":MAKEFILE"},
       {"readme.txt", "MAKEFILE"}, 2, 0, 1, "Deleted"},
      {"quarantine copy fails", {"ActionOnVirus=Q", "MessagesLogFindVirus=notadir/q"}, {"--attach", eicar}, {}, 1, 0, 1,
       "Deleted"},
  };
  // A plain file under this name in the data directory means that notadir/q cannot be created. The
  // last case needs this: the copy fails, nothing is quarantined, and the attachment is deleted
  // all the same.
  ts::WriteFile(server_->dir() + "/notadir", "a file where the quarantine directory should be");
  int n = 0;
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = "ways/w" + std::to_string(++n) + ".nsf";
    ASSERT_EQ(server_->Nsf({"create", db}).code, 0);
    std::vector<std::string> put = {"put", db, "--form", "Doc", "Subject=" + std::string(c.name)};
    put.insert(put.end(), c.put.begin(), c.put.end());
    ts::Result p = server_->Nsf(put);
    ASSERT_EQ(p.code, 0) << p.err;
    // nsf put prints the note's id first, followed by a blank; Show needs that id to find the
    // document again.
    const std::string note = p.out.substr(0, p.out.find(' '));
    std::vector<std::string> set = {"FileType=0", "LogOnEncrypted=N", "ActionOnNonClean=", "FileExtensions=",
                                    "AdminYN=1", "MessagesUserGroup=Virus Admins", "MessagesLogFindVirus="};
    // The case's own items come after the common ones and must win over them: the filter case
    // passes FileType=0 and then FileType=1, and its result depends on the second.
    set.insert(set.end(), c.settings.begin(), c.settings.end());
    Configure("OnDemand", set);

    // The log, the quarantine and the mailbox keep growing through the suite, so the three counts
    // are taken just before the scan and compared as differences.
    const int logs_before = CountForm("kdvlog.nsf", "Events");
    const int quarantine_before = QuarantineFiles();
    const int alerts_before = CountSubject("mail/admin.nsf", kAlertSubject);
    ts::Result r = Sweep({db});
    EXPECT_EQ(r.code, 0) << r.out;

    json doc = server_->Show(db, note);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(Attachments(doc), c.kept) << r.out;
    EXPECT_EQ(CountForm("kdvlog.nsf", "Events") - logs_before, c.logs) << r.out;
    EXPECT_EQ(QuarantineFiles() - quarantine_before, c.quarantined) << r.out;
    if (c.action[0]) {
      EXPECT_EQ(Text(LastEvent(), "I_Aktion"), c.action);
    }
    // The notification may reach the mailbox only after the scan has ended, so the count is polled
    // for up to ten seconds.
    EXPECT_TRUE(ts::WaitFor(
        [&] { return CountSubject("mail/admin.nsf", kAlertSubject) - alerts_before == c.alerts; }, 10s))
        << "alerts: " << CountSubject("mail/admin.nsf", kAlertSubject) - alerts_before;
    if (std::string(c.name) == "quarantine copy fails") {
      EXPECT_NE(server_->Log().find("could not be made; the attachment is deleted instead"), std::string::npos);
    }
    // A sealed document is logged as a whole, so the event carries a fixed text where an
    // attachment's name would otherwise stand.
    if (std::string(c.name) == "encrypted, logged") {
      json ev = LastEvent();
      EXPECT_EQ(Text(ev, "I_Infectfilename"), "Encrypted Document");
      EXPECT_EQ(Text(ev, "Events"), "Encryted");
    }
  }
  // Turns the mail off and returns to the default quarantine directory for the tests that follow.
  Configure("OnDemand", {"MessagesLogFindVirus=", "AdminYN=0"});
}

// A database's documents spread over four workers: every document is
// scanned once, the infected ones dealt with and logged once each, and the
// closing line counts them all.
TEST_F(DbSweep, ManyDocumentsAreSpreadOverTheWorkersEachScannedOnce) {
  const std::string ini = server_->dir() + "/notes.ini";
  std::string text;
  // Rebuilding the text line by line ends it with a newline, so the setting added below starts a
  // line of its own. The same text later serves to restore the file.
  for (const std::string& line : ts::Lines(ini)) text += line + "\n";
  ASSERT_TRUE(ts::WriteFile(ini, text + "DbsweepWorkers=4\n"));
  ASSERT_EQ(server_->Nsf({"create", "many/docs.nsf"}).code, 0);
  std::vector<std::string> infected;
  for (int i = 0; i < 24; ++i) {
    // Even numbers are infected: 0, 2 and so on up to 22 make 12 of the 24 documents, the 12
    // findings and 12 log documents expected below.
    const bool bad = i % 2 == 0;
    ts::Result p = server_->Nsf({"put", "many/docs.nsf", "--form", "Doc", "--attach",
                                 bad ? files_ + "/eicar.com:v" + std::to_string(i) + ".com" : files_ + "/clean.txt"});
    ASSERT_EQ(p.code, 0) << p.err;
    if (bad) infected.push_back(p.out.substr(0, p.out.find(' ')));
  }
  Configure("OnDemand", {"FileType=0", "ActionOnVirus=D", "ActionOnNonClean=", "FileExtensions=", "AdminYN=0",
                         "LogOnEncrypted=N", "MessagesLogFindVirus="});
  const int logs_before = CountForm("kdvlog.nsf", "Events");
  ts::Result r = Sweep({"many/docs.nsf"});
  // Restored straight after the run, so that later scans do not use four workers.
  ASSERT_TRUE(ts::WriteFile(ini, text));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(server_->Log().find("DBsweep spreads the documents of each database over up to 4 workers"),
            std::string::npos);
  EXPECT_NE(server_->Log().find("DBsweep: 1 databases, 24 documents, 24 attachments scanned, 12 findings, "
                                "0 not scanned"),
            std::string::npos)
      << server_->Log();
  EXPECT_EQ(CountForm("kdvlog.nsf", "Events") - logs_before, 12);
  for (const std::string& note : infected) {
    json doc = server_->Show("many/docs.nsf", note);
    EXPECT_TRUE(Attachments(doc).empty()) << note;
  }
}

TEST_F(DbSweep, OneDocumentCopyWithItsCount) {
  ASSERT_EQ(server_->Nsf({"create", "copy/once.nsf"}).code, 0);
  // Two infected attachments in one document tell a copy per document from a copy per finding: one
  // copy is expected, with I_Count at 2. No other test uses the form CopyMe, so the copies can be
  // counted without a count from before.
  ASSERT_EQ(server_->Nsf({"put", "copy/once.nsf", "--form", "CopyMe", "--attach", files_ + "/eicar.com",
                          "--attach", files_ + "/eicar.com:two.com"}).code, 0);
  Configure("OnDemand", {"FileType=0", "ActionOnVirus=D", "ActionOnInfectedFile=K", "AdminYN=0"});
  ts::Result r = Sweep({"copy/once.nsf"});
  // Back to N at once, or later tests would put copies of their documents into kdvlog.nsf too.
  Configure("OnDemand", {"ActionOnInfectedFile=N"});
  ASSERT_EQ(r.code, 0);
  int copies = 0;
  for (const json& d : server_->List("kdvlog.nsf")) {
    if (d.value("form", "") != "CopyMe") continue;
    ++copies;
    json copy = server_->Show("kdvlog.nsf", d["noteid"].get<std::string>());
    EXPECT_EQ(ts::ItemOf(copy, "I_Count")["value"], 2.0);
    EXPECT_EQ(Attachments(copy).size(), 2u);  // copied before anything was removed
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(DbSweep, ThousandAttachmentsAndMore) {
  // 1001 attachments: 999 get temporary names, the 1000th and 1001st are
  // findings of their own (not scanned), never a silent pass.
  const std::string dir = files_ + "/many";
  fs::create_directories(dir);
  std::vector<std::string> put = {"put", "many/a.nsf", "--form", "Many"};
  // All files are harmless and differ only in their number, so whatever is logged can come only
  // from the limit on attachments.
  for (int i = 1; i <= 1001; ++i) {
    const std::string f = dir + "/f" + std::to_string(i) + ".txt";
    ts::WriteFile(f, "clean file " + std::to_string(i) + "\n");
    put.push_back("--attach");
    put.push_back(f);
  }
  ASSERT_EQ(server_->Nsf({"create", "many/a.nsf"}).code, 0);
  ts::Result p = server_->Nsf(put);
  ASSERT_EQ(p.code, 0) << p.err;
  Configure("OnDemand", {"FileType=0", "ActionOnVirus=P", "AdminYN=0"});
  const int logs_before = CountForm("kdvlog.nsf", "Events");
  ts::Result r = Sweep({"many/a.nsf"});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("more than 999 attachments"), std::string::npos);
  // 1001 less 999 leaves two, each with a log document of its own. The closing line counts them as
  // not scanned and keeps the findings at 0.
  EXPECT_EQ(CountForm("kdvlog.nsf", "Events") - logs_before, 2);
  EXPECT_NE(r.out.find("999 attachments scanned, 0 findings, 2 not scanned"), std::string::npos) << r.out;
  // No temporary file is left behind.
  const fs::path temp = fs::path(server_->dir()) / "DBTEMP";
  // directory_iterator throws if DBTEMP is missing, so the directory has to be there as well as
  // empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 0);
}

TEST_F(DbSweep, LoadedByTheServerItsDocumentCannotBeDeleted) {
  // One document big enough to be in hand for a while: 400 attachments of
  // 256 KB each.
  const std::string dir = files_ + "/big";
  fs::create_directories(dir);
  std::string bytes(256 * 1024, '\0');
  uint64_t x = 88172645463325252ull;
  // Fills the buffer by xorshift from a fixed seed: the same bytes in each run, but hardly
  // compressible, so the 400 files together hold about 100 MB of real data.
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::vector<std::string> put = {"put", "big/a.nsf", "--form", "Big"};
  for (int i = 1; i <= 400; ++i) {
    const std::string f = dir + "/b" + std::to_string(i) + ".bin";
    // The first two bytes carry the file's number, so no two attachments are alike; 300 is stored
    // as 44 and 1, since 300 = 256 + 44.
    bytes[0] = static_cast<char>(i);
    bytes[1] = static_cast<char>(i >> 8);
    ts::WriteFile(f, bytes);
    put.push_back("--attach");
    put.push_back(f);
  }
  ASSERT_EQ(server_->Nsf({"create", "big/a.nsf"}).code, 0);
  ts::Result p = server_->Nsf(put);
  ASSERT_EQ(p.code, 0) << p.err;
  const std::string note = p.out.substr(0, p.out.find(' '));
  Configure("OnDemand", {"FileType=0", "ActionOnVirus=D", "AdminYN=0"});

  // Loaded by the server and not run through Sweep, which would return only after the scan; the
  // deletion below has to be tried while it is going on.
  ASSERT_EQ(server_->Nsf({"server", "load", "dbsweep", "big/a.nsf"}).code, 0);
  // The status line says which database and document are in hand.
  std::string status;
  ASSERT_TRUE(ts::WaitFor(
      [&] {
        status = server_->Nsf({"server", "status"}).out;
        // "0 of 1" together with the note's id means that the document is in hand and not yet
        // done. The path is accepted with either separator.
        return status.find("big\\a.nsf: 0 of 1 documents, in " + note) != std::string::npos ||
               status.find("big/a.nsf: 0 of 1 documents, in " + note) != std::string::npos;
      },
      20s))
      << status << server_->Log();
  // Another user tries the deletion while the scan holds the document. The Show that follows makes
  // sure the document is really still there, which the error code alone would not prove.
  ts::Result rm = server_->Nsf({"rm", "big/a.nsf", note}, "Other User/Org");
  EXPECT_NE(rm.code, 0) << "deleted while dbsweep was scanning it";
  EXPECT_TRUE(server_->Show("big/a.nsf", note).is_object());
  // Once the task has ended, the document is free again.
  ASSERT_TRUE(ts::WaitFor([&] { return server_->Log().find("DBsweep: 1 databases, 1 documents, 400 attachments") !=
                                       std::string::npos; },
                          120s))
      << server_->Log();
  // The closing line can be in the log while the process is still ending, so the deletion is
  // repeated only when the server has no such task any more.
  ASSERT_TRUE(ts::WaitFor([&] { return server_->TaskPid("dbsweep") == 0; }, 20s));
  EXPECT_EQ(server_->Nsf({"rm", "big/a.nsf", note}, "Other User/Org").code, 0);
}

// The server starts plansweep by itself at the time its Program document
// names; plansweep reads the scheduled form and scans what it lists.
TEST_F(DbSweep, AScheduledPlansweepIsStartedByTheServer) {
  ASSERT_EQ(server_->Nsf({"create", "sched/s.nsf"}).code, 0);
  ts::Result p = server_->Nsf({"put", "sched/s.nsf", "--form", "Doc", "--attach", files_ + "/eicar.com"});
  ASSERT_EQ(p.code, 0) << p.err;
  const std::string note = p.out.substr(0, p.out.find(' '));
  // ScanDatabase is written anew because the list test leaves apps\b.nsf in this form, and the log
  // line awaited below speaks of a single database.
  Configure("PrescheduledConfiguration", {"FileType=0", "ActionOnVirus=D", "AdminYN=0",
                                          "ScanDatabase=sched\\s.nsf", "ScanDatabaseDirectories="});
  // A few seconds ahead on the local clock.
  const std::time_t at = std::time(nullptr) + 4;
  std::tm t{};
  // --at gets a time of day without a date or zone. Adding the seconds before the conversion
  // carries over midnight: 23:59:58 becomes 00:00:02.
  localtime_r(&at, &t);
  char when[16];
  std::snprintf(when, sizeof when, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  ts::Result add = server_->Nsf({"program", "add", "plansweep", "--at", when});
  ASSERT_EQ(add.code, 0) << add.err;

  ASSERT_TRUE(ts::WaitFor([&] { return server_->Log().find("DBsweep: 1 databases, 1 documents") !=
                                       std::string::npos; },
                          60s))
      << server_->Log();
  // Scanned as the scheduled form says: the infected attachment is gone.
  EXPECT_TRUE(Attachments(server_->Show("sched/s.nsf", note)).empty());
  const std::string log = server_->Log();
  EXPECT_NE(log.find("plansweep"), std::string::npos) << log;
  // Takes the entry out again, so that it starts no further run beside later tests.
  ASSERT_EQ(server_->Nsf({"program", "rm", "plansweep"}).code, 0);
}

// A document whose attachment makes the engine crash ends the run; the
// server starts the task again with the same database, and the attachment
// is then a finding of its own, deleted and logged, and the run goes to its
// end. Scans that ran beside it first make the next run go one document at
// a time.
TEST_F(DbSweep, AnAttachmentThatMakesTheEngineFailIsAFindingWhenTheRunStartsAgain) {
  ASSERT_EQ(server_->Nsf({"create", "crash/a.nsf"}).code, 0);
  const std::string failing = files_ + "/failing.doc";
  ts::WriteFile(failing, std::string("A report that the engine cannot read: ") + kEngineFault + "\n");
  std::vector<std::string> notes;
  for (int i = 0; i < 6; ++i) {
    // Only the third document holds the failing file, the other five an infected one, so there is
    // ordinary work on both sides of it. clean.txt is on each document and must be the one
    // attachment left on each.
    const std::string file = i == 2 ? failing : files_ + "/eicar.com";
    ts::Result p = server_->Nsf({"put", "crash/a.nsf", "--form", "Doc", "--attach", file, "--attach",
                                 files_ + "/clean.txt"});
    ASSERT_EQ(p.code, 0) << p.err;
    notes.push_back(p.out.substr(0, p.out.find(' ')));
  }
  Configure("OnDemand", {"FileType=0", "ActionOnVirus=D", "ActionOnNonClean=", "AdminYN=0"});
  // The log's length before the load. Searching from here keeps the lines of earlier scans from
  // being taken for this one's.
  const std::size_t mark = server_->Log().size();
  ASSERT_EQ(server_->Nsf({"server", "load", "dbsweep", "crash/a.nsf"}).code, 0);
  ASSERT_TRUE(ts::WaitFor([&] { return server_->Log().find("DBsweep: 1 databases, 6 documents", mark) !=
                                       std::string::npos; },
                          120s))
      << server_->Log().substr(mark);
  const std::string log = server_->Log().substr(mark);
  // Signal 6 is SIGABRT, the way the engine fault ends the process that scans the file.
  EXPECT_NE(log.find("ended unexpectedly (killed by signal 6)"), std::string::npos) << log;
  // The next run must not give the attachment to the engine again, or it would end at the same
  // place.
  EXPECT_NE(log.find("it is not scanned again"), std::string::npos) << log;
  for (const std::string& note : notes)
    EXPECT_EQ(Attachments(server_->Show("crash/a.nsf", note)), std::vector<std::string>{"clean.txt"}) << note;
  // Counts the events for failing.doc alone. There must be exactly one, however often the task was
  // started, and its virus name marks it as unscanned, not as infected.
  int crash_logs = 0;
  for (const json& doc : server_->List("kdvlog.nsf")) {
    if (doc.value("form", "") != "Events") continue;
    const json event = server_->Show("kdvlog.nsf", doc["noteid"].get<std::string>());
    if (Text(event, "I_Infectfilename") != "failing.doc") continue;
    ++crash_logs;
    EXPECT_NE(Text(event, "I_VirusName").find("Unscanned.Crash"), std::string::npos) << event.dump(1);
  }
  EXPECT_EQ(crash_logs, 1);
  // Waits for the task to be gone, so that no scan is still running when the server is taken down.
  EXPECT_TRUE(ts::WaitFor([&] { return server_->TaskPid("dbsweep") == 0; }, 30s)) << server_->Log().substr(mark);
}

}  // namespace
