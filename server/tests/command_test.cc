// Parsing of the console commands.
#include <gtest/gtest.h>

#include "launcher.h"
#include "server/control.h"

namespace kd::server {
namespace {

using control::Command;
using control::ParseCommand;

// Checks how a console line becomes a Command and which task names the launcher accepts. One table
// runs through ParseCommand and compares kind, task and arguments; the other test passes names
// straight to Launcher::ValidName, so no task is started.
TEST(Command, Lines) {
  struct Case {
    const char* line;
    Command::Kind kind;
    const char* task;
    std::vector<std::string> args;
  } cases[] = {
      {"show tasks", Command::kShowTasks, "", {}},
      {"  SHOW   Tasks \r", Command::kShowTasks, "", {}},
      {"status", Command::kShowTasks, "", {}},
      {"show", Command::kBad, "", {}},
      {"load dbsweep", Command::kLoad, "dbsweep", {}},
      {"load dbsweep mail\\a.nsf names.nsf", Command::kLoad, "dbsweep", {"mail\\a.nsf", "names.nsf"}},
      {"load", Command::kBad, "", {}},
      {"tell mailsweep quit", Command::kTell, "mailsweep", {}},
      {"Tell MailSweep QUIT", Command::kTell, "MailSweep", {}},
      {"tell mailsweep", Command::kBad, "", {}},
      {"tell mailsweep dance", Command::kBad, "", {}},
      {"quit", Command::kQuit, "", {}},
      {"exit", Command::kQuit, "", {}},
      {"quit now", Command::kBad, "", {}},
      {"help", Command::kHelp, "", {}},
      {"", Command::kNone, "", {}},
      {"   ", Command::kNone, "", {}},
      {"format c:", Command::kBad, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Command got = ParseCommand(c.line);
    EXPECT_EQ(got.kind, c.kind);
    // The task is compared only for the two kinds that carry one. The arguments are compared in
    // every row, so a refused line such as "quit now" must not leave "now" behind in args.
    if (c.kind == Command::kLoad || c.kind == Command::kTell) {
      EXPECT_EQ(got.task, c.task);
    }
    EXPECT_EQ(got.args, c.args);
    if (c.kind == Command::kBad) {
      EXPECT_FALSE(got.error.empty());
    }
  }
}

TEST(Command, TaskNamesCannotLeaveTheProgramDirectory) {
  for (const char* good : {"mailsweep", "db-sweep_2", "plansweep.x"}) EXPECT_TRUE(Launcher::ValidName(good)) << good;
  // The last name is 64 digits long. Digits are allowed, as "db-sweep_2" shows, so only its length
  // can make it fail.
  for (const char* bad : {"", "../sh", "/bin/sh", "a/b", ".hidden", "a b", "x;rm",
                          "0123456789012345678901234567890123456789012345678901234567890123"})
    EXPECT_FALSE(Launcher::ValidName(bad)) << bad;
}

}  // namespace
}  // namespace kd::server
