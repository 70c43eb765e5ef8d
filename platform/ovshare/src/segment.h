// segment.h - the shared segment behind the registrations.
//
// One POSIX shared-memory segment per data directory, mode 0600, named from
// the directory's absolute path. It holds one slot per worker of each scan
// task (a task handles up to kMaxWorkers documents at once); each slot
// is guarded by a robust process-shared mutex, so a process that dies while
// it holds one never wedges the others.
//
// Processes are named by pid and start time, so a recycled pid is never
// taken for a task that ended: its registration and its place in the user
// table count no longer.
//
// Lifetime: every process that uses the segment enters itself in the user
// table when it maps it and takes itself out when it ends (or when a later
// user finds it dead). The last user to leave marks the segment removed
// and unlinks it, under the table's lock; a process that maps a segment
// marked removed lets go of it and opens a fresh one. So no segment is left
// behind by the tasks and tools of a data directory, and none is unlinked
// while someone still counts on it.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "platform/shared_segment.h"
#include "platform/toolkit.h"

namespace kd::ovs {

inline constexpr size_t kPathSize = 256;  // normalised path, terminator included
inline constexpr uint32_t kMagic = 0x4B4F5653;  // "KOVS"
inline constexpr uint32_t kLayoutVersion = 4;
inline constexpr size_t kMaxUsers = 256;

enum Task : int { kMailTask = 0, kRepTask = 1, kDbTask = 2, kTaskCount = 3 };
inline constexpr int kMaxWorkers = 8;

struct Slot {
  pthread_mutex_t mu;
  int32_t noteID;       // -1: no registration
  tk::ProcessId owner;  // process that registered it
  char path[kPathSize]; // normalised database path
};

struct Segment {
  tk::SegmentHead head;              // ready: kMagic once set up
  pthread_mutex_t usersMu;           // guards users and removed
  uint32_t removed;                  // unlinked; map a fresh one
  tk::ProcessId users[kMaxUsers];    // the processes using it, pid 0 free
  Slot slots[kTaskCount][kMaxWorkers];
};

// The segment of the process's data directory (the platform's, else
// $KELDOR_DATA, else the current directory), mapped once per directory;
// nullptr when it cannot be opened or belongs to someone else.
Segment* Attach();

// The segment name for an absolute directory path ("/keldor-ovs4-<hash>").
std::string SegmentNameFor(const std::string& absDir);

// Locks a slot; a slot left locked by a dead process is cleared and taken.
void LockSlot(Slot* slot);
void UnlockSlot(Slot* slot);

}  // namespace kd::ovs

extern "C" {
// The name of the current data directory's segment into buf (for tests and
// for tidying up after the server); 0 on success, -1 when there is none.
__attribute__((visibility("default"))) int ovs_segment_name(char* buf, size_t bufLen);
}
