// The mail road end to end with real processes: mail sent with nsf into
// mail.box is held by the hook, scanned by mailsweep with the real engine,
// dealt with as configured, logged in kdvlog.nsf, reported, and delivered by
// the router to the recipient's mail file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/notes.h"
#include "support/support.h"
#include "support/zipfiles.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using ts::WriteZip;
using ts::ZipMembers;
using namespace std::chrono_literals;
using nlohmann::json;
using ts::Attachments;
using ts::Server;

// Runs one server for the whole suite and drives it from outside through nsf commands: each test
// sets MailConfiguration, sends or stores a mail, then polls mail files, kdvlog.nsf, the DIRTY
// directory or the server log until the expected result shows. Configuration, delivered mail and
// log documents carry over from test to test. Tests therefore set the items they depend on, use
// subjects of their own, and compare counts with those taken beforehand. Results come from other
// processes, so checks poll with a time limit, and a short sleep before a recount catches a
// duplicate that arrives late.
constexpr char kSender[] = "Sam Sender/Org";
// The leading space belongs to the mark: tests append it to the sent subject and compare the whole
// string, as in "crash case [VIRUS FOUND]".
constexpr char kMark[] = " [VIRUS FOUND]";
constexpr char kAlertSubject[] = "Keldor: virus found";

// Fixture whose server outlives the single test. googletest builds a new fixture object per test,
// so what the tests share is static and is made and freed by the suite functions.
class MailRoad : public ::testing::Test {
 protected:
  // A failed ASSERT only returns from this function, leaving prepared_ false. The server comes
  // first because the later nsf calls go through it, and its ready condition waits for mailsweep.
  static void SetUpTestSuite() {
    root_ = new ts::TempDir("mailroad");
    ASSERT_FALSE(root_->path().empty());
    fs::create_directories(root_->Sub("files"));
    Server::Options options;
    options.ready = Server::TaskReady("mailsweep");
    server_ = new Server(root_->Sub("data"), options);
    Server& s = *server_;
    ASSERT_TRUE(s.Start()) << s.Report();
    // Spelling out std::pair in the first element lets the list's type be deduced; the second
    // element is converted to it. "jdoe" yields mail/jdoe.nsf, the file the tests read.
    for (auto [name, shortname] : {std::pair{"Jane Doe/Org", "jdoe"}, {"Ann Admin/Org", "admin"}}) {
      ASSERT_EQ(s.Nsf({"create", std::string("mail/") + shortname + ".nsf"}).code, 0);
      ASSERT_EQ(s.Nsf({"person", "add", name, "--short", shortname, "--mailfile",
                       std::string("mail/") + shortname + ".nsf"}).code, 0);
    }
    ASSERT_EQ(s.Nsf({"group", "add", "Virus Admins", "Ann Admin/Org"}).code, 0);
    // AdminYN and MessagesUserGroup are the baseline that the alert counts in the RoadCase table
    // rest on; the table itself does not set them again.
    ts::Result r = s.Nsf({"config", "set", "MailConfiguration", "AdminYN=1",
                          "MessagesUserGroup=Virus Admins", "ActionOnInfectedFile=K", "FileType=0"});
    ASSERT_EQ(r.code, 0) << r.err;

    files_ = root_->Sub("files");
    ts::WriteFile(files_ + "/eicar.com", ts::Eicar());
    ts::WriteFile(files_ + "/clean.txt", "Minutes of the meeting.\n");
    // One clean and one infected member, so that a cleaned archive still has something to deliver.
    WriteZip(files_ + "/bundle.zip", {{"readme.txt", "Hello there.\n"}, {"eicar.com", ts::Eicar()}});
    // Must stay the last statement: any ASSERT above that fails returns before it, and SetUp then
    // fails each test instead of letting it run on a half-made server.
    prepared_ = true;
  }
  static void TearDownTestSuite() {
    // The server goes before the temporary directory, because its data directory lies inside it.
    delete server_;
    server_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  // Every case needs the prepared server; without it, each fails at once.
  void SetUp() override { ASSERT_TRUE(prepared_) << (server_ ? server_->Report() : ""); }

  // Sends a memo from kSender to Jane Doe and waits until it is delivered.
  json SendAndDeliver(const std::string& subject, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"mail", "send", "--to", "Jane Doe/Org", "--subject", subject,
                                     "--body", "Please see the attachment."};
    args.insert(args.end(), extra.begin(), extra.end());
    ts::Result r = server_->Nsf(args, kSender);
    // EXPECT and not ASSERT, here and below: the fatal macros return without a value and do not
    // compile in a function that returns json.
    EXPECT_EQ(r.code, 0) << r.err;
    json delivered;
    bool ok = ts::WaitFor(
        [&] {
          for (const json& doc : server_->List("mail/jdoe.nsf")) {
            std::string subj = doc.value("subject", "");
            // Matches the start of the subject, since an infected mail arrives with kMark
            // appended. A subject that begins another one must therefore be sent first: once "case
            // clean-zip" is delivered, a search for "case clean" could return that mail.
            if (subj.rfind(subject, 0) == 0) {
              delivered = server_->Show("mail/jdoe.nsf", doc["noteid"].get<std::string>());
              return true;
            }
          }
          return false;
        },
        20s);
    // On a timeout the result is still a null json, so callers have to check it before using its
    // fields.
    EXPECT_TRUE(ok) << "not delivered: " << subject << "\n" << server_->Log();
    return delivered;
  }

