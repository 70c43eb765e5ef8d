// Event queues in the shared segment, between real processes: this test
// program run again in a role (os_child.h) is the other process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../src/shm.h"
#include "os_child.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace {

using kd::test::SpawnRole;
using kd::test::TempData;
using kd::test::WaitExit;
using kd::test::WaitFor;

constexpr const char kQueue[] = "TEST_EVENT_QUEUE";

STATUS PutText(const char* queue, const std::string& text) {
  const TIMEDATE none = {{0, 0}};
  return EventQueuePut(queue, nullptr, EVT_MISC, SEV_NORMAL, &none, TYPE_TEXT,
                       static_cast<WORD>(text.size()), text.data());
}

// Puts, waiting while the queue is full or not yet allocated.
bool PutPatiently(const char* queue, const std::string& text) {
  for (int i = 0; i < 20000; ++i) {
    STATUS st = PutText(queue, text);
    if (st == NOERROR) return true;
    if (st != ERR_QUEUE_FULL && st != ERR_QUEUE_NOT_FOUND) return false;
    usleep(500);
  }
  return false;
}

struct Taken {
  STATUS status;
  std::string data;
  std::vector<unsigned char> block;
};

Taken Take(const char* queue) {
  Taken t;
  DHANDLE h = NULLHANDLE;
  t.status = EventQueueGet(queue, &h);
  if (t.status != NOERROR) return t;
  DWORD size = 0;
  EXPECT_EQ(OSMemGetSize(h, &size), NOERROR);
  const auto* b = static_cast<const unsigned char*>(OSLockObject(h));
  t.block.assign(b, b + size);
  if (size >= EVENT_DATA_OFFSET) t.data.assign(reinterpret_cast<const char*>(b) + EVENT_DATA_OFFSET, size - EVENT_DATA_OFFSET);
  OSUnlockObject(h);
  kd::tk::FreeQuietly(h);
  return t;
}

WORD Word(const std::vector<unsigned char>& b, size_t at) { return static_cast<WORD>(b[at] | (b[at + 1] << 8)); }
DWORD Dword(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
}

void Touch(const std::string& path) { std::ofstream(path) << "1"; }
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// ---------------------------------------------------------------- roles

KD_ROLE(consumer) {  // dir queue count outfile
  if (NotesInitDataDir(args[0].c_str(), "consumer") != NOERROR) return 2;
  if (EventQueueAlloc(args[1].c_str()) != NOERROR) return 3;
  int want = std::stoi(args[2]);
  std::ofstream out(args[3]);
  for (int got = 0; got < want;) {
    Taken t = Take(args[1].c_str());
    if (t.status == ERR_QUEUE_EMPTY) {
      if (AddInIdle()) return 4;
      continue;
    }
    if (t.status != NOERROR) return 5;
    out << t.data << "\n";
    ++got;
  }
  out.close();
  EventQueueFree(args[1].c_str());
  NotesTerm();
  return 0;
}

KD_ROLE(producer) {  // dir queue count tag
  if (NotesInitDataDir(args[0].c_str(), "producer") != NOERROR) return 2;
  for (int i = 0; i < std::stoi(args[2]); ++i) {
    if (!PutPatiently(args[1].c_str(), args[3] + ":" + std::to_string(i))) return 3;
  }
  NotesTerm();
  return 0;
}

KD_ROLE(owner) {  // dir queue count readyfile: allocates, puts, then waits to be killed
  if (NotesInitDataDir(args[0].c_str(), "owner") != NOERROR) return 2;
  if (EventQueueAlloc(args[1].c_str()) != NOERROR) return 3;
  for (int i = 0; i < std::stoi(args[2]); ++i) {
    if (PutText(args[1].c_str(), "pre:" + std::to_string(i)) != NOERROR) return 4;
  }
  Touch(args[3]);
  for (;;) pause();
}

