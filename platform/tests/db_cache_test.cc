// The connections a process keeps open after their last handle closes: a
// re-open is served from them only while the path still names the same
// database, every other process's change stays visible, and the platform's
// end closes them all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "platform/toolkit.h"

namespace {

using dbtest::DataDirTest;

class DbCacheTest : public DataDirTest {
 protected:
  // Runs `body` in a forked child with the platform started afresh on the
  // same data directory; answers its exit status (0 for success).
  int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      if (NotesInitDataDir(dir_.c_str(), "Child") != NOERROR) _exit(90);
      int rc = body();
      NotesTerm();
      _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return stat(Path(rel).c_str(), &st) == 0;
  }
};

// The Subject of every document, sorted.
std::vector<std::string> Subjects(DBHANDLE h) {
  struct Ctx {
    DBHANDLE db;
    std::vector<std::string> out;
  } ctx{h, {}};
  auto collect = [](void* param, SEARCH_MATCH* m, ITEM_TABLE*) -> STATUS {
    auto* c = static_cast<Ctx*>(param);
    NOTEHANDLE n;
    if (STATUS s = NSFNoteOpen(c->db, m->ID.NoteID, 0, &n); s != NOERROR) return s;
    char subject[64] = {0};
    NSFItemGetText(n, "Subject", subject, sizeof subject);
    c->out.emplace_back(subject);
    return NSFNoteClose(n);
  };
  EXPECT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collect, &ctx,
                      nullptr),
            NOERROR);
  std::sort(ctx.out.begin(), ctx.out.end());
  return ctx.out;
}

// Opens `path` in a child process and answers 0 when its documents are
// exactly `want`.
int ChildSees(const char* path, const std::vector<std::string>& want) {
  DBHANDLE h;
  if (NSFDbOpen(path, &h) != NOERROR) return 2;
  bool same = Subjects(h) == want;
  kd::tk::CloseDbQuietly(h);
  return same ? 0 : 3;
}

