// notesd end to end: the server, the administrator's tool and a server task
// run as real processes on a fresh data directory; mail goes in with
// `nsf mail send` and is looked for in the mail files with `nsf ls`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

const std::string kBin = KELDOR_BIN;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end and collects what it wrote.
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
  close(out[1]);
  close(err[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    poll(fds, 2, 1000);
    for (pollfd& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      char buf[4096];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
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

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class Notesd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notesd-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    console_ = root_ + "/console.txt";
  }
  void TearDown() override {
    // An orderly stop leaves nothing behind (sockets, shared memory); a
    // server that does not stop is killed.
    if (Alive(server_)) {
      Nsf({"server", "stop"});
      if (WaitServer(5s) < 0) {
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
      }
    }
    for (pid_t p : TaskPids("kdtesttask"))
      if (Alive(p)) kill(p, SIGKILL);
    // In a sanitizer build the processes report here what they found.
    std::string console = ConsoleText();
    EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
    EXPECT_EQ(console.find("runtime error:"), std::string::npos) << console;
    fs::remove_all(root_);
  }

  // A data directory of our own settings, prepared by the server around it.
  // No mail task runs here: the hook lets mail with attachments go to the
  // router unscanned instead of holding it for a sweep that never comes.
  void WriteSettings(const std::string& tasks) {
    fs::create_directories(data_);
    std::ofstream(data_ + "/notes.ini") << "ServerName=Keldor/Server\nDomain=Keldor\n"
                                        << "NSF_HOOKS=notehook\nMailReleaseUnscanned=1\n"
                                        << "ServerTasks=" << tasks << "\n";
  }

  // Starts notesd; with `consoleIn` its standard input is a pipe whose
  // writing end is left there, else it reads no console.
  void StartServer(int* consoleIn = nullptr) {
    int in[2] = {-1, -1};
    if (consoleIn && pipe(in) != 0) FAIL();
    server_ = fork();
    if (server_ == 0) {
      int fd = open(console_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (in[0] >= 0) {
        dup2(in[0], 0);
        close(in[1]);
      }
      std::string notesd = kBin + "/notesd";
      std::vector<std::string> args = {notesd, "--data", data_};
      if (!consoleIn) args.push_back("--no-console");
      args.insert(args.end(), serverArgs_.begin(), serverArgs_.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (consoleIn) {
      close(in[0]);
      *consoleIn = in[1];
    }
    ASSERT_TRUE(WaitFor([this] { return fs::exists(data_ + "/notesd.sock"); }))
        << ConsoleText();
  }

  // Waits for the server to end; its exit code.
  int WaitServer(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st = 0;
      if (waitpid(server_, &st, WNOHANG) == server_) {
        server_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  Result Nsf(std::vector<std::string> args, const std::string& user = "Al Sender/Keldor") {
    std::vector<std::string> full = {kBin + "/nsf", "--data", data_, "--user", user};
    full.insert(full.end(), args.begin(), args.end());
    return RunProgram(full);
  }

  std::string ConsoleText() const {
    std::ifstream in(console_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string LogText() const {
    std::ifstream in(data_ + "/keldor.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Subjects of the documents of a database (empty when it cannot be read).
  std::vector<std::string> Subjects(const std::string& db) {
    Result r = Nsf({"ls", db, "--json"});
    std::vector<std::string> out;
    if (r.code != 0) return out;
    for (const auto& doc : nlohmann::json::parse(r.out, nullptr, false)) {
      if (doc.contains("subject") && doc["subject"].is_string()) out.push_back(doc["subject"]);
    }
    return out;
  }

  // The process IDs `nsf server status` shows for a task.
  std::vector<pid_t> TaskPids(const std::string& task) {
    std::vector<pid_t> out;
    if (!fs::exists(data_ + "/notesd.sock")) return out;
    Result r = Nsf({"server", "status"});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string name, pid;
      words >> name >> pid;
      if (name == task && pid != "-") out.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
    }
    return out;
  }

  void AddPerson(const std::string& name, const std::string& shortName,
                 const std::string& mailFile) {
    ASSERT_EQ(Nsf({"person", "add", name, "--short", shortName, "--mailfile", mailFile}).code, 0);
    ASSERT_EQ(Nsf({"create", mailFile}).code, 0);
  }

  // The router's passes so far, from its status line ("... N passes").
  long RouterPasses() {
    std::istringstream lines(Nsf({"server", "status"}).out);
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.rfind(" passes");
      if (line.rfind("router ", 0) == 0 && at != std::string::npos) {
        size_t from = line.rfind(' ', at - 1);
        return std::atol(line.substr(from + 1, at - from - 1).c_str());
      }
    }
    return -1;
  }

  std::string root_, data_, console_;
  std::vector<std::string> serverArgs_;  // more arguments for notesd
  pid_t server_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(Notesd, PreparesANewDataDirectoryAndNeverOverwritesOne) {
  fs::create_directories(root_);
  StartServer();
  for (const char* f : {"notes.ini", "mail.box", "names.nsf", "kdvlog.nsf", "kdconf.nsf",
                        "kdency.nsf", "messages.bin", "sgt$pkg.001"})
    EXPECT_TRUE(fs::exists(data_ + "/" + f)) << f;
  EXPECT_TRUE(fs::is_directory(data_ + "/mail"));
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_ + "/notesd.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The default configuration documents are in kdconf.nsf.
  Result config = Nsf({"ls", "kdconf.nsf", "--form", "MailConfiguration", "--json"});
  EXPECT_EQ(nlohmann::json::parse(config.out, nullptr, false).size(), 1u) << config.out;
  // The mail task named by default is not built yet or is: either way the
  // server runs on.
  EXPECT_EQ(Nsf({"server", "status"}).code, 0);

  // A second server on the same directory is refused.
  Result second = RunProgram({kBin + "/notesd", "--data", data_, "--no-console"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("already runs"), std::string::npos);

  ASSERT_EQ(Nsf({"server", "stop"}).code, 0);
  EXPECT_EQ(WaitServer(5s), 0);
  // Changed settings and documents survive the next start.
  std::ofstream(data_ + "/notes.ini", std::ios::app) << "Marker=kept\n";
  ASSERT_EQ(Nsf({"put", "names.nsf", "--form", "Note", "Subject=kept"}).code, 0);
  StartServer();
  std::ifstream ini(data_ + "/notes.ini");
  std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Marker=kept"), std::string::npos);
  EXPECT_EQ(Subjects("names.nsf"), Strings{"kept"});
}

TEST_F(Notesd, DeliversToAPersonAndToEachGroupMemberAndMakesUnknownMailDead) {
  WriteSettings("");
  StartServer();
  AddPerson("CN=Jane Doe/O=Keldor", "jdoe", "mail/jdoe.nsf");
  AddPerson("Bob Roe/Keldor", "broe", "mail/broe.nsf");
  ASSERT_EQ(Nsf({"group", "add", "Team", "Jane Doe/Keldor", "Inner"}).code, 0);
  ASSERT_EQ(Nsf({"group", "add", "Inner", "broe", "Team"}).code, 0);  // nested, a loop
  std::string file = root_ + "/notes.txt";
  std::ofstream(file) << "minutes\n";

  ASSERT_EQ(Nsf({"mail", "send", "--to", "Jane Doe", "--subject", "to jane", "--attach",
                 file + ":minutes.txt"})
                .code,
            0);
  ASSERT_EQ(Nsf({"mail", "send", "--to", "Team", "--subject", "to team"}).code, 0);
  ASSERT_EQ(Nsf({"mail", "send", "--to", "Nobody Known", "--subject", "to nobody"}).code, 0);

  // Done once the two are delivered and the third has been made dead (the
  // router may see the third only on a later pass).
  ASSERT_TRUE(WaitFor([&] {
    if (Subjects("mail.box") != Strings{"to nobody"}) return false;
    Result left = Nsf({"ls", "mail.box", "--json"});
    auto listed = nlohmann::json::parse(left.out, nullptr, false);
    if (!listed.is_array() || listed.empty()) return false;
    Result one = Nsf({"show", "mail.box", listed[0]["noteid"], "--json"});
    return one.out.find("\"FailureReason\"") != std::string::npos;
  }))
      << ConsoleText();
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), (Strings{"to jane", "to team"}));
  EXPECT_EQ(Subjects("mail/broe.nsf"), Strings{"to team"});
  Result dead = Nsf({"ls", "mail.box", "--json"});
  auto docs = nlohmann::json::parse(dead.out);
  Result shown = Nsf({"show", "mail.box", docs[0]["noteid"], "--json"});
  auto note = nlohmann::json::parse(shown.out);
  std::string state, reason;
  for (const auto& item : note["items"]) {
    if (item["name"] == "RoutingState") state = item["value"];
    if (item["name"] == "FailureReason") reason = item["value"];
  }
  EXPECT_EQ(state, "DEAD");
  EXPECT_NE(reason.find("Nobody Known"), std::string::npos);
  // The attachment arrived whole.
  Result ls = Nsf({"ls", "mail/jdoe.nsf", "--json"});
  auto jane = nlohmann::json::parse(ls.out);
  std::string out = root_ + "/got.txt";
  ASSERT_EQ(Nsf({"extract", "mail/jdoe.nsf", jane[0]["noteid"], "minutes.txt", out}).code, 0);
  std::ifstream got(out);
  std::string content((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "minutes\n");
}

TEST_F(Notesd, DeliversUnderTheServersNameAndRetriesARefusedDelivery) {
  // The platform's recording test hook sees every update of the server.
  fs::create_directories(data_);
  std::ofstream(data_ + "/notes.ini") << "ServerName=Keldor/Server\nDomain=Keldor\n"
                                      << "NSF_HOOKS=testhook\nServerTasks=\n";
  // The mail goes in while no server runs; then its delivery is refused.
  AddPerson("Jane Doe/Keldor", "jdoe", "mail/jdoe.nsf");
  ASSERT_EQ(Nsf({"mail", "send", "--to", "jdoe", "--subject", "refused for now"}).code, 0);
  std::ofstream(data_ + "/testhook.refuse") << "refused for now\n";
  StartServer();
  ASSERT_EQ(Nsf({"mail", "send", "--to", "jdoe", "--subject", "hello"}).code, 0);
  ASSERT_TRUE(WaitFor([&] { return Subjects("mail/jdoe.nsf") == Strings{"hello"}; }));
  auto calls = [&] {
    std::ifstream in(data_ + "/testhook.calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto has = [&](const std::string& want) {
    for (const std::string& c : calls())
      if (c.find(want) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("update user=Al Sender/Keldor db=mail.box id=0 flags=0 unused=null subject=hello"));
  // The copy is stored without waiting for the disk (UPDATE_NOCOMMIT),
  // which is synced before the mail leaves mail.box.
  EXPECT_TRUE(has("update user=Keldor/Server db=mail\\jdoe.nsf id=0 flags=512 unused=null subject=hello"));
  EXPECT_TRUE(has("user=Keldor/Server db=mail.box"));  // the removal from mail.box

  // The refused delivery is not a dead mail: it waits and goes once the
  // hook lets it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Subjects("mail.box"), Strings{"refused for now"});
  Result shown = Nsf({"ls", "mail.box", "--json"});
  auto box = nlohmann::json::parse(shown.out);
  Result note = Nsf({"show", "mail.box", box[0]["noteid"], "--json"});
  EXPECT_EQ(note.out.find("RoutingState"), std::string::npos) << note.out;
  fs::remove(data_ + "/testhook.refuse");
  EXPECT_TRUE(WaitFor([&] { return Subjects("mail.box").empty(); }));
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), (Strings{"hello", "refused for now"}));
}

TEST_F(Notesd, HeldMailStaysUntilItsHoldIsRemoved) {
  WriteSettings("");
  StartServer();
  AddPerson("Jane Doe/Keldor", "jdoe", "mail/jdoe.nsf");
  Result put = Nsf({"put", "mail.box", "--form", "Memo", "Subject=held", "RoutingState=DEAD",
                    "--list", "Recipients=Jane Doe"});
  ASSERT_EQ(put.code, 0) << put.err;
  std::string note = put.out.substr(0, put.out.find(' '));
  std::this_thread::sleep_for(800ms);  // several router passes
  EXPECT_EQ(Subjects("mail.box"), Strings{"held"});
  EXPECT_TRUE(Subjects("mail/jdoe.nsf").empty());

  ASSERT_EQ(Nsf({"set", "mail.box", note, "--delete", "RoutingState"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return Subjects("mail/jdoe.nsf") == Strings{"held"}; }));
  // The copy is there a moment before the mail leaves mail.box: the mail
  // file is synced first.
  EXPECT_TRUE(WaitFor([&] { return Subjects("mail.box").empty(); }));
}

TEST_F(Notesd, AKilledTaskIsStartedAgainAndAMissingOneIsOnlyLogged) {
  WriteSettings("kdtesttask,nosuchtask");
  StartServer();
  std::vector<pid_t> first;
  ASSERT_TRUE(WaitFor([&] { return (first = TaskPids("kdtesttask")).size() == 1; }));
  EXPECT_TRUE(WaitFor([&] {
    return Nsf({"server", "status"}).out.find("Idle") != std::string::npos;
  })) << "the task's status line is shown";
  EXPECT_NE(ConsoleText().find("nosuchtask not found"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return ConsoleText().find("kdtesttask: started") != std::string::npos; }));
  // A task's server log lines are on the console too, as its output.
  EXPECT_TRUE(WaitFor([&] { return ConsoleText().find("kdtesttask is up") != std::string::npos; }));
  EXPECT_NE(LogText().find("kdtesttask is up"), std::string::npos);

  kill(first[0], SIGKILL);
  std::vector<pid_t> again;
  ASSERT_TRUE(WaitFor([&] {
    again = TaskPids("kdtesttask");
    return again.size() == 1 && again[0] != first[0] && Alive(again[0]);
  })) << ConsoleText();
  EXPECT_NE(ConsoleText().find("ended unexpectedly"), std::string::npos);
  EXPECT_TRUE(Alive(server_));
}

TEST_F(Notesd, LoadTellAndAFailingTasksGrowingPause) {
  WriteSettings("");
  StartServer();
  Result load = Nsf({"server", "load", "kdtesttask"});
  ASSERT_EQ(load.code, 0) << load.err;
  std::vector<pid_t> pids;
  ASSERT_TRUE(WaitFor([&] { return (pids = TaskPids("kdtesttask")).size() == 1; }));
  EXPECT_EQ(Nsf({"server", "load", "nosuch"}).code, 1);
  EXPECT_EQ(Nsf({"server", "load", "../bin/nsf"}).code, 1);
  EXPECT_EQ(Nsf({"server", "tell", "nosuch", "quit"}).code, 1);
  // A task started from the shell in the same directory is listed as such.
  pid_t outside = fork();
  if (outside == 0) {
    if (chdir(data_.c_str()) != 0) _exit(126);
    setenv("KELDOR_DATA", data_.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::string task = kBin + "/kdtesttask";
    execl(task.c_str(), "kdtesttask", static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(WaitFor([&] {
    return Nsf({"server", "status"}).out.find("not started here") != std::string::npos;
  }));
  kill(outside, SIGTERM);
  waitpid(outside, nullptr, 0);

  ASSERT_EQ(Nsf({"server", "tell", "kdtesttask", "quit"}).code, 0) << ConsoleText();
  EXPECT_TRUE(WaitFor([&] { return !Alive(pids[0]) && TaskPids("kdtesttask").empty(); }));
  EXPECT_TRUE(WaitFor([&] {
    return ConsoleText().find("kdtesttask: stopping on request") != std::string::npos;
  }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(TaskPids("kdtesttask").empty()) << "a task told to quit stays stopped";

  // A task that keeps failing is started again after 1 s, then 2 s.
  ASSERT_EQ(Nsf({"server", "load", "kdtesttask", "fail"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return ConsoleText().find("again in 2 s") != std::string::npos; },
                      6s))
      << ConsoleText();
  EXPECT_NE(ConsoleText().find("again in 1 s"), std::string::npos);
  EXPECT_NE(ConsoleText().find("before it came up; starting it again in 2 s"), std::string::npos);
  EXPECT_NE(Nsf({"server", "status"}).out.find("restarting"), std::string::npos);
}

// A task that came up (reached its first idle call) before it died has
// done work: it is started again after the shortest pause each time, not
// after a pause that grows to a minute.
TEST_F(Notesd, ATaskThatDiesAfterComingUpIsStartedAgainAfterTheShortestPause) {
  WriteSettings("");
  StartServer();
  ASSERT_EQ(Nsf({"server", "load", "kdtesttask", "crash"}).code, 0);
  auto ends = [&] {
    std::vector<std::string> out;
    std::istringstream lines(ConsoleText());
    for (std::string line; std::getline(lines, line);)
      if (line.find("task kdtesttask ended unexpectedly") != std::string::npos) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return ends().size() >= 3; }, 15s)) << ConsoleText();
  for (const std::string& line : ends()) {
    EXPECT_NE(line.find("(killed by signal 9); starting it again in 1 s"), std::string::npos)
        << line;
  }
  EXPECT_NE(ConsoleText().find("task kdtesttask started again"), std::string::npos);
}

// A server, a task or a tool whose notes.ini names a hook that cannot be
// loaded does not start: it would store mail past the hook.
TEST_F(Notesd, NothingStartsWhenAHookCannotBeLoaded) {
  fs::create_directories(data_);
  std::ofstream(data_ + "/notes.ini") << "ServerName=Keldor/Server\nDomain=Keldor\n"
                                      << "NSF_HOOKS=notehook,nosuchhook\nServerTasks=kdtesttask\n";
  const std::string why = "Note hook nosuchhook cannot be loaded: not found in ";
  Result server = RunProgram({kBin + "/notesd", "--data", data_, "--no-console"});
  EXPECT_EQ(server.code, 1);
  EXPECT_NE(server.err.find(why), std::string::npos) << server.err;
  EXPECT_FALSE(fs::exists(data_ + "/notesd.sock"));

  Result task = RunProgram({"/usr/bin/env", "KELDOR_DATA=" + data_, kBin + "/kdtesttask"});
  EXPECT_NE(task.code, 0);
  EXPECT_NE(task.err.find(why), std::string::npos) << task.err;
  EXPECT_NE(task.err.find("the platform cannot start"), std::string::npos) << task.err;
  EXPECT_EQ(task.out.find("started"), std::string::npos) << task.out;

  Result put = Nsf({"mail", "send", "--to", "jdoe", "--subject", "past the hook"});
  EXPECT_NE(put.code, 0);
  EXPECT_NE(put.err.find(why), std::string::npos) << put.err;

  // Each refusal is in the server log.
  int logged = 0;
  std::istringstream log(LogText());
  for (std::string line; std::getline(log, line);) logged += line.find(why) != std::string::npos;
  EXPECT_EQ(logged, 3) << LogText();
}

TEST_F(Notesd, TheConsoleTakesTheSameCommands) {
  WriteSettings("");
  int console = -1;
  StartServer(&console);
  auto type = [console](const std::string& line) {
    std::string l = line + "\n";
    return write(console, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  };
  ASSERT_TRUE(type("load kdtesttask"));
  ASSERT_TRUE(WaitFor([&] { return ConsoleText().find("kdtesttask: started") != std::string::npos; }));
  ASSERT_TRUE(type("show tasks"));
  ASSERT_TRUE(type("frobnicate"));
  ASSERT_TRUE(WaitFor([&] { return ConsoleText().find("unknown command: frobnicate") != std::string::npos; }));
  std::string text = ConsoleText();
  size_t table = text.find("Task             Process");
  ASSERT_NE(table, std::string::npos) << text;
  EXPECT_NE(text.find("kdtesttask", table), std::string::npos);
  ASSERT_TRUE(type("quit"));
  EXPECT_EQ(WaitServer(5s), 0);
  EXPECT_NE(ConsoleText().find("kdtesttask: stopping on request"), std::string::npos);
  close(console);
}

TEST_F(Notesd, StopAndSigtermEndEverythingWithinSeconds) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "nsf server stop");
    WriteSettings("kdtesttask");
    StartServer();
    std::vector<pid_t> pids;
    ASSERT_TRUE(WaitFor([&] { return (pids = TaskPids("kdtesttask")).size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ConsoleText().find("kdtesttask: started") != std::string::npos; }));
    auto begun = Clock::now();
    if (bySignal) {
      kill(server_, SIGTERM);
    } else {
      Result stop = Nsf({"server", "stop"});
      EXPECT_EQ(stop.code, 0);
      // The command returns once the server is gone.
      EXPECT_EQ(WaitServer(200ms), 0);
    }
    if (server_) {
      EXPECT_EQ(WaitServer(5s), 0);
    }
    EXPECT_LT(Clock::now() - begun, 4s);
    EXPECT_FALSE(Alive(pids[0]));
    EXPECT_FALSE(fs::exists(data_ + "/notesd.sock"));
    // The task was asked, not killed.
    std::string console = ConsoleText();
    EXPECT_NE(console.find("kdtesttask: stopping on request"), std::string::npos) << console;
    fs::remove(console_);
  }
}

TEST_F(Notesd, AfterTheServerCrashesItsTasksEndAndMailWaitsForTheNextStart) {
  WriteSettings("kdtesttask");
  StartServer();
  AddPerson("Jane Doe/Keldor", "jdoe", "mail/jdoe.nsf");
  std::vector<pid_t> pids;
  ASSERT_TRUE(WaitFor([&] { return (pids = TaskPids("kdtesttask")).size() == 1; }));
  kill(server_, SIGKILL);
  waitpid(server_, nullptr, 0);
  server_ = 0;
  EXPECT_TRUE(WaitFor([&] { return !Alive(pids[0]); }, 5s)) << "orphaned task keeps running";

  ASSERT_EQ(Nsf({"mail", "send", "--to", "jdoe", "--subject", "while down"}).code, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Subjects("mail.box"), Strings{"while down"});
  StartServer();
  EXPECT_TRUE(WaitFor([&] { return Subjects("mail/jdoe.nsf") == Strings{"while down"}; }));
  EXPECT_TRUE(WaitFor([&] { return Subjects("mail.box").empty(); }));
}

TEST_F(Notesd, MailGoesAsSoonAsItIsReadyAndAnIdleRouterRests) {
  // Timed passes 5 s apart: only the wake-up on changes of mail.box can
  // deliver within half of that (a second or two on a machine as busy as a
  // full test run makes it).
  constexpr auto kSoon = 2500ms;
  WriteSettings("");
  serverArgs_ = {"--router-interval", "5000"};
  StartServer();
  AddPerson("Jane Doe/Keldor", "jdoe", "mail/jdoe.nsf");
  auto begun = Clock::now();
  ASSERT_EQ(Nsf({"mail", "send", "--to", "jdoe", "--subject", "sent"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return Subjects("mail/jdoe.nsf") == Strings{"sent"}; }, kSoon));
  EXPECT_LT(Clock::now() - begun, kSoon);

  Result put = Nsf({"put", "mail.box", "--form", "Memo", "Subject=released", "RoutingState=DEAD",
                    "--list", "Recipients=Jane Doe"});
  ASSERT_EQ(put.code, 0) << put.err;
  std::string note = put.out.substr(0, put.out.find(' '));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Subjects("mail/jdoe.nsf"), Strings{"sent"});
  begun = Clock::now();
  ASSERT_EQ(Nsf({"set", "mail.box", note, "--delete", "RoutingState"}).code, 0);
  EXPECT_TRUE(
      WaitFor([&] { return Subjects("mail/jdoe.nsf") == (Strings{"sent", "released"}); }, kSoon));
  EXPECT_LT(Clock::now() - begun, kSoon);

  // Idle: no pass until the interval is up.
  std::this_thread::sleep_for(200ms);
  long passes = RouterPasses();
  ASSERT_GT(passes, 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(RouterPasses(), passes);
}

}  // namespace
