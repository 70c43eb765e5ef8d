// Scanning one file into honest findings, and naming the zip member that matched.
//
// libclamav answers CLEAN for much that it did not scan (limits, time, a
// missing temporary directory); each such way is turned into a finding here.
// It also passes over zip members without a word: one over the size limit, or
// one whose local header it cannot follow (zip64 headers of streaming
// writers). So every zip layer it reads is checked against libzip's list of
// members; a member libclamav did not read whole is scanned here from a file
// of its own, or is a finding naming it.
// Only when a file matched is it walked member by member, so that the finding
// can name the member and cleaning can remove it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/toolkit.h"

namespace vx {
namespace {

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

struct Unscanned {
  const char* heuristic;  // libclamav's name
  const char* name;       // ours
  const char* detail;
};
const Unscanned kLimitNames[] = {
    {"Heuristics.Limits.Exceeded.MaxFileSize", "Unscanned.Size",
     "not fully scanned: the file or a part of it is over the size limit"},
    {"Heuristics.Limits.Exceeded.MaxScanSize", "Unscanned.Data",
     "not fully scanned: more data than the scan size limit"},
    {"Heuristics.Limits.Exceeded.MaxFiles", "Unscanned.Files",
     "not fully scanned: more members than the member limit"},
    {"Heuristics.Limits.Exceeded.MaxRecursion", "Unscanned.Depth",
     "not fully scanned: nested deeper than the nesting limit"},
    {"Heuristics.Limits.Exceeded.", "Unscanned.Limit", "not fully scanned: an engine limit was reached"},
    {"Heuristics.Encrypted.", "Unscanned.Encrypted", "not fully scanned: encrypted archive or document"},
};

const Unscanned* Classify(const std::string& name) {
  for (const auto& u : kLimitNames) {
    if (StartsWith(name, u.heuristic)) return &u;
  }
  return nullptr;
}

Finding MakeUnscanned(const char* name, std::string detail) {
  Finding f;
  f.name = name;
  f.kind = VX_KIND_UNSCANNED;
  if (detail.size() > 79) detail.resize(79);
  f.detail = std::move(detail);
  return f;
}

// What libclamav reports for a layer our post-scan callback blocked.
constexpr std::string_view kBlockedName = "Detected.By.Callback";
// Member findings of one scan beyond this many are left out; the file has
// findings already.
constexpr size_t kMaxMemberFindings = 16;

// A detail naming a member, cut to fit the report: prefix + name + suffix.
std::string MemberDetail(const char* prefix, const std::string& name, const std::string& suffix) {
  size_t room = 79 - std::min<size_t>(79, std::strlen(prefix) + suffix.size());
  std::string shown = name.size() <= room ? name : name.substr(0, room > 3 ? room - 3 : 0) + "...";
  return prefix + shown + suffix;
}

using ZipPtr = std::shared_ptr<zip_t>;

// Per-scan state, the context of every libclamav callback. libclamav reports
// each layer it reads (the file, each member it extracted, ...) with its size;
// a zip layer is checked against libzip's list of its members once libclamav
// is done with it.
struct ScanContext {
  struct Layer {
    int fd = -1;
    int keep = -1;  // our duplicate of a zip layer's descriptor, until its walk
    uint32_t level = 0;
    uint64_t size = 0;
    std::string name;  // libclamav's: the member's base name
    int parent = -1;
    bool zip = false;
    bool scanned = false;  // read now, not answered from the clean cache
    bool done = false;
  };
  // A member libclamav did not read whole, to be scanned by the layer.
  struct Pending {
    ZipPtr zip;
    zip_uint64_t index = 0;
    std::string name;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint32_t level = 0;  // of the zip layer that holds it
  };
  const VxSettings* settings = nullptr;
  // The scanned file's bytes when it is scanned from our own map: its layers
  // then come without a descriptor, and a zip among them is listed from here.
  const void* topBytes = nullptr;
  uint64_t topSize = 0;
  uint32_t baseDepth = 0;  // nesting depth of this scan's file below the scanned file
  std::vector<std::string> names;
  std::vector<Layer> layers;
  std::vector<size_t> stack;
  std::vector<Finding> unscanned;
  std::vector<Pending> pending;

