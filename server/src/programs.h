// programs.h - the scheduled programs: the server starts the program of
// each Program document of names.nsf (schedule.h) at the times it names.
//
// The documents are read when the server starts, again within a second of
// any change of names.nsf (its file or its write-ahead log changes), and
// once a minute in any case. A document that breaks a rule is logged once
// and not used; one that is disabled is kept but not run.
//
// A start is due when the local clock passes its time while the server
// runs and the document is there. Times that passed while the server was
// down are not made up for; neither is a start the server sees more than a
// minute late (the clock was set forward, the machine slept): that is
// logged as missed.
//
// A program runs once per start, with the data directory as its current
// directory, its arguments as the document gives them, and KELDOR_DATA set,
// from where the server finds its tasks; its output is shown on the console
// with its name, like a task's. It is not started again when it ends,
// whatever its end. A program is never run twice at once: a start that
// comes while a scheduled run of the same program (from any document) is
// still going is logged as skipped. Every start, every end (with its exit
// status or signal) and every skipped or missed start is a server log line.
//
// Each run has a small watcher process of its own between the server and
// the program: the watcher waits for the program and hands its end back
// through a pipe, so the run's exit status reaches this class even though
// the launcher collects every child of the server.
//
// Single-threaded: every call is made from the server's control loop.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/notes.h"
#include "server/schedule.h"

namespace kd::server {

class Programs {
 public:
  using Clock = std::chrono::steady_clock;
  // binDir: where the programs are; dataDir: their current directory.
  // console: receives every output line (already prefixed).
  Programs(std::string binDir, std::string dataDir,
           std::function<void(const std::string&)> console);
  ~Programs();
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // Rereads the documents when names.nsf changed (or a minute passed) and
  // makes the starts that are due; call at least once a second.
  void Tick();
  // Milliseconds until the next start is due (at most `limit`).
  int MillisUntilNext(int limit) const;

  void AddPollFds(std::vector<pollfd>* fds) const;
  // True when the descriptor was one of ours.
  bool OnReadable(int fd);

  // Asks the running scheduled programs of that name to stop; how many.
  int Tell(const std::string& name);
  // The process IDs of the running scheduled programs, by program name.
  std::vector<std::pair<std::string, pid_t>> Running() const;

  // Asks every run to stop (the platform's stop request, else SIGTERM)...
  void AskAllToStop();
  // ... and waits up to `grace` for them, then kills the rest.
  void StopAll(std::chrono::milliseconds grace);

 private:
  struct Entry {
    Schedule schedule;
    std::string signature;  // the values, to see a change
    int64_t next = -1;      // the next start, seconds since 1970; -1 none
  };
  struct Run {
    std::string name;        // lower case: the program file
    NOTEID from = 0;
    pid_t watcher = 0;       // the watcher's pid: also the run's process group
    pid_t pid = 0;           // the program's
    int outFd = -1;
    int endFd = -1;          // the watcher's report: the program's wait status
    std::string partial;
    std::string report;      // bytes read from endFd
    int64_t startedAt = 0;   // the start it was made for
    Clock::time_point began;
    Clock::time_point stopDue;  // when a run told to stop is killed
    bool stopping = false;
    bool killed = false;
  };

  void Reload();
  bool NamesChanged();
  void Due(NOTEID id, Entry* e, int64_t start);
  bool Start(NOTEID id, const Entry& e, int64_t start, std::string* why);
  void Drain(Run* run);
  void ReadEnd(Run* run);
  void Ended(std::map<std::string, Run>::iterator it, bool known, int waitStatus);
  void AskToStop(Run* run);

  std::string binDir_;
  std::string dataDir_;
  std::function<void(const std::string&)> console_;
  std::map<NOTEID, Entry> entries_;
  std::map<NOTEID, std::string> refused_;  // documents not used, and why
  std::map<std::string, Run> runs_;        // by program file name
  std::string namesSignature_;
  std::string readProblem_;                // the last failure to read names.nsf
  Clock::time_point lastRead_{};
  bool recheck_ = false;                   // read again at recheckAt_
  Clock::time_point recheckAt_{};
  bool read_ = false;
  int64_t lastTick_ = 0;                   // the local clock at the last Tick
};

}  // namespace kd::server
