// control.cc - command lines and the framing of the control socket.
#include "server/control.h"

#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kd::control {
namespace {

using Clock = std::chrono::steady_clock;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The reader's notion of a word. WordProblem has to refuse whatever would be split here, or a
// formatted command would not parse back the same.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

bool Is(const std::string& word, const char* keyword) {
  return strcasecmp(word.c_str(), keyword) == 0;
}

// Why `word` cannot stand as one word of a command line ("" when it can).
// `what` names it for the message.
std::string WordProblem(const std::string& word, const char* what) {
  if (word.empty()) return std::string("a ") + what + " may not be empty";
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // the NUL. '\r' belongs here because IsBlank counts it as a separator.
  if (word.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return "a command word holds a line break";
  // An argument "a b" would come back from ParseCommand as two arguments.
  if (word.find_first_of(" \t") != std::string::npos)
    return std::string("a ") + what + " may not hold blanks: " + word;
  return "";
}

// write may take only part of the data, so the loop resumes at the offset reached: after 3 of 10
// bytes it offers the last 7. On false, a part may already have gone out.
bool WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Why ReadUntil returned: the stop condition held, the limit was reached, the peer closed or an
// error came, or the deadline passed. In each case the bytes read so far stay in the caller's
// string.
enum class ReadEnd { kStopped, kFull, kEnded, kTimeout };

// Appends what `fd` gives to `got` until `stop(got)`, `limit` bytes, the
// peer's close or an error, or the deadline.
template <class Stop>
ReadEnd ReadUntil(int fd, Clock::time_point deadline, size_t limit, Stop stop, std::string* got) {
  for (;;) {
    // Tested before the limit, so a request whose newline is byte 4096 is still a whole line, not
    // too long.
    if (stop(*got)) return ReadEnd::kStopped;
    if (got->size() >= limit) return ReadEnd::kFull;
    // The time left is worked out anew on each pass, so a peer that sends single bytes cannot
    // stretch the deadline.
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ms <= 0) return ReadEnd::kTimeout;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the wait within an int; a longer timeout simply takes several rounds.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60000)));
    if (ready < 0 && errno != EINTR) return ReadEnd::kEnded;
    if (ready <= 0) continue;  // interrupted or timed out: the deadline decides
    char buf[4096];
    // Never asks for more than the limit leaves: with 4000 bytes held and a limit of 4096, want is
    // 96.
    size_t want = std::min(sizeof buf, limit - got->size());
    ssize_t n = read(fd, buf, want);
    // Nothing was read; the next pass checks the deadline and polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadEnd::kEnded;
    got->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool SocketAddress(std::string_view path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because one byte must remain for the ending NUL.
  // That byte comes from the zeroed struct, as memcpy copies only the path.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

Command ParseCommand(std::string_view line) {
  Command c;
  std::vector<std::string> w = Words(line);
  if (w.empty()) return c;
  // Fills c through the reference and returns a copy, so a branch can set the error and leave in
  // one statement.
  auto bad = [&c](std::string why) {
    c.kind = Command::kBad;
    c.error = std::move(why);
    return c;
  };
  if ((Is(w[0], kWordShow) && w.size() == 2 && (Is(w[1], kWordTasks) || Is(w[1], kWordTask))) ||
      (Is(w[0], kWordStatus) && w.size() == 1)) {
    c.kind = Command::kShowTasks;
  } else if (Is(w[0], kWordLoad)) {
    if (w.size() < 2) return bad("load: which task?");
    c.kind = Command::kLoad;
    c.task = w[1];
    c.args.assign(w.begin() + 2, w.end());
  } else if (Is(w[0], kWordTell)) {
    // The three endings mean the same and the one used is not kept; FormatCommand writes "quit"
    // for each.
    if (w.size() != 3 || !(Is(w[2], kWordQuit) || Is(w[2], kWordStop) || Is(w[2], kWordExit)))
      return bad("tell: use tell TASK quit");
    c.kind = Command::kTell;
    c.task = w[1];
  } else if ((Is(w[0], kWordQuit) || Is(w[0], kWordExit)) && w.size() == 1) {
    c.kind = Command::kQuit;
  } else if (Is(w[0], kWordHelp) || w[0] == kWordHelpMark) {
    c.kind = Command::kHelp;
  } else {
    return bad("unknown command: " + std::string(line.substr(0, 80)));
  }
  return c;
}

// Builds the line and the reason side by side and decides at the end. On failure the line is
// emptied and error set; on success error is left as it was.
bool FormatCommand(const Command& command, std::string* line, std::string* error) {
  std::string out;
  std::string why;
  switch (command.kind) {
    case Command::kNone:
      break;
    case Command::kShowTasks:
      out = std::string(kWordShow) + " " + kWordTasks;
      break;
    case Command::kLoad:
      why = WordProblem(command.task, "task name");
      out = std::string(kWordLoad) + " " + command.task;
      for (const std::string& a : command.args) {
        // Only the first problem is kept. The line goes on growing, but is dropped when there is a
        // reason.
        if (why.empty()) why = WordProblem(a, "task argument");
        out += " " + a;
      }
      break;
    case Command::kTell:
      why = WordProblem(command.task, "task name");
      out = std::string(kWordTell) + " " + command.task + " " + kWordQuit;
      break;
    case Command::kQuit:
      out = kWordQuit;
      break;
    case Command::kHelp:
      out = kWordHelp;
      break;
    case Command::kBad:
      // An empty reason would count as success below, so a kBad command without a text gets one.
      why = command.error.empty() ? "not a command" : command.error;
      break;
  }
  if (!why.empty()) {
    line->clear();
    *error = std::move(why);
    return false;
  }
  *line = std::move(out);
  return true;
}

bool WriteRequest(int fd, std::string_view line) {
  // The reader stops at the first newline, so one inside the line would cut the command short.
  if (line.find('\n') != std::string_view::npos) return false;
  std::string request(line);
  request += '\n';
  return WriteAll(fd, request);
}

RequestRead ReadRequest(int fd, std::string* line, std::chrono::milliseconds timeout) {
  std::string got;
  auto hasLine = [](const std::string& s) { return s.find('\n') != std::string::npos; };
  switch (ReadUntil(fd, Clock::now() + timeout, kMaxRequest, hasLine, &got)) {
    case ReadEnd::kStopped:
      // Drops the newline and whatever was read behind it. A '\r' before it stays, and
      // ParseCommand treats that as a blank.
      got.resize(got.find('\n'));
      *line = std::move(got);
      return RequestRead::kLine;
    case ReadEnd::kFull:
      return RequestRead::kTooLong;
    case ReadEnd::kEnded:
    // A partial line is never handed out: `line` keeps its old value.
    case ReadEnd::kTimeout:
      break;
  }
  return RequestRead::kIncomplete;
}

bool WriteAnswer(int fd, const Answer& answer) {
  std::string data = answer.status == Status::kDone ? "0\n" : "1\n";
  data += answer.text;
  return WriteAll(fd, data);
}

bool ReadAnswer(int fd, std::chrono::milliseconds timeout, Answer* answer, std::string* error) {
  std::string got;
  auto never = [](const std::string&) { return false; };
  // With no stop condition and no practical limit, reading lasts until the peer closes, an error
  // or the deadline. The result is ignored, so after a timeout a text that came only in part is
  // still returned, with true, if its status line is there.
  ReadUntil(fd, Clock::now() + timeout, std::numeric_limits<size_t>::max(), never, &got);
  size_t nl = got.find('\n');
  if (nl == std::string::npos) {
    *error = "the server gave no answer";
    return false;
  }
  // A view into `got`, which must therefore stay unchanged while the status is in use.
  std::string_view status(got.data(), nl);
  if (status != "0" && status != "1") {
    *error = "the server's answer is not understood: " + std::string(status.substr(0, 80));
    return false;
  }
  answer->status = status == "0" ? Status::kDone : Status::kFailed;
  answer->text = got.substr(nl + 1);
  return true;
}

}  // namespace kd::control
