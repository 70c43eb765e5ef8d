// Mail from outside, end to end: notesd starts smtpgate because notes.ini
// names SMTPListen; real clients from Debian (swaks, Python's smtplib) speak
// SMTP to it on a loopback port; the memo goes through the hold and the scan
// of mailsweep and the router delivers it into the recipient's mail file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "support/zipfiles.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;
using ts::WriteZip;
using ts::ZipMembers;
using ts::FreePort;
using namespace std::chrono_literals;
using nlohmann::json;

// An item's value as one string to compare: "" when the item is missing, strings as they are,
// lists joined with ";" and other values as JSON. So ["a", 2] gives "a;2".
std::string Text(const json& doc, const std::string& item) {
  json it = ts::ItemOf(doc, item);
  if (it.is_null()) return "";
  const json& v = it["value"];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const json& e : v) out += (out.empty() ? "" : ";") + (e.is_string() ? e.get<std::string>() : e.dump());
    return out;
  }
  return v.dump();
}

// One server, one listener and two mail files serve the whole suite, because starting them is slow
// compared with a session. Memos therefore pile up across tests, and each test must use a subject
// of its own to find its mail. Configuration changes also last into the tests that follow.
class SmtpGate : public ::testing::Test {
 protected:
  // The certificate and the port come first because the settings name them, and the settings must
  // be written before the server starts. An ASSERT that fails here merely leaves this function, so
  // prepared_ is set on the last line and tells SetUp whether all of it was done.
  static void SetUpTestSuite() {
    root_ = new ts::TempDir("smtpgate");
    ASSERT_FALSE(root_->path().empty());
    files_ = root_->Sub("files");
    fs::create_directories(files_);
    // A self-signed certificate for STARTTLS, made here.
    ts::Result cert = ts::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               files_ + "/key.pem", "-out", files_ + "/cert.pem", "-days", "2", "-subj",
                               "/CN=mx.org.example"});
    ASSERT_EQ(cert.code, 0) << cert.err;
    port_ = FreePort();
    const std::string data = root_->Sub("data");
    // The limits are small so that tests can pass them cheaply: a fourth recipient, a 400000-byte
    // attachment and a fourth connection are each too much.
    ts::WriteServerSettings(data, "mailsweep",
                            {"SMTPListen=127.0.0.1:" + std::to_string(port_), "SMTPDomain=org.example",
                             "SMTPHostName=mx.org.example", "SMTPMaxRecipients=3", "SMTPMaxMessageSize=300000", "SMTPMaxConnectionsPerClient=3", "SMTPPostmaster=Ann Admin/Org",
                             "SMTPTLSCertificate=" + files_ + "/cert.pem", "SMTPTLSKey=" + files_ + "/key.pem"});
    ts::Server::Options options;
    // Both tasks must be up: smtpgate to take the mail, mailsweep to scan it before delivery.
    // Waiting for one alone could let the first test begin too early.
    options.ready = [](const ts::Server& s) {
      return ts::Server::TaskReady("mailsweep")(s) && ts::Server::TaskReady("smtpgate")(s);
    };
    server_ = new ts::Server(data, options);
    ts::Server& s = *server_;
    ASSERT_TRUE(s.Start()) << s.Report();
    ASSERT_EQ(s.Nsf({"create", "mail/jdoe.nsf"}).code, 0);
    ASSERT_EQ(s.Nsf({"create", "mail/ann.nsf"}).code, 0);
    ASSERT_EQ(s.Nsf({"person", "add", "Jane Doe/Org", "--short", "jdoe", "--mailfile", "mail/jdoe.nsf",
                     "--internet", "jane.doe@example.net"}).code, 0);
    ASSERT_EQ(s.Nsf({"person", "add", "Ann Admin/Org", "--short", "ann", "--mailfile", "mail/ann.nsf"}).code, 0);
    // Under these settings an infected zip arrives without its infected member and no sender
    // notice is made; NoBackscatterToNullOrAutoSubmittedSenders later replaces them.
    ASSERT_EQ(s.Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=A", "ActionOnNonClean=Q", "FileType=0",
                     "SenderYN=0", "AdminYN=0"}).code, 0);
    ts::WriteFile(files_ + "/minutes.txt", "Minutes of the meeting.\n");
    // One clean and one infected member, so that a test can tell cleaning the zip from dropping
    // it.
    WriteZip(files_ + "/bundle.zip", {{"readme.txt", "Hello there.\n"}, {"eicar.com", ts::Eicar()}});
    prepared_ = true;
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, which holds the data it is working on.
    delete server_;
    server_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  // Fails each test with the server's report when the suite's setup broke off, before a test body
  // can use a null server_.
  void SetUp() override { ASSERT_TRUE(prepared_) << (server_ ? server_->Report() : ""); }

  // Runs swaks against the listener with the common options first and the test's own after them.
  // Error output is merged into `out`, so the tests search the whole transcript in one place. The
  // 60 s limit on the process lies well above swaks' own 20 s timeout.
  static ts::Result Swaks(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(port_),
                                    "--helo", "client.example", "--timeout", "20"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    ts::RunOptions o;
    o.timeout = 60s;
    o.merge_err = true;
    return ts::Run(cmd, o);
  }

  // The delivered memo in a mail file whose subject starts with `subject`.
  static json Delivered(const std::string& file, const std::string& subject,
                        std::chrono::milliseconds limit = 30s) {
    // Stays null when the time runs out, which is how callers see that nothing came. A check that
    // a memo is absent thus waits for its full limit, and such callers pass a short one.
    json found;
    ts::WaitFor(
        [&] {
          for (const json& doc : server_->List(file)) {
            // rfind at position 0 can match at the start alone, so this is a prefix test: "plain"
            // would match "plain session", but "session" would not. Subjects must not be prefixes
            // of one another within a mail file.
            if (doc.value("subject", "").rfind(subject, 0) == 0) {
              // The list entry serves to find the memo; Show fetches the document with the items
              // the tests look at.
              found = server_->Show(file, doc["noteid"].get<std::string>());
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Static because gtest makes a new fixture object for each test, while the server has to outlive
  // them all.
  static inline ts::TempDir* root_ = nullptr;
  static inline ts::Server* server_ = nullptr;
  static inline std::string files_;
  static inline int port_ = 0;
  static inline bool prepared_ = false;
};

// Follows a plain message with an attachment from the SMTP reply to the stored memo, and checks
// how envelope, headers and body turn into items.
TEST_F(SmtpGate, SwaksPlainSessionIsDeliveredAsAMemo) {
  ts::Result r = Swaks({"--from", "sam@outside.example", "--to", "jdoe@org.example", "--header",
                        "Subject: plain session", "--header", "To: Jane Doe <jdoe@org.example>", "--body",
                        "Hello Jane,\nthe minutes are attached.", "--attach", "@" + files_ + "/minutes.txt"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("250 2.0.0 Ok: queued as"), std::string::npos) << r.out;
  json doc = Delivered("mail/jdoe.nsf", "plain session");
  ASSERT_TRUE(doc.is_object()) << server_->Log();
  // The answer names the memo as the server's tools name it.
  std::size_t at = r.out.find("queued as ");
  ASSERT_NE(at, std::string::npos);
  // "queued as " is 10 characters long and the id after it 32, so the sender's transcript leads
  // straight to the memo.
  EXPECT_EQ(r.out.substr(at + 10, 32), doc.value("unid", ""));
  EXPECT_EQ(Text(doc, "Form"), "Memo");
  EXPECT_EQ(Text(doc, "From"), "sam@outside.example");
  // SendTo keeps the To header as written, while Recipients holds the person's name that the
  // envelope address was resolved to.
  EXPECT_EQ(Text(doc, "SendTo"), "Jane Doe <jdoe@org.example>");
  EXPECT_EQ(Text(doc, "Recipients"), "Jane Doe/Org");
  EXPECT_EQ(Text(doc, "SMTPOriginator"), "sam@outside.example");
  EXPECT_NE(Text(doc, "Body").find("the minutes are attached."), std::string::npos) << Text(doc, "Body");
  EXPECT_EQ(ts::Attachments(doc), std::vector<std::string>{"minutes.txt"});
  EXPECT_FALSE(ts::ItemOf(doc, "PostedDate").is_null());
  // A memo that reached its mail file no longer carries its routing item.
  EXPECT_TRUE(ts::ItemOf(doc, "RoutingState").is_null());
}

// Covers two things in one session: the change to TLS, and a recipient found by the internet
// address of the person document although its domain is not the SMTPDomain.
TEST_F(SmtpGate, StartTlsAndInternetAddress) {
  ts::Result r = Swaks({"--tls", "--from", "sam@outside.example", "--to", "jane.doe@example.net", "--header",
                        "Subject: over tls"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The hyphen after 250 marks a line in the middle of the EHLO reply, so this is the offer of
  // STARTTLS and not the answer to it.
  EXPECT_NE(r.out.find("250-STARTTLS"), std::string::npos);
  EXPECT_NE(r.out.find("TLS started"), std::string::npos) << r.out;
  json doc = Delivered("mail/jdoe.nsf", "over tls");
  ASSERT_TRUE(doc.is_object()) << server_->Log();
  // The session's encryption is also recorded on the memo, not just seen by the client.
  EXPECT_NE(Text(doc, "SMTPReceived").find("with TLS"), std::string::npos);
}

// Postmaster, which every mail server takes mail for, goes to whom the
// settings name; so does <Postmaster> without a domain.
TEST_F(SmtpGate, PostmasterGoesToTheNamedAdministrator) {
  // The two forms differ in letter case as well as in the domain. Each goes into its subject, so
  // the second round cannot be satisfied by the memo of the first.
  for (const char* to : {"postmaster@org.example", "Postmaster"}) {
    SCOPED_TRACE(to);
    ts::Result r = Swaks({"--from", "sam@outside.example", "--to", to, "--header",
                          std::string("Subject: for postmaster ") + to});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Delivered("mail/ann.nsf", std::string("for postmaster ") + to).is_object()) << server_->Log();
  }
}

// One transaction with two recipients, its commands sent without waiting for each reply, must end
// as a memo in both mail files.
TEST_F(SmtpGate, PipelinedSessionWithTwoRecipients) {
  ts::Result r = Swaks({"--pipeline", "--from", "sam@outside.example", "--to", "jdoe@org.example,ann@org.example",
                        "--header", "Subject: pipelined"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Delivered("mail/jdoe.nsf", "pipelined").is_object());
  EXPECT_TRUE(Delivered("mail/ann.nsf", "pipelined").is_object());
}

// Each refusal with the reply a sender can act on; nothing is stored.
TEST_F(SmtpGate, Refusals) {
  std::string big = files_ + "/big.bin";
  // 400000 bytes lie above the 300000 of SMTPMaxMessageSize even before the attachment is encoded
  // for mail.
  ts::WriteFile(big, std::string(400000, 'b'));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* reply;
  } cases[] = {
      {"relay", {"--to", "someone@elsewhere.example"}, "550 5.7.1"},
      {"unknown user", {"--to", "nobody@org.example"}, "550 5.1.1"},
      {"too large", {"--to", "jdoe@org.example", "--attach", "@" + big}, "552 5.3.4"},
      {"too many recipients",
       {"--to", "jdoe@org.example,ann@org.example,jane.doe@example.net,jdoe@org.example"}, "452 4.5.3"},
  };
  // The last case names four recipients where three are allowed. Its addresses are all deliverable
  // ones, so the 452 can come from the count alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--from", "sam@outside.example", "--header",
                                     std::string("Subject: refused ") + c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ts::Result r = Swaks(args);
    // The reply text is what counts here; swaks' exit code is not looked at.
    EXPECT_NE(r.out.find(c.reply), std::string::npos) << r.out;
  }
  // One second each, since an absent memo uses up the whole limit.
  EXPECT_TRUE(Delivered("mail/jdoe.nsf", "refused relay", 1s).is_null());
  EXPECT_TRUE(Delivered("mail/jdoe.nsf", "refused too large", 1s).is_null());
}

// Raw bytes over a socket: a bare LF before the dot must not end the
// message, so the "second message" inside it is never taken as one.
TEST_F(SmtpGate, BareLfSmugglingIsRefused) {
  // After "hi" comes a bare LF, then ".\r\n". A server that took this as the end of the data would
  // run the rest as a second transaction. The whole text goes out in one call, so no reply comes
  // between the two parts. The script's reply() skips lines such as "250-..." and returns at the
  // one with a space after the code.
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "f=s.makefile('rb')\n"
      "def reply():\n"
      "    while True:\n"
      "        l=f.readline().decode()\n"
      "        if len(l)<4 or l[3]==' ': return l.strip()\n"
      "reply()\n"
      "for c in ['EHLO c.example','MAIL FROM:<sam@outside.example>','RCPT TO:<jdoe@org.example>','DATA']:\n"
      "    s.sendall((c+'\\r\\n').encode()); print(reply())\n"
      "s.sendall(b'Subject: outer\\r\\n\\r\\nhi\\n.\\r\\nMAIL FROM:<evil@outside.example>\\r\\n"
      "RCPT TO:<jdoe@org.example>\\r\\nDATA\\r\\nSubject: smuggled\\r\\n\\r\\nx\\r\\n.\\r\\n')\n"
      "print(reply())\n"
      "s.sendall(b'QUIT\\r\\n'); print(reply())\n";
  ts::WriteFile(files_ + "/smuggle.py", script);
  ts::Result r = ts::Run({"/usr/bin/python3", files_ + "/smuggle.py", std::to_string(port_)});
  ASSERT_EQ(r.code, 0) << r.err;
  // Shows that DATA was accepted, so the refusal that follows concerns the message and not an
  // earlier command.
  EXPECT_NE(r.out.find("354"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("554 5.5.2"), std::string::npos) << r.out;
  // The answer to QUIT comes directly after the 554. Had the embedded lines been run as commands,
  // their replies would be read here in its place.
  EXPECT_NE(r.out.find("221"), std::string::npos) << r.out;
  // Neither half may arrive: the inner message must not exist and the outer one was refused as a
  // whole.
  EXPECT_TRUE(Delivered("mail/jdoe.nsf", "smuggled", 2s).is_null());
  EXPECT_TRUE(Delivered("mail/jdoe.nsf", "outer", 1s).is_null());
}

// One client address holds at most SMTPMaxConnectionsPerClient connections
// at once; the next is told to come back later, and may once one ends.
TEST_F(SmtpGate, ConnectionsPerClientAreLimited) {
  // Keeping the sockets in `held` keeps the three connections open while the fourth is tried.
  // After one is closed the script tries up to 50 times, 0.1 s apart, because the server may
  // notice the close a little later than the client makes it.
  const std::string script =
      "import socket,sys\n"
      "def conn():\n"
      "    s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "    return s,s.makefile('rb').readline().decode().strip()\n"
      "held=[conn() for i in range(3)]\n"
      "extra=conn()\n"
      "print([g[:3] for _,g in held], extra[1][:9])\n"
      "held[0][0].close()\n"
      "import time\n"
      "for i in range(50):\n"
      "    s,g=conn()\n"
      "    if g.startswith('220'): break\n"
      "    time.sleep(0.1)\n"
      "print(g[:3])\n";
  ts::WriteFile(files_ + "/limit.py", script);
  ts::Result r = ts::Run({"/usr/bin/python3", files_ + "/limit.py", std::to_string(port_)});
  ASSERT_EQ(r.code, 0) << r.err;
  // Compares the full output: three greetings, the refusal of the fourth with its first 9
  // characters ("421 4.7.0"), then a greeting once a place is free.
  EXPECT_EQ(r.out, "['220', '220', '220'] 421 4.7.0\n220\n");
}

// Python's smtplib sends an infected zip; the recipient gets it cleaned (the
// infected member taken out) as the configuration says.
TEST_F(SmtpGate, InfectedZipFromSmtplibArrivesCleaned) {
  // send_message takes the envelope addresses from the headers, so this also shows a From with a
  // display name, which the swaks session does not.
  const std::string script =
      "import smtplib,sys\n"
      "from email.message import EmailMessage\n"
      "m=EmailMessage()\n"
      "m['From']='Sam Sender <sam@outside.example>'\n"
      "m['To']='jdoe@org.example'\n"
      "m['Subject']='zip over smtp'\n"
      "m.set_content('See the bundle.')\n"
      "m.add_attachment(open(sys.argv[2],'rb').read(),maintype='application',subtype='zip',filename='bundle.zip')\n"
      "with smtplib.SMTP('127.0.0.1',int(sys.argv[1])) as s:\n"
      "    s.send_message(m)\n";
  ts::WriteFile(files_ + "/send_zip.py", script);
  ts::Result r = ts::Run({"/usr/bin/python3", files_ + "/send_zip.py", std::to_string(port_), files_ + "/bundle.zip"});
  ASSERT_EQ(r.code, 0) << r.err;
  json doc = Delivered("mail/jdoe.nsf", "zip over smtp");
  ASSERT_TRUE(doc.is_object()) << server_->Log();
  EXPECT_EQ(Text(doc, "From"), "Sam Sender <sam@outside.example>");
  // The attachment keeps its name though its content was changed, so the zip has to be extracted
  // to see what was done.
  ASSERT_EQ(ts::Attachments(doc), std::vector<std::string>{"bundle.zip"});
  EXPECT_NE(Text(doc, "Subject").find("zip over smtp"), std::string::npos);
  std::string out = files_ + "/delivered.zip";
  ASSERT_EQ(server_->Nsf({"extract", "mail/jdoe.nsf", doc["noteid"].get<std::string>(), "bundle.zip", out}).code, 0);
  // The clean member must survive; an empty or missing zip would mean that more than the infected
  // member was removed.
  EXPECT_EQ(ZipMembers(out), std::vector<std::string>{"readme.txt"});
}

// The 250 comes only once the memo is in mail.box: a task killed right
// after it loses nothing, and the server starts it again.
TEST_F(SmtpGate, KilledRightAfterTheAnswerLosesNothing) {
  // Kept for comparison: a different pid later proves a new process. 0 means that no such task
  // runs, and a signal to 0 would hit the script's own process group.
  pid_t before = server_->TaskPid("smtpgate");
  ASSERT_NE(before, 0);
  // data() returns once the reply to the message is in, and the same script then kills the task at
  // once, which keeps the gap as small as it can be. SIGKILL cannot be caught, so the task has no
  // chance to save anything on its way out.
  const std::string script =
      "import smtplib,sys,os,signal\n"
      "s=smtplib.SMTP('127.0.0.1',int(sys.argv[1]))\n"
      "s.ehlo('c.example')\n"
      "s.mail('sam@outside.example'); s.rcpt('jdoe@org.example')\n"
      "code,_=s.data(b'Subject: kill after 250\\r\\n\\r\\nstill here\\r\\n')\n"
      "os.kill(int(sys.argv[2]),signal.SIGKILL)\n"
      "print(code)\n";
  ts::WriteFile(files_ + "/kill.py", script);
  ts::Result r = ts::Run({"/usr/bin/python3", files_ + "/kill.py", std::to_string(port_), std::to_string(before)});
  ASSERT_EQ(r.code, 0) << r.err;
  // The script prints the code after the kill, so a reply other than 250 fails here instead of as
  // a missing memo.
  EXPECT_EQ(r.out, "250\n");
  json doc = Delivered("mail/jdoe.nsf", "kill after 250");
  ASSERT_TRUE(doc.is_object()) << server_->Log();
  EXPECT_NE(Text(doc, "Body").find("still here"), std::string::npos);
  // Asks for a new pid and for readiness together. The tests after this one use the same port and
  // need the listener back.
  EXPECT_TRUE(ts::WaitFor([&] {
    pid_t p = server_->TaskPid("smtpgate");
    return p != 0 && p != before && ts::Server::TaskReady("smtpgate")(*server_);
  }, 30s)) << "smtpgate was not started again\n" << server_->Log();
}

}  // namespace

namespace {

// Notices about an infected mail go to its sender as configured, but not
// to a null sender or for mail marked Auto-Submitted from outside: those
// are logged as not sent. The plain outside sender shows the notice is
// really made when allowed.
TEST_F(SmtpGate, NoBackscatterToNullOrAutoSubmittedSenders) {
  // Turns sender notices on for this test. The shared server keeps the setting, so tests defined
  // after this one run with it too.
  ASSERT_EQ(server_->Nsf({"config", "set", "MailConfiguration", "ActionOnVirus=D", "ActionOnNonClean=",
                          "SenderYN=1", "MessagesSender=A mail of yours carried a virus."}).code, 0);
  const std::string eicar = files_ + "/eicar.com";
  ts::WriteFile(eicar, ts::Eicar());
  struct Case {
    const char* subject;
    const char* envelope;  // MAIL FROM
    const char* from;      // header From, to whom a notice would go
    std::vector<std::string> extra;
    bool notice;
  } cases[] = {
      {"bounce with virus", "<>", "MAILER-DAEMON@outside.example", {}, false},
      {"auto reply with virus", "robot@outside.example", "robot@outside.example",
       {"--header", "Auto-Submitted: auto-replied"}, false},
      {"person with virus", "sam@outside.example", "sam@outside.example", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    std::vector<std::string> args = {"--from", c.envelope, "--to", "jdoe@org.example", "--header",
                                     std::string("Subject: ") + c.subject, "--header",
                                     std::string("From: ") + c.from, "--attach", "@" + eicar};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ts::Result r = Swaks(args);
    ASSERT_EQ(r.code, 0) << r.out;
    // Each mail is awaited before the next is sent, so all three have passed the scan before
    // notices are counted.
    ASSERT_TRUE(Delivered("mail/jdoe.nsf", c.subject).is_object()) << server_->Log();
  }
  // Counts the notices addressed to `who` that lie in mail.box. Each document is fetched in full,
  // because the recipient is compared through its SendTo item.
  auto notices_to = [&](const std::string& who) {
    int n = 0;
    for (const json& doc : server_->List("mail.box")) {
      json full = server_->Show("mail.box", doc["noteid"].get<std::string>());
      if (Text(full, "Subject") == "Keldor: virus found" && Text(full, "SendTo") == who) ++n;
    }
    return n;
  };
  // The permitted notice is awaited first. It belongs to the last mail sent, so once it is there
  // the zero counts below are more than a matter of looking too soon. Comparing with 1 also
  // catches a notice made twice.
  EXPECT_TRUE(ts::WaitFor([&] { return notices_to("sam@outside.example") == 1; }, 10s)) << server_->Log();
  EXPECT_EQ(notices_to("MAILER-DAEMON@outside.example"), 0);
  EXPECT_EQ(notices_to("robot@outside.example"), 0);
  const std::string log = server_->Log();
  // The log must give the reason as well, which tells a notice held back on purpose from one that
  // was lost.
  EXPECT_NE(log.find("Notification to the sender MAILER-DAEMON@outside.example not sent: the mail came from "
                     "outside with a null sender"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Notification to the sender robot@outside.example not sent: the mail came from outside "
                     "marked Auto-Submitted: auto-replied"),
            std::string::npos)
      << log;
}

}  // namespace

namespace {

// A private Postfix on loopback ports, relaying everything to the listener:
// its own configuration and queue in a directory of the test, started and
// stopped by the test (never the system's mail service).
class PrivatePostfix {
 public:
  // Builds the directories and both configuration files, then starts Postfix on `port` with
  // `relayPort` as its next hop. A constructor cannot use ASSERT, so the result of the start is
  // kept for the test to check through started().
  PrivatePostfix(int port, int relayPort) : dir_("smtpgate-postfix") {
    // Postfix's daemons run as the postfix user and must reach their queue.
    chmod(dir_.path().c_str(), 0755);
    conf_ = dir_.Sub("conf");
    fs::create_directories(conf_);
    fs::create_directories(dir_.Sub("queue"));
    fs::create_directories(dir_.Sub("data"));
    // Postfix wants its data directory owned by the mail_owner account; changing the owner takes
    // root, which the test checks for before it makes this object.
    ts::Run({"/bin/chown", "postfix", dir_.Sub("data")});
    const std::string d = dir_.path();
    // With mydestination empty nothing counts as local and all mail goes to relayhost, whose
    // brackets turn off the MX lookup. The TLS level "may" encrypts when the next hop offers it
    // and accepts the self-signed certificate. The short queue times bring a retry within a second
    // or two.
    ts::WriteFile(conf_ + "/main.cf",
                  "compatibility_level = 3.6\n"
                  "queue_directory = " + d + "/queue\n"
                  "data_directory = " + d + "/data\n"
                  "command_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
                  "meta_directory = /etc/postfix\nshlib_directory = /usr/lib/postfix\n"
                  "mail_owner = postfix\nsetgid_group = postdrop\n"
                  "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
                  "myhostname = relay.test.example\nmydomain = test.example\nmyorigin = test.example\n"
                  "mydestination =\nrelayhost = [127.0.0.1]:" + std::to_string(relayPort) + "\n"
                  "mynetworks = 127.0.0.0/8\nsmtpd_relay_restrictions = permit_mynetworks, reject\n"
                  "alias_maps =\nalias_database =\nlocal_recipient_maps =\nsmtputf8_enable = no\nbiff = no\n"
                  "maillog_file_prefixes = " + d + "\nmaillog_file = " + d + "/postfix.log\n"
                  "smtp_tls_security_level = may\nsmtp_tls_loglevel = 1\n"
                  "queue_run_delay = 1s\nminimal_backoff_time = 1s\nmaximal_backoff_time = 2s\n");
    // The smtpd entry names the loopback address along with the port, so Postfix listens nowhere
    // else. The n in the chroot column of the entries keeps the daemons out of a chroot, which
    // would need system files copied into the queue directory.
    std::string master = "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n";
    for (const char* line :
         {"pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup", "qmgr unix n - n 300 1 qmgr",
          "rewrite unix - - n - - trivial-rewrite", "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce",
          "trace unix - - n - 0 bounce", "verify unix - - n - 1 verify", "flush unix n - n 1000? 0 flush",
          "proxymap unix - - n - - proxymap", "smtp unix - - n - - smtp", "relay unix - - n - - smtp",
          "tlsmgr unix - - n 1000? 1 tlsmgr", "showq unix n - n - - showq", "error unix - - n - - error",
          "retry unix - - n - - error", "discard unix - - n - - discard", "anvil unix - - n - 1 anvil",
          "scache unix - - n - 1 scache", "postlog unix-dgram n - n - 1 postlogd"})
      master += std::string(line) + "\n";
    ts::WriteFile(conf_ + "/master.cf", master);
    ts::RunOptions o;
    o.merge_err = true;
    started_ = ts::Run({"/usr/sbin/postfix", "-c", conf_, "start"}, o);
  }
  ~PrivatePostfix() {
    ts::Run({"/usr/sbin/postfix", "-c", conf_, "stop"});
    // A master that did not stop in time is ended by its pid file.
    ts::WaitFor([&] { return !fs::exists(dir_.Sub("queue/pid/master.pid")); }, 5s);
    std::string pid = ts::Slurp(dir_.Sub("queue/pid/master.pid"));
    // The bound of 1 keeps the signal from the test's own process group (0) and from init (1).
    if (!pid.empty() && std::stoi(pid) > 1) kill(std::stoi(pid), SIGKILL);
  }
  const ts::Result& started() const { return started_; }
  std::string Log() const { return ts::Slurp(dir_.Sub("postfix.log")); }

 private:
  ts::TempDir dir_;
  std::string conf_;
  ts::Result started_;
};

// Postfix as the mail server of the outside world: it takes mail from a
// client and relays it on to the listener, which delivers what is for our
// people and refuses the rest at RCPT, so Postfix bounces it.
TEST_F(SmtpGate, PostfixRelaysIntoTheListener) {
  // Decided before anything is built, so a run without root leaves no half-started Postfix.
  if (geteuid() != 0) GTEST_SKIP() << "a private Postfix needs root to start its daemons";
  const int postfixPort = FreePort();
  PrivatePostfix postfix(postfixPort, port_);
  ASSERT_EQ(postfix.started().code, 0) << postfix.started().out << postfix.Log();
  // The fixture's Swaks is tied to the listener's port; this one speaks to Postfix, which then
  // acts as the client of the listener.
  auto send = [&](const std::string& to, const std::string& subject) {
    return ts::Run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(postfixPort), "--helo",
                    "client.example", "--from", "sam@outside.example", "--to", to, "--header",
                    "Subject: " + subject, "--attach", "@" + files_ + "/minutes.txt"});
  };
  ts::Result r = send("jdoe@org.example", "through postfix");
  ASSERT_EQ(r.code, 0) << r.out;
  r = send("nobody@org.example", "postfix to nobody");
  ASSERT_EQ(r.code, 0) << r.out;  // Postfix takes it; the listener refuses it on the next hop

  // Twice the usual limit, as the mail passes through Postfix's queue before it reaches the
  // listener.
  json doc = Delivered("mail/jdoe.nsf", "through postfix", 60s);
  ASSERT_TRUE(doc.is_object()) << postfix.Log() << server_->Log();
  EXPECT_EQ(ts::Attachments(doc), std::vector<std::string>{"minutes.txt"});
  // relay.test.example is the myhostname from main.cf, so the line shows that the memo came by way
  // of Postfix, and that Postfix took up the STARTTLS offer.
  EXPECT_NE(Text(doc, "SMTPReceived").find("from relay.test.example [127.0.0.1] with TLS"), std::string::npos)
      << Text(doc, "SMTPReceived");
  // The two mails leave the queue independently, so the three log entries are awaited together in
  // any order. A 550 is a permanent refusal, which makes Postfix bounce the mail at once instead
  // of keeping it for another try.
  EXPECT_TRUE(ts::WaitFor([&] {
    std::string log = postfix.Log();
    return log.find("status=sent (250 2.0.0 Ok: queued as") != std::string::npos &&
           log.find("550 5.1.1 <nobody@org.example>: recipient unknown") != std::string::npos &&
           log.find("status=bounced") != std::string::npos;
  }, 30s)) << postfix.Log();
}

}  // namespace

namespace {

// Where TLS was asked for but its files do not load, the listener does not
// start rather than take mail in the clear, and the log says why.
TEST(SmtpGateSettings, UnloadableTlsFilesKeepTheListenerDown) {
  // Uses a server of its own outside the fixture, because the shared one needs a certificate that
  // loads.
  ts::TempDir root("smtpgate-tls");
  const int port = FreePort();
  // Neither none.pem nor none.key is ever created, so loading them must fail.
  ts::WriteServerSettings(root.Sub("data"), "",
                          {"SMTPListen=127.0.0.1:" + std::to_string(port), "SMTPTLSCertificate=" + root.Sub("none.pem"),
                           "SMTPTLSKey=" + root.Sub("none.key")});
  ts::Server server(root.Sub("data"));
  // The server itself still has to start; bad TLS files concern the mail listener alone.
  ASSERT_TRUE(server.Start()) << server.Report();
  // The log line is awaited before the connection attempt. Without it a failed connect could
  // simply mean that the listener was not up yet.
  EXPECT_TRUE(ts::WaitFor([&] { return server.Log().find("TLS cannot be set up") != std::string::npos; }, 10s))
      << server.Log();
  // --quit-after CONNECT ends the session right after connecting, so a listener that was up would
  // give exit code 0 without any mail being sent.
  ts::Result r = ts::Run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(port), "--to",
                          "x@y.example", "--quit-after", "CONNECT", "--timeout", "5"});
  EXPECT_NE(r.code, 0) << r.out;  // nobody listens
}

}  // namespace