KD_ROLE(idle_waiter) {  // dir queue readyfile outfile
  if (NotesInitDataDir(args[0].c_str(), "waiter") != NOERROR) return 2;
  if (EventQueueAlloc(args[1].c_str()) != NOERROR) return 3;
  Touch(args[2]);
  long long start = kd::test::NowMs();
  BOOL stop = AddInIdle();
  long long end = kd::test::NowMs();
  Taken t = Take(args[1].c_str());
  std::ofstream(args[3]) << start << " " << end << " " << stop << " " << t.data;
  EventQueueFree(args[1].c_str());
  NotesTerm();
  return 0;
}

KD_ROLE(take_and_die) {  // dir queue puts takes readyfile outfile: waits to be killed
  if (NotesInitDataDir(args[0].c_str(), "taker") != NOERROR) return 2;
  if (EventQueueAlloc(args[1].c_str()) != NOERROR) return 3;
  for (int i = 0; i < std::stoi(args[2]); ++i) {
    if (PutText(args[1].c_str(), "e" + std::to_string(i)) != NOERROR) return 4;
  }
  std::ofstream out(args[5]);
  for (int i = 0; i < std::stoi(args[3]); ++i) {
    Taken t = Take(args[1].c_str());
    if (t.status != NOERROR) return 5;
    out << t.data << " " << Dword(t.block, 20) << "\n";
  }
  out.close();
  Touch(args[4]);
  for (;;) pause();
}

// Payload of event i of putter p, thread t: long enough to show tearing.
std::string Payload(int p, int t, int i) {
  std::string head = std::to_string(p) + ":" + std::to_string(t) + ":" + std::to_string(i) + ":";
  return head + std::string(static_cast<size_t>(i % 300), static_cast<char>('a' + (p * 7 + t + i) % 26));
}

KD_ROLE(putter) {  // dir queue id threads per
  if (NotesInitDataDir(args[0].c_str(), "putter") != NOERROR) return 2;
  int id = std::stoi(args[2]), threads = std::stoi(args[3]), per = std::stoi(args[4]);
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) {
        if (!PutPatiently(args[1].c_str(), Payload(id, t, i))) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  NotesTerm();
  return failed ? 3 : 0;
}

KD_ROLE(lock_and_die) {  // dir: takes the segment's mutex and ends holding it
  if (NotesInitDataDir(args[0].c_str(), "locker") != NOERROR) return 2;
  kd::plat::shm::Ref seg;
  if (seg.status() != NOERROR) return 3;
  seg.Lock();
  _exit(0);
}

KD_ROLE(put_and_take) {  // dir queue: all calls must go through
  if (NotesInitDataDir(args[0].c_str(), "after") != NOERROR) return 2;
  if (EventQueueAlloc(args[1].c_str()) != NOERROR) return 3;
  if (PutText(args[1].c_str(), "after the crash") != NOERROR) return 4;
  if (Take(args[1].c_str()).data != "after the crash") return 5;
  EventQueueFree(args[1].c_str());
  NotesTerm();
  return 0;
}

// ---------------------------------------------------------------- tests

