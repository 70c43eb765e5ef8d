// The shared pieces the other parts build on: cutting UTF-8 text, strict
// number reads, and telling a live process from one that ended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/toolkit.h"

namespace {

namespace tk = kd::tk;

// Two table-driven tests feed boundary cases to the text and number helpers, and a third checks
// process identity against this process, its parent and a forked child. The tests share no state.
TEST(Toolkit, Utf8CutNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  const struct {
    size_t room;
    size_t want;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6},
      {7, 6}, {9, 6}, {10, 10}, {11, 11}, {100, 11},
  };
  // Characters end at bytes 1, 3, 6, 10 and 11, so a room of 5 falls inside the euro sign and
  // gives 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    EXPECT_EQ(tk::Utf8Fit(text, c.room), c.want);
    char buf[16];
    if (c.room < sizeof buf) {
      // The size passed here includes the terminator, hence room + 1; the guard keeps it within
      // buf.
      EXPECT_EQ(tk::Utf8CopyOut(text, buf, c.room + 1), c.want);
      EXPECT_EQ(std::string(buf), text.substr(0, c.want));
    }
  }
}

TEST(Toolkit, NumbersAreReadWholeOrNotAtAll) {
  const struct {
    const char* text;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"0", true, 0},          {"18446744073709551615", true, UINT64_MAX},
      {"", false, 0},          {"18446744073709551616", false, 0},
      {"-1", false, 0},        {" 1", false, 0},
      {"1 ", false, 0},        {"12x", false, 0},
      {"+1", false, 0},        {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 7 shows that a failed read leaves the output alone.
    uint64_t v = 7;
    EXPECT_EQ(tk::ParseDecimal(c.text, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.want : 7u);
  }
}

TEST(Toolkit, AProcessIsLiveOnlyWithItsOwnStartTime) {
  tk::ProcessId self = tk::SelfProcess();
  EXPECT_EQ(self.pid, getpid());
  EXPECT_NE(self.start, 0u);
  EXPECT_TRUE(tk::IsLive(self));
  // The right pid with another start time stands for a reused process number.
  EXPECT_FALSE(tk::IsLive(tk::ProcessId{self.pid, 0, self.start + 1}));

  pid_t parent = getppid();
  uint64_t parentStart = tk::ProcessStartTime(parent);
  ASSERT_NE(parentStart, 0u);
  EXPECT_TRUE(tk::IsLive(tk::ProcessId{parent, 0, parentStart}));
  EXPECT_FALSE(tk::IsLive(tk::ProcessId{parent, 0, parentStart - 1}));

  // A child that ended: a zombie first, then gone; neither is live.
  pid_t child = fork();
  // _exit keeps the child from running the test program's exit handlers.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info;
  // WNOWAIT leaves the ended child unreaped, so the next line sees a zombie.
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(tk::ProcessStartTime(child), 0u);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(tk::ProcessStartTime(child), 0u);
  EXPECT_FALSE(tk::IsLive(tk::ProcessId{0, 0, 0}));
}

}  // namespace
