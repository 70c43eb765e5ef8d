// savesync.h - the document saves of the task, made durable beside the
// scans that follow.
//
// A worker saves a scanned document without waiting for the disk and hands
// the database to the syncer; it then takes up its next document while the
// syncer waits for the disk, and only once the save is on the disk is the
// event finished (its journal entry goes). A task that dies meanwhile
// handles the event again at its next start, as after any kill before the
// event was finished. The document's log documents are synced before its
// save is written, as before; only the save's own wait leaves the worker.
//
// At most as many saves wait as there are syncer threads (one per worker):
// a worker that finds them all busy waits, so the syncs never fall behind
// the scans. With one worker the task saves as it always did, waiting for
// the disk in the save: there the two syncs at once cost more than the
// wait they spare.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "platform/notes.h"

namespace kd::rep {

struct PendingSave {
  DBHANDLE db = NULLHANDLE;  // the syncer's to close
  std::string path;          // of the database, as the event names it
  JournalEntry entry;
  UNID unid{};
};

// Whether the saves of this process leave their wait for the disk to a
// syncer (one has started).
bool SavesDeferred();

class SaveSyncer {
 public:
  // What follows a save's sync: `synced` is its status. The syncer closes
  // the database afterwards.
  using Done = std::function<void(const PendingSave& save, STATUS synced)>;

  ~SaveSyncer() { Stop(); }
  // Starts `threads` syncers (2 or more: with fewer none starts). False when
  // none runs: the saves then wait for the disk themselves, and Submit makes
  // durable at once what it is given.
  bool Start(int threads, Done done);
  // Hands a saved document's database over, waiting while every syncer is
  // busy.
  void Submit(PendingSave save);
  // Makes every save handed over durable, then ends the syncers.
  void Stop();

 private:
  void Run();
  void Finish(const PendingSave& save);

  Done done_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<PendingSave> queue_;
  std::size_t limit_ = 0;
  std::size_t busy_ = 0;  // saves taken and not finished
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kd::rep