  ScanContext() = default;
  ScanContext(const ScanContext&) = delete;
  ScanContext& operator=(const ScanContext&) = delete;
  ~ScanContext() {
    for (auto& l : layers) {
      if (l.keep >= 0) close(l.keep);
    }
  }

  void AddUnscanned(Finding f) {
    bool seen = std::any_of(unscanned.begin(), unscanned.end(), [&](const Finding& u) {
      return u.name == f.name && u.member == f.member;
    });
    if (!seen && unscanned.size() < kMaxMemberFindings) unscanned.push_back(std::move(f));
  }
};

bool IsZipType(const char* type) {
  if (!type) return false;
  std::string_view t = type;
  return t == "CL_TYPE_ZIP" || t == "CL_TYPE_ZIPSFX" || t.substr(0, 13) == "CL_TYPE_OOXML";
}

// libclamav names a member by the base name of its path, cut to 255 bytes.
std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, 255));
}

cl_error_t OnInspect(int fd, const char* type, const char** /*ancestors*/, size_t /*parentSize*/, const char* name,
                     size_t size, const char* /*buffer*/, uint32_t level, uint32_t /*attributes*/, void* context) {
  if (!context) return CL_CLEAN;
  auto* x = static_cast<ScanContext*>(context);
  ScanContext::Layer l;
  l.fd = fd;
  l.level = level;
  l.size = size;
  l.name = name ? name : "";
  if (x->stack.size() > level) x->stack.resize(level);
  if (level > 0 && x->stack.size() == level) l.parent = static_cast<int>(x->stack.back());
  l.zip = IsZipType(type);
  if (l.zip && fd >= 0) l.keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  x->stack.push_back(x->layers.size());
  x->layers.push_back(std::move(l));
  return CL_CLEAN;
}

cl_error_t OnPreScan(int fd, const char* /*type*/, void* context) {
  if (!context) return CL_CLEAN;
  auto* x = static_cast<ScanContext*>(context);
  if (!x->stack.empty() && x->layers[x->stack.back()].fd == fd) x->layers[x->stack.back()].scanned = true;
  return CL_CLEAN;
}

// Matches the members libzip lists against the layers libclamav read below
// the zip layer `at`. Answers true when some member was not read whole.
bool WalkZipLayer(ScanContext* x, size_t at) {
  ScanContext::Layer& layer = x->layers[at];
  const VxSettings& s = *x->settings;
  auto unscanned = [&](const char* name, const char* prefix, const std::string& member, const std::string& suffix,
                       zip_uint64_t index, uint64_t size, uint32_t crc) {
    Finding f = MakeUnscanned(name, MemberDetail(prefix, member, suffix));
    f.member = member;
    f.index = static_cast<uint32_t>(index);
    f.size = size;
    f.crc = crc;
    f.depth = static_cast<uint16_t>(x->baseDepth + layer.level + 1);
    x->AddUnscanned(std::move(f));
  };
  int fd = layer.keep;
  layer.keep = -1;
  zip_t* raw = nullptr;
  if (layer.fd < 0 && x->topBytes) {
    // A layer of the file scanned from memory: the file itself, or a part of
    // it (below, as for a descriptor).
    if (layer.size != x->topSize) return false;
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(x->topBytes, x->topSize, 0, &zerr);
    if (src) {
      raw = zip_open_from_source(src, ZIP_RDONLY, &zerr);
      if (!raw) zip_source_free(src);
    }
    zip_error_fini(&zerr);
    if (!raw) return false;
  } else {
    if (fd < 0) {
      unscanned("Unscanned.Error", "not fully scanned: cannot check the members of ", layer.name, "", 0xFFFFFFFFu, 0,
                0);
      return true;
    }
    // A zip inside a larger layer (a self-extractor, say) is not a file libzip
    // can list: what it cannot list, it cannot check.
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != layer.size) {
      close(fd);
      return false;
    }
    int err = 0;
    raw = zip_fdopen(fd, ZIP_RDONLY, &err);
    if (!raw) {
      close(fd);
      return false;
    }
  }
  ZipPtr z(raw, zip_discard);
  // What libclamav read below this layer, by name and size.
  std::map<std::pair<std::string, uint64_t>, int> read;
  for (size_t i = at + 1; i < x->layers.size() && x->layers[i].level > layer.level; ++i) {
    if (x->layers[i].parent == static_cast<int>(at)) ++read[{x->layers[i].name, x->layers[i].size}];
  }
  bool blocked = false;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t es;
    zip_stat_init(&es);
    if (zip_stat_index(z.get(), index, ZIP_FL_ENC_RAW, &es) != 0 || !(es.valid & ZIP_STAT_SIZE)) {
      unscanned("Unscanned.Read", "not scanned: cannot read member ", "#" + std::to_string(i), "", index, 0, 0);
      blocked = true;
      continue;
    }
    if (es.size <= 5) continue;  // libclamav judges no data this small; directories, empty members
    auto it = read.find({BaseName(es.name ? es.name : ""), es.size});
    if (it != read.end() && it->second > 0) {
      --it->second;
      continue;
    }
    blocked = true;
    zip_stat_t ns;  // the name as the archive means it, for the report
    zip_stat_init(&ns);
    std::string name = zip_stat_index(z.get(), index, 0, &ns) == 0 && ns.name ? ns.name : "";
    uint32_t crc = (es.valid & ZIP_STAT_CRC) ? es.crc : 0;
    if (static_cast<uint64_t>(i) >= s.maxFiles) {
      unscanned("Unscanned.Files", "not fully scanned: more members than the member limit in ", layer.name, "",
                0xFFFFFFFFu, 0, 0);
    } else if ((es.valid & ZIP_STAT_ENCRYPTION_METHOD) && es.encryption_method != ZIP_EM_NONE) {
      unscanned("Unscanned.Encrypted", "not scanned: member ", name, " is encrypted", index, es.size, crc);
    } else if (es.size > s.maxFileSize) {
      unscanned("Unscanned.Size", "not scanned: member ", name, " is over the size limit", index, es.size, crc);
    } else {
      x->pending.push_back({z, index, name, es.size, crc, layer.level});
    }
  }
  return blocked;
}

