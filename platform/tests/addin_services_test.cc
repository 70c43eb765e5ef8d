// Server-task services: the server log, status lines seen by other
// processes, and the ways a task is asked to stop.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "os_child.h"
#include "platform/notes.h"

namespace {

using kd::test::SpawnRole;
using kd::test::TempData;
using kd::test::WaitExit;
using kd::test::WaitFor;

// Checks the log, the status lines and the stop requests with real processes that share one
// temporary data directory. The fixture joins the test process to that directory, and the tests
// spawn children in the logger or task role, which join it themselves and report failure through
// distinct exit codes. Results come back through the log file, the task list and those exit codes.
// The strings here are registered per process, so the task role registers them again, and 13058 is
// a bare "%s" that passes its argument through as text.
const OS_STRING_ENTRY kStrings[] = {{13056, "Keldor Probe"}, {13057, "Version 1.0"}, {13058, "%s"}};

// Reads the whole file anew at each call; a log that does not exist yet gives an empty list, so
// counts taken before the first write are 0.
std::vector<std::string> LogLines(const TempData& d) {
  std::vector<std::string> out;
  std::ifstream in(d.file("keldor.log"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The text of a log line after its "DD.MM.YYYY HH:MM:SS " stamp.
std::string Text(const std::string& line) {
  // A 0 in the shape stands for any digit, and every other character must match exactly. The
  // length check comes first so that the loop cannot read past a short line.
  const std::string shape = "00.00.0000 00:00:00 ";
  bool ok = line.size() >= shape.size();
  for (size_t i = 0; ok && i < shape.size(); ++i)
    ok = shape[i] == '0' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
  return ok ? line.substr(shape.size()) : "<no date and time: " + line + ">";
}

// "wN I fill end" with a fill of 1500 a's or 1600 b's.
bool WholeLoggerLine(const std::string& t) {
  int id = -1, i = -1, used = 0;
  // %n stores how many characters were read and is not counted in the result, hence 2. For "w2 17
  // aaa..." used is 6, so the rest starts at the first a.
  if (sscanf(t.c_str(), "w%d %d %n", &id, &i, &used) != 2 || used == 0) return false;
  std::string rest = t.substr(static_cast<size_t>(used));
  return rest == std::string(1500, 'a') + " end" || rest == std::string(1600, 'b') + " end";
}

// Thread 0 writes 1500 a's and thread 1 writes 1600 b's, so a piece of one line inside another
// shows by letter or by length. Both threads are joined before NotesTerm, as they still log until
// then.
KD_ROLE(logger) {  // dir id lines
  if (NotesInitDataDir(args[0].c_str(), "logger") != NOERROR) return 2;
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    ts.emplace_back([&, t] {
      std::string fill(1500 + 100 * t, static_cast<char>('a' + t));
      for (int i = 0; i < std::stoi(args[2]); ++i)
        AddInLogMessageText("%s %d %s end", 0, args[1].c_str(), i, fill.c_str());
    });
  }
  for (auto& t : ts) t.join();
  NotesTerm();
  return 0;
}

KD_ROLE(task) {  // dir readyfile: a task with two status lines that idles until asked to stop
  if (NotesInitDataDir(args[0].c_str(), "Test/Server") != NOERROR) return 2;
  OSRegisterStrings(kStrings, 3);
  // No default line exists yet, so this call creates one named after the program; the second line
  // is made explicitly.
  AddInSetStatus(13058, "busy");
  DHANDLE second = AddInCreateStatusLine("second");
  if (second == NULLHANDLE) return 3;
  AddInSetStatusLine(second, "line two");
  // Written only after both lines are set, because the parent lists the tasks as soon as this file
  // exists.
  std::ofstream(args[1]) << "1";
  long long start = kd::test::NowMs();
  while (!AddInIdle()) {
    // A stop request that never arrives ends the task with code 4 instead of leaving the parent
    // waiting for good.
    if (kd::test::NowMs() - start > 15000) return 4;
  }
  AddInDeleteStatusLine(second);
  AddInLogMessage(13058, 0, "stopping");
  NotesTerm();
  return 0;
}

class AddInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NotesInitDataDir(data_.path().c_str(), "Test/Server"), NOERROR);
    OSRegisterStrings(kStrings, 3);
  }
  void TearDown() override { NotesTerm(); }
  TempData data_;
};