  static int CountForm(const std::string& db, const std::string& form) {
    int n = 0;
    for (const json& doc : server_->List(db)) n += doc.value("form", "") == form;
    return n;
  }
  // Compares the whole subject, unlike SendAndDeliver, so a caller looking for an infected mail
  // has to add kMark itself.
  static int CountSubject(const std::string& db, const std::string& subject) {
    int n = 0;
    for (const json& doc : server_->List(db)) n += doc.value("subject", "") == subject;
    return n;
  }
  // The directory need not exist before the first quarantine, and that counts as zero. Entries
  // directly inside it are counted, without descending.
  static int QuarantineFiles() {
    fs::path q = fs::path(server_->dir()) / "DIRTY";
    if (!fs::exists(q)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(q), fs::directory_iterator()));
  }

  static inline ts::TempDir* root_ = nullptr;
  static inline bool prepared_ = false;
  static inline std::string files_;
  static inline Server* server_ = nullptr;
};

// One row of the table. The last three numbers are increases caused by this row's mail, not
// totals, because earlier rows and tests leave their own documents and files behind.
struct RoadCase {
  const char* name;
  std::vector<std::string> settings;   // MailConfiguration items for this case
  std::vector<std::string> send;       // extra arguments of nsf mail send
  std::vector<std::string> delivered;  // attachment names the recipient gets
  bool marked;                         // subject carries the virus mark
  int logs;                            // virus log documents written
  int quarantined;                     // files added to the quarantine directory
  int alerts;                          // notifications to the administrators
};

