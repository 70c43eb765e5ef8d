// The mail task's counts file: what the workers of several processes add
// up, the hours kept, the hold histogram, and a file that is not ours.
#include "common/mailstats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kd::mailstats::Counts;

class MailStatsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mailstats-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  fs::path old_;
};

constexpr double kHour = 1'800'000'000.0 - 1'800'000'000 % 3600;

TEST_F(MailStatsFile, WorkersOfTwoProcessesAddUp) {
  Counts none;
  EXPECT_FALSE(kd::mailstats::Read(&none));  // nothing handled yet
  EXPECT_EQ(none.handled, 0u);
  auto add = [] {
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([] {
        for (int i = 0; i < 50; ++i) kd::mailstats::Record(0.2, kHour + 10);
      });
    for (auto& t : workers) t.join();
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    add();
    _exit(0);
  }
  add();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  Counts c;
  ASSERT_TRUE(kd::mailstats::Read(&c));
  EXPECT_EQ(c.handled, 400u);
  EXPECT_EQ(c.buckets[0], 400u);  // all within 0.5 s
  EXPECT_NEAR(c.hold_sum, 80.0, 1e-6);
  EXPECT_EQ(c.HandledSince(static_cast<std::time_t>(kHour)), 400u);
  EXPECT_EQ(fs::status(kd::mailstats::kFileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MailStatsFile, HoursAndHoldTimes) {
  // Holds on the bounds and between them; a hold stamped ahead of our
  // clock counts as none.
  const double holds[] = {0.5, 0.7, 30, 31, 4000, -3};
  for (double h : holds) ASSERT_TRUE(kd::mailstats::Record(h, kHour + 5));
  ASSERT_TRUE(kd::mailstats::Record(1, kHour - 3600));     // the hour before
  ASSERT_TRUE(kd::mailstats::Record(1, kHour - 9 * 86400));  // over a week ago: its slot...
  ASSERT_TRUE(kd::mailstats::Record(1, kHour - 9 * 86400 + 8 * 86400));  // ...taken by a later hour
  Counts c;
  ASSERT_TRUE(kd::mailstats::Read(&c));
  EXPECT_EQ(c.handled, 9u);
  const auto& b = c.buckets;
  EXPECT_EQ(b[0], 2u);   // 0.5 and -3 (as 0)
  EXPECT_EQ(b[1], 6u);   // + 0.7 and three of 1
  EXPECT_EQ(b[5], 7u);   // + 30
  EXPECT_EQ(b[6], 8u);   // + 31
  EXPECT_EQ(b[9], 8u);   // 4000 is beyond the last bound
  EXPECT_EQ(b[10], 9u);
  EXPECT_NEAR(c.hold_sum, 0.5 + 0.7 + 30 + 31 + 4000 + 3, 1e-6);
  EXPECT_EQ(c.HandledSince(static_cast<std::time_t>(kHour)), 6u);
  EXPECT_EQ(c.HandledSince(static_cast<std::time_t>(kHour) - 3600), 7u);
  EXPECT_EQ(c.HandledSince(0), 8u);  // the hour of nine days ago was overwritten
}

TEST_F(MailStatsFile, AFileThatIsNotOursReadsAsNoneAndIsStartedAfresh) {
  std::ofstream(kd::mailstats::kFileName) << "not a counts file";
  Counts c;
  EXPECT_FALSE(kd::mailstats::Read(&c));
  ASSERT_TRUE(kd::mailstats::Record(1, kHour));
  ASSERT_TRUE(kd::mailstats::Read(&c));
  EXPECT_EQ(c.handled, 1u);
}

}  // namespace
