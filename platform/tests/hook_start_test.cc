// The platform's start and its note hooks: a hook named in NSF_HOOKS is
// found where builds and installations put it, wherever the program lies; a
// hook that cannot be loaded stops the start, so no process stores notes
// past it; and server log lines (a hook's among them) reach standard output
// only in the server and its tasks, never in a client tool.
#include <gtest/gtest.h>
#include <limits.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os_child.h"
#include "platform/notes.h"

namespace {

namespace fs = std::filesystem;
using kd::test::TempData;
using kd::test::WaitExit;

const std::string kLibDir = KELDOR_LIB;

std::string Ini(const std::string& hooks, const std::string& more = "") {
  return "ServerName=Test/Server\nNSF_HOOKS=" + hooks + "\n" + more;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Stores one note whose ServerLog item the test hook writes to the log.
int StoreLoggedNote(const std::string& text) {
  if (NSFDbCreate("docs.nsf", DBCLASS_NOTEFILE, FALSE) != NOERROR) return 3;
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen("docs.nsf", &db) != NOERROR) return 4;
  NOTEHANDLE n = NULLHANDLE;
  if (NSFNoteCreate(db, &n) != NOERROR) return 5;
  STATUS st = NSFItemSetText(n, "ServerLog", text.c_str(), MAXWORD);
  if (st == NOERROR) st = NSFNoteUpdate(n, 0);
  (void)NSFNoteClose(n);
  (void)NSFDbClose(db);
  return st == NOERROR ? 0 : 6;
}

KD_ROLE(client) {  // dir: a tool's start (nsf's way), then a change the hook logs
  if (NotesInitDataDir(args[0].c_str(), "Jane Doe/Org") != NOERROR) return 2;
  int rc = StoreLoggedNote("logged by the hook in a client");
  NotesTerm();
  return rc;
}

KD_ROLE(task) {  // dir: as the task start-up does it
  AddInUseConsole();
  if (NotesInitDataDir(args[0].c_str(), nullptr) != NOERROR) return 2;
  int rc = StoreLoggedNote("logged by the hook in a task");
  NotesTerm();
  return rc;
}

// Runs this test program from another path in a role (a copy elsewhere has
// neither its hooks beside it nor ../lib).
pid_t SpawnAs(const std::string& exe, const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::string> all = {exe, "--kd-role", role};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  return pid;
}

std::string SelfExe() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

TEST(HookStart, AHookThatCannotBeLoadedStopsTheStart) {
  const std::string testhook = kLibDir + "/libdb_testhook.so";
  struct Case {
    const char* what;
    std::string hooks;
    bool failInit;       // the test hook's initialisation fails
    std::string reason;  // in the stderr and log line
  };
  const Case cases[] = {
      {"a name found nowhere", "db_testhook, nosuchhook", false,
       "nosuchhook cannot be loaded: not found in "},
      {"a path to no file", "/nonexistent/libgone.so", false,
       "/nonexistent/libgone.so cannot be loaded: no such file"},
      {"a library without the entry", "notes", false, "notes cannot be loaded: it has no HookInit"},
      {"an entry that fails", testhook, true,
       testhook + " cannot be loaded: its initialisation failed with status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempData d(Ini(c.hooks));
    if (c.failInit) std::ofstream(d.file("hook.failinit")) << "1";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(NotesInitDataDir(d.path().c_str(), "Tester"), ERR_HOOK_NOT_LOADED);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("does not start without it"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    std::vector<std::string> log = Lines(d.Read("keldor.log"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(c.reason), std::string::npos) << log[0];
    // Not started: nothing can be stored.
    EXPECT_EQ(NSFDbCreate("docs.nsf", DBCLASS_NOTEFILE, FALSE), ERR_NOT_INITIALIZED);
    EXPECT_FALSE(fs::exists(d.file("docs.nsf")));
    // Once the setting names hooks that load, the same process starts.
    fs::remove(d.file("hook.failinit"));
    d.WriteIni(Ini("db_testhook"));
    ASSERT_EQ(NotesInitDataDir(d.path().c_str(), "Tester"), NOERROR);
    ASSERT_EQ(NSFDbCreate("docs.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
    NotesTerm();
  }
}

// The program lies where neither its own directory nor ../lib holds the
// hook: a bare name is found beside the platform library, or in the
// directory notes.ini names; one that is in neither stops the start.
TEST(HookStart, ABareNameIsFoundBesideThePlatformOrInTheNamedDirectory) {
  TempData d;
  fs::create_directories(d.file("elsewhere/bin"));
  fs::create_directories(d.file("hooks"));
  const std::string exe = d.file("elsewhere/bin/probe");
  fs::copy_file(SelfExe(), exe);
  fs::copy_file(kLibDir + "/libdb_testhook.so", d.file("hooks/libonlyhere.so"));
  struct Case {
    std::string ini;
    bool starts;  // and the hook sees the change
  };
  const Case cases[] = {
      {Ini("db_testhook"), true},
      {Ini("onlyhere", "NSF_HOOK_DIR=hooks\n"), true},
      {Ini("onlyhere", "NSF_HOOK_DIR=" + d.file("hooks") + "\n"), true},
      {Ini("onlyhere"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    fs::remove(d.file("hook.log"));
    d.WriteIni(c.ini);
    pid_t pid = SpawnAs(exe, "client", {d.path()});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), c.starts ? 0 : 2);
    EXPECT_EQ(fs::exists(d.file("hook.log")), c.starts);
    fs::remove(d.file("docs.nsf"));
  }
}

TEST(HookStart, LogLinesReachStandardOutputOnlyInTheServerAndItsTasks) {
  struct Case {
    const char* role;
    std::string line;
    bool shown;
  };
  const Case cases[] = {
      {"client", "logged by the hook in a client", false},
      {"task", "logged by the hook in a task", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    TempData d(Ini("db_testhook"));
    const std::string out = d.file("stdout.txt");
    pid_t pid = kd::test::SpawnRole(c.role, {d.path()}, out);
    ASSERT_EQ(WaitExit(pid), 0);
    std::vector<std::string> log = Lines(d.Read("keldor.log"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(c.line), std::string::npos) << log[0];
    EXPECT_EQ(d.Read("stdout.txt"), c.shown ? log[0] + "\n" : "");
  }
}

}  // namespace

KD_ROLES_END()
