// Internals of the engine layer shared between its source files.
#ifndef VXCORE_SRC_INTERNAL_H
#define VXCORE_SRC_INTERNAL_H

#include <clamav.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxcore/vxcore.h"

namespace vx {

// ---- names ----
// Strips the suffix libclamav adds to signatures from unsigned databases.
std::string StripUnofficial(std::string_view name);
// Shortens a name to at most `limit` characters, keeping it recognisable:
// leading dotted parts (platform, category) go first, then the middle.
std::string ShortenName(std::string_view name, size_t limit = 19);

// ---- logging ----
void Log(int severity, const std::string& text);
// Errors libclamav reports while this thread loads a set.
void NoteLoadError(const char* msg);
bool LoadInProgress();
// Where libclamav's errors go while this thread scans (null when not scanning).
extern thread_local std::string* t_scanError;
// Removes a directory and everything below it.
void RemoveTree(const std::string& dir);
// Removes the directories under `parent` whose names start with `prefix`
// that killed processes left: unchanged for an hour (a younger one may be
// another process's at work) and, when `keep` is given, not kept by it
// (keep answers for a descriptor of the directory).
void RemoveLeftDirs(const std::string& parent, const char* prefix, bool (*keep)(int fd));

// ---- patterns ----
enum class PatternKind { kUnknown, kCud, kCvd, kNdb, kHdb, kHsb, kLdb };
// Recognises a pattern file by its first bytes.
PatternKind SniffPattern(std::string_view head);
const char* PatternExtension(PatternKind kind);

struct PatternSet {
  std::vector<std::string> files;  // full paths, sorted
  int version = -1;
};
// Lists the pattern files named by "DIR/PREFIX*". Only names PREFIX + three
// digits belong to the set. Answers false with a reason when spec is bad.
bool ListPatterns(const std::string& spec, PatternSet* set, std::string* why);

// ---- engine ----
// A compiled (or staged) libclamav engine; freed on destruction.
struct Engine {
  cl_engine* cl = nullptr;
  unsigned signatures = 0;
  int version = -1;
  bool compiled = false;
  std::string tempDir;  // private scan temp directory (removed on destruction)
  int tempDirLock = -1;  // a descriptor of it that holds its lock
  ~Engine();
};
using EnginePtr = std::shared_ptr<Engine>;
// A new, empty engine. When its last user lets go it is freed on a thread of
// its own: freeing a large pattern set takes as long as a hundred scans, and
// would otherwise fall to whichever scan happened to hold it last.
EnginePtr NewEngine();
// Waits until every engine let go so far is freed.
void WaitForRetiredEngines();

// Builds an engine from the set (not compiled). Null with a reason on error.
EnginePtr LoadSet(const PatternSet& set, std::string* why);
// Applies limits and callbacks, compiles. False with a reason on error.
bool CompileEngine(Engine* engine, const VxSettings& settings, std::string* why);

// ---- scanning ----
struct Finding {
  std::string name;    // full name, suffix stripped
  std::string detail;  // non-empty: not cleanable
  uint16_t kind = VX_KIND_FILE;
  uint16_t depth = 0;
  bool cleanable = false;
  uint32_t index = 0xFFFFFFFFu;
  uint32_t crc = 0;
  uint64_t size = 0;
  std::string member;  // path in the archive
};

struct ScanResult {
  std::vector<Finding> findings;
};

// The settings the engine in use was compiled with.
VxSettings CurrentSettings();
// The engine in use, or null.
EnginePtr CurrentEngine();

// Scans one file with the engine; every way out gives honest findings.
ScanResult ScanPath(const EnginePtr& engine, const VxSettings& settings, const std::string& path);

// One member of a zip that was read and scanned.
struct MemberScan {
  uint32_t index = 0;
  std::string name;
  uint32_t crc = 0;
  uint64_t size = 0;
  bool readable = false;
  std::vector<std::string> matches;  // signature names found in it
};
// Walks a zip with libzip and scans each member from memory. False when the
// file is not a zip libzip can open.
bool ScanZipMembers(const EnginePtr& engine, const VxSettings& settings, const std::string& path,
                    std::vector<MemberScan>* members);

// Decodes a data block. False when it is not ours.
bool DecodeData(const unsigned char* data, Finding* f, bool* pathCut);
void EncodeData(const Finding& f, unsigned char* data);

// Removes the infected members of the zip at path; answers 0 or negative.
int CleanZip(const EnginePtr& engine, const VxSettings& settings, const std::string& path,
             const Finding& named, bool pathCut);

// Rewrites the relationships and content types of an Office Open XML package
// so that no part points at a removed one. Exposed for tests.
std::string DropRelationships(std::string_view relsXml, std::string_view relsPath,
                              const std::vector<std::string>& removed, bool* changed);
std::string DropContentTypes(std::string_view typesXml, const std::vector<std::string>& removed,
                             bool* changed);

// Scan options used for every scan.
cl_scan_options ScanOptions();
// Sets the callbacks through which a scan learns which layers libclamav read
// (before compile: they are engine-wide).
void InstallScanCallbacks(cl_engine* engine);

}  // namespace vx

#endif  // VXCORE_SRC_INTERNAL_H