TEST_F(MailRoad, EveryWayAndAction) {
  const std::string eicar = files_ + "/eicar.com";
  const std::string clean = files_ + "/clean.txt";
  const std::string bundle = files_ + "/bundle.zip";
  // The order matters where one name begins another: "clean" precedes "clean-zip" and "pass"
  // precedes "pass-all" (see SendAndDeliver). Under the same settings A and Q, bundle.zip is
  // cleaned and delivered with nothing quarantined, while a bare eicar.com cannot be cleaned,
  // falls to ActionOnNonClean and adds one quarantine file. The sealed mail is logged but neither
  // marked nor reported.
  const std::vector<RoadCase> cases = {
      {"clean", {"ActionOnVirus=A", "ActionOnNonClean=Q"}, {"--attach", clean}, {"clean.txt"}, false, 0, 0, 0},
      {"no-attachment", {"ActionOnVirus=A"}, {}, {}, false, 0, 0, 0},
      {"delete", {"ActionOnVirus=D"}, {"--attach", eicar, "--attach", clean}, {"clean.txt"}, true, 1, 0, 1},
      {"quarantine", {"ActionOnVirus=Q"}, {"--attach", eicar}, {}, true, 1, 1, 1},
      {"clean-zip", {"ActionOnVirus=A", "ActionOnNonClean=Q"}, {"--attach", bundle}, {"bundle.zip"}, true, 1, 0, 1},
      {"not-cleanable-quarantine", {"ActionOnVirus=A", "ActionOnNonClean=Q"}, {"--attach", eicar}, {}, true, 1, 1, 1},
      {"not-cleanable-delete", {"ActionOnVirus=A", "ActionOnNonClean=D"}, {"--attach", eicar}, {}, true, 1, 0, 1},
      {"not-cleanable-pass", {"ActionOnVirus=A", "ActionOnNonClean=P"}, {"--attach", eicar}, {"eicar.com"}, true, 1, 0, 1},
      {"pass", {"ActionOnVirus=P"}, {"--attach", eicar}, {"eicar.com"}, true, 1, 0, 1},
      {"encrypted", {"ActionOnVirus=D", "LogOnEncrypted=Y"}, {"--attach", eicar, "--seal"}, {"eicar.com"}, false, 1, 0, 0},
      {"pass-all", {"ActionOnVirus=D", "FileType=2"}, {"--attach", eicar}, {"eicar.com"}, false, 0, 0, 0},
  };
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Defaults come first and the row's items after them, so a later FileType=2 has to win over
    // FileType=0. Without the reset, LogOnEncrypted=Y from "encrypted" would still hold in
    // "pass-all". ActionOnVirus has no default here, so each row must give it.
    std::vector<std::string> set = {"config", "set", "MailConfiguration", "FileType=0", "LogOnEncrypted=N",
                                    "ActionOnNonClean="};
    set.insert(set.end(), c.settings.begin(), c.settings.end());
    ASSERT_EQ(server_->Nsf(set).code, 0);

    // Taken before the mail is sent; afterwards the scan could already have added to them.
    int logs_before = CountForm("kdvlog.nsf", "Events");
    int quarantine_before = QuarantineFiles();
    int alerts_before = CountSubject("mail/admin.nsf", kAlertSubject);

    std::string subject = std::string("case ") + c.name;
    json doc = SendAndDeliver(subject, c.send);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(Attachments(doc), c.delivered);
    std::string got_subject;
    for (const json& it : doc["items"])
      if (it["name"] == "Subject") got_subject = it["value"];
    EXPECT_EQ(got_subject, c.marked ? subject + kMark : subject);
    // A held mail has a RoutingState in mail.box; the delivered copy must not keep it.
    EXPECT_TRUE(ts::ItemOf(doc, "RoutingState").is_null());

    // The log, the quarantine and the administrators' notifications.
    EXPECT_TRUE(ts::WaitFor([&] { return CountForm("kdvlog.nsf", "Events") - logs_before == c.logs; }, 5s))
        << "log documents: " << CountForm("kdvlog.nsf", "Events") - logs_before;
    // Compared once without polling, after delivery and the log count. The alerts below are polled
    // because they are mails that have to reach the administrator's file themselves.
    EXPECT_EQ(QuarantineFiles() - quarantine_before, c.quarantined);
    EXPECT_TRUE(ts::WaitFor(
        [&] { return CountSubject("mail/admin.nsf", kAlertSubject) - alerts_before == c.alerts; }, 10s))
        << "alerts: " << CountSubject("mail/admin.nsf", kAlertSubject) - alerts_before;
  }
}

TEST_F(MailRoad, CleanedZipKeepsItsCleanMember) {
  ASSERT_EQ(server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=A", "ActionOnNonClean=Q",
                          "FileType=0"}).code, 0);
  json doc = SendAndDeliver("zip check", {"--attach", files_ + "/bundle.zip"});
  ASSERT_EQ(Attachments(doc), std::vector<std::string>{"bundle.zip"});
  std::string out = (fs::path(files_) / "delivered.zip").string();
  ASSERT_EQ(server_->Nsf({"extract", "mail/jdoe.nsf", doc["noteid"].get<std::string>(), "bundle.zip", out}).code, 0);
  // The exact list shows both halves: eicar.com is gone and readme.txt survived.
  EXPECT_EQ(ZipMembers(out), std::vector<std::string>{"readme.txt"});
}

