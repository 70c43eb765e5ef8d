// command.cc - parsing a console line.
#include "command.h"

#include <strings.h>

namespace kd::server {
namespace {

// Each pass skips a run of blanks, then takes the run of other characters after it, so "load
// a\tb" gives load, a and b.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // With blanks at the end of the line, i equals b here. Adding nothing then keeps empty words
    // out of the list.
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

bool Is(const std::string& word, const char* keyword) {
  return strcasecmp(word.c_str(), keyword) == 0;
}

}  // namespace

Command ParseCommand(std::string_view line) {
  Command c;
  std::vector<std::string> w = Words(line);
  if (w.empty()) return c;
  auto bad = [&c](std::string why) {
    c.kind = Command::kBad;
    c.error = std::move(why);
    return c;
  };
  // The size checks are part of the match, so "status now" falls through to the unknown command
  // answer.
  if ((Is(w[0], "show") && w.size() == 2 && (Is(w[1], "tasks") || Is(w[1], "task"))) ||
      (Is(w[0], "status") && w.size() == 1)) {
    c.kind = Command::kShowTasks;
  } else if (Is(w[0], "load")) {
    if (w.size() < 2) return bad("load: which task?");
    c.kind = Command::kLoad;
    c.task = w[1];
    // The size check above makes begin() + 2 valid; for "load x" it equals end() and args stays
    // empty.
    c.args.assign(w.begin() + 2, w.end());
  } else if (Is(w[0], "tell")) {
    if (w.size() != 3 || !(Is(w[2], "quit") || Is(w[2], "stop") || Is(w[2], "exit")))
      return bad("tell: use tell TASK quit");
    c.kind = Command::kTell;
    c.task = w[1];
  } else if ((Is(w[0], "quit") || Is(w[0], "exit")) && w.size() == 1) {
    c.kind = Command::kQuit;
  } else if (Is(w[0], "help") || w[0] == "?") {
    c.kind = Command::kHelp;
  } else {
    // At most 80 bytes of the line are quoted, which bounds the message.
    return bad("unknown command: " + std::string(line.substr(0, 80)));
  }
  return c;
}

}  // namespace kd::server
