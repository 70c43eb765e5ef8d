// workers.cc - the mail task's worker pool (see workers.h).
#include "workers.h"

#include <string>
#include <utility>
#include <vector>

#include "common/catalog.h"
#include "common/scanstate.h"
#include "ovshare/ovshare.h"

namespace kd::mail {
namespace {

constexpr std::size_t kMaxLateMail = 1024;

}  // namespace

int ConfiguredWorkers() { return kd::scan::ConfiguredWorkers("MailWorkers"); }

bool PrepareMailThread(int worker) {
  if (worker >= 0) (void)ovs_set_worker(worker);  // 0 to 7: always a valid index
  kd::scan::State().worker = worker;
  LoadSettings();
  const STATUS status = SECKFMGetUserName(kd::scan::State().server_name);
  if (status != NOERROR) {
    char text[256];
    OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
    Console(text);
    return false;
  }
  return true;
}

void MailPool::Start(int count) {
  kd::scan::WorkerPool<Job>::Setup setup;
  setup.prepare = [](int worker) {
    // Without the server's name no mail can be handled right; the others
    // work on, and the task's own check at start has said why.
    return PrepareMailThread(worker);
  };
  setup.key = [](const Job& j) { return std::string(reinterpret_cast<const char*>(&j.unid), sizeof j.unid); };
  setup.handle = [](Job& job, bool) {
    ProcessMail(&job.unid, job.lookup);
    return !(Mail().not_found && job.lookup != Lookup::kLast);
  };
  setup.status = [](bool busy) { StatusLine(kd::catalog::Lookup(busy ? msg::kScanning : msg::kReady)); };
  // A mail handed out twice is handled once.
  setup.drop_duplicates = true;
  // Bounded: beyond it a late mail is left to the sweep, which finds it by
  // its hold item once it is there.
  setup.late_limit = kMaxLateMail;
  pool_.Start(count, std::move(setup));
}

std::vector<LateMail> MailPool::TakeLate() {
  std::vector<LateMail> out;
  for (const Job& j : pool_.TakeLate()) out.push_back({j.unid, j.since});
  return out;
}

}  // namespace kd::mail
