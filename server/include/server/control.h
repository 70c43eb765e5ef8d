// control.h - the control socket of notesd, the one way in for `nsf server`,
// and the command lines that its console reads too.
//
// Socket: kSocketName in the data directory, mode 0600; the server names it
// relative to the data directory (its current directory), so a deep
// directory path does not matter. Only processes of the directory's owner
// are answered.
//
// Request: one command line ending in "\n", at most kMaxRequest bytes with
// its newline; a line that is longer, or does not end within
// kRequestTimeout, gets the answer kIncomplete. Bytes behind the newline
// are not read.
//
// Answer: a first line with the status ("0" done, "1" failed), then the
// text of the answer; the server closes when it is written. For "quit" the
// connection stays open until the server has stopped, so the client can
// wait for the end.
//
// Commands: words separated by blanks (' ', '\t', '\r'); case does not
// matter for the keywords.
//
//   show tasks | status            the tasks with their status lines
//   load TASK [ARGS...]            start a task
//   tell TASK quit|stop|exit       ask a task to stop
//   quit | exit                    stop the server
//   help | ?
//
// A word therefore holds no blank and no line break, and is never empty;
// the writer refuses a command it cannot write as words the reader reads
// back the same.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kd::control {

// ---- the socket -----------------------------------------------------------

inline constexpr char kSocketName[] = "notesd.sock";
inline constexpr mode_t kSocketMode = 0600;

// The address of the socket at `path`; false when the path does not fit an
// address (then name it from inside its directory).
bool SocketAddress(std::string_view path, sockaddr_un* addr);

// ---- limits ---------------------------------------------------------------

inline constexpr std::size_t kMaxRequest = 4096;  // bytes, the newline included
// How long the server waits for the request line.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
// How long the client waits for the answer, and for a stopping server's end.
inline constexpr std::chrono::milliseconds kAnswerTimeout{10000};
inline constexpr std::chrono::milliseconds kStopTimeout{60000};

// ---- command words --------------------------------------------------------

inline constexpr char kWordShow[] = "show";
inline constexpr char kWordTasks[] = "tasks";
inline constexpr char kWordTask[] = "task";
inline constexpr char kWordStatus[] = "status";
inline constexpr char kWordLoad[] = "load";
inline constexpr char kWordTell[] = "tell";
inline constexpr char kWordQuit[] = "quit";
inline constexpr char kWordStop[] = "stop";
inline constexpr char kWordExit[] = "exit";
inline constexpr char kWordHelp[] = "help";
inline constexpr char kWordHelpMark[] = "?";

inline constexpr const char kHelpText[] =
    "show tasks               the tasks and their status lines\n"
    "load TASK [ARGS...]      start a task\n"
    "tell TASK quit           ask a task to stop\n"
    "quit                     stop the server\n";

// ---- command lines --------------------------------------------------------

struct Command {
  enum Kind { kNone, kShowTasks, kLoad, kTell, kQuit, kHelp, kBad } kind = kNone;
  std::string task{};               // kLoad, kTell
  std::vector<std::string> args{};  // kLoad
  std::string error{};              // kBad: what is wrong
};

// The reader: a line (without its newline) as a command. A blank line is
// kNone; a line that is not a command is kBad with the reason.
Command ParseCommand(std::string_view line);

// The writer: the line of `command` without its newline ("" for kNone), or
// false with the reason in `error` when a word is empty or holds a blank or
// a line break (or the command is kBad).
bool FormatCommand(const Command& command, std::string* line, std::string* error);

// ---- requests on the socket -----------------------------------------------

// Writes `line` and its newline; false when the line holds a newline or the
// socket does not take it all.
bool WriteRequest(int fd, std::string_view line);

enum class RequestRead {
  kLine,        // a whole line came
  kTooLong,     // kMaxRequest bytes came without a newline
  kIncomplete,  // the peer closed, or the time ran out, before a newline
};
// Reads one request line (its newline removed into `line`) within `timeout`.
RequestRead ReadRequest(int fd, std::string* line,
                        std::chrono::milliseconds timeout = kRequestTimeout);

// ---- answers on the socket ------------------------------------------------

enum class Status { kDone = 0, kFailed = 1 };

struct Answer {
  Status status = Status::kDone;
  std::string text{};  // whole lines, each ending in "\n"; may be empty
};

// The answers the socket gives before any command runs.
inline constexpr char kNotPermitted[] = "not permitted\n";
inline constexpr char kIncomplete[] = "incomplete command\n";

// Writes the status line and the text; false when the socket does not take
// it all.
bool WriteAnswer(int fd, const Answer& answer);

// Reads an answer until the server closes or `timeout` passes, and what
// came by then. False with the reason in `error` when no status line came
// or it is neither "0" nor "1".
bool ReadAnswer(int fd, std::chrono::milliseconds timeout, Answer* answer, std::string* error);

}  // namespace kd::control
