// The control socket's messages, written and read back over a real socket
// pair: every command form, the request limits, every answer form.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/control.h"

namespace kd::control {
namespace {

using namespace std::chrono_literals;

// A connected pair: the client's end and the server's end.
struct Pair {
  // -1 means no descriptor. If socketpair fails, both ends keep it, the destructor closes nothing
  // and the test fails at its first write.
  int client = -1, server = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = fds[0];
      server = fds[1];
    }
  }
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  // Going back to -1 keeps the destructor from closing the same number twice; by then the system
  // may have given it to another file.
  void CloseClient() {
    close(client);
    client = -1;
  }
  void CloseServer() {
    close(server);
    server = -1;
  }
};

// Each command is formatted, sent, read and parsed, then compared with the command it began as.
// kBad has no row here because FormatCommand refuses it, which the next test checks.
TEST(Control, EveryCommandGoesOverTheSocketAndReadsBackTheSame) {
  struct Case {
    Command command;
    const char* line;
  } cases[] = {
      {{.kind = Command::kNone}, ""},
      {{.kind = Command::kShowTasks}, "show tasks"},
      {{.kind = Command::kLoad, .task = "dbsweep"}, "load dbsweep"},
      {{.kind = Command::kLoad, .task = "dbsweep", .args = {"mail\\a.nsf", "names.nsf"}},
       "load dbsweep mail\\a.nsf names.nsf"},
      {{.kind = Command::kTell, .task = "MailSweep"}, "tell MailSweep quit"},
      {{.kind = Command::kQuit}, "quit"},
      {{.kind = Command::kHelp}, "help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line, why;
    ASSERT_TRUE(FormatCommand(c.command, &line, &why)) << why;
    // The text itself is pinned too: a mistake made alike in FormatCommand and ParseCommand would
    // pass the round trip unseen.
    EXPECT_EQ(line, c.line);
    Pair p;
    // The line goes in and comes out without a newline. The client end stays open, so ReadRequest
    // can answer kLine only because WriteRequest added the newline that ends a request.
    ASSERT_TRUE(WriteRequest(p.client, line));
    std::string got;
    ASSERT_EQ(ReadRequest(p.server, &got), RequestRead::kLine);
    EXPECT_EQ(got, line);
    Command back = ParseCommand(got);
    EXPECT_EQ(back.kind, c.command.kind);
    EXPECT_EQ(back.task, c.command.task);
    EXPECT_EQ(back.args, c.command.args);
  }
}

// A word holds no blank and no line break and is never empty: a command
// with such a word would read back as another command, so it is not written.
TEST(Control, CommandsThatWouldReadBackOtherwiseAreNotWritten) {
  const Command cases[] = {
      {.kind = Command::kLoad, .task = "dbsweep", .args = {"mail\\my file.nsf"}},
      {.kind = Command::kLoad, .task = "dbsweep", .args = {"a\tb"}},
      {.kind = Command::kLoad, .task = "dbsweep", .args = {"a", ""}},
      {.kind = Command::kLoad, .task = "dbsweep", .args = {"a\nquit"}},
      {.kind = Command::kLoad, .task = "dbsweep", .args = {"a\rb"}},
      {.kind = Command::kLoad, .task = "db sweep"},
      {.kind = Command::kLoad, .task = ""},
      {.kind = Command::kTell, .task = "mail sweep"},
      {.kind = Command::kTell, .task = ""},
      {.kind = Command::kBad, .error = "unknown command: x"},
  };
  for (const Command& c : cases) {
    SCOPED_TRACE(c.task + (c.args.empty() ? "" : " " + c.args.back()));
    // The line starts with old text so that the check below proves a refusal clears it, and no
    // caller can send a leftover.
    std::string line = "left over", why;
    EXPECT_FALSE(FormatCommand(c, &line, &why));
    EXPECT_TRUE(line.empty());
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  std::string line;
  // The result is not looked at, since the loop has shown that a word with a blank is refused;
  // only the wording of the reason matters here.
  FormatCommand({.kind = Command::kLoad, .task = "dbsweep", .args = {"my file.nsf"}}, &line, &why);
  EXPECT_NE(why.find("my file.nsf"), std::string::npos) << why;  // names the word

  // The framing refuses a second line whatever made it.
  Pair p;
  EXPECT_FALSE(WriteRequest(p.client, "show tasks\nquit"));
}

TEST(Control, RequestLimits) {
  // With its newline this line takes exactly kMaxRequest bytes, the most a request may have. One
  // more 'x' makes it kTooLong.
  const std::string longest(kMaxRequest - 1, 'x');
  struct Case {
    const char* what;
    std::string sent;
    bool closeAfter;
    RequestRead result;
    std::string line;
  } cases[] = {
      {"the longest line", longest + "\n", false, RequestRead::kLine, longest},
      {"one byte over", longest + "x\n", false, RequestRead::kTooLong, ""},
      {"far over", std::string(3 * kMaxRequest, 'x') + "\n", false, RequestRead::kTooLong, ""},
      {"empty command", "\n", false, RequestRead::kLine, ""},
      {"blanks only", " \t\r\n", false, RequestRead::kLine, " \t\r"},
      {"closed before the newline", "show tasks", true, RequestRead::kIncomplete, ""},
      {"closed with nothing", "", true, RequestRead::kIncomplete, ""},
      {"only the first line counts", "quit\nshow tasks\n", false, RequestRead::kLine, "quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    // The whole request is written before anything reads it, on the same thread, so even the row
    // of three times kMaxRequest has to fit in the socket's buffer or the write would block for
    // good.
    ASSERT_EQ(write(p.client, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    // Bytes already written stay readable after the close: the server reads the ten bytes of "show
    // tasks", then the end of the stream, and no newline.
    if (c.closeAfter) p.CloseClient();
    std::string line = "untouched";
    EXPECT_EQ(ReadRequest(p.server, &line), c.result);
    if (c.result == RequestRead::kLine) {
      EXPECT_EQ(line, c.line);
    }
  }
  // A line still on its way when the time is up is incomplete.
  Pair p;
  ASSERT_EQ(write(p.client, "show", 4), 4);
  std::string line;
  // The client end is still open here, so only the time limit of zero can end the read.
  EXPECT_EQ(ReadRequest(p.server, &line, 0ms), RequestRead::kIncomplete);
  // The empty command reads as no command, the blank line too.
  EXPECT_EQ(ParseCommand("").kind, Command::kNone);
  EXPECT_EQ(ParseCommand(" \t\r").kind, Command::kNone);
}

TEST(Control, EveryAnswerGoesOverTheSocketAndReadsBackTheSame) {
  const Answer cases[] = {
      {Status::kDone, ""},
      {Status::kDone, "Server stopping\n"},
      {Status::kDone, std::string(kHelpText)},
      {Status::kDone, std::string(5 * kMaxRequest, 't') + "\n"},  // answers have no line limit
      {Status::kFailed, "No task x is running\n"},
      {Status::kFailed, kNotPermitted},
      {Status::kFailed, kIncomplete},
      {Status::kFailed, "1\n0\n"},  // the text may look like a status
  };
  for (const Answer& a : cases) {
    // Cut to 40 characters because one of the answers is five times kMaxRequest long.
    SCOPED_TRACE(a.text.substr(0, 40));
    Pair p;
    ASSERT_TRUE(WriteAnswer(p.server, a));
    // An answer ends where the stream ends, not at a newline, so the server's end must be closed
    // before the read; otherwise ReadAnswer would go on waiting for more.
    p.CloseServer();
    // Both fields start with values that differ from the first row's, {kDone, ""}, so that row
    // proves that an empty text is written as well.
    Answer back{Status::kFailed, "untouched"};
    std::string why;
    ASSERT_TRUE(ReadAnswer(p.client, kAnswerTimeout, &back, &why)) << why;
    EXPECT_EQ(back.status, a.status);
    EXPECT_EQ(back.text, a.text);
  }
}

TEST(Control, AnswersThatAreNotAnswers) {
  // The status must be the whole first line, newline included: "0" lacks the newline, "2" is no
  // known status, and "00" and " 0" are not taken as 0.
  for (const char* raw : {"", "0", "2\nsomething\n", "ok\n", "00\n", " 0\n"}) {
    SCOPED_TRACE(raw);
    Pair p;
    std::string bytes = raw;
    ASSERT_EQ(write(p.server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    p.CloseServer();
    Answer back;
    std::string why;
    EXPECT_FALSE(ReadAnswer(p.client, kAnswerTimeout, &back, &why));
    EXPECT_FALSE(why.empty());
  }
}

// The answer to "quit" is read until the server closes, however its bytes
// are spread over time.
TEST(Control, AnAnswerIsReadUntilTheServerCloses) {
  Pair p;
  int server = p.server;
  std::thread writer([server] {
    // The status and half of the text come first, with a pause in the middle of the sentence. A
    // reader that stopped at the first chunk would answer only "Server ".
    ASSERT_EQ(write(server, "0\nServer ", 9), 9);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(write(server, "stopping\n", 9), 9);
    // This ends the stream but keeps the descriptor open, so the destructor of Pair remains the
    // only place that closes it.
    shutdown(server, SHUT_WR);
  });
  Answer back;
  std::string why;
  bool ok = ReadAnswer(p.client, kStopTimeout, &back, &why);
  // The join comes before the ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(ok) << why;
  EXPECT_EQ(back.status, Status::kDone);
  EXPECT_EQ(back.text, "Server stopping\n");
}

TEST(Control, SocketAddresses) {
  sockaddr_un addr;
  ASSERT_TRUE(SocketAddress(kSocketName, &addr));
  EXPECT_EQ(addr.sun_family, AF_UNIX);
  EXPECT_STREQ(addr.sun_path, kSocketName);
  // On Linux sun_path has 108 bytes, so a path of 107 characters fits and one of 108 is refused
  // rather than cut short.
  const size_t room = sizeof addr.sun_path - 1;  // the terminator stays
  EXPECT_TRUE(SocketAddress(std::string(room, 'd'), &addr));
  EXPECT_EQ(std::string(addr.sun_path), std::string(room, 'd'));
  EXPECT_FALSE(SocketAddress(std::string(room + 1, 'd'), &addr));
  EXPECT_FALSE(SocketAddress("", &addr));
}

}  // namespace
}  // namespace kd::control