// Each case: the database x.nsf holds the document "original" and no handle
// of this process is open on it (its connection is kept); something happens
// to it; then x.nsf is opened again. A re-open that succeeds must show the
// file as it is now, and a document stored through it must reach the file
// that other processes open under that name.
TEST_F(DbCacheTest, ReopenShowsTheFileAsItIsNow) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    STATUS want;
    std::vector<std::string> subjects;  // when the open succeeds
  };
  const Case cases[] = {
      {"nothing happened", [] {}, NOERROR, {"original"}},
      {"another process added a document",
       [this] {
         EXPECT_EQ(InChild([&] {
           DBHANDLE h;
           if (NSFDbOpen("x.nsf", &h) != NOERROR) return 2;
           AddDoc(h, "Memo", "added");
           return int(NSFDbClose(h));
         }),
                   0);
       },
       NOERROR,
       {"added", "original"}},
      {"deleted by this process",
       [] { EXPECT_EQ(NSFDbDelete("x.nsf"), NOERROR); }, ERR_FILE_NOT_FOUND, {}},
      {"created again by this process",
       [] { EXPECT_EQ(NSFDbCreate("x.nsf", DBCLASS_NOTEFILE, TRUE), NOERROR); },
       NOERROR,
       {}},
      {"removed behind the process",
       [this] {
         for (const char* suffix : {"", "-wal", "-shm"})
           unlink(Path(std::string("x.nsf") + suffix).c_str());
       },
       ERR_FILE_NOT_FOUND,
       {}},
      {"created again by another process",
       [this] {
         EXPECT_EQ(InChild([&] {
           if (NSFDbCreate("x.nsf", DBCLASS_NOTEFILE, TRUE) != NOERROR) return 2;
           DBHANDLE h;
           if (NSFDbOpen("x.nsf", &h) != NOERROR) return 3;
           AddDoc(h, "Memo", "replacement");
           return int(NSFDbClose(h));
         }),
                   0);
       },
       NOERROR,
       {"replacement"}},
      {"another database renamed over it",
       [this] {
         EXPECT_EQ(InChild([&] {
           DBHANDLE h;
           if (NSFDbCreate("y.nsf", DBCLASS_NOTEFILE, FALSE) != NOERROR) return 2;
           if (NSFDbOpen("y.nsf", &h) != NOERROR) return 3;
           AddDoc(h, "Memo", "renamed");
           kd::tk::CloseDbQuietly(h);
           NotesTerm();  // the data is in the file itself now
           return rename(Path("y.nsf").c_str(), Path("x.nsf").c_str()) == 0 ? 0 : 4;
         }),
                   0);
       },
       NOERROR,
       {"renamed"}},
      {"a foreign file renamed over it",
       [this] {
         WriteFile("foreign.txt", "not a database\n");
         ASSERT_EQ(rename(Path("foreign.txt").c_str(), Path("x.nsf").c_str()), 0);
       },
       ERR_NOT_A_DATABASE,
       {}},
  };
  const std::string foreign = "not a database\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(NSFDbCreate("x.nsf", DBCLASS_NOTEFILE, TRUE), NOERROR);
    DBHANDLE h = NULLHANDLE;
    ASSERT_EQ(NSFDbOpen("x.nsf", &h), NOERROR);
    AddDoc(h, "Memo", "original");
    ASSERT_EQ(NSFDbClose(h), NOERROR);
    ASSERT_TRUE(Exists("x.nsf-wal"));  // still open: the last close would remove it

    c.meanwhile();
    h = NULLHANDLE;
    ASSERT_EQ(NSFDbOpen("x.nsf", &h), c.want);
    if (c.want != NOERROR) {
      EXPECT_EQ(h, NULLHANDLE);
      // A foreign file that replaced the database is left as it is, though
      // the database's log is still beside it.
      if (c.want == ERR_NOT_A_DATABASE) {
        EXPECT_EQ(ReadFile(Path("x.nsf")).substr(0, 64), foreign);
      }
      continue;
    }
    EXPECT_EQ(Subjects(h), c.subjects);
    AddDoc(h, "Memo", "stored after");
    std::vector<std::string> now = c.subjects;
    now.push_back("stored after");
    std::sort(now.begin(), now.end());
    // While this process still has it open, another one sees the same file.
    EXPECT_EQ(InChild([&] { return ChildSees("x.nsf", now); }), 0);
    ASSERT_EQ(NSFDbClose(h), NOERROR);
    EXPECT_EQ(InChild([&] { return ChildSees("x.nsf", now); }), 0);
  }
  // The platform's end closes every kept connection, and leaves the foreign
  // file as it is. The last close of a file removes its -wal file; the log
  // of a file that is gone stays where SQLite leaves it.
  NotesTerm();
  EXPECT_EQ(ReadFile(Path("x.nsf")).substr(0, 64), foreign);
  ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Tester"), NOERROR);
  ASSERT_EQ(NSFDbCreate("x.nsf", DBCLASS_NOTEFILE, TRUE), NOERROR);
  DBHANDLE h = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("x.nsf", &h), NOERROR);
  AddDoc(h, "Memo", "last");
  ASSERT_EQ(NSFDbClose(h), NOERROR);
  ASSERT_TRUE(Exists("x.nsf-wal"));
  NotesTerm();
  EXPECT_FALSE(Exists("x.nsf-wal"));
  ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Tester"), NOERROR);
}

