// event.cc - writer and reader of the mail and replication events (see
// notehook/event.h).
#include "notehook/event.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include "platform/toolkit.h"

namespace kd::event {
namespace {

// One word of a text: 1 to kMaxWordDigits digits, within 32 bits.
bool ParseWord(std::string_view s, uint32_t* out) {
  // An empty word, such as the second in "1;;3;4", fails the whole text. Leading zeros count
  // toward the digit limit.
  if (s.empty() || s.size() > kMaxWordDigits) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // In 32 bits 4294967296 would wrap to 0 and pass as a valid word; the 64-bit sum lets this test
  // refuse it.
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The four words at the start of `text`, ';' between them. The fourth ends
// at a fourth ';' when `fourth_separated` (*rest gets what follows it),
// otherwise at the end of the text.
bool ParseWords(std::string_view text, bool fourth_separated, UnidWords* words,
                std::size_t* rest) {
  if (text.size() > kMaxText) return false;
  UnidWords w{};
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // Without a fourth separator the last word runs to the end of the text, so in "1;2;3;4;x" it
    // is "4;x" and ParseWord refuses it at the ';'.
    std::size_t end = (i < 3 || fourth_separated) ? text.find(';', start) : text.size();
    if (end == std::string_view::npos) return false;
    if (!ParseWord(text.substr(start, end - start), &w.w[i])) return false;
    start = end + 1;
  }
  *words = w;
  // For "1;2;3;4;a.nsf" this is 8, the index of the 'a'.
  if (rest != nullptr) *rest = start;
  return true;
}

}  // namespace

UnidWords WordsOf(const ORIGINATORID& oid) {
  return UnidWords{{oid.File.Innards[0], oid.File.Innards[1], oid.Note.Innards[0],
                    oid.Note.Innards[1]}};
}

UnidWords WordsOf(const UNID& unid) {
  return UnidWords{{unid.File.Innards[0], unid.File.Innards[1], unid.Note.Innards[0],
                    unid.Note.Innards[1]}};
}

// Reverses WordsOf: the File pair comes first, then the Note pair. Both directions must keep this
// order, or an event would name another note.
UNID UnidOf(const UnidWords& words) {
  UNID u{};
  u.File.Innards[0] = words.w[0];
  u.File.Innards[1] = words.w[1];
  u.Note.Innards[0] = words.w[2];
  u.Note.Innards[1] = words.w[3];
  return u;
}

std::size_t FormatMailText(const UnidWords& u, char (&out)[kTextSize]) {
  int n = std::snprintf(out, sizeof out, "%" PRIu32 ";%" PRIu32 ";%" PRIu32 ";%" PRIu32, u.w[0],
                        u.w[1], u.w[2], u.w[3]);
  // snprintf returns the length the full text needs, so a result equal to the buffer size already
  // means that the last character was lost.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// Words 1, 2, 3, 4 and the path "a.nsf" give "1;2;3;4;a.nsf" and the result 13. The path needs no
// terminator, since the precision in "%.*s" bounds the read.
std::size_t FormatRepText(const UnidWords& u, std::string_view path, char (&out)[kTextSize]) {
  // A path with a NUL inside would be cut by the readers; refuse it whole.
  if (path.empty() || path.find('\0') != std::string_view::npos || path.size() > kMaxPath) {
    out[0] = '\0';
    return 0;
  }
  int n = std::snprintf(out, sizeof out, "%" PRIu32 ";%" PRIu32 ";%" PRIu32 ";%" PRIu32 ";%.*s",
                        u.w[0], u.w[1], u.w[2], u.w[3], static_cast<int>(path.size()),
                        path.data());
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// Lays out the text length as a little-endian 16-bit number, the text at kRecordHeader, then a
// NUL. The stored length leaves the NUL out, the returned size counts it. On a refusal nothing is
// written.
std::size_t BuildRecord(std::string_view text, unsigned char* out, std::size_t cap) {
  if (text.size() > kMaxText) return 0;
  std::size_t total = kRecordHeader + text.size() + 1;
  if (out == nullptr || cap < total) return 0;
  kd::tk::PutLe16(out, static_cast<uint16_t>(text.size()));
  std::memcpy(out + kRecordHeader, text.data(), text.size());
  out[kRecordHeader + text.size()] = 0;
  return total;
}

Record MailRecord(const UnidWords& unid) {
  Record r;
  char text[kTextSize];
  std::size_t n = FormatMailText(unid, text);
  // The size is set only from a text that could be formatted; PostRecord refuses to post a record
  // of size 0.
  if (n != 0) r.size = BuildRecord(std::string_view(text, n), r.bytes, sizeof r.bytes);
  return r;
}

Record RepRecord(const UnidWords& unid, std::string_view path) {
  Record r;
  char text[kTextSize];
  std::size_t n = FormatRepText(unid, path, text);
  if (n != 0) r.size = BuildRecord(std::string_view(text, n), r.bytes, sizeof r.bytes);
  return r;
}

ReadResult ReadRecord(const unsigned char* block, DWORD size) {
  ReadResult r;
  r.size = size;
  unsigned char buffer[kReadCopy] = {};
  DWORD available = 0;
  // The comparison comes before the subtraction because DWORD is unsigned: a block shorter than
  // kDataOffset would otherwise wrap to a huge length.
  if (block != nullptr && size > kDataOffset) available = size - kDataOffset;
  DWORD copy = available < kReadCopy ? available : static_cast<DWORD>(kReadCopy);
  if (copy != 0) std::memcpy(buffer, block + kDataOffset, copy);
  if (copy < kRecordHeader) {
    r.damaged = true;
    return r;
  }
  r.announced = kd::tk::Le16(buffer);
  // Measured against the whole block, as the mail task always has.
  if (size < static_cast<DWORD>(r.announced) + kRecordHeader) {
    r.damaged = true;
    return r;
  }
  std::size_t n = r.announced;
  // The check above also counts the bytes before kDataOffset, so a block can pass it and still
  // announce more text than was copied. The text is then shortened and `announced` keeps the
  // number from the header.
  if (n > copy - kRecordHeader) n = copy - kRecordHeader;  // never past what the block holds
  if (n > kMaxText) n = kMaxText;
  std::memcpy(r.text, buffer + kRecordHeader, n);
  r.text[n] = '\0';
  return r;
}

bool ParseMailText(std::string_view text, UnidWords* unid) {
  return ParseWords(text, false, unid, nullptr);
}

bool ParseRepText(std::string_view text, UnidWords* unid, std::string_view* path) {
  // Parsed into a local first, so that a bad path leaves both outputs untouched.
  UnidWords w{};
  std::size_t rest = 0;
  if (!ParseWords(text, true, &w, &rest)) return false;
  // Only the first four ';' separate, so the path may contain more of them. It is a view into
  // `text` and must not outlive it.
  std::string_view p = text.substr(rest);
  if (p.empty() || p.size() > kMaxPath || p.find('\0') != std::string_view::npos) return false;
  *unid = w;
  *path = p;
  return true;
}

}  // namespace kd::event