class EventTest : public ::testing::Test {
 protected:
  void Init(const std::string& ini = "ServerName=Test/Server\n") {
    data_.WriteIni(ini);
    ASSERT_EQ(NotesInitDataDir(data_.path().c_str(), "tester"), NOERROR);
  }
  void TearDown() override {
    EventQueueFree(kQueue);
    NotesTerm();
  }
  std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(data_.file(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  TempData data_;
};

TEST_F(EventTest, ProducerAndConsumerProcesses) {
  Init();
  const std::string out = data_.file("consumed");
  pid_t consumer = SpawnRole("consumer", {data_.path(), kQueue, "300", out});
  pid_t producer = SpawnRole("producer", {data_.path(), kQueue, "300", "p"});
  EXPECT_EQ(WaitExit(producer), 0);
  EXPECT_EQ(WaitExit(consumer), 0);
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) want.push_back("p:" + std::to_string(i));
  EXPECT_EQ(Lines("consumed"), want);
}

TEST_F(EventTest, FullEmptyMissingAndTheBlockLayout) {
  Init("EventQueueCapacity=8\n");
  EXPECT_EQ(PutText(kQueue, "x"), ERR_QUEUE_NOT_FOUND);
  EXPECT_EQ(Take(kQueue).status, ERR_QUEUE_NOT_FOUND);
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  EXPECT_EQ(EventQueueAlloc(kQueue), NOERROR);  // again by its owner
  EXPECT_EQ(Take(kQueue).status, ERR_QUEUE_EMPTY);
  EXPECT_EQ(ERR_QUEUE_EMPTY, 5381);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(PutText(kQueue, "e" + std::to_string(i)), NOERROR) << i;
  EXPECT_EQ(PutText(kQueue, "overflow"), ERR_QUEUE_FULL);
  // The front stays while the queue is full and moves on with each take,
  // round the ring too.
  DWORD front = 0, again = 0;
  ASSERT_EQ(EventQueueFront(kQueue, &front), NOERROR);
  EXPECT_EQ(PutText(kQueue, "overflow"), ERR_QUEUE_FULL);
  ASSERT_EQ(EventQueueFront(kQueue, &again), NOERROR);
  EXPECT_EQ(again, front);
  EXPECT_EQ(Take(kQueue).data, "e0");
  ASSERT_EQ(EventQueueFront(kQueue, &again), NOERROR);
  EXPECT_NE(again, front);
  EXPECT_EQ(PutText(kQueue, "e8"), NOERROR);
  for (int i = 1; i <= 8; ++i) {
    front = again;
    EXPECT_EQ(Take(kQueue).data, "e" + std::to_string(i));
    ASSERT_EQ(EventQueueFront(kQueue, &again), NOERROR);
    EXPECT_NE(again, front) << i;
  }
  EXPECT_EQ(EventQueueFront("NO_SUCH_QUEUE", &front), ERR_QUEUE_NOT_FOUND);
  EXPECT_EQ(Take(kQueue).status, ERR_QUEUE_EMPTY);

  std::string big(MAXEVENTDATA + 1, 'x');
  EXPECT_EQ(PutText(kQueue, big), ERR_EVENT_TOO_LARGE);
  big.pop_back();
  ASSERT_EQ(PutText(kQueue, big), NOERROR);
  EXPECT_EQ(Take(kQueue).data, big);
  for (const char* bad : {"", "a-name-that-is-far-too-long-for-a-queue-name-of-sixty-three-bytes"}) {
    EXPECT_EQ(EventQueueAlloc(bad), ERR_BAD_PARAM) << bad;
    EXPECT_EQ(PutText(bad, "x"), ERR_BAD_PARAM) << bad;
  }

  // The header: type, severity, time, format, length, putter, server.
  const TIMEDATE when = {{0x01020304, 0x00000506}};
  const unsigned char rec[] = {3, 0, 'a', 'b', 'c', 0};
  ASSERT_EQ(EventQueuePut(kQueue, "Other/Server", EVT_MISC, SEV_NORMAL, &when, TYPE_TEXT, sizeof rec, rec), NOERROR);
  TIMEDATE before;
  OSCurrentTIMEDATE(&before);
  ASSERT_EQ(PutText(kQueue, "now"), NOERROR);
  Taken a = Take(kQueue), b = Take(kQueue);
  ASSERT_EQ(a.block.size(), EVENT_DATA_OFFSET + sizeof rec);
  EXPECT_EQ(Word(a.block, 0), EVT_MISC);
  EXPECT_EQ(Word(a.block, 2), SEV_NORMAL);
  EXPECT_EQ(Dword(a.block, 4), when.Innards[0]);
  EXPECT_EQ(Dword(a.block, 8), when.Innards[1]);
  EXPECT_EQ(Word(a.block, 12), TYPE_TEXT);
  EXPECT_EQ(Word(a.block, 14), sizeof rec);
  EXPECT_EQ(Dword(a.block, 16), static_cast<DWORD>(getpid()));
  EXPECT_STREQ(reinterpret_cast<const char*>(a.block.data() + 24), "Other/Server");
  EXPECT_EQ(std::vector<unsigned char>(a.block.begin() + EVENT_DATA_OFFSET, a.block.end()),
            std::vector<unsigned char>(rec, rec + sizeof rec));
  // A zero event time becomes the time of the put.
  EXPECT_GE(Dword(b.block, 8) * 4294967296.0 + Dword(b.block, 4),
            before.Innards[1] * 4294967296.0 + before.Innards[0]);
  EXPECT_GT(Dword(b.block, 20), Dword(a.block, 20));  // serials in put order
}

TEST_F(EventTest, RegistrationsKeepTheDestinationName) {
  Init();
  char dest[MAXQUEUENAME];
  EXPECT_EQ(EventRegisterEventRequest(EVT_MISC, SEV_NORMAL, kQueue, "MAIL_EVENT"), ERR_QUEUE_NOT_FOUND);
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  ASSERT_EQ(EventRegisterEventRequest(EVT_MISC, SEV_NORMAL, kQueue, "MAIL_EVENT"), NOERROR);
  ASSERT_EQ(EventRegisterEventRequest(EVT_MISC, 2, kQueue, "OTHER"), NOERROR);
  ASSERT_EQ(EventGetDestName(EVT_MISC, SEV_NORMAL, kQueue, dest, sizeof dest), NOERROR);
  EXPECT_STREQ(dest, "MAIL_EVENT");
  ASSERT_EQ(EventGetDestName(EVT_MISC, SEV_NORMAL, kQueue, dest, 5), NOERROR);
  EXPECT_STREQ(dest, "MAIL");
  ASSERT_EQ(EventRegisterEventRequest(EVT_MISC, SEV_NORMAL, kQueue, "RENAMED"), NOERROR);
  ASSERT_EQ(EventGetDestName(EVT_MISC, SEV_NORMAL, kQueue, dest, sizeof dest), NOERROR);
  EXPECT_STREQ(dest, "RENAMED");
  EXPECT_EQ(EventDeregisterEventRequest(EVT_MISC, SEV_NORMAL, kQueue), NOERROR);
  EXPECT_EQ(EventGetDestName(EVT_MISC, SEV_NORMAL, kQueue, dest, sizeof dest), ERR_QUEUE_NOT_FOUND);
  ASSERT_EQ(EventGetDestName(EVT_MISC, 2, kQueue, dest, sizeof dest), NOERROR);
  EXPECT_STREQ(dest, "OTHER");
  EventQueueFree(kQueue);  // a freed queue takes its requests with it
  EXPECT_EQ(EventGetDestName(EVT_MISC, 2, kQueue, dest, sizeof dest), ERR_QUEUE_NOT_FOUND);
}

TEST_F(EventTest, DeadOwnersQueueIsTakenOverWithItsEvents) {
  Init();
  const std::string ready = data_.file("ready");
  pid_t owner = SpawnRole("owner", {data_.path(), kQueue, "3", ready});
  ASSERT_TRUE(WaitFor([&] { return Exists(ready); }));
  // A live owner keeps it.
  EXPECT_EQ(EventQueueAlloc(kQueue), ERR_QUEUE_OWNED);
  EXPECT_EQ(Take(kQueue).status, ERR_QUEUE_OWNED);
  EventQueueFree(kQueue);  // not ours: no effect
  EXPECT_EQ(PutText(kQueue, "mid:0"), NOERROR);
  kill(owner, SIGKILL);
  EXPECT_EQ(WaitExit(owner), 128 + SIGKILL);
  // Puts go on while nobody owns it; the next owner gets every event.
  EXPECT_EQ(PutText(kQueue, "post:0"), NOERROR);
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  std::vector<std::string> got;
  for (Taken t = Take(kQueue); t.status == NOERROR; t = Take(kQueue)) got.push_back(t.data);
  EXPECT_EQ(got, (std::vector<std::string>{"pre:0", "pre:1", "pre:2", "mid:0", "post:0"}));
}

// The last event an owner took stays taken, not done, until its next take:
// an owner killed before that leaves it to the next owner, with its serial
// and generation; one it took the next after is done and never comes again.
TEST_F(EventTest, AnEventTakenByAKilledOwnerIsDeliveredAgain) {
  struct Case {
    int puts, takes;
    std::vector<std::string> next;  // what the next owner gets, in order
  };
  const Case cases[] = {
      {3, 1, {"e0", "e1", "e2"}},
      {3, 2, {"e1", "e2"}},
      {2, 2, {"e1"}},
  };
  Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.takes);
    const std::string ready = data_.file("ready" + std::to_string(c.takes) + std::to_string(c.puts));
    const std::string out = ready + ".out";
    pid_t taker = SpawnRole("take_and_die", {data_.path(), kQueue, std::to_string(c.puts),
                                             std::to_string(c.takes), ready, out});
    ASSERT_TRUE(WaitFor([&] { return Exists(ready); }));
    std::vector<std::string> child;
    {
      std::ifstream in(out);
      for (std::string l; std::getline(in, l);) child.push_back(l);
    }
    ASSERT_EQ(child.size(), static_cast<size_t>(c.takes));
    kill(taker, SIGKILL);
    EXPECT_EQ(WaitExit(taker), 128 + SIGKILL);
    ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
    std::vector<std::string> got;
    std::vector<Taken> blocks;
    for (Taken t = Take(kQueue); t.status == NOERROR; t = Take(kQueue)) {
      got.push_back(t.data);
      blocks.push_back(t);
    }
    EXPECT_EQ(got, c.next);
    ASSERT_FALSE(blocks.empty());
    // Again with the same serial, of the same segment.
    EXPECT_EQ(blocks[0].data + " " + std::to_string(Dword(blocks[0].block, 20)), child.back());
    const DWORD gen[2] = {Dword(blocks[0].block, 280), Dword(blocks[0].block, 284)};
    EXPECT_TRUE(gen[0] != 0 || gen[1] != 0);
    for (const Taken& t : blocks) {
      EXPECT_EQ(Dword(t.block, 280), gen[0]);
      EXPECT_EQ(Dword(t.block, 284), gen[1]);
    }
    // The last take (empty) acknowledged the last event: a new owner after
    // this one gets nothing again, nor after a free.
    EventQueueFree(kQueue);
    ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
    EXPECT_EQ(Take(kQueue).status, ERR_QUEUE_EMPTY);
    EventQueueFree(kQueue);
  }
  // A live owner's own takes never repeat an event.
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  ASSERT_EQ(PutText(kQueue, "once"), NOERROR);
  EXPECT_EQ(Take(kQueue).data, "once");
  EXPECT_EQ(EventQueueAlloc(kQueue), NOERROR);  // again by its owner
  EXPECT_EQ(Take(kQueue).status, ERR_QUEUE_EMPTY);
}