// Crash safety: the mail task is killed while it works on a held mail (its
// event already taken); the restarted task's held-mail sweep brings the mail
// through, and it is delivered once, scanned.
TEST_F(MailRoad, MailTaskKilledWhileScanningDeliversOnce) {
  ASSERT_EQ(server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0",
                          "ActionOnNonClean="}).code, 0);
  // Large enough that extracting and scanning it takes a noticeable while.
  std::string big(48 << 20, '\0');
  // Fills about 50 million bytes with a repeatable pattern instead of zeros. Each byte is bits 13
  // to 20 of the product: index 0 gives 0x00, index 1 gives 0xBB.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  // At the very end, so a scan has to reach the last bytes to find it.
  big += ts::Eicar();
  const std::string path = files_ + "/big.bin";
  ts::WriteFile(path, big);

  // Kept to tell the restarted task from the killed one; 0 stands for not running.
  pid_t before = server_->TaskPid("mailsweep");
  ASSERT_NE(before, 0);
  ts::Result r = server_->Nsf({"mail", "send", "--to", "Jane Doe/Org", "--subject", "crash case",
                               "--attach", path}, kSender);
  ASSERT_EQ(r.code, 0) << r.err;
  // The kill has to land during the scan. Killing sooner would only show that a waiting mail
  // survives, not one already taken up.
  bool busy = ts::WaitFor(
      [&] { return server_->Nsf({"server", "status"}).out.find("Scanning") != std::string::npos; }, 20s);
  ASSERT_TRUE(busy) << "the mail task never took the mail up";
  // SIGKILL cannot be caught, so the task gets no chance to put the mail back or tidy up.
  ASSERT_EQ(kill(before, SIGKILL), 0);
  // Shows that the mail had not already come through before the kill, which would make the rest
  // prove nothing.
  EXPECT_EQ(CountSubject("mail/jdoe.nsf", std::string("crash case") + kMark), 0);

  ASSERT_TRUE(ts::WaitFor([&] { pid_t p = server_->TaskPid("mailsweep"); return p != 0 && p != before; }, 30s))
      << "mailsweep was not restarted\n" << server_->Log();
  ASSERT_TRUE(ts::WaitFor([&] { return CountSubject("mail/jdoe.nsf", std::string("crash case") + kMark) == 1; },
                            60s))
      << server_->Log();
  // The poll above ends as soon as one copy is there; the pause gives a second copy time to show
  // up before the recount.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountSubject("mail/jdoe.nsf", std::string("crash case") + kMark), 1);
  for (const json& doc : server_->List("mail/jdoe.nsf")) {
    if (doc.value("subject", "") == std::string("crash case") + kMark) {
      EXPECT_TRUE(Attachments(server_->Show("mail/jdoe.nsf", doc["noteid"].get<std::string>())).empty());
    }
  }
  EXPECT_TRUE(server_->List("mail.box").empty()) << "mail left in mail.box";
}

// An embedded object: its storage index names two hidden parts that only
// together hold the test virus. The object is found and removed; the index
// attachment stays.
TEST_F(MailRoad, InfectedEmbeddedObjectIsRemoved) {
  ASSERT_EQ(server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0",
                          "ActionOnNonClean="}).code, 0);
  const std::string eicar = ts::Eicar();
  // Cut after 30 characters so that neither part contains the whole test string; only the joined
  // object can be detected.
  ts::WriteFile(files_ + "/OBJPART1", eicar.substr(0, 30));
  ts::WriteFile(files_ + "/OBJPART2", eicar.substr(30));
  std::string index(32, 'H');
  // The terminators are added as single characters because a literal with embedded zeros would end
  // at the first one. After 32 filler bytes the first name is at 32..39, two zeros at 40 and 41,
  // the second name at 42..49 and a zero at 50: 51 bytes in all.
  index += std::string("OBJPART1") + '\0' + '\0' + "OBJPART2" + '\0';
  ts::WriteFile(files_ + "/OBJINDEX", index);
  // The storage name sits at bytes 50..57 of the item value, counted from
  // its type word: characters 48..55 of a text item.
  std::string info = std::string(48, '.') + "OBJINDEX" + std::string(24, '.');
  int logs_before = CountForm("kdvlog.nsf", "Events");
  // Stored directly into mail.box, since nsf mail send does not write $OLEOBJINFO. The recipient
  // lists must then be given by hand for the router.
  ts::Result r = server_->Nsf({"put", "mail.box", "--form", "Memo", "Subject=embedded case",
                               "From=" + std::string(kSender), "$OLEOBJINFO=" + info,
                               "--list", "Recipients=Jane Doe/Org", "--list", "SendTo=Jane Doe/Org",
                               "--attach", files_ + "/OBJINDEX", "--attach", files_ + "/OBJPART1",
                               "--attach", files_ + "/OBJPART2"},
                              kSender);
  ASSERT_EQ(r.code, 0) << r.err;
  json doc;
  ASSERT_TRUE(ts::WaitFor(
      [&] {
        for (const json& d : server_->List("mail/jdoe.nsf"))
          if (d.value("subject", "").rfind("embedded case", 0) == 0) {
            doc = server_->Show("mail/jdoe.nsf", d["noteid"].get<std::string>());
            return true;
          }
        return false;
      },
      20s))
      << server_->Log();
  EXPECT_EQ(Attachments(doc), std::vector<std::string>{"OBJINDEX"});
  // Two parts are removed, yet one log document is expected: the object counts as a single
  // finding.
  EXPECT_TRUE(ts::WaitFor([&] { return CountForm("kdvlog.nsf", "Events") == logs_before + 1; }, 5s));
}

