// journal.h - the replication events the task has taken and not finished.
//
// The queue keeps the task's last taken event as taken, not done, until the
// task's next take, and hands it out again (same serial) to the task started
// after a crash; the task's earlier events are acknowledged by then. Each
// event is written into the journal (one file per event in a directory of
// the data directory) before the next take, and removed once its document
// is finished (its file is kept as a spare, to be written again under the
// next entry's name). At start the task finds what the journal still holds and
// handles it first.
//
// The journal is as durable as the queue it backs: what write() has handed
// to the kernel outlives any kill of the task, and neither it nor the queue
// (in shared memory) outlives the machine, so nothing is synced to the
// disk. After a machine crash an entry or the mark may be missing or torn;
// a torn one fails its check and counts as none.
//
// An event is named by the segment's generation and its serial (both in the
// event block). The task derives the universal IDs of its log documents
// from them, so an event handled again after a crash finds what it logged
// before and writes nothing twice, while a later event for the same document
// (a later change) logs afresh.
//
// A mark in the journal directory (a small record rewritten in place and
// written before an entry goes) holds the highest serial done of the newest generation and the
// event done last: an event delivered again is then told from a new one --
// done (skipped), journaled (being handled), or neither (handled now).
//
// Thread-safe: the task's workers finish their entries while the event
// loop journals new ones.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notes.h"

namespace kd::rep {

struct JournalEntry {
  uint64_t seq = 0;         // order of taking
  uint64_t generation = 0;  // of the segment the event came from
  uint32_t serial = 0;      // the event's serial; names the file with the generation
  bool reported = false;    // the administrators' report went out
  std::string text;         // the event text as taken
};

// What the journal knows of an event that is taken.
enum class Seen {
  kNew,      // neither journaled nor done
  kPending,  // journaled and not finished: being handled
  kDone,     // its document is done
};

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // The directory is made (mode 0700) when missing. False when it cannot be
  // made or read; the journal then keeps nothing (every call fails, and
  // every event is new).
  bool Open(const std::string& dir);
  bool is_open() const { return open_; }
  const std::string& dir() const { return dir_; }

  // What the journal holds, oldest first. A file that is not a whole entry
  // (a write cut short) is removed and counted in *damaged; a whole
  // replacement that a kill kept from its rename is taken for the entry. An
  // entry the done mark names as done last (a kill came between the mark
  // and the removal) is removed and not answered.
  std::vector<JournalEntry> Pending(int* damaged = nullptr);

  // Whether the event of this generation and serial was seen before.
  Seen Check(uint64_t generation, uint32_t serial) const;

  // Records a taken event: written before it answers. False
  // when it could not be made durable (*entry is filled all the same, so
  // the event can be handled).
  bool Take(uint64_t generation, uint32_t serial, std::string_view text, JournalEntry* entry);
  // Records that the administrators' report of the entry went out.
  bool MarkReported(JournalEntry* entry);
  // The event is finished: the done mark names it, then its file
  // goes. False when the mark could not be made durable.
  bool Done(const JournalEntry& entry);
  // An event that was never journaled (dropped at once) is done.
  bool DoneUnjournaled(uint64_t generation, uint32_t serial);

  // The file name of an entry and the name of the done mark.
  static std::string NameOf(uint64_t generation, uint32_t serial);
  static constexpr char kMarkName[] = "done.mark";

 private:
  struct Mark {
    uint64_t generation = 0;  // of `highest`
    uint32_t highest = 0;     // highest serial done of that generation
    uint64_t seq = 0;         // the newest taking order done
    uint64_t last_generation = 0;  // the event done last
    uint32_t last_serial = 0;
  };
  bool Write(const JournalEntry& entry, bool fresh);
  bool WriteMark(uint64_t generation, uint32_t serial, uint64_t seq);
  std::string PathOf(uint64_t generation, uint32_t serial) const;
  void CollectSpares();

  mutable std::mutex mu_;  // every public call but Open
  std::string dir_;
  bool open_ = false;
  uint64_t next_seq_ = 1;
  Mark mark_;
  int mark_fd_ = -1;  // the done mark, open while the journal is
  std::vector<std::string> spares_;  // finished entries' files, to be written again
  uint64_t spare_serial_ = 0;        // names the next spare
};

// The key the universal IDs of an event's log documents derive from: its
// generation and serial, so one event's are found again and another's are
// new.
UNID LogKey(const JournalEntry& entry);

// The entry's file contents, and back (false for anything but a whole,
// intact entry). For the tests.
std::string EncodeEntry(const JournalEntry& entry);
bool DecodeEntry(std::string_view bytes, JournalEntry* entry);

}  // namespace kd::rep
