// The conversation over a real socket pair: the session runs on its own
// thread, the test speaks as the client. The delivery behind the session is
// a small stand-in that records what it was given, so each reply and each
// stored message can be checked.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.h"

namespace kd::smtp {
namespace {

using namespace std::chrono_literals;

// Runs a Session on one end of a Unix socket pair and plays the SMTP client on the other,
// comparing reply codes and what reached the Delivery. Start launches the session's thread and
// consumes the greeting, so config_ has to be complete by then. Send writes raw bytes, Replies
// cuts complete replies out of buf_, and Reply joins the two for one command. Recorder answers
// recipient lookups from a fixed table and keeps envelopes, messages and log lines, which the
// session's thread writes under a mutex. TearDown closes the client end, raises stop_ and joins
// the thread.
class Recorder : public Delivery {
 public:
  // The domain is tested first, so a foreign address is a relay refusal whatever its local part.
  // The name is written only on acceptance: jdoe becomes "Jane Doe/Org", the string the tests
  // later look for in rcptNames. Comparisons are exact, including case.
  Rcpt Recipient(const Path& path, std::string* name) override {
    if (path.domain != "org.example") return Rcpt::kRelay;
    if (path.local == "busy") return Rcpt::kTryLater;
    if (path.local != "jdoe" && path.local != "ann") return Rcpt::kUnknown;
    *name = path.local == "jdoe" ? "Jane Doe/Org" : "Ann Admin/Org";
    return Rcpt::kAccept;
  }
  // Called on the session's thread. A failure gives its reason through why and leaves both vectors
  // alone; a success grows them together, so envelopes[i] belongs to messages[i]. The id uses the
  // count after the push, so the first message is M1.
  bool Store(const Envelope& e, std::string* message, std::string* id, std::string* why) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_store) {
      *why = "disk full";
      return false;
    }
    envelopes.push_back(e);
    messages.push_back(*message);
    *id = "M" + std::to_string(messages.size());
    return true;
  }
  void Log(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(line);
  }
  std::mutex mu;
  // Makes Store fail with "disk full" while it is true; Store reads it under mu.
  bool fail_store = false;
  std::vector<Envelope> envelopes;
  std::vector<std::string> messages;
  std::vector<std::string> logs;
};

class SessionTest : public ::testing::Test {
 protected:
  // Takes the 220 greeting off the stream, so that the first reply a test reads answers its own
  // first command. Settings not made here, such as config_.tls, must be in place before the call.
  void Start(const Limits& limits = Limits{}) {
    // As in the task: OpenSSL writes with write(), so a peer gone away must
    // not end the process.
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client_ = sv[0];
    config_.hostName = "mx.org.example";
    config_.limits = limits;
    // The descriptor is captured by value because sv is gone once Start returns. stop_, config_
    // and delivery_ are reached through this, so the thread has to be joined before the fixture is
    // destroyed.
    server_ = std::thread([this, fd = sv[1]] {
      Stream stream(fd, &stop_);
      Session s(&stream, config_, &delivery_, "127.0.0.1");
      s.Run();
    });
    EXPECT_EQ(Replies(1), std::vector<std::string>{"220 mx.org.example ESMTP ready"});
  }
  // Closing the client and raising stop_ come before the join, so that a session still waiting for
  // input has a reason to end. client_ is -1 if no socket was made or a test closed it itself;
  // joinable() is false if no thread was started or it was joined already.
  void TearDown() override {
    if (client_ >= 0) close(client_);
    stop_ = true;
    if (server_.joinable()) server_.join();
  }
  // The bytes must go out in one write; a short write is a failure. ASSERT returns only from this
  // helper, so the calling test goes on.
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next n complete replies, each its last line (a multi-line reply is
  // joined with '|').
  std::vector<std::string> Replies(std::size_t n) {
    std::vector<std::string> out;
    std::string reply;
    while (out.size() < n) {
      std::size_t lf = buf_.find("\r\n");
      if (lf == std::string::npos) {
        char b[4096];
        ssize_t got = read(client_, b, sizeof b);
        // End of file or a read error ends the loop early, so the caller can get fewer than n
        // replies, and an unfinished multi-line reply is left out.
        if (got <= 0) break;
        buf_.append(b, static_cast<std::size_t>(got));
        continue;
      }
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 2);
      reply += (reply.empty() ? "" : "|") + line;
      // A space in the fourth column marks the last line of an SMTP reply, a hyphen announces
      // another. "250-A" and then "250 B" become the one entry "250-A|250 B". A line under four
      // characters counts as complete, which also keeps line[3] in range.
      if (line.size() < 4 || line[3] == ' ') {
        out.push_back(reply);
        reply.clear();
      }
    }
    return out;
  }
  // For a command with one reply. A closed connection gives "(closed)", so that a test's
  // comparison of the first three characters fails with readable text instead of indexing an empty
  // vector.
  std::string Reply(const std::string& command) {
    Send(command + "\r\n");
    std::vector<std::string> r = Replies(1);
    return r.empty() ? "(closed)" : r[0];
  }
  // The code of each reply.
  static std::vector<std::string> Codes(const std::vector<std::string>& replies) {
    std::vector<std::string> out;
    for (const std::string& r : replies) out.push_back(r.substr(0, 3));
    return out;
  }

