// The registrations across real processes, on a segment of a fresh data
// directory per test.
#include "ovshare/ovshare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/segment.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace {

namespace fs = std::filesystem;

class Ovshare : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ovshare-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/notes.ini") << "ServerName=Keldor/Server\nDomain=Keldor\n";
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), nullptr), NOERROR);
  }
  void TearDown() override {
    char name[64];
    if (ovs_segment_name(name, sizeof name) == 0) shm_unlink(name);
    NotesTerm();
    fs::remove_all(dir_);
  }

  // Runs `fn` in a child process and waits for it; its exit code.
  template <class Fn>
  static int InChild(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
  }

  // The segment as a task's process maps it (after a first call made it).
  static kd::ovs::Segment* MapSegment() {
    char name[64];
    if (ovs_segment_name(name, sizeof name) != 0) return nullptr;
    int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(kd::ovs::Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<kd::ovs::Segment*>(p);
  }

  std::string dir_;
};

TEST_F(Ovshare, PathsAreComparedWithoutCaseOrSeparator) {
  struct Case {
    const char* registered;
    const char* asked;
    int32_t want;
  } cases[] = {
      {"MAIL.BOX", "mail.box", 1},
      {"Mail\\JDoe.nsf", "mail/jdoe.nsf", 1},
      {"mail//jdoe.nsf", "MAIL\\JDOE.NSF", 1},
      {".\\names.nsf", "names.nsf", 1},
      {"Keldor/Server!!mail\\a.nsf", "mail\\a.nsf", 1},   // this server by network path
      {"keldor/server!!mail\\a.nsf", "mail/A.nsf", 1},
      {"Other/Server!!mail\\a.nsf", "mail\\a.nsf", 0},    // another server's database
      {"mail.box", "mail.box2", 0},
      {"mail/a.nsf", "mail/b.nsf", 0},
      {"mail/a.nsf", "a.nsf", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.registered) + " / " + c.asked);
    ovs_db_register(42, c.registered);
    EXPECT_EQ(ovs_db_is_current(42, c.asked), c.want);
    EXPECT_EQ(ovs_db_is_current(43, c.asked), 0);
  }
}

TEST_F(Ovshare, EachTaskHasItsOwnRegistration) {
  ovs_mail_register(7, "MAIL.BOX");
  ovs_rep_register(8, "db\\one.nsf");
  ovs_db_register(9, "db\\two.nsf");
  EXPECT_EQ(ovs_mail_is_current(7, "mail.box"), 1);
  EXPECT_EQ(ovs_rep_is_current(7, "mail.box"), 0);
  EXPECT_EQ(ovs_db_is_current(7, "mail.box"), 0);
  EXPECT_EQ(ovs_rep_is_current(8, "db\\one.nsf"), 1);
  EXPECT_EQ(ovs_db_is_current(9, "db\\two.nsf"), 1);
  EXPECT_EQ(ovs_mail_is_current(9, "db\\two.nsf"), 0);

  // A new registration replaces the task's last; -1 clears it.
  ovs_rep_register(10, "db\\one.nsf");
  EXPECT_EQ(ovs_rep_is_current(8, "db\\one.nsf"), 0);
  EXPECT_EQ(ovs_rep_is_current(10, "db\\one.nsf"), 1);
  ovs_rep_register(-1, " ");
  EXPECT_EQ(ovs_rep_is_current(10, "db\\one.nsf"), 0);
  ovs_mail_register(-1, "MAIL.BOX");
  EXPECT_EQ(ovs_mail_is_current(7, "mail.box"), 0);
  EXPECT_EQ(ovs_mail_is_current(-1, "mail.box"), 0);
  EXPECT_EQ(ovs_db_is_current(9, "db\\two.nsf"), 1);  // untouched by the others
}

