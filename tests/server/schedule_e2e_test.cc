// The schedule end to end: Program documents written with `nsf program` make
// a real notesd start real programs (the test task, nsf itself) at times a
// few seconds ahead, given as HH:MM:SS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The KELDOR_BIN macro is not defined in the source, so the compile must supply it as the
// directory holding notesd and nsf; "/notesd" and "/nsf" are appended to it.
const std::string kBin = KELDOR_BIN;

struct Result {
  // Stays -1 when the pipes cannot be made and no program runs, so it matches neither a success
  // nor an expected failure status.
  int code = -1;
  std::string out, err;
};

// Runs a program to its end, draining its output and error pipes together, so that a child filling
// one pipe does not block while the parent waits on the other. The code is the exit status, 127 if
// the program could not be executed, or 128 plus the signal number: a child killed by signal 9
// gives 137.
Result RunProgram(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must give up its writing ends: while it held them, read would not report the end of
  // the stream and the loop below would not finish.
  close(out[1]);
  close(err[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts the pipes still being read; the loop ends when both have reached their end, not when
  // the child exits.
  for (int open = 2; open > 0;) {
    poll(fds, 2, 1000);
    for (pollfd& p : fds) {
      // Testing for any event, not just POLLIN, also catches a hang-up without data; the read then
      // returns 0 and the pipe is retired.
      if (p.fd < 0 || !p.revents) continue;
      char buf[4096];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        // poll skips entries with a negative descriptor, so the other pipe can go on being read
        // alone.
        p.fd = -1;
        --open;
        continue;
      }
      (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Polls a condition every 50 ms. The limit is checked between calls, so a condition that itself
// runs a program can overrun it, and a last try after the limit catches a change made during the
// final sleep.
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// The local time of day `seconds` from now, "HH:MM:SS".
std::string InSeconds(int seconds) {
  // Whole seconds: at 10:00:00.9 a call with 4 gives 10:00:04, just 3.1 s ahead, so callers need
  // some slack. Past midnight the time wraps, 23:59:58 plus 4 giving 00:00:02.
  time_t t = time(nullptr) + seconds;
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this array, so it has to be a modifiable copy and not
    // a pointer to the literal.
    char tmpl[] = "/tmp/schedule-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    console_ = root_ + "/console.txt";
    fs::create_directories(data_);
    // The temporary stream is closed at the end of the statement, so the settings are on file
    // before any program reads them.
    std::ofstream(data_ + "/notes.ini") << "ServerName=Keldor/Server\nDomain=Keldor\n"
                                        << "NSF_HOOKS=notehook\nServerTasks=\n";
  }
  void TearDown() override {
    // Comes before the directory is removed, since a running server still has its log and console
    // in there.
    StopServer();
    // A run the test left is ended with its server (its parent-death signal).
    fs::remove_all(root_);
  }

  // Returns once the log reports the start, so that times computed afterwards do not lose the
  // start-up time. A test here starts the server at most once, so the line found belongs to this
  // start.
  void StartServer() {
    server_ = fork();
    if (server_ == 0) {
      int fd = open(console_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string notesd = kBin + "/notesd";
      execl(notesd.c_str(), notesd.c_str(), "--data", data_.c_str(), "--no-console",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(WaitFor([this] { return Log().find("started in") != std::string::npos; }))
        << Console();
  }
  void StopServer() {
    // Lets TearDown call this again after a test has stopped the server itself. It also keeps kill
    // away from 0 and -1, which address a whole process group or every process that may be
    // signalled.
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    auto end = Clock::now() + 10s;
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the server still runs; any other result ends the wait.
    while (waitpid(server_, &st, WNOHANG) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    if (Clock::now() >= end) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    server_ = 0;
  }

  Result Nsf(std::vector<std::string> args) {
    std::vector<std::string> full = {kBin + "/nsf", "--data", data_};
    full.insert(full.end(), args.begin(), args.end());
    return RunProgram(full);
  }
  // Adds a Program document; its note ID.
  std::string Add(std::vector<std::string> args) {
    args.insert(args.begin(), {"program", "add"});
    Result r = Nsf(args);
    // EXPECT and not ASSERT, because a fatal assertion can be used just in functions that return
    // void.
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
  }

  std::string Log() const {
    // The file is read afresh on each call; one that does not exist yet gives an empty text, so a
    // polling condition simply tries again.
    std::ifstream in(data_ + "/keldor.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string Console() const {
    std::ifstream in(console_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The server log lines that hold every one of the parts.
  std::vector<std::string> LogLines(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      // The parts may stand in any order but must share one line, which keeps a program name from
      // being matched with the time of another program's entry.
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  bool Logged(const std::vector<std::string>& parts) const { return !LogLines(parts).empty(); }

  std::string root_, data_, console_;
  pid_t server_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(Schedule, ProgramsStartAtTheirTimesOnceAndNeverTwiceAtOnce) {
  StartServer();
  // With the clock at 10:00:00 these are 10:00:04, :06 and :07. The first leaves time to add all
  // three documents, and the second falls while the run begun at the first still idles.
  std::string t1 = InSeconds(4), t2 = InSeconds(6), t3 = InSeconds(7);
  // A long run (the test task idles until it is asked to stop), due again
  // while it still runs; a program that fails, and one that succeeds.
  std::string task = Add({"kdtesttask", "--at", t1 + "," + t2});
  // What follows "--" goes to the started nsf, so "--now" is not taken as an option of `program
  // add`. The unknown command makes that nsf exit with status 2.
  std::string fails = Add({"nsf", "--at", t1, "--", "frobnicate", "--now"});
  // Runs after the documents were added to names.nsf, so its listing holds the note ID of the
  // first one, which is looked for on the console below.
  std::string works = Add({"nsf", "--at", t3, "ls", "names.nsf"});

  // Start and skip entries close the parenthesis right after the note ID, while end entries go on
  // with ", process"; the checks for ends therefore leave it out.
  const std::string taskDoc = "(Program document " + task + ")";
  ASSERT_TRUE(WaitFor([&] { return Logged({"program kdtesttask " + taskDoc + " started for its start at", t1}); }))
      << Log();
  ASSERT_TRUE(WaitFor([&] {
    return Logged({"program kdtesttask " + taskDoc + " not started at", t2, "its run started at",
                   t1, "is still going"});
  })) << Log();
  // Both ends are logged with their exit status.
  EXPECT_TRUE(WaitFor([&] { return Logged({"program nsf (Program document " + fails, "ended (exit status 2)"}); }))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return Logged({"program nsf (Program document " + works, "ended (exit status 0)"}); }))
      << Log();
  EXPECT_TRUE(Logged({"program nsf (Program document " + works + ") started for its start at", t3}));
  // Its output is on the console under its name: the documents it listed.
  EXPECT_NE(Console().find("nsf: " + task), std::string::npos) << Console();
  // The run shows among the tasks for what it is, and stops when told to.
  Result status = Nsf({"server", "status"});
  EXPECT_NE(status.out.find("scheduled run"), std::string::npos) << status.out;
  ASSERT_EQ(Nsf({"server", "tell", "kdtesttask", "quit"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return Logged({"program kdtesttask (Program document " + task + ", process", "ended (exit status 0)"}); }))
      << Log();
  // A run-once program: not started again when it ends.
  std::this_thread::sleep_for(1500ms);
  // One start in all: the time skipped at t2 is not caught up when the long run ends.
  EXPECT_EQ(LogLines({"program kdtesttask", "started for its start"}).size(), 1u) << Log();
  EXPECT_EQ(Nsf({"server", "status"}).out.find("scheduled run"), std::string::npos);
}

TEST_F(Schedule, RefusedDocumentsAndMissingProgramsAreLoggedAndRunNothing) {
  StartServer();
  // All the documents below share this time and name all seven days, so that a wrongly accepted
  // one would be due whatever day the test runs.
  std::string at = InSeconds(3);
  // Documents written past `nsf program add`: the server checks them too.
  Result path = Nsf({"put", "names.nsf", "--form", "Program", "ProgramName=../bin/nsf",
                     "--list", "Times=" + at, "--list", "Days=Mon;Tue;Wed;Thu;Fri;Sat;Sun"});
  ASSERT_EQ(path.code, 0) << path.err;
  Result shell = Nsf({"put", "names.nsf", "--form", "Program", "ProgramName=/bin/sh", "--list",
                      "Times=" + at, "--list", "Days=Mon;Tue;Wed;Thu;Fri;Sat;Sun"});
  ASSERT_EQ(shell.code, 0) << shell.err;
  Result word = Nsf({"put", "names.nsf", "--form", "Program", "ProgramName=kdtesttask", "--list",
                     "Times=" + at, "--list", "Days=Mon;Tue;Wed;Thu;Fri;Sat;Sun", "Interval=5"});
  ASSERT_EQ(word.code, 0) << word.err;
  // The name is a plain one, so `program add` accepts it; that no such program exists comes out
  // when its time arrives.
  std::string missing = Add({"nosuchprogram", "--at", at});

  EXPECT_TRUE(WaitFor([&] { return Logged({"is not used: program name '../bin/nsf' starts with '.'"}); }))
      << Log();
  EXPECT_TRUE(Logged({"is not used: program name '/bin/sh' is not a plain program name"})) << Log();
  EXPECT_TRUE(Logged({"is not used: Interval is not a number"})) << Log();
  EXPECT_TRUE(WaitFor([&] {
    return Logged({"program nosuchprogram (Program document " + missing + ") not started at", at,
                   "no program nosuchprogram in"});
  })) << Log();
  // The entry for the missing program shows that the shared time has come; the extra second gives
  // a wrongly started program time to be logged.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(LogLines({"started for its start"}).empty()) << Log();
  // Each refusal is logged once, not at every reading of names.nsf.
  ASSERT_EQ(Nsf({"person", "add", "Jane Doe/Keldor"}).code, 0);
  // Adding the person changed names.nsf, and this leaves the server time to read it again and
  // possibly repeat a refusal.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(LogLines({"starts with '.'"}).size(), 1u) << Log();
}

TEST_F(Schedule, ATimeThatPassedWhileTheServerWasDownIsNotMadeUpAndARunEndsWithTheServer) {
  std::string passed = InSeconds(2);
  std::string task = Add({"kdtesttask", "--at", passed});
  // Outlasts the 2 s above, so the start time is already past when the server comes up.
  std::this_thread::sleep_for(3s);
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return Logged({"program kdtesttask (Program document " + task + ") is scheduled, next start"}); }))
      << Log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(LogLines({"started for its start"}).empty()) << Log();

  // A run still going when the server stops is asked to stop with it.
  std::string soon = InSeconds(2);
  std::string now = Add({"kdtesttask", "--at", soon});
  ASSERT_TRUE(WaitFor([&] { return Logged({"program kdtesttask (Program document " + now + ") started"}); }))
      << Log();
  // The log entry shows that the process was launched, this line that it reached its own code;
  // stopping earlier could miss the message checked at the end.
  ASSERT_TRUE(WaitFor([&] { return Console().find("kdtesttask: started") != std::string::npos; }));
  StopServer();
  // No waiting is needed, as StopServer returns after the server has ended. Status 0 means that
  // the task returned by itself and was not killed.
  EXPECT_TRUE(Logged({"program kdtesttask (Program document " + now, "ended (exit status 0)"})) << Log();
  EXPECT_NE(Console().find("kdtesttask: stopping on request"), std::string::npos) << Console();
}

// Runs without a server: the nsf commands work on the data directory directly. Their exit status
// is 2 for a malformed request and 1 when nothing fitting is found.
TEST_F(Schedule, ProgramCommandsCheckListAndRemove) {
  struct Bad {
    Strings args;
    const char* reason;
  } bad[] = {
      {{"../bin/nsf", "--at", "10:00"}, "starts with '.'"},
      {{"bin/nsf", "--at", "10:00"}, "not a plain program name"},
      {{"nsf", "--at", "24:00"}, "'24:00' is not a time of day"},
      {{"nsf", "--at", "10:00", "--days", "Mon,Funday"}, "'Funday' is not one of"},
      {{"nsf", "--at", "10:00", "--every", "-1"}, "interval must be"},
  };
  for (const Bad& b : bad) {
    Strings args = {"program", "add"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    Result r = Nsf(args);
    EXPECT_EQ(r.code, 2) << b.reason;
    EXPECT_NE(r.err.find(b.reason), std::string::npos) << r.err;
  }
  EXPECT_EQ(Nsf({"program", "add", "nsf"}).code, 2) << "a time is required";

  // Days in odd case and order come back as Mon, Fri below, while times keep the form they were
  // given in. The argument with a space must stay a single one.
  std::string a = Add({"plansweep", "--at", "08:00,17:30:15", "--days", "fri,Mon", "--every",
                       "30", "--", "--all", "mail/a b.nsf"});
  std::string b = Add({"sigfetch", "--at", "03:00", "--disabled"});
  // Differs from the first name in case alone, so that the removal by name further down has to
  // take both.
  std::string c = Add({"PlanSweep", "--at", "12:00"});
  Result ls = Nsf({"program", "ls", "--json"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  auto docs = nlohmann::json::parse(ls.out);
  // Three, so none of the refused additions above left a document behind.
  ASSERT_EQ(docs.size(), 3u) << ls.out;
  EXPECT_EQ(docs[0]["noteid"], a);
  EXPECT_EQ(docs[0]["program"], "plansweep");
  EXPECT_EQ(docs[0]["arguments"], (Strings{"--all", "mail/a b.nsf"}));
  EXPECT_EQ(docs[0]["times"], (Strings{"08:00", "17:30:15"}));
  EXPECT_EQ(docs[0]["days"], (Strings{"Mon", "Fri"}));
  EXPECT_EQ(docs[0]["interval"], 30);
  EXPECT_EQ(docs[0]["enabled"], true);
  EXPECT_EQ(docs[0]["problem"], "");
  EXPECT_TRUE(docs[0]["next"].is_string());
  EXPECT_EQ(docs[1]["enabled"], false);
  EXPECT_TRUE(docs[1]["next"].is_null());
  // The stored items are those the server reads.
  Result shown = Nsf({"show", "names.nsf", a, "--json"});
  auto note = nlohmann::json::parse(shown.out);
  Strings names;
  for (const auto& item : note["items"]) names.push_back(item["name"]);
  for (const char* want : {"Form", "ProgramName", "Arguments", "Enabled", "Times", "Days", "Interval"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

  // A document another writer spoiled is listed with its problem.
  ASSERT_EQ(Nsf({"set", "names.nsf", b, "Enabled=maybe"}).code, 0);
  docs = nlohmann::json::parse(Nsf({"program", "ls", "--json"}).out);
  EXPECT_NE(docs[1]["problem"].get<std::string>().find("enabled must be 1 or 0"),
            std::string::npos);

  // rm: every document of a program (any case), or one by its note ID.
  Result rm = Nsf({"program", "rm", "plansweep"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  // The removed IDs are printed one to a line; the sigfetch document is left for the removal by
  // ID.
  EXPECT_EQ(rm.out, a + "\n" + c + "\n");
  EXPECT_EQ(Nsf({"program", "rm", "plansweep"}).code, 1);
  EXPECT_EQ(Nsf({"program", "rm", "../x"}).code, 2);
  Result notProgram = Nsf({"put", "names.nsf", "--form", "Person", "FullName=Jane Doe"});
  std::string person = notProgram.out.substr(0, notProgram.out.find(' '));
  EXPECT_EQ(Nsf({"program", "rm", person}).code, 1) << "only Program documents";
  EXPECT_EQ(Nsf({"program", "rm", b, "--json"}).out, "[\n  \"" + b + "\"\n]\n");
  // The Person document is still in names.nsf, yet the list is empty because it holds Program
  // documents alone.
  EXPECT_EQ(nlohmann::json::parse(Nsf({"program", "ls", "--json"}).out).size(), 0u);
}

}  // namespace