  int client_ = -1;
  // The Stream holds its address; atomic because the test's thread sets it while the session's
  // thread runs.
  std::atomic<bool> stop_{false};
  SessionConfig config_;
  Recorder delivery_;
  std::thread server_;
  // Bytes read but not yet returned. It lives across calls because one read may bring several
  // replies, and those past the n-th belong to the next call.
  std::string buf_;
};

TEST_F(SessionTest, PlainMessageIsStoredOnceAnsweredWith250) {
  Start();
  std::string ehlo = Reply("EHLO client.example");
  EXPECT_NE(ehlo.find("250-PIPELINING"), std::string::npos) << ehlo;
  EXPECT_NE(ehlo.find("250-8BITMIME"), std::string::npos);
  EXPECT_NE(ehlo.find("250-SIZE "), std::string::npos);
  EXPECT_NE(ehlo.find("250 ENHANCEDSTATUSCODES"), std::string::npos);
  EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos);  // no certificate configured
  EXPECT_EQ(Reply("MAIL FROM:<sam@outside.example> SIZE=100 BODY=8BITMIME").substr(0, 3), "250");
  EXPECT_EQ(Reply("RCPT TO:<jdoe@org.example>").substr(0, 3), "250");
  EXPECT_EQ(Reply("DATA").substr(0, 3), "354");
  // Reply adds the final CRLF, which completes the line holding only a dot. That line ends the
  // message and is not stored, while "..dot" loses the dot the client doubled and is stored as
  // ".dot".
  std::string r = Reply("Subject: hi\r\n\r\n..dot\r\n.");
  EXPECT_EQ(r.substr(0, 3), "250") << r;
  EXPECT_EQ(Reply("QUIT").substr(0, 3), "221");
  ASSERT_EQ(delivery_.messages.size(), 1u);
  EXPECT_EQ(delivery_.messages[0], "Subject: hi\r\n\r\n.dot\r\n");
  EXPECT_EQ(delivery_.envelopes[0].sender, "sam@outside.example");
  EXPECT_EQ(delivery_.envelopes[0].rcptNames, std::vector<std::string>{"Jane Doe/Org"});
  EXPECT_TRUE(delivery_.envelopes[0].esmtp);
}

