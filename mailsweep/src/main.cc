// main.cc - the mail task's entry, event loop and shutdown.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/catalog.h"
#include "common/inflight.h"
#include "common/scanstate.h"
#include "mailsweep.h"
#include "mailtext.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "scanbridge/scanbridge.h"
#include "workers.h"

namespace kd::mail {
namespace {

const OS_STRING_ENTRY kStrings[] = {
    {13056, "Orvane Mailsweep"},
    {13057, "Version 1.0"},
    {13058, "%s"},
};

const char* Msg(int number) { return kd::catalog::Lookup(number); }

// How long a mail named by an event is looked for when its store has not
// committed yet, and how often: at every idle pass.
constexpr auto kLateMailPatience = std::chrono::seconds(30);
constexpr std::size_t kMaxLateMail = 1024;

struct TaskState {
  bool stop = false;
  bool idle = false;
  IdleCount idle_count;
  int pattern_version = -1;
  bool sweep_again = false;     // the last sweep left held mail behind
  std::vector<LateMail> late;   // events whose mail was not there yet
  MailPool pool;                // running when there are several workers
};

TaskState& TheTask() {
  static TaskState t;
  return t;
}

void Sweep(TaskState& t) {
  bool more = false;
  if (t.pool.Running()) {
    MailPool& pool = t.pool;
    SweepHeldMail(&more, [&pool](const UNID& unid) {
      pool.Submit(unid, Lookup::kRetry, std::chrono::steady_clock::now());
    });
    t.sweep_again = more;
    return;
  }
  SweepHeldMail(&more);
  t.sweep_again = more;
  StatusLine(Msg(msg::kReady));
}

// Mails whose events came before their stores committed, tried again; one
// that never arrives is reported once when it is given up.
void RetryLateMail(TaskState& t) {
  if (t.pool.Running()) {
    // The workers kept the mails they did not find; each goes back to them,
    // the last time once its patience is over.
    const auto now = std::chrono::steady_clock::now();
    for (const LateMail& l : t.pool.TakeLate())
      t.pool.Submit(l.unid, now - l.since >= kLateMailPatience ? Lookup::kLast : Lookup::kRetry, l.since);
    return;
  }
  if (t.late.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<LateMail> still;
  for (const LateMail& l : t.late) {
    const bool last = now - l.since >= kLateMailPatience;
    StatusLine(Msg(msg::kScanning));
    ProcessMail(&l.unid, last ? Lookup::kLast : Lookup::kRetry);
    if (Mail().not_found && !last) still.push_back(l);
  }
  t.late.swap(still);
  StatusLine(Msg(msg::kReady));
}

void LogVersion(int version) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %d", Msg(msg::kPatternVersion), version);
  ServerLog(line);
}

// One event: read its record from behind the platform's event header,
// check it, parse the universal ID and process the mail.
void HandleEvent(DHANDLE event) {
  DWORD size = 0;
  // A size that cannot be read stays 0, which the record check answers as damaged.
  (void)OSMemGetSize(event, &size);
  const auto* block = static_cast<const unsigned char*>(OSLockObject(event));
  const kd::event::ReadResult record = kd::event::ReadRecord(block, size);
  if (record.damaged) {
    ServerLog("Queue is damaged !!");
    OSUnlockObject(event);
    kd::tk::FreeQuietly(event);
    return;
  }
  kd::event::UnidWords words{};
  MailPool& pool = TheTask().pool;
  if (pool.Running() && kd::event::ParseMailText(record.text, &words)) {
    OSUnlockObject(event);
    kd::tk::FreeQuietly(event);
    pool.Submit(kd::event::UnidOf(words), Lookup::kFresh, std::chrono::steady_clock::now());
    return;
  }
  StatusLine(Msg(msg::kScanning));
  if (kd::event::ParseMailText(record.text, &words)) {
    const UNID unid = kd::event::UnidOf(words);
    ProcessMail(&unid);
    // Bounded: beyond it a late mail is left to the sweep, which finds it by
    // its hold item once it is there.
    std::vector<LateMail>& late = TheTask().late;
    if (Mail().not_found && late.size() < kMaxLateMail)
      late.push_back({unid, std::chrono::steady_clock::now()});
  } else {
    ServerLog("Mailsweep has found an invalid Document identification");
  }
  OSUnlockObject(event);
  kd::tk::FreeQuietly(event);
  StatusLine(Msg(msg::kReady));
}

void IdlePass(TaskState& t) {
  t.idle = false;
  t.stop = AddInIdle() != 0;
  OSPreemptOccasionally();
  RetryLateMail(t);
  if (t.sweep_again) {
    Sweep(t);
    t.stop = AddInIdle() != 0;
  }
  if (!t.idle_count.Pass()) return;
  Sweep(t);
  t.stop = AddInIdle() != 0;
  int version = get_pattern_version();
  if (version != t.pattern_version) {
    LogVersion(version);
    t.pattern_version = version;
  }
}

}  // namespace
}  // namespace kd::mail