// Sixteen files stay open; the one used longest ago is closed first, and a
// file used again moves to the front.
TEST_F(DbCacheTest, KeepsTheSixteenFilesUsedLast) {
  auto name = [](int i) { return "f" + std::to_string(i) + ".nsf"; };
  for (int i = 0; i < 20; ++i) {
    DBHANDLE h = CreateOpen(name(i).c_str());
    AddDoc(h, "Memo", "x");
    kd::tk::CloseDbQuietly(h);
    if (i == 15) {  // f0 used again: f1..f4 go first
      ASSERT_EQ(NSFDbOpen(name(0).c_str(), &h), NOERROR);
      kd::tk::CloseDbQuietly(h);
    }
  }
  std::vector<int> open;
  for (int i = 0; i < 20; ++i)
    if (Exists(name(i) + "-wal")) open.push_back(i);
  EXPECT_EQ(open, (std::vector<int>{0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  // A handle still open keeps its connection even when it falls off the list.
  DBHANDLE held = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen(name(5).c_str(), &held), NOERROR);
  for (int i = 20; i < 40; ++i) kd::tk::CloseDbQuietly(CreateOpen(name(i).c_str()));
  EXPECT_TRUE(Exists(name(5) + "-wal"));
  EXPECT_FALSE(Exists(name(6) + "-wal"));
  EXPECT_EQ(Subjects(held), std::vector<std::string>{"x"});
  kd::tk::CloseDbQuietly(held);
}

// A forked child never works through its parent's connections: parent and
// child write to the same file at once and neither loses a document.
TEST_F(DbCacheTest, ForkedChildUsesItsOwnConnection) {
  DBHANDLE h = CreateOpen("x.nsf");
  AddDoc(h, "Memo", "parent 0");
  kd::tk::CloseDbQuietly(h);                   // kept, idle, when the child is forked
  ASSERT_EQ(NSFDbOpen("x.nsf", &h), NOERROR);  // and one in use
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (NotesInitDataDir(dir_.c_str(), "Child") != NOERROR) _exit(90);
    DBHANDLE c;
    if (NSFDbOpen("x.nsf", &c) != NOERROR) _exit(2);
    for (int i = 0; i < 30; ++i) AddDoc(c, "Memo", ("child " + std::to_string(i)).c_str());
    kd::tk::CloseDbQuietly(c);
    NotesTerm();
    _exit(::testing::Test::HasFailure() ? 3 : 0);
  }
  for (int i = 1; i <= 30; ++i) AddDoc(h, "Memo", ("parent " + std::to_string(i)).c_str());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) want.push_back("child " + std::to_string(i));
  for (int i = 0; i <= 30; ++i) want.push_back("parent " + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Subjects(h), want);
  kd::tk::CloseDbQuietly(h);
  EXPECT_EQ(InChild([&] { return ChildSees("x.nsf", want); }), 0);
}

// The lock a process's connection holds on a database file, as another
// process sees it: the type (F_UNLCK when none) and the holder.
std::pair<int, pid_t> LockSeenFromAnotherProcess(const std::string& file) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return {-1, 0};
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0x40000000;  // SQLite's lock bytes
    l.l_len = 512;
    int answer[2] = {-1, 0};
    if (fd >= 0 && fcntl(fd, F_GETLK, &l) == 0) {
      answer[0] = l.l_type;
      answer[1] = l.l_type == F_UNLCK ? 0 : l.l_pid;
    }
    ssize_t w = write(pipe_fd[1], answer, sizeof answer);
    _exit(w == ssize_t(sizeof answer) ? 0 : 1);
  }
  close(pipe_fd[1]);
  int answer[2] = {-1, 0};
  ssize_t r = read(pipe_fd[0], answer, sizeof answer);
  close(pipe_fd[0]);
  waitpid(pid, nullptr, 0);
  if (r != ssize_t(sizeof answer)) return {-1, 0};
  return {answer[0], pid_t(answer[1])};
}

// A search of the data directory for databases reads each file's header
// while this process has connections open on some of them. Closing a
// descriptor of its own would drop every lock those connections hold on the
// file, without SQLite knowing: another process's last close could then
// take the file for unused and fold away its -wal file under them.
TEST_F(DbCacheTest, AFileSearchLeavesTheLocksOfOpenConnections) {
  DBHANDLE h = CreateOpen("x.nsf");
  AddDoc(h, "Memo", "stored");
  const std::pair<int, pid_t> held = {F_RDLCK, getpid()};
  ASSERT_EQ(LockSeenFromAnotherProcess(Path("x.nsf")), held);
  DBHANDLE dir = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("", &dir), NOERROR);
  auto count = [](void* param, SEARCH_MATCH*, ITEM_TABLE*) -> STATUS {
    ++*static_cast<int*>(param);
    return NOERROR;
  };
  int found = 0;
  ASSERT_EQ(NSFSearch(dir, NULLHANDLE, nullptr, SEARCH_FILETYPE, FILE_DBANY, nullptr, count, &found, nullptr),
            NOERROR);
  EXPECT_GE(found, 1);
  kd::tk::CloseDbQuietly(dir);
  EXPECT_EQ(LockSeenFromAnotherProcess(Path("x.nsf")), held);
  AddDoc(h, "Memo", "after");
  EXPECT_EQ(LockSeenFromAnotherProcess(Path("x.nsf")), held);
  kd::tk::CloseDbQuietly(h);
}

}  // namespace
