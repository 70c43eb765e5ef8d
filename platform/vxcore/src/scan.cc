// Scanning one file into honest findings, and naming the zip member that matched.
//
// libclamav answers CLEAN for much that it did not scan (limits, time, a
// missing temporary directory); each such way is turned into a finding here.
// Only when a file matched is it walked with libzip, member by member from
// memory, so that the finding can name the member and cleaning can remove it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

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

struct RawScan {
  std::vector<std::string> names;  // as libclamav gave them, in order, once each
  std::string error;               // an error libclamav logged during the scan
  cl_error_t rc = CL_CLEAN;
  int64_t elapsedMs = 0;
};

// Runs one libclamav scan; `run` calls the cl_scan* function with the context.
template <typename Run>
RawScan Scan(Run run) {
  RawScan raw;
  std::string* outer = t_scanError;
  t_scanError = &raw.error;
  auto start = std::chrono::steady_clock::now();
  const char* virname = nullptr;
  raw.rc = run(&virname, &raw.names);
  raw.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  t_scanError = outer;
  if (raw.rc == CL_VIRUS && virname &&
      std::find(raw.names.begin(), raw.names.end(), virname) == raw.names.end()) {
    raw.names.emplace_back(virname);
  }
  return raw;
}

// Reads a whole member into memory, bounded by `cap` whatever the archive says.
bool ReadMember(zip_t* z, zip_uint64_t index, uint64_t size, uint64_t cap, std::vector<char>* buf) {
  if (size > cap) return false;
  zip_file_t* zf = zip_fopen_index(z, index, 0);
  if (!zf) return false;
  buf->resize(size + 1);
  uint64_t got = 0;
  bool ok = true;
  while (got <= size) {
    zip_int64_t n = zip_fread(zf, buf->data() + got, size + 1 - got);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  zip_fclose(zf);
  if (!ok || got != size) return false;  // unreadable, or not the size it claims
  buf->resize(size);
  return true;
}

}  // namespace

bool ScanZipMembers(const EnginePtr& engine, const VxSettings& settings, const std::string& path,
                    std::vector<MemberScan>* members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return false;
  members->clear();
  zip_int64_t count = zip_get_num_entries(z, 0);
  cl_scan_options opts = ScanOptions();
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
    if (static_cast<uint64_t>(i) >= settings.maxFiles || !(st.valid & ZIP_STAT_SIZE)) {
      members->push_back(m);
      continue;
    }
    std::vector<char> buf;
    if (!ReadMember(z, static_cast<zip_uint64_t>(i), st.size, settings.maxFileSize, &buf)) {
      members->push_back(m);
      continue;
    }
    m.readable = true;
    if (buf.size() > 5) {  // libclamav never matches smaller data
      cl_fmap_t* map = cl_fmap_open_memory(buf.data(), buf.size());
      if (!map) {
        m.readable = false;
      } else {
        RawScan raw = Scan([&](const char** vn, std::vector<std::string>* names) {
          return cl_scanmap_callback(map, m.name.c_str(), vn, nullptr, engine->cl, &opts, names);
        });
        cl_fmap_close(map);
        if ((raw.rc != CL_CLEAN && raw.rc != CL_VIRUS) || !raw.error.empty()) m.readable = false;
        for (const auto& n : raw.names) {
          if (StartsWith(n, "Heuristics.")) continue;  // limits of the member: reported on the file
          m.matches.push_back(StripUnofficial(n));
        }
      }
    }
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
  cl_scan_options opts = ScanOptions();
  RawScan raw = Scan([&](const char** vn, std::vector<std::string>* names) {
    return cl_scandesc_callback(fd, path.c_str(), vn, nullptr, engine->cl, &opts, names);
  });
  close(fd);

  std::vector<Finding> unscanned;
  if (raw.rc != CL_CLEAN && raw.rc != CL_VIRUS) {
    unscanned.push_back(MakeUnscanned("Unscanned.Error", std::string("not fully scanned: ") + cl_strerror(raw.rc)));
  }
  if (!raw.error.empty()) {
    unscanned.push_back(MakeUnscanned("Unscanned.Error", "not fully scanned: " + raw.error));
  }
  // libclamav stops at its time limit and answers clean without a word.
  if (raw.elapsedMs >= static_cast<int64_t>(settings.maxScanTime)) {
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

namespace {
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

void EncodeData(const Finding& f, unsigned char* data) {
  std::memset(data, 0, 256);
  std::memcpy(data, VX_DATA_MAGIC, 4);
  Put32(data + 4, f.index);
  Put32(data + 8, f.crc);
  Put32(data + 12, static_cast<uint32_t>(f.size));
  Put32(data + 16, static_cast<uint32_t>(f.size >> 32));
  size_t len = std::min<size_t>(f.member.size(), 0xFFFF);
  data[20] = static_cast<unsigned char>(len);
  data[21] = static_cast<unsigned char>(len >> 8);
  size_t room = 256 - VX_DATA_PATH_OFFSET - 1;
  std::memcpy(data + VX_DATA_PATH_OFFSET, f.member.data(), std::min(len, room));
}

bool DecodeData(const unsigned char* data, Finding* f, bool* pathCut) {
  if (std::memcmp(data, VX_DATA_MAGIC, 4) != 0) return false;
  f->index = Get32(data + 4);
  f->crc = Get32(data + 8);
  f->size = Get32(data + 12) | (static_cast<uint64_t>(Get32(data + 16)) << 32);
  size_t len = data[20] | (static_cast<size_t>(data[21]) << 8);
  size_t room = 256 - VX_DATA_PATH_OFFSET - 1;
  const char* p = reinterpret_cast<const char*>(data + VX_DATA_PATH_OFFSET);
  f->member.assign(p, strnlen(p, room));
  *pathCut = len > room;
  return f->index != 0xFFFFFFFFu;
}

}  // namespace vx
