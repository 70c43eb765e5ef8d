// workers.cc - the replication task's worker pool (see workers.h).
#include "workers.h"

#include <utility>

#include "common/catalog.h"
#include "common/scanstate.h"
#include "ovshare/ovshare.h"

namespace kd::rep {
namespace {

// Beyond this many late events, a document still missing gets its last
// try at once (and is reported as missing).
constexpr std::size_t kMaxLate = 1024;

}  // namespace

int ConfiguredWorkers() { return kd::scan::ConfiguredWorkers("RepsweepWorkers"); }

bool PrepareRepThread(int worker) {
  if (worker >= 0) (void)ovs_set_worker(worker);  // 0 to 7: always a valid index
  kd::scan::State().worker = worker;
  LoadSettings();
  ovs_rep_register(-1, " ");
  const STATUS status = SECKFMGetUserName(kd::scan::State().server_name);
  if (status != NOERROR) {
    Console(StatusText(status).c_str());
    return false;
  }
  return true;
}

void RepPool::Start(int count, Handler handle) {
  kd::scan::WorkerPool<RepJob>::Setup setup;
  setup.prepare = [](int worker) {
    // Without the server's name no document can be handled right; the
    // others work on, and the task's own check at start has said why.
    return PrepareRepThread(worker);
  };
  // The event text names the document: its second event waits for the first.
  setup.key = [](const RepJob& j) { return j.entry.text; };
  setup.handle = [handle = std::move(handle)](RepJob& job, bool crowded) {
    bool done = handle(&job.entry, job.lookup);
    if (!done && crowded) done = handle(&job.entry, Lookup::kLast);
    return done;
  };
  setup.status = [](bool busy) { StatusLine(kd::catalog::Lookup(busy ? msg::kScanning : msg::kReady)); };
  setup.crowded_at = kMaxLate;
  pool_.Start(count, std::move(setup));
}

}  // namespace kd::rep