TEST_F(Ovshare, EachWorkerOfATaskHasItsOwnRegistration) {
  // Workers on their own threads register side by side; each note counts
  // until its own worker clears it, whatever the others do.
  std::vector<std::thread> workers;
  for (int w = 0; w < OVS_MAX_WORKERS; ++w) {
    workers.emplace_back([w] {
      ASSERT_EQ(ovs_set_worker(w), 1);
      ovs_mail_register(100 + w, "MAIL.BOX");
    });
  }
  for (auto& t : workers) t.join();
  for (int w = 0; w < OVS_MAX_WORKERS; ++w) EXPECT_EQ(ovs_mail_is_current(100 + w, "mail.box"), 1) << w;
  std::thread([] {
    ASSERT_EQ(ovs_set_worker(3), 1);
    ovs_mail_register(-1, "MAIL.BOX");
  }).join();
  EXPECT_EQ(ovs_mail_is_current(103, "mail.box"), 0);
  EXPECT_EQ(ovs_mail_is_current(104, "mail.box"), 1);
  EXPECT_EQ(ovs_rep_is_current(104, "mail.box"), 0);  // the tasks stay apart
  EXPECT_EQ(ovs_set_worker(-1), 0);
  EXPECT_EQ(ovs_set_worker(OVS_MAX_WORKERS), 0);
  for (int w = 0; w < OVS_MAX_WORKERS; ++w) {
    std::thread([w] {
      ovs_set_worker(w);
      ovs_mail_register(-1, "MAIL.BOX");
    }).join();
  }
}

TEST_F(Ovshare, TooLongOrMissingPathNeverMatches) {
  std::string longPath(kd::ovs::kPathSize + 10, 'a');
  ovs_mail_register(5, longPath.c_str());
  EXPECT_EQ(ovs_mail_is_current(5, longPath.c_str()), 0);
  EXPECT_EQ(ovs_mail_is_current(5, longPath.substr(0, kd::ovs::kPathSize - 1).c_str()), 0);
  ovs_mail_register(5, nullptr);
  EXPECT_EQ(ovs_mail_is_current(5, nullptr), 0);
  std::string fits(kd::ovs::kPathSize - 1, 'b');
  ovs_mail_register(6, fits.c_str());
  EXPECT_EQ(ovs_mail_is_current(6, fits.c_str()), 1);
}