// Each command gets a reply of its own although all were sent at once. The 550 for nobody does not
// break the group: DATA still gets 354, because two other recipients were accepted.
TEST_F(SessionTest, PipelinedGroupGetsEveryReplyInOrder) {
  Start();
  Send("EHLO c\r\nMAIL FROM:<>\r\nRCPT TO:<jdoe@org.example>\r\nRCPT TO:<nobody@org.example>\r\n"
       "RCPT TO:<ann@org.example>\r\nDATA\r\n");
  EXPECT_EQ(Codes(Replies(6)), (std::vector<std::string>{"250", "250", "250", "550", "250", "354"}));
  // The next transaction follows the final dot in the same write, so the session must keep what it
  // read past the message. The first 250 answers the body, the other codes answer MAIL, RCPT and
  // DATA.
  Send("Subject: p\r\n\r\nbody\r\n.\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<ann@org.example>\r\nDATA\r\n");
  EXPECT_EQ(Codes(Replies(4)), (std::vector<std::string>{"250", "250", "250", "354"}));
  Send("second\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(Codes(Replies(2)), (std::vector<std::string>{"250", "221"}));
  ASSERT_EQ(delivery_.envelopes.size(), 2u);
  EXPECT_TRUE(delivery_.envelopes[0].nullSender);
  EXPECT_EQ(delivery_.envelopes[0].rcptNames, (std::vector<std::string>{"Jane Doe/Org", "Ann Admin/Org"}));
  EXPECT_EQ(delivery_.messages[1], "second\r\n");
}

TEST_F(SessionTest, RefusalsAndOrder) {
  Limits limits;
  // jdoe and ann fill the two places, so the third RCPT gets 452; the addresses refused before
  // them take no place. With maxMessage at 1000, a declared SIZE=5000 is refused at MAIL, before
  // any data.
  limits.maxRecipients = 2;
  limits.maxMessage = 1000;
  Start(limits);
  // The steps share one session, so their order matters: the second MAIL is 503 only because the
  // first was accepted, and RCPT is 503 again after RSET because the sender is gone.
  struct Step {
    const char* command;
    const char* code;
  } steps[] = {
      {"MAIL FROM:<a@b.example>", "503"},  // before EHLO
      {"NOOP", "250"},
      {"VRFY jdoe", "252"},                 // nothing given away
      {"EXPN staff", "502"},
      {"STARTTLS", "502"},                  // not configured
      {"EHLO", "501"},
      {"HELO c.example", "250"},
      {"MAIL FROM:<a@b.example> SIZE=10", "555"},  // parameters need EHLO
      {"EHLO c.example", "250"},
      {"RCPT TO:<jdoe@org.example>", "503"},
      {"DATA", "503"},
      {"MAIL FROM:<a@b.example> SIZE=5000", "552"},
      {"MAIL FROM:<a@b.example> SIZE=10 AUTH=<>", "555"},
      {"MAIL FROM:a@b.example", "501"},
      {"MAIL FROM:<a@b.example>", "250"},
      {"MAIL FROM:<a@b.example>", "503"},
      {"DATA", "554"},                               // no recipients yet
      {"RCPT TO:<someone@elsewhere.example>", "550"},  // no relay
      {"RCPT TO:<nobody@org.example>", "550"},
      {"RCPT TO:<busy@org.example>", "451"},
      {"RCPT TO:<jdoe@org.example> NOTIFY=NEVER", "555"},
      {"RCPT TO:<jdoe@org.example>", "250"},
      {"RCPT TO:<ann@org.example>", "250"},
      {"RCPT TO:<jdoe@org.example>", "452"},  // over the limit
      {"RSET", "250"},
      {"RCPT TO:<jdoe@org.example>", "503"},
      {"BOGUS", "500"},
      {"QUIT", "221"},
  };
  for (const Step& s : steps) {
    std::string r = Reply(s.command);
    EXPECT_EQ(r.substr(0, 3), s.code) << s.command << " -> " << r;
  }
  EXPECT_TRUE(delivery_.messages.empty());
}

// n lines of `width` letters, each with its CRLF.
std::string TextLines(int n, int width) {
  std::string out;
  // The letter changes from line to line and starts over after 26. TextLines(10, 40) is 10 lines
  // of 42 bytes, 420 in all: over the 200 of the test below, while each line stays within its
  // limit of 50.
  for (int i = 0; i < n; ++i) out += std::string(static_cast<std::size_t>(width), 'a' + i % 26) + "\r\n";
  return out;
}

TEST_F(SessionTest, MessagesRefusedAfterTheirData) {
  Limits limits;
  limits.maxMessage = 200;
  limits.maxLine = 50;
  Start(limits);
  Reply("EHLO c");
  // In the bare LF case the first dot stands after a lone LF and so does not end the message. The
  // commands behind it are content, and one 554 answers everything up to the real final dot. The
  // 60 letters break only the line limit.
  struct Case {
    const char* name;
    std::string data;
    const char* code;
  } cases[] = {
      {"too large", TextLines(10, 40) + ".\r\n", "552"},
      {"bare LF smuggling", "a\n.\r\nMAIL FROM:<e@v.example>\r\nRCPT TO:<jdoe@org.example>\r\nDATA\r\nsmuggled\r\n.\r\n", "554"},
      {"long line", std::string(60, 'q') + "\r\n.\r\n", "554"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send("MAIL FROM:<a@b.example>\r\nRCPT TO:<jdoe@org.example>\r\nDATA\r\n");
    EXPECT_EQ(Codes(Replies(3)), (std::vector<std::string>{"250", "250", "354"}));
    Send(c.data);
    // One reply is taken for each case. Had the smuggled commands been run, their replies would be
    // left over and upset the three codes expected at the start of the next case.
    std::vector<std::string> r = Replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].substr(0, 3), c.code) << r[0];
  }
  // The session is still usable, and nothing was stored: not the refused
  // messages, nor what was smuggled inside one.
  EXPECT_EQ(Reply("NOOP").substr(0, 3), "250");
  EXPECT_TRUE(delivery_.messages.empty());
}

TEST_F(SessionTest, StoreFailureIsTemporary) {
  Start();
  delivery_.fail_store = true;
  Send("EHLO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<jdoe@org.example>\r\nDATA\r\n");
  // Drops the answers to EHLO, MAIL, RCPT and DATA, so that the next reply is the one for the
  // message.
  Replies(4);
  Send("x\r\n.\r\n");
  std::vector<std::string> r = Replies(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 4), "451 ");
  ASSERT_FALSE(delivery_.logs.empty());
  EXPECT_NE(delivery_.logs.back().find("disk full"), std::string::npos);
}

