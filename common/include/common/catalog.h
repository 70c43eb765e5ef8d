// catalog.h - the message catalogue: catalogue number in, text out.
//
// Every user-visible text of the scan tasks and the pattern update (status
// lines, server log lines, console lines, words in log documents and
// notification mails) is looked up here by number. The catalogue file
// messages.bin (format: catalog_format.h) is read from the current
// directory on the first lookup, once per process whatever the outcome. A
// number the catalogue lacks yields its own decimal digits, so a missing or
// damaged catalogue never stops a task.
//
// Catalogue texts come from a file: callers print them as an argument
// ("%s"), never as a format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/catalog_format.h"

namespace kd::catalog {

inline constexpr char kFileName[] = "messages.bin";
inline constexpr char kErrorCantOpen[] = "Keldor: Can't open message file\n";
inline constexpr char kErrorCorrupted[] = "Keldor: Messages file is corrupted\n";

// Receives one of the two error lines above (with its newline). The default
// prints it on standard output; the interactive update library shows it in
// a message box instead.
using ErrorSink = void (*)(const char* line);
void PrintErrorLine(const char* line);

// A loaded catalogue. Not thread-safe while loading; read-only afterwards.
class Catalog {
 public:
  // Reads the file at `path`: the complete records in file order, a
  // trailing partial record ignored. A file that cannot be opened gives
  // kErrorCantOpen, one of more than kMaxRecords records kErrorCorrupted;
  // in both cases the catalogue stays empty. An empty file is no error.
  void Load(const char* path, ErrorSink sink);

  // The same for the bytes of a catalogue file already in memory.
  void LoadBytes(const std::uint8_t* data, std::size_t size, ErrorSink sink);

  // Text of the first record with that number, or nullptr.
  const char* Find(std::int32_t number) const;

  std::size_t size() const { return records_.size(); }

 private:
  std::vector<Record> records_;
};

// Chooses where the process-wide catalogue reports its load errors.
// Call it before the first Lookup.
void SetErrorSink(ErrorSink sink);

// The process-wide lookup. Loads kFileName from the current directory on
// its first call. The text stays valid for the life of the process; the
// decimal text of a missing number only until the calling thread's next
// lookup that misses.
const char* Lookup(std::int32_t number);

}  // namespace kd::catalog