TEST_F(Ovshare, RegistrationOfAnotherProcessIsSeenAtOnce) {
  int fromChild[2], toChild[2];
  ASSERT_EQ(pipe(fromChild), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The task: register, tell, wait, move on to another note, tell, wait.
    char c;
    ovs_mail_register(77, "MAIL.BOX");
    if (write(fromChild[1], "r", 1) != 1) _exit(2);
    if (read(toChild[0], &c, 1) != 1) _exit(3);
    ovs_mail_register(78, "MAIL.BOX");
    if (write(fromChild[1], "n", 1) != 1) _exit(4);
    if (read(toChild[0], &c, 1) != 1) _exit(5);
    ovs_mail_register(-1, "MAIL.BOX");
    if (write(fromChild[1], "c", 1) != 1) _exit(6);
    if (read(toChild[0], &c, 1) != 1) _exit(7);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(ovs_mail_is_current(77, "mail.box"), 1);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(ovs_mail_is_current(77, "mail.box"), 0);
  EXPECT_EQ(ovs_mail_is_current(78, "mail.box"), 1);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(ovs_mail_is_current(78, "mail.box"), 0);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {fromChild[0], fromChild[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(Ovshare, RegistrationOfADeadTaskNoLongerCounts) {
  EXPECT_EQ(InChild([] { return ovs_rep_register(12, "db.nsf") == 1 ? 0 : 1; }), 0);
  // The registering process is gone: its note is no longer guarded, and
  // the next registration works as before.
  EXPECT_EQ(ovs_rep_is_current(12, "db.nsf"), 0);
  ovs_rep_register(13, "db.nsf");
  EXPECT_EQ(ovs_rep_is_current(13, "db.nsf"), 1);
}

TEST_F(Ovshare, RegistrationUnderARecycledPidNoLongerCounts) {
  ovs_mail_register(40, "mail.box");
  kd::ovs::Segment* seg = MapSegment();
  ASSERT_NE(seg, nullptr);
  kd::ovs::Slot& slot = seg->slots[kd::ovs::kMailTask][0];
  ASSERT_EQ(slot.owner.pid, getpid());
  EXPECT_EQ(ovs_mail_is_current(40, "mail.box"), 1);
  // The same pid, but a process that started at another time: the task
  // that registered has ended and its pid went to someone else.
  slot.owner.start += 1;
  EXPECT_EQ(ovs_mail_is_current(40, "mail.box"), 0);
  // A live process of another start time is no owner either.
  slot.owner = kd::tk::ProcessId{getppid(), 0, kd::tk::ProcessStartTime(getppid()) + 1};
  EXPECT_EQ(ovs_mail_is_current(40, "mail.box"), 0);
  munmap(seg, sizeof *seg);
}

TEST_F(Ovshare, SlotLeftLockedByADeadProcessIsRecovered) {
  ovs_db_register(3, "x.nsf");
  kd::ovs::Segment* seg = MapSegment();
  ASSERT_NE(seg, nullptr);
  // A child takes the slot's lock and dies holding it, half-way through.
  EXPECT_EQ(InChild([seg] {
              pthread_mutex_lock(&seg->slots[kd::ovs::kDbTask][0].mu);
              seg->slots[kd::ovs::kDbTask][0].noteID = 1234;
              return 0;
            }),
            0);
  EXPECT_EQ(ovs_db_is_current(1234, "x.nsf"), 0);
  EXPECT_EQ(ovs_db_is_current(3, "x.nsf"), 0);  // cleared, not trusted
  ovs_db_register(4, "x.nsf");
  EXPECT_EQ(ovs_db_is_current(4, "x.nsf"), 1);
}

TEST_F(Ovshare, DataDirectoriesHaveSeparateRegistrations) {
  ovs_mail_register(21, "MAIL.BOX");
  char other[] = "/tmp/ovshare-other-XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  int rc = InChild([&other] {
    if (NotesInitDataDir(other, "Someone") != NOERROR) return 2;
    int32_t seen = ovs_mail_is_current(21, "mail.box");
    char name[64];
    if (ovs_segment_name(name, sizeof name) == 0) shm_unlink(name);
    return seen == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ovs_mail_is_current(21, "mail.box"), 1);
  fs::remove_all(other);
}

TEST_F(Ovshare, SegmentGoesWithItsLastUser) {
  char name[64];
  ASSERT_EQ(ovs_segment_name(name, sizeof name), 0);
  std::string file = std::string("/dev/shm") + name;
  auto childRegistersAndEnds = [] {
    pid_t pid = fork();
    if (pid == 0) {
      ovs_rep_register(1, "a.nsf");
      std::exit(0);  // an orderly end, as a task's
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  ASSERT_TRUE(childRegistersAndEnds());
  EXPECT_FALSE(fs::exists(file)) << "left behind by its only user";

  // While this process uses it, a child's end leaves it in place, and what
  // this process registered stays visible to the next child.
  ovs_db_register(5, "b.nsf");
  ASSERT_TRUE(childRegistersAndEnds());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(ovs_db_is_current(5, "b.nsf"), 1);
  EXPECT_EQ(InChild([] { return ovs_db_is_current(5, "b.nsf") == 1 ? 0 : 1; }), 0);
}

TEST_F(Ovshare, SegmentIsTheOwnersAlone) {
  ovs_mail_register(-1, "MAIL.BOX");
  char name[64];
  ASSERT_EQ(ovs_segment_name(name, sizeof name), 0);
  struct stat st;
  std::string file = std::string("/dev/shm") + name;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Ovshare, UnidTextOfANote) {
  DBHANDLE hDB = NULLHANDLE;
  ASSERT_EQ(NSFDbCreate("u.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  ASSERT_EQ(NSFDbOpen("u.nsf", &hDB), NOERROR);
  NOTEHANDLE hNote = NULLHANDLE;
  ASSERT_EQ(NSFNoteCreate(hDB, &hNote), NOERROR);
  ORIGINATORID oid{};
  oid.File.Innards[0] = 0x1;
  oid.File.Innards[1] = 0xABCDEF01;
  oid.Note.Innards[0] = 0xFFFFFFFF;
  oid.Note.Innards[1] = 0x10;
  NSFNoteSetInfo(hNote, _NOTE_OID, &oid);
  char text[OVS_UNID_TEXT_SIZE];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(ovs_note_unid_text(hNote, text), NOERROR);
  EXPECT_STREQ(text, "00000001ABCDEF01FFFFFFFF00000010");
  EXPECT_NE(ovs_note_unid_text(NULLHANDLE, text), NOERROR);
  EXPECT_STREQ(text, "");
  EXPECT_NE(ovs_note_unid_text(hNote, nullptr), NOERROR);
  kd::tk::CloseNoteQuietly(hNote);
  kd::tk::CloseDbQuietly(hDB);
}

}  // namespace
