// msgc - the message catalogue compiler.
//
//   msgc [-o OUTPUT] SOURCE     compile SOURCE into OUTPUT (default messages.bin)
//   msgc -d CATALOGUE           print a compiled catalogue in source form
//
// Source form, one message per line:
//
//   # comment                   (and blank lines) are ignored
//   1000  Starting              number, blanks, the text up to the end of line
//   4023  "Scanning database "  quotes keep blanks at either end; inside them
//                               \" is a quote and \\ a backslash
//   107   ""                    an empty text
//
// A text is at most 79 bytes of UTF-8 without control characters. The
// compiler refuses, with the line number, a malformed line, a duplicate
// number, a text that is too long and more than 5001 messages; it writes
// nothing then. The output replaces OUTPUT only once it is complete.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/catalog_format.h"

namespace {

namespace cf = kd::catalog;

struct Message {
  std::int32_t number;
  std::string text;
  int line;
};

void Usage() {
  std::fprintf(stderr,
               "usage: msgc [-o OUTPUT] SOURCE   compile a message source into a catalogue\n"
               "       msgc -d CATALOGUE         print a catalogue in source form\n");
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True when `s` is well-formed UTF-8 with no control characters.
bool IsCleanText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Parses one non-comment line into number and text; on failure fills *error.
bool ParseLine(std::string_view line, std::int32_t* number, std::string* text, std::string* error) {
  std::size_t i = 0;
  const bool negative = i < line.size() && line[i] == '-';
  if (negative) ++i;
  const std::size_t digits_start = i;
  long long value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + (line[i] - '0');
    if (value > 2147483648LL) break;
    ++i;
  }
  if (i == digits_start) {
    *error = "a line must start with a message number";
    return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) {
    *error = "message number out of range";
    return false;
  }
  if (i < line.size() && !IsBlank(line[i])) {
    *error = "a blank must follow the message number";
    return false;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::string_view rest = line.substr(i);
  text->clear();
  if (!rest.empty() && rest.front() == '"') {
    std::size_t k = 1;
    bool closed = false;
    for (; k < rest.size(); ++k) {
      const char c = rest[k];
      if (c == '\\' && k + 1 < rest.size() && (rest[k + 1] == '"' || rest[k + 1] == '\\')) {
        text->push_back(rest[++k]);
      } else if (c == '"') {
        closed = true;
        ++k;
        break;
      } else {
        text->push_back(c);
      }
    }
    if (!closed) {
      *error = "unterminated quoted text";
      return false;
    }
    while (k < rest.size() && IsBlank(rest[k])) ++k;
    if (k != rest.size()) {
      *error = "text after the closing quote";
      return false;
    }
  } else {
    while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    text->assign(rest);
  }
  if (!IsCleanText(*text)) {
    *error = "text is not clean UTF-8 or holds control characters";
    return false;
  }
  if (text->size() > static_cast<std::size_t>(cf::kMaxTextLength)) {
    *error = "text of " + std::to_string(text->size()) + " bytes, at most " +
             std::to_string(cf::kMaxTextLength) + " fit";
    return false;
  }
  *number = static_cast<std::int32_t>(value);
  return true;
}

int Compile(const char* source, const char* output) {
  std::FILE* in = std::fopen(source, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "msgc: %s: %s\n", source, std::strerror(errno));
    return 1;
  }
  std::vector<Message> messages;
  std::map<std::int32_t, int> first_line;
  std::string line;
  int line_no = 0;
  int errors = 0;
  bool at_eof = false;
  while (!at_eof) {
    line.clear();
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF) {
      at_eof = true;
      if (line.empty()) break;
    }
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view view(line);
    std::size_t lead = 0;
    while (lead < view.size() && IsBlank(view[lead])) ++lead;
    view.remove_prefix(lead);
    if (view.empty() || view.front() == '#') continue;
    Message m{0, {}, line_no};
    std::string error;
    if (!ParseLine(view, &m.number, &m.text, &error)) {
      std::fprintf(stderr, "%s:%d: %s\n", source, line_no, error.c_str());
      ++errors;
      continue;
    }
    auto [it, inserted] = first_line.emplace(m.number, line_no);
    if (!inserted) {
      std::fprintf(stderr, "%s:%d: duplicate message number %d (first on line %d)\n", source,
                   line_no, static_cast<int>(m.number), it->second);
      ++errors;
      continue;
    }
    if (messages.size() == cf::kMaxRecords) {
      std::fprintf(stderr, "%s:%d: more than %zu messages\n", source, line_no, cf::kMaxRecords);
      ++errors;
      continue;
    }
    messages.push_back(std::move(m));
  }
  std::fclose(in);
  if (errors > 0) return 1;

  // Write beside the target and rename, so a failed run leaves the old
  // catalogue (or none) in place, never half a file.
  std::string tmp = std::string(output) + ".tmpXXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    std::fprintf(stderr, "msgc: %s: %s\n", tmp.c_str(), std::strerror(errno));
    return 1;
  }
  fchmod(fd, 0644);  // mkstemp makes 0600; the catalogue is read by every task
  std::FILE* out = fdopen(fd, "wb");
  bool ok = out != nullptr;
  for (const Message& m : messages) {
    if (!ok) break;
    std::uint8_t record[cf::kRecordSize];
    cf::EncodeRecord(m.number, m.text, record);
    ok = std::fwrite(record, 1, sizeof record, out) == sizeof record;
  }
  if (out != nullptr) ok = (std::fclose(out) == 0) && ok;
  else close(fd);
  if (!ok || std::rename(tmp.c_str(), output) != 0) {
    std::fprintf(stderr, "msgc: %s: %s\n", output, std::strerror(errno));
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}

// Prints a catalogue in source form (the complete records, in file order).
int Dump(const char* path) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "msgc: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::uint8_t raw[cf::kRecordSize];
  while (std::fread(raw, 1, sizeof raw, in) == sizeof raw) {
    cf::Record record;
    cf::DecodeRecord(raw, &record);
    std::string_view text(record.text);
    const bool quote = text.empty() || IsBlank(text.front()) || IsBlank(text.back()) ||
                       text.front() == '"';
    std::string shown;
    for (char c : text) {
      if (quote && (c == '"' || c == '\\')) shown.push_back('\\');
      shown.push_back(c);
    }
    if (quote) shown = "\"" + shown + "\"";
    std::printf("%d\t%s\n", static_cast<int>(record.number), shown.c_str());
  }
  std::fclose(in);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* output = "messages.bin";
  const char* source = nullptr;
  const char* dump = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if ((arg == "-o" || arg == "-d") && i + 1 < argc) {
      (arg == "-o" ? output : dump) = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg.front() != '-' && source == nullptr) {
      source = argv[i];
    } else {
      Usage();
      return 2;
    }
  }
  if (dump != nullptr && source == nullptr) return Dump(dump);
  if (source == nullptr || dump != nullptr) {
    Usage();
    return 2;
  }
  return Compile(source, output);
}