cl_error_t OnPostScan(int fd, int /*result*/, const char* /*virname*/, void* context) {
  if (!context) return CL_CLEAN;
  auto* x = static_cast<ScanContext*>(context);
  for (size_t k = x->stack.size(); k-- > 0;) {
    ScanContext::Layer& l = x->layers[x->stack[k]];
    if (l.fd != fd || !l.scanned || l.done) continue;
    l.done = true;
    // A zip with a member libclamav did not read is not clean, and must not
    // go into the clean cache (nor its parents): a later scan answered from
    // the cache would skip this check.
    if (l.zip && WalkZipLayer(x, x->stack[k])) return CL_VIRUS;
    break;
  }
  return CL_CLEAN;  // the result stands
}

void OnVirusFound(int /*fd*/, const char* virname, void* context) {
  if (!context || !virname || virname == kBlockedName) return;
  auto* x = static_cast<ScanContext*>(context);
  std::string n = virname;
  if (std::find(x->names.begin(), x->names.end(), n) == x->names.end()) x->names.push_back(n);
}

struct RawScan {
  std::vector<std::string> names;  // as libclamav gave them, in order, once each
  std::vector<Finding> unscanned;  // members that were not scanned
  std::string error;               // an error libclamav logged during the scan
  cl_error_t rc = CL_CLEAN;
};