TEST_F(EventTest, APutWakesAnIdleTaskAtOnce) {
  Init("AddInIdleWait=5000\n");
  const std::string ready = data_.file("ready"), out = data_.file("out");
  pid_t waiter = SpawnRole("idle_waiter", {data_.path(), kQueue, ready, out});
  ASSERT_TRUE(WaitFor([&] { return Exists(ready); }));
  usleep(300 * 1000);
  long long put = kd::test::NowMs();
  ASSERT_EQ(PutText(kQueue, "wake up"), NOERROR);
  ASSERT_EQ(WaitExit(waiter), 0);
  long long start = 0, end = 0;
  int stop = -1;
  std::string text;
  std::ifstream in(out);
  in >> start >> end >> stop;
  std::getline(in >> std::ws, text);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(text, "wake up");
  EXPECT_GE(end - start, 250) << "the idle call did not wait";
  EXPECT_LT(end - put, 1000) << "woken late: by the timeout, not by the put";
}

TEST_F(EventTest, AnIdleCallWaitsWithoutSpinning) {
  Init("AddInIdleWait=100\n");
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  long long start = kd::test::NowMs();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(AddInIdle());
  long long took = kd::test::NowMs() - start;
  getrusage(RUSAGE_SELF, &after);
  auto us = [](const struct rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_GE(took, 450);
  EXPECT_LT(us(after) - us(before), 50000) << "CPU used while idle";
  // With an event waiting, the call answers at once.
  ASSERT_EQ(PutText(kQueue, "x"), NOERROR);
  start = kd::test::NowMs();
  EXPECT_FALSE(AddInIdle());
  OSPreemptOccasionally();
  EXPECT_LT(kd::test::NowMs() - start, 50);
}

TEST_F(EventTest, ManyPuttersLoseAndDuplicateNothing) {
  Init("EventQueueCapacity=4096\n");
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  constexpr int kProcs = 4, kThreads = 4, kPer = 150;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p)
    kids.push_back(SpawnRole("putter", {data_.path(), kQueue, std::to_string(p), std::to_string(kThreads), std::to_string(kPer)}));
  // This process takes while they put, as a task would.
  std::map<std::pair<int, int>, int> next;
  int total = 0, bad = 0;
  long long deadline = kd::test::NowMs() + 30000;
  while (total < kProcs * kThreads * kPer && kd::test::NowMs() < deadline) {
    Taken t = Take(kQueue);
    if (t.status == ERR_QUEUE_EMPTY) {
      AddInIdle();
      continue;
    }
    ASSERT_EQ(t.status, NOERROR);
    int p = -1, th = -1, i = -1;
    if (sscanf(t.data.c_str(), "%d:%d:%d:", &p, &th, &i) != 3 || t.data != Payload(p, th, i)) {
      ++bad;
      continue;
    }
    // Each thread's events arrive in its order, each once.
    int& expected = next[std::make_pair(p, th)];
    EXPECT_EQ(i, expected) << t.data.substr(0, 20);
    expected = i + 1;
    ++total;
  }
  for (pid_t k : kids) EXPECT_EQ(WaitExit(k), 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(total, kProcs * kThreads * kPer);
  EXPECT_EQ(Take(kQueue).status, ERR_QUEUE_EMPTY);
}

TEST_F(EventTest, AProcessDyingWithTheLockWedgesNoOne) {
  Init();
  ASSERT_EQ(WaitExit(SpawnRole("lock_and_die", {data_.path()})), 0);
  // The next process (and this one) go on: each call would hang otherwise.
  EXPECT_EQ(WaitExit(SpawnRole("put_and_take", {data_.path(), "OTHER_QUEUE"}), 10000), 0);
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  EXPECT_EQ(PutText(kQueue, "still here"), NOERROR);
  EXPECT_EQ(Take(kQueue).data, "still here");
}

// The segment is private to its user and gone once the last user leaves.
TEST(EventSegment, PrivateAndRemovedWithItsLastUser) {
  // Other tests make and remove segments at the same time, so each check
  // looks for the one segment of its own data directory.
  auto exists = [](const std::string& dir) {
    std::string name = kd::plat::shm::SegmentName(std::filesystem::canonical(dir).string());
    struct stat st;
    return stat(("/dev/shm" + name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  TempData data;
  ASSERT_EQ(NotesInitDataDir(data.path().c_str(), "t"), NOERROR);
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  EXPECT_EQ(exists(data.path()), 0600);
  EventQueueFree(kQueue);
  NotesTerm();
  EXPECT_EQ(exists(data.path()), -1);

  // A queue left allocated keeps the segment, until its data directory is
  // gone and a new segment is made.
  std::string kept;
  {
    TempData left;
    ASSERT_EQ(NotesInitDataDir(left.path().c_str(), "t"), NOERROR);
    ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
    NotesTerm();
    ASSERT_EQ(exists(left.path()), 0600);
    kept = kd::plat::shm::SegmentName(std::filesystem::canonical(left.path()).string()).substr(1);
  }
  auto segments = [] {
    std::set<std::string> s;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) s.insert(e.path().filename());
    return s;
  };
  TempData next;
  ASSERT_EQ(NotesInitDataDir(next.path().c_str(), "t"), NOERROR);
  ASSERT_EQ(EventQueueAlloc(kQueue), NOERROR);
  EXPECT_FALSE(segments().count(kept));
  EventQueueFree(kQueue);
  NotesTerm();
}

}  // namespace

KD_ROLES_END()