TEST_F(AddInTest, LogLinesCarryDateAndTimeAndGoToTheConsoleToo) {
  // As the server and its tasks are: their standard output is the console.
  AddInUseConsole();
  struct Case {
    std::function<void()> write;
    std::string want;
  };
  // A non-zero status adds a colon and its text, and a line break becomes a blank so that one call
  // stays one line in the file.
  const std::vector<Case> cases = {
      {[] { AddInLogMessageText("scan of %s: %d", 0, "x.nsf", 3); }, "scan of x.nsf: 3"},
      {[] { AddInLogMessageText("open failed", ERR_IO); }, "open failed: File read or write failed"},
      {[] { AddInLogMessageText("two\nlines", 0); }, "two lines"},
      // The program string is the format; the text is only an argument.
      {[] { AddInLogMessage(13058, 0, "100% %s %n"); }, "100% %s %n"},
      {[] { AddInLogMessage(13056, 0); }, "Keldor Probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    size_t before = LogLines(data_).size();
    ::testing::internal::CaptureStdout();
    c.write();
    // The capture ends before the assertions, so a failed one cannot leave standard output
    // redirected.
    std::string console = ::testing::internal::GetCapturedStdout();
    auto lines = LogLines(data_);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(Text(lines.back()), c.want);
    EXPECT_EQ(console, lines.back() + "\n");
  }
  struct stat st;
  ASSERT_EQ(stat(data_.file("keldor.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AddInTest, LinesOfConcurrentProcessesNeverInterleave) {
  std::vector<pid_t> kids;
  // All four are started before any is waited for, so that their writes overlap.
  for (int k = 0; k < 4; ++k) kids.push_back(SpawnRole("logger", {data_.path(), "w" + std::to_string(k), "100"}));
  for (pid_t p : kids) EXPECT_EQ(WaitExit(p), 0);
  auto lines = LogLines(data_);
  // Four processes with two threads of 100 lines each make 800. The exact count also requires that
  // starting and ending a process logs nothing.
  EXPECT_EQ(lines.size(), 4u * 2 * 100);
  int broken = 0;
  for (const auto& l : lines) broken += !WholeLoggerLine(Text(l));
  EXPECT_EQ(broken, 0);
}

TEST_F(AddInTest, StatusLinesAndDefaults) {
  DHANDLE module = 7, line = 0;
  AddInSetDefaults(module, NULLHANDLE);
  AddInQueryDefaults(&module, &line);
  EXPECT_EQ(module, 7u);
  EXPECT_EQ(line, NULLHANDLE);
  DHANDLE mine = AddInCreateStatusLine("mytask");
  ASSERT_NE(mine, NULLHANDLE);
  AddInSetDefaults(module, mine);
  AddInSetStatusText("via the default");
  // Both calls go to the default line, so the list shows one entry with the later text.
  AddInSetStatus(13058, "formatted");
  ADDIN_TASK_INFO tasks[8];
  ASSERT_EQ(AddInListTasks(tasks, 8), 1);
  EXPECT_EQ(tasks[0].pid, static_cast<DWORD>(getpid()));
  EXPECT_STREQ(tasks[0].taskName, "mytask");
  EXPECT_STREQ(tasks[0].statusText, "formatted");
  std::string longText(400, 'x');
  // 400 characters are more than the field holds; the text is cut to leave one byte for the
  // terminator.
  AddInSetStatusLine(mine, longText.c_str());
  AddInListTasks(tasks, 8);
  EXPECT_EQ(strlen(tasks[0].statusText), MAXSTATUSTEXT - 1u);
  // Deleting the line that is the default also clears the default, which the query below confirms.
  AddInDeleteStatusLine(mine);
  EXPECT_EQ(AddInListTasks(nullptr, 0), 0);
  AddInQueryDefaults(nullptr, &line);
  EXPECT_EQ(line, NULLHANDLE);
  // Without a default line the first text makes one named after the program.
  AddInSetStatusText("fresh");
  ASSERT_EQ(AddInListTasks(tasks, 8), 1);
  EXPECT_STREQ(tasks[0].taskName, program_invocation_short_name);
  EXPECT_STREQ(tasks[0].statusText, "fresh");
}

// The server sees a task's lines and stops it three ways; each wakes the
// idle task at once although its idle wait is long.
TEST_F(AddInTest, TheServerSeesTasksAndStopsThem) {
  // Written before the children start, since they take their settings from this directory. An exit
  // within 2500 ms, half the idle wait given here, shows that the stop interrupted the wait.
  data_.WriteIni("ServerName=Test/Server\nAddInIdleWait=5000\n");
  struct Case {
    const char* how;
    std::function<bool(pid_t)> stop;
  };
  const std::vector<Case> cases = {
      {"by task name", [](pid_t) { return AddInRequestStop("SECOND") == 1; }},
      {"by process", [](pid_t p) { return AddInRequestStopProcess(static_cast<DWORD>(p)) == NOERROR; }},
      {"by SIGTERM", [](pid_t p) { return kill(p, SIGTERM) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Each case needs its own file name, as one left by the case before would end the wait before
    // the new task is ready.
    const std::string ready = data_.file(std::string("ready-") + c.how);
    pid_t task = SpawnRole("task", {data_.path(), ready});
    ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }));
    ADDIN_TASK_INFO tasks[8];
    WORD n = AddInListTasks(tasks, 8);
    ASSERT_EQ(n, 2);
    // Keyed by task name, so the order in which the lines are listed does not matter.
    std::map<std::string, std::string> shown;
    for (WORD i = 0; i < n; ++i) {
      EXPECT_EQ(tasks[i].pid, static_cast<DWORD>(task));
      shown[tasks[i].taskName] = tasks[i].statusText;
    }
    EXPECT_EQ(shown, (std::map<std::string, std::string>{
                         {program_invocation_short_name, "busy"}, {"second", "line two"}}));
    long long asked = kd::test::NowMs();
    ASSERT_TRUE(c.stop(task));
    // Code 0 means the task left its idle loop by itself; a SIGTERM that killed it outright would
    // not give that.
    EXPECT_EQ(WaitExit(task), 0);
    EXPECT_LT(kd::test::NowMs() - asked, 2500);
    EXPECT_EQ(AddInListTasks(nullptr, 0), 0);  // its lines went with it
    EXPECT_EQ(Text(LogLines(data_).back()), "stopping");
  }
  // A stop by name answers how many it reached, so an unknown name gives 0, while a stop by
  // process answers a status.
  EXPECT_EQ(AddInRequestStop("nosuchtask"), 0);
  EXPECT_EQ(AddInRequestStopProcess(999999), ERR_BAD_PARAM);
}

}  // namespace

KD_ROLES_END()
