// toolkit.h - small pieces every part of the system needs the same way:
// little-endian fields, cutting UTF-8 text at a byte bound, ASCII case,
// the current time as a TIMEDATE, strict number reads, and the identity of
// a live process, whole reads and writes of a descriptor, and the quiet
// release of a handle on a way out.
//
// Header only, so that libraries which do not link the platform (the scan
// engine) can use it too; the release helpers need the platform only where
// they are called.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/notes.h"

namespace kd::tk {

// ---- little-endian fields (the stored forms of records and events) ----

inline uint16_t Le16(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Le32(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
inline uint64_t Le64(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}
inline void PutLe16(void* at, uint16_t v) {
  auto* p = static_cast<unsigned char*>(at);
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutLe32(void* at, uint32_t v) {
  auto* p = static_cast<unsigned char*>(at);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutLe64(void* at, uint64_t v) {
  auto* p = static_cast<unsigned char*>(at);
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
// Big-endian, for the few foreign headers that use it (SQLite's).
inline uint32_t Be32(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// ---- UTF-8 text cut at a byte bound ----

// Bytes of `s` that fit in `room` without ending inside a UTF-8 character:
// all of them when they fit, else at most `room`, stepped back past the
// continuation bytes of a character the bound would split.
inline size_t Utf8Fit(std::string_view s, size_t room) {
  if (s.size() <= room) return s.size();
  size_t n = room;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}
// Cuts `s` to at most `room` bytes without splitting a character.
inline void Utf8Cut(std::string& s, size_t room) { s.resize(Utf8Fit(s, room)); }
// Copies `s` into buf (bufLen bytes, terminator included), cut as above;
// answers the bytes copied. Nothing is written when bufLen is 0.
inline size_t Utf8CopyOut(std::string_view s, char* buf, size_t bufLen) {
  if (buf == nullptr || bufLen == 0) return 0;
  size_t n = Utf8Fit(s, bufLen - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return n;
}

// ---- ASCII case (names, paths, keywords; never locale-dependent) ----

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string LowerAscii(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// ---- TIMEDATE: hundredths of a second since 1970-01-01 UTC ----

inline uint64_t TimedateTicks(const TIMEDATE& t) {
  return (static_cast<uint64_t>(t.Innards[1]) << 32) | t.Innards[0];
}
inline TIMEDATE TimedateOfTicks(uint64_t ticks) {
  TIMEDATE t;
  t.Innards[0] = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  t.Innards[1] = static_cast<DWORD>(ticks >> 32);
  return t;
}
// The wall clock now, to the hundredth of a second.
inline TIMEDATE NowTimedate() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimedateOfTicks(static_cast<uint64_t>(ts.tv_sec) * 100u +
                         static_cast<uint64_t>(ts.tv_nsec) / 10000000u);
}

// ---- strict number reads (stored texts; never throws) ----

// The whole of `s` as a decimal number; false for anything else (empty,
// blanks, signs where not allowed, trailing text, out of range).
template <class Int>
bool ParseDecimal(std::string_view s, Int* out) {
  Int v{};
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return false;
  *out = v;
  return true;
}

// ---- the identity of a live process: pid and start time ----

// Laid out for shared memory: the same on every process of the machine.
struct ProcessId {
  int32_t pid;     // 0: none
  uint32_t pad;
  uint64_t start;  // start time in clock ticks since boot
};

// Start time (field 22 of /proc/<pid>/stat) of a running process; 0 when
// it does not run or has ended (a zombie counts as ended).
inline uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* p = std::strrchr(buf, ')');  // the command name may hold blanks and ')'
  if (p == nullptr || p[1] != ' ') return 0;
  p += 2;
  if (*p == 'Z' || *p == 'X' || *p == 'x') return 0;
  // Fields after the name: state is field 3; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  uint64_t start = 0;
  std::from_chars(p, buf + n, start);
  return start;
}

// This process (recomputed after a fork).
inline ProcessId SelfProcess() {
  static thread_local ProcessId cached{};
  pid_t pid = getpid();
  if (cached.pid != pid) {
    cached.pid = pid;
    cached.pad = 0;
    cached.start = ProcessStartTime(pid);
  }
  return cached;
}

inline bool SameProcess(const ProcessId& a, const ProcessId& b) {
  return a.pid != 0 && a.pid == b.pid && a.start == b.start;
}

// True while the process named runs: its pid is in use and by a process
// that started when it did, so a recycled pid is not taken for it.
inline bool IsLive(const ProcessId& p) {
  if (p.pid <= 0) return false;
  if (p.pid == getpid()) return p.start == SelfProcess().start;
  uint64_t start = ProcessStartTime(p.pid);
  return start != 0 && start == p.start;
}

// ---- whole reads and writes ---------------------------------------------------
// Each goes on after an interruption or a short transfer, and answers false
// when a call fails (errno says why) or, for a read, when the file ends first.

namespace detail {
// Calls io(p, n, off) for what is left until all `len` bytes have gone.
template <typename Byte, typename Io>
inline bool Whole(Byte* p, size_t len, uint64_t off, Io io) {
  while (len > 0) {
    ssize_t n = io(p, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return true;
}
}  // namespace detail

inline bool WriteAll(int fd, const void* data, size_t len) {
  return detail::Whole(static_cast<const char*>(data), len, 0,
                       [fd](const char* p, size_t n, uint64_t) { return write(fd, p, n); });
}

inline bool PwriteAll(int fd, const void* data, size_t len, uint64_t off) {
  return detail::Whole(static_cast<const char*>(data), len, off, [fd](const char* p, size_t n, uint64_t at) {
    return pwrite(fd, p, n, static_cast<off_t>(at));
  });
}

inline bool PreadAll(int fd, void* buf, size_t len, uint64_t off) {
  return detail::Whole(static_cast<char*>(buf), len, off, [fd](char* p, size_t n, uint64_t at) {
    return pread(fd, p, n, static_cast<off_t>(at));
  });
}

// Reads a small file of our own (not following a link) into *out, at most
// `limit` bytes and one more, so that a caller tells a file too long from
// one that fits. False when it cannot be opened or read.
inline bool ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  bool ok = true;
  while (out->size() <= limit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  if (out->size() > limit + 1) out->resize(limit + 1);
  close(fd);
  return ok;
}

// ---- hashing ---------------------------------------------------------------

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;

// FNV-1a over bytes, continuing from `h`: short, stable names and keys
// (not for anything an attacker must not be able to collide).
inline uint64_t Fnv1a64(const void* data, size_t n, uint64_t h = kFnvOffset) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}
inline uint64_t Fnv1a64(std::string_view s, uint64_t h = kFnvOffset) {
  return Fnv1a64(s.data(), s.size(), h);
}

// ---- releasing a handle whose work is over ---------------------------------
// Closing a database or note and freeing a memory handle fail only for a
// handle that is not open. A caller that opened the handle itself and has
// already settled its result (a failure it is reporting, a search that is
// over, a saved note) has nothing to act on in that status.

inline void CloseDbQuietly(DBHANDLE h) { (void)NSFDbClose(h); }
inline void CloseNoteQuietly(NOTEHANDLE h) { (void)NSFNoteClose(h); }
inline void FreeQuietly(DHANDLE h) { (void)OSMemFree(h); }

}  // namespace kd::tk