// Writes member `index` whole to an unlinked file in dir; answers its
// descriptor, or -1 when it cannot be read or is not the size it claims.
int ExtractMember(zip_t* z, zip_uint64_t index, uint64_t size, const std::string& dir) {
  std::string tmpl = dir + "/member.XXXXXX";
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(path.data());
  zip_file_t* zf = zip_fopen_index(z, index, 0);
  if (!zf) {
    close(fd);
    return -1;
  }
  std::vector<char> buf(64 << 10);
  uint64_t got = 0;
  bool ok = true;
  while (ok && got <= size) {
    zip_int64_t n = zip_fread(zf, buf.data(), std::min<uint64_t>(buf.size(), size + 1 - got));
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!kd::tk::WriteAll(fd, buf.data(), static_cast<size_t>(n))) ok = false;
    got += static_cast<uint64_t>(n);
  }
  zip_fclose(zf);
  if (!ok || got != size || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Budget {
  uint64_t bytes = 0;  // member data the layer scanned itself
};

// The bytes of the file for one scan. A small file is read into a buffer the
// thread keeps; a larger one, or a member scanned inside the scan of its
// archive (whose bytes are still in use), is mapped. Mapping takes the
// process's map lock for writing, which waits behind any large unmap, such
// as the free of a replaced pattern set.
constexpr size_t kReadWhole = 2u << 20;

thread_local std::vector<char> t_buffer;
thread_local bool t_bufferInUse = false;

struct FileBytes {
  const void* bytes = nullptr;
  size_t size = 0;
  void* mapped = MAP_FAILED;
  bool buffered = false;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  explicit FileBytes(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    size_t want = static_cast<size_t>(st.st_size);
    if (want <= kReadWhole && !t_bufferInUse) {
      t_bufferInUse = buffered = true;
      if (t_buffer.size() < want) t_buffer.resize(std::max(want, size_t{256} << 10));
      // A file that changed under us is scanned from the descriptor.
      if (!kd::tk::PreadAll(fd, t_buffer.data(), want, 0)) return;
      bytes = t_buffer.data();
      size = want;
      return;
    }
    mapped = mmap(nullptr, want, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return;
    bytes = mapped;
    size = want;
  }
  ~FileBytes() {
    if (mapped != MAP_FAILED) munmap(mapped, size);
    if (buffered) t_bufferInUse = false;
  }
};

// One libclamav scan of an open file, then a scan of each zip member that
// libclamav did not read whole (each the same way, one level deeper).
// The file is scanned from bytes of our own: libclamav reads a descriptor
// through page maps it guards with one lock for the whole process, and a
// pattern set loading meanwhile takes that lock for each page it reads, so
// scans from descriptors would wait on a reload.
RawScan ScanDescriptor(const EnginePtr& engine, const VxSettings& settings, int fd, const std::string& name,
                       uint32_t depth, Budget* budget) {
  RawScan raw;
  FileBytes file(fd);  // outlives ctx: the pending members may be read from it
  ScanContext ctx;
  ctx.settings = &settings;
  ctx.baseDepth = depth;
  std::string* outer = t_scanError;
  t_scanError = &raw.error;
  cl_scan_options opts = ScanOptions();
  const char* virname = nullptr;
  cl_fmap_t* map = file.bytes ? cl_fmap_open_memory(file.bytes, file.size) : nullptr;
  if (map) {
    ctx.topBytes = file.bytes;
    ctx.topSize = file.size;
    raw.rc = cl_scanmap_callback(map, name.c_str(), &virname, nullptr, engine->cl, &opts, &ctx);
    cl_fmap_close(map);
  } else {
    raw.rc = cl_scandesc_callback(fd, name.c_str(), &virname, nullptr, engine->cl, &opts, &ctx);
  }
  t_scanError = outer;
  raw.names = std::move(ctx.names);
  if (raw.rc == CL_VIRUS && virname && virname != kBlockedName &&
      std::find(raw.names.begin(), raw.names.end(), virname) == raw.names.end()) {
    raw.names.emplace_back(virname);
  }
  raw.unscanned = std::move(ctx.unscanned);
  // When libclamav stopped at a limit the file is reported as not fully
  // scanned already; its members are not read again.
  bool limited = std::any_of(raw.names.begin(), raw.names.end(), [](const std::string& n) {
    return StartsWith(n, "Heuristics.Limits.Exceeded.");
  });
  for (const auto& p : ctx.pending) {
    if (limited) break;
    uint32_t memberDepth = depth + p.level + 1;
    auto add = [&](const char* fname, const char* prefix, const char* suffix) {
      Finding f = MakeUnscanned(fname, MemberDetail(prefix, p.name, suffix));
      f.member = p.name;
      f.index = static_cast<uint32_t>(p.index);
      f.size = p.size;
      f.crc = p.crc;
      f.depth = static_cast<uint16_t>(memberDepth);
      if (raw.unscanned.size() < kMaxMemberFindings) raw.unscanned.push_back(std::move(f));
    };
    if (memberDepth >= settings.maxRecursion) {
      add("Unscanned.Depth", "not scanned: member ", " is nested deeper than the nesting limit");
      continue;
    }
    if (budget->bytes + p.size > settings.maxScanSize) {
      add("Unscanned.Data", "not scanned: member ", " is past the scan size limit");
      continue;
    }
    int mfd = ExtractMember(p.zip.get(), p.index, p.size, engine->tempDir);
    if (mfd < 0) {
      add("Unscanned.Read", "not scanned: cannot read member ", "");
      continue;
    }
    budget->bytes += p.size;
    RawScan sub = ScanDescriptor(engine, settings, mfd, p.name, memberDepth, budget);
    close(mfd);
    for (auto& n : sub.names) {
      if (std::find(raw.names.begin(), raw.names.end(), n) == raw.names.end()) raw.names.push_back(std::move(n));
    }
    for (auto& f : sub.unscanned) {
      if (raw.unscanned.size() < kMaxMemberFindings) raw.unscanned.push_back(std::move(f));
    }
    if (raw.error.empty()) raw.error = sub.error;
    if (sub.rc != CL_CLEAN && sub.rc != CL_VIRUS && (raw.rc == CL_CLEAN || raw.rc == CL_VIRUS)) raw.rc = sub.rc;
  }
  return raw;
}

}  // namespace

void InstallScanCallbacks(cl_engine* engine) {
  cl_engine_set_clcb_file_inspection(engine, OnInspect);
  cl_engine_set_clcb_pre_scan(engine, OnPreScan);
  cl_engine_set_clcb_post_scan(engine, OnPostScan);
  cl_engine_set_clcb_virus_found(engine, OnVirusFound);
}

bool ScanZipMembers(const EnginePtr& engine, const VxSettings& settings, const std::string& path,
                    std::vector<MemberScan>* members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return false;
  members->clear();
  zip_int64_t count = zip_get_num_entries(z, 0);
  Budget budget;
  for (zip_int64_t i = 0; i < count; ++i) {
    MemberScan m;
    m.index = static_cast<uint32_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      members->push_back(m);
      continue;
    }
    if (st.valid & ZIP_STAT_NAME) m.name = st.name;
    if (st.valid & ZIP_STAT_CRC) m.crc = st.crc;
    if (st.valid & ZIP_STAT_SIZE) m.size = st.size;
    if (static_cast<uint64_t>(i) >= settings.maxFiles || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > settings.maxFileSize) {
      members->push_back(m);
      continue;
    }
    // Each member from a file of its own, so that no member is held in
    // memory whole, and its own members are checked like the file's.
    int fd = ExtractMember(z, static_cast<zip_uint64_t>(i), st.size, engine->tempDir);
    if (fd < 0) {
      members->push_back(m);
      continue;
    }
    m.readable = true;
    if (st.size > 5) {  // libclamav never matches smaller data
      RawScan raw = ScanDescriptor(engine, settings, fd, m.name, 1, &budget);
      if ((raw.rc != CL_CLEAN && raw.rc != CL_VIRUS) || !raw.error.empty()) m.readable = false;
      for (const auto& n : raw.names) {
        if (StartsWith(n, "Heuristics.")) continue;  // limits of the member: reported on the file
        m.matches.push_back(StripUnofficial(n));
      }
    }
    close(fd);
    members->push_back(m);
  }
  zip_discard(z);
  return true;
}