TEST_F(SessionTest, CommandTimeoutAndOverlongLines) {
  Limits limits;
  limits.commandTimeout = 1s;
  Start(limits);
  // The whole line must cost a single 500. If its tail were taken as another command, a second
  // error would stand where NOOP expects its 250.
  EXPECT_EQ(Reply(std::string(5000, 'A')).substr(0, 3), "500");
  EXPECT_EQ(Reply("NOOP").substr(0, 3), "250");
  std::vector<std::string> r = Replies(1);  // nothing sent: the session gives up
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 3), "421");
  char b;
  EXPECT_EQ(read(client_, &b, 1), 0);  // and closes
}

// A message that does not end within the data timeout is not taken: the
// client hears 421 and nothing is stored.
TEST_F(SessionTest, DataTimeoutStoresNothing) {
  Limits limits;
  limits.dataTimeout = 1s;
  Start(limits);
  Send("EHLO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<jdoe@org.example>\r\nDATA\r\n");
  EXPECT_EQ(Codes(Replies(4)), (std::vector<std::string>{"250", "250", "250", "354"}));
  // Stops in the middle of a line with no final dot, so the session is left waiting for data; only
  // the data timeout is shortened here.
  Send("Subject: slow\r\n\r\nstill coming");
  std::vector<std::string> r = Replies(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 3), "421");
  EXPECT_TRUE(delivery_.messages.empty());
  ASSERT_FALSE(delivery_.logs.empty());
  EXPECT_NE(delivery_.logs.back().find("data timeout"), std::string::npos);
}

// What the client pipelines after STARTTLS in the clear is thrown away, not
// taken as if it had come through TLS.
TEST_F(SessionTest, StartTlsDropsWhatCameInTheClear) {
  std::string why;
  // A key and certificate made for this test alone.
  char dir[] = "/tmp/smtptls-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/k.pem -out " + d +
                    "/c.pem -days 1 -subj /CN=mx.org.example >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SSL_CTX* ctx = MakeTlsContext(d + "/c.pem", d + "/k.pem", &why);
  ASSERT_NE(ctx, nullptr) << why;
  config_.tls = ctx;
  Start();
  std::string ehlo = Reply("EHLO c");
  EXPECT_NE(ehlo.find("250-STARTTLS"), std::string::npos) << ehlo;
  // Both commands go in one write, so the MAIL can already be in the server's input when it
  // handles STARTTLS.
  Send("STARTTLS\r\nMAIL FROM:<injected@evil.example>\r\n");
  // Reading ahead into buf_ loses no handshake bytes here, since in TLS the client speaks first.
  EXPECT_EQ(Codes(Replies(1)), std::vector<std::string>{"220"});
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, client_);
  ASSERT_EQ(SSL_connect(ssl), 1);
  auto tls_reply = [&](const std::string& command) {
    std::string line = command + "\r\n";
    SSL_write(ssl, line.data(), static_cast<int>(line.size()));
    std::string got;
    char b[4096];
    for (;;) {
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return got;
      got.append(b, static_cast<std::size_t>(n));
      // Searches back from before the closing CRLF to find where the last line starts. For
      // "250-A\r\n250 B\r\n", 14 bytes, the search from 11 finds the CRLF at 5, the last line
      // starts at 7, and the space at 10 shows that the reply is complete.
      std::size_t last = got.rfind("\r\n", got.size() - 3);
      std::size_t start = last == std::string::npos ? 0 : last + 2;
      if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0 && got.size() - start > 3 &&
          got[start + 3] == ' ')
        return got;
    }
  };
  // Had the injected MAIL counted, this would be "503 nested MAIL"; and
  // without EHLO again nothing is taken.
  EXPECT_EQ(tls_reply("MAIL FROM:<a@b.example>").substr(0, 3), "503");
  std::string ehlo2 = tls_reply("EHLO c");
  EXPECT_EQ(ehlo2.find("STARTTLS"), std::string::npos) << ehlo2;
  EXPECT_EQ(tls_reply("MAIL FROM:<a@b.example>").substr(0, 3), "250");
  EXPECT_EQ(tls_reply("QUIT").substr(0, 3), "221");
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here, and -1 keeps
  // TearDown from closing it again. The join comes before ctx is freed because the session uses
  // that context.
  close(client_);
  client_ = -1;
  server_.join();
  SSL_CTX_free(ctx);
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
}  // namespace kd::smtp
