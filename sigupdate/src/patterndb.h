// patterndb.h - the pattern distribution database kdency.nsf: its
// "Patternfile" documents carry a pattern file ("$File") and its version
// (Patternnumber). A server that downloads stores the new file into them;
// a server set to take its patterns from the database fetches from them.
#pragma once

#include <string>
#include <vector>

#include "download.h"
#include "platform/notes.h"

namespace kd::sig {

// Which packaging runs: the program names a fetched file by the document's
// Patternnumber, the library by the name stored with the attachment.
enum class Packaging { kProgram, kLibrary };

// After a download of `version` (the file "sgt$pkg." + version in dir):
// every pattern document with a Body item whose Patternnumber differs
// (ignoring case) gets that file as its only attachment and that number,
// in one save. Answers the masked status of the open, compile or search.
STATUS StorePattern(const std::string& dir, const std::string& version);

struct FetchOutcome {
  STATUS status = NOERROR;    // of the open, compile or search
  std::string lastNumber;     // the last Patternnumber read
  int installed = 0;          // version of the last file installed, 0 none
  bool busy = false;          // another update held the directory
  // One line per attached file refused: "name (why)".
  std::vector<std::string> refused;
};

// Takes the attached file of every pattern document whose Patternnumber
// differs (ignoring case) from `installedVersion`. A file is installed only
// under a name of the pattern form, in dir, after it has loaded in a
// scratch directory, and never over an existing file.
FetchOutcome FetchPattern(const std::string& dir, const std::string& installedVersion, Packaging packaging,
                          const Limits& limits);

}  // namespace kd::sig