ScanResult ScanPath(const EnginePtr& engine, const VxSettings& settings, const std::string& path) {
  ScanResult r;
  if (!engine) {
    r.findings.push_back(MakeUnscanned("Unscanned.NoEngine", "not scanned: no pattern set is loaded"));
    return r;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    r.findings.push_back(
        MakeUnscanned("Unscanned.ReadError", std::string("not scanned: cannot open: ") + std::strerror(errno)));
    return r;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    r.findings.push_back(MakeUnscanned("Unscanned.ReadError", "not scanned: not a regular file"));
    return r;
  }
  if (static_cast<uint64_t>(st.st_size) > settings.maxFileSize) {
    close(fd);
    r.findings.push_back(MakeUnscanned(
        "Unscanned.Size",
        "not scanned: the file is over the size limit of " + std::to_string(settings.maxFileSize) + " bytes"));
    return r;
  }
  auto start = std::chrono::steady_clock::now();
  Budget budget;
  RawScan raw = ScanDescriptor(engine, settings, fd, path, 0, &budget);
  int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  close(fd);

  std::vector<Finding> unscanned;
  if (raw.rc != CL_CLEAN && raw.rc != CL_VIRUS) {
    unscanned.push_back(MakeUnscanned("Unscanned.Error", std::string("not fully scanned: ") + cl_strerror(raw.rc)));
  }
  if (!raw.error.empty()) {
    unscanned.push_back(MakeUnscanned("Unscanned.Error", "not fully scanned: " + raw.error));
  }
  // libclamav stops at its time limit and answers clean without a word.
  if (elapsedMs >= static_cast<int64_t>(settings.maxScanTime)) {
    unscanned.push_back(MakeUnscanned("Unscanned.Time", "not fully scanned: the scan ran into the time limit"));
  }
  std::vector<std::string> matches;
  for (const auto& n : raw.names) {
    if (const Unscanned* u = Classify(n)) {
      bool seen = std::any_of(unscanned.begin(), unscanned.end(), [&](const Finding& f) { return f.name == u->name; });
      if (!seen) unscanned.push_back(MakeUnscanned(u->name, u->detail));
      continue;
    }
    std::string name = StripUnofficial(n);
    if (std::find(matches.begin(), matches.end(), name) == matches.end()) matches.push_back(name);
  }
  // Members the layer found unread, unless the file has that finding already.
  for (auto& f : raw.unscanned) {
    bool seen = std::any_of(unscanned.begin(), unscanned.end(),
                            [&](const Finding& u) { return u.name == f.name && u.member.empty(); });
    if (!seen) unscanned.push_back(std::move(f));
  }
  for (auto& f : unscanned) r.findings.push_back(std::move(f));
  if (matches.empty()) return r;

  // Which member? Only a zip that libzip reads whole can answer.
  std::vector<MemberScan> members;
  bool isZip = ScanZipMembers(engine, settings, path, &members);
  bool allRead = isZip && std::all_of(members.begin(), members.end(), [](const MemberScan& m) { return m.readable; });
  std::vector<Finding> memberFindings;
  if (isZip) {
    for (const auto& m : members) {
      for (const auto& name : m.matches) {
        Finding f;
        f.name = name;
        f.kind = VX_KIND_MEMBER;
        f.depth = 1;
        f.cleanable = true;
        f.index = m.index;
        f.crc = m.crc;
        f.size = m.size;
        f.member = m.name;
        memberFindings.push_back(f);
      }
    }
  }
  for (const auto& name : matches) {
    bool covered = allRead && std::any_of(memberFindings.begin(), memberFindings.end(),
                                          [&](const Finding& f) { return f.name == name; });
    if (covered) continue;
    Finding f;
    f.name = name;
    f.kind = VX_KIND_FILE;
    if (isZip) f.detail = "a match in the archive that no readable member shows; cannot be cleaned";
    r.findings.push_back(f);
  }
  for (auto& f : memberFindings) r.findings.push_back(std::move(f));
  return r;
}