// For sanitizer builds: the engine initialises the crypto library once per
// process and never frees what that allocates; that is no leak of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

using namespace kd::mail;

STATUS AddInMain(DHANDLE, int argc, char* argv[]) {
  OSRegisterStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  if (argc > 1 && strcasecmp(argv[1], "debug") == 0) {
    std::remove("Logfile0.log");
    std::remove("Logfile1.log");
  }
  OSPreemptOccasionally();
  StatusLine(Msg(msg::kStarting));
  ServerLog(Msg(msg::kRule));
  ServerLog(Msg(msg::kBannerTitle));
  ServerLog(Msg(msg::kBannerVersion));
  ServerLog(Msg(msg::kRule));
  ServerLog(Msg(msg::kBannerPurpose));
  StatusLine(Msg(msg::kReady));

  TaskState& t = TheTask();
  t.pattern_version = scan_init();
  if (t.pattern_version == -1) {
    ServerLog(Msg(msg::kEngineFailed));
  } else {
    LogVersion(t.pattern_version);
  }

  STATUS status = EventQueueAlloc(kd::event::kMailQueue);
  if (status != NOERROR) return ERR(status);
  status = EventRegisterEventRequest(kd::event::kType, kd::event::kSeverity, kd::event::kMailQueue,
                                     kd::event::kMailDest);
  if (status != NOERROR) return ERR(status);

  const int workers = ConfiguredWorkers();
  // With one worker the main thread handles every mail itself.
  if (!PrepareMailThread(-1)) t.stop = true;
  // Mails the engine was scanning beside others when a crash ended the last
  // run are processed again one at a time, before any worker starts.
  const std::vector<UNID> suspects =
      kd::scan::InflightStart("mailsweep.inflight", "Mailsweep", "mail", kd::scan::LastSignal());
  kd::scan::InflightAlone(true);
  for (const UNID& unid : suspects) {
    if (t.stop) break;
    StatusLine(Msg(msg::kScanning));
    ProcessMail(&unid, Lookup::kRetry);
  }
  StatusLine(Msg(msg::kReady));
  kd::scan::InflightAlone(workers <= 1);
  if (!t.stop && workers > 1) {
    t.pool.Start(workers);
    char line[96];
    std::snprintf(line, sizeof line, "Mailsweep handles up to %d mails at once", workers);
    ServerLog(line);
  }

  // Mail held while the task was away moves at once, not only after the
  // first 32 idle passes.
  if (!t.stop) Sweep(t);

  // A take that keeps failing with another status never asks the stop query
  // through an idle pass; count such failures and ask it every so often.
  unsigned failures = 0;
  while (!t.stop) {
    DHANDLE event = NULLHANDLE;
    status = EventQueueGet(kd::event::kMailQueue, &event);
    if (ERR(status) == ERR_QUEUE_EMPTY) {
      t.idle = true;
    } else if (status == NOERROR) {
      t.idle = false;
      t.idle_count.Reset();
      failures = 0;
      HandleEvent(event);
    } else {
      char text[256];
      OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
      Console(text);
      ServerLog(text);
      if (++failures % 16 == 0) t.stop = AddInIdle() != 0;
    }
    if (t.idle) IdlePass(t);
  }

  // Mails in the workers' hands are finished; those still waiting keep
  // their hold for the sweep at the next start.
  t.pool.Stop();
  // The task stops either way.
  (void)EventDeregisterEventRequest(kd::event::kType, kd::event::kSeverity, kd::event::kMailQueue);
  EventQueueFree(kd::event::kMailQueue);
  StatusLine(Msg(msg::kStopping));
  ServerLog(Msg(msg::kStopped));
  scan_terminate();
  return NOERROR;
}