// With RecepientYN every recipient of an infected mail gets one
// notification of its own; without AdminYN the administrators get none.
TEST_F(MailRoad, EachRecipientIsNotifiedOnce) {
  ASSERT_EQ(server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "FileType=0",
                          "ActionOnNonClean=", "RecepientYN=1", "AdminYN=0",
                          "MessagesRecepient=A virus was removed from a mail to you."}).code, 0);
  int jane_before = CountSubject("mail/jdoe.nsf", kAlertSubject);
  // Ann is both a recipient and the only member of Virus Admins, so an administrators' alert sent
  // despite AdminYN=0 would show up as a second one in her file.
  int ann_before = CountSubject("mail/admin.nsf", kAlertSubject);
  ts::Result r = server_->Nsf({"mail", "send", "--to", "Jane Doe/Org;Ann Admin/Org", "--subject",
                               "to two", "--attach", files_ + "/eicar.com"}, kSender);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string marked = std::string("to two") + kMark;
  EXPECT_TRUE(ts::WaitFor([&] {
    return CountSubject("mail/jdoe.nsf", marked) == 1 && CountSubject("mail/admin.nsf", marked) == 1;
  }, 20s)) << server_->Log();
  EXPECT_TRUE(ts::WaitFor([&] {
    return CountSubject("mail/jdoe.nsf", kAlertSubject) == jane_before + 1 &&
           CountSubject("mail/admin.nsf", kAlertSubject) == ann_before + 1;
  }, 20s)) << server_->Log();
  // The poll stops at the first match; waiting and counting again catches a surplus alert.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountSubject("mail/jdoe.nsf", kAlertSubject), jane_before + 1);
  EXPECT_EQ(CountSubject("mail/admin.nsf", kAlertSubject), ann_before + 1);
  // Puts back the suite's baseline, because tests that run later on this server expect
  // administrators to be alerted and recipients not.
  ASSERT_EQ(server_->Nsf({"config", "set", "MailConfiguration", "RecepientYN=0", "AdminYN=1"}).code, 0);
}

// Events that name no mail, put on the mail task's queue by this process:
// a text without three separators, and a record longer than its block.
TEST_F(MailRoad, BadEventsAreLoggedAndDropped) {
  // Attaches this test process to the server's data directory so that it can use the event queue
  // itself; NotesTerm at the end closes the session again.
  ASSERT_EQ(NotesInitDataDir(server_->dir().c_str(), "Keldor/Server"), NOERROR);
  // Passes the true size of the record, whatever length the record announces inside, so the two
  // can be made to disagree.
  auto put = [](const std::string& record) {
    TIMEDATE zero{};
    return EventQueuePut("MAIL_EVENT_QUEUE", nullptr, 6, 5, &zero, TYPE_TEXT,
                         static_cast<WORD>(record.size()), record.data());
  };
  // Builds a two-byte length, low byte first, then the text and a closing zero. The text "1;2;3"
  // with 5 gives 05 00, five characters and 00: eight bytes. The announced length has to fit in 16
  // bits.
  auto record = [](const std::string& text, std::size_t announced) {
    std::string r;
    r += static_cast<char>(announced & 0xFF);
    r += static_cast<char>(announced >> 8);
    r += text;
    r += '\0';
    return r;
  };
  // The task shows Ready before its queue is made: wait for the queue.
  ASSERT_TRUE(ts::WaitFor([&] { return put(record("1;2;3", 5)) == NOERROR; }, 10s));
  EXPECT_TRUE(ts::WaitFor(
      [] { return server_->Log().find("Mailsweep has found an invalid Document identification") !=
                  std::string::npos; }, 10s)) << server_->Log();
  // Here the text has its three separators and the length is wrong: 400 is written as 90 01 in a
  // record of ten bytes. That the task answers this one too shows that it went on after the first
  // bad event.
  ASSERT_EQ(put(record("1;2;3;4", 400)), NOERROR);
  EXPECT_TRUE(ts::WaitFor([] { return server_->Log().find("Queue is damaged !!") != std::string::npos; }, 10s))
      << server_->Log();
  NotesTerm();
}

}  // namespace