using kd::tk::Le16;
using kd::tk::Le32;
using kd::tk::PutLe16;
using kd::tk::PutLe32;

void EncodeData(const Finding& f, unsigned char* data) {
  std::memset(data, 0, 256);
  std::memcpy(data, VX_DATA_MAGIC, 4);
  PutLe32(data + 4, f.index);
  PutLe32(data + 8, f.crc);
  kd::tk::PutLe64(data + 12, f.size);
  size_t len = std::min<size_t>(f.member.size(), 0xFFFF);
  PutLe16(data + 20, static_cast<uint16_t>(len));
  size_t room = 256 - VX_DATA_PATH_OFFSET - 1;
  std::memcpy(data + VX_DATA_PATH_OFFSET, f.member.data(), std::min(len, room));
}

bool DecodeData(const unsigned char* data, Finding* f, bool* pathCut) {
  if (std::memcmp(data, VX_DATA_MAGIC, 4) != 0) return false;
  f->index = Le32(data + 4);
  f->crc = Le32(data + 8);
  f->size = kd::tk::Le64(data + 12);
  size_t len = Le16(data + 20);
  size_t room = 256 - VX_DATA_PATH_OFFSET - 1;
  const char* p = reinterpret_cast<const char*>(data + VX_DATA_PATH_OFFSET);
  f->member.assign(p, strnlen(p, room));
  *pathCut = len > room;
  return f->index != 0xFFFFFFFFu;
}

}  // namespace vx
