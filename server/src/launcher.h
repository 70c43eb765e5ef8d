// launcher.h - the server tasks: programs beside notesd, run as child
// processes with the data directory as their current directory.
//
// A task's standard output and error come back through a pipe and are
// shown on the server's console, each line prefixed with the task's name.
// A task that ends by a signal or with a failure status without having
// been asked to stop is logged and started again after a pause. The pause
// grows while the task keeps dying before it comes up (1 s, 2 s, 4 s ... at
// most 60 s), so a task that cannot start costs little. A task that came up
// before it died starts again after 1 s, so one that fails in its work (on
// one mail, say) loses a second, not a minute: a task has come up once its
// first idle call says so through the socket named by $KELDOR_READY_FD (the
// platform writes one byte there), or once it has run a minute (tasks that
// never idle). A task that ends with status 0 on its own has done its work
// (one-shot tasks do) and is not started again.
//
// Stopping: the task is asked through the platform's stop request, which
// its next idle call answers; one that cannot be asked, or does not end in
// time, gets SIGTERM and at last SIGKILL. Tasks get SIGTERM too when the
// server itself dies.
//
// Single-threaded: every call is made from the server's control loop.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kd::server {

using Clock = std::chrono::steady_clock;

struct TaskView {
  std::string name;
  pid_t pid = 0;          // 0 while it waits to be started again
  std::string state;      // "running", "stopping", "restarting in 4 s", "not started here"
  std::string statusText; // the task's status line, when it has one
};

// Shows what a child wrote on its output pipe `*fd` (non-blocking) on the
// console, one line at a time prefixed with `name`; a piece without a line
// break is kept in `*partial` (shown once it passes 4096 bytes). At the end
// of the output the rest is shown and the pipe closed (*fd becomes -1).
void DrainChildOutput(int* fd, std::string* partial, const std::string& name,
                      const std::function<void(const std::string&)>& console);

class Launcher {
 public:
  // binDir: where the task programs are; dataDir: their current directory.
  // console: receives every output line (already prefixed) and message.
  Launcher(std::string binDir, std::string dataDir,
           std::function<void(const std::string&)> console);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // A task name is a program file name: letters, digits, '_', '-' and '.',
  // not starting with '.', at most 63 characters.
  static bool ValidName(const std::string& name);

  // Starts a task. False, with the reason in *message, when the name is not
  // valid or no such program exists; nothing is started then.
  bool Load(const std::string& name, const std::vector<std::string>& args, std::string* message);
  // Asks every task of that name to stop; answers how many there were.
  int Tell(const std::string& name);
  // Asks every task to stop, waits up to `grace` for them, then ends the
  // rest; returns when none is left.
  void StopAll(std::chrono::milliseconds grace);

  // The server's tasks, then those of the data directory it did not start.
  std::vector<TaskView> List() const;
  bool Empty() const { return tasks_.empty(); }

  // For the control loop: the output pipes to watch, what to do when one
  // is readable, the child-ended notice, and the time of the next restart
  // or stop deadline (Clock::time_point::max() when none).
  void AddPollFds(std::vector<pollfd>* fds) const;
  void OnReadable(int fd);
  void Reap();
  void Tick();
  Clock::time_point NextDeadline() const;

 private:
  enum class State { kRunning, kStopping, kWaiting };
  struct Task {
    std::string name;
    std::vector<std::string> args;
    pid_t pid = 0;
    int outFd = -1;
    int readyFd = -1;              // the coming-up socket, until it has spoken
    bool cameUp = false;           // this run reached its first idle call
    std::string partial;           // output after the last line break
    State state = State::kRunning;
    Clock::time_point started;
    Clock::time_point due;         // restart time, or the stop deadline
    int failures = 0;              // deaths before coming up, in a row
    int lastSignal = 0;            // the signal that ended the last run, or 0
  };

  bool Spawn(Task* task, std::string* message);
  void AskToStop(Task* task);
  void Drain(Task* task);
  void ReadReady(Task* task);
  void Ended(size_t index, int waitStatus);
  std::string ProgramPath(const std::string& name) const;

  std::string binDir_;
  std::string dataDir_;
  std::function<void(const std::string&)> console_;
  std::vector<Task> tasks_;
};

}  // namespace kd::server
