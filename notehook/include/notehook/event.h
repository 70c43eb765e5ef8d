// event.h - the mail and replication event as the note hook posts it and
// the scan tasks read it: queue and destination names, the event kind, the
// marks of a held mail, the two event texts and the record that carries a
// text behind the platform's event header.
//
// The hook is the one writer; the mail task, the replication task and the
// administrator's tool read with the reader below, so a text that one side
// writes is exactly the text that the other side accepts.
//
// Event text, mail:        "%lu;%lu;%lu;%lu"
// Event text, replication: "%lu;%lu;%lu;%lu;%s"
//   the four 32-bit words of the universal ID in storage order (the two
//   words of the file part, then the two of the note part) in decimal; the
//   replication text adds the database's canonical path, everything behind
//   the fourth ';' (a path may hold blanks and ';').
// Event record: 16-bit text length n (least significant byte first, the
//   terminator not counted), the n text bytes, a zero byte: n + 3 bytes,
//   found at EVENT_DATA_OFFSET of the block that the queue read answers.
//
// Everything here is pure and safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/notes.h"

namespace kd::event {

// Queues: the mail task owns the first, the replication task the second.
inline constexpr char kMailQueue[] = "MAIL_EVENT_QUEUE";
inline constexpr char kRepQueue[] = "REP_EVENT_QUEUE";
// Destination names the tasks give when they register for events.
inline constexpr char kMailDest[] = "MAIL_EVENT";
inline constexpr char kRepDest[] = "REP_EVENT";
// The one event kind posted on both queues.
inline constexpr WORD kType = 6;
inline constexpr WORD kSeverity = 5;
static_assert(kType == EVT_MISC && kSeverity == SEV_NORMAL, "the platform's names for the kind");

// Marks of a held mail in mail.box: the router leaves a document whose
// RoutingState is "DEAD" alone; the item "2beescanned" (its value is its
// name) tells the mail task's sweep that the mail still waits for a scan.
inline constexpr char kRoutingStateItem[] = "RoutingState";
inline constexpr char kRoutingStateDead[] = "DEAD";
inline constexpr char kHoldItem[] = "2beescanned";

// Text buffer: 319 characters and the terminator. The longest text the hook
// writes is 4 x 10 digits, 4 separators and a 255-character path, 299.
inline constexpr std::size_t kTextSize = 320;
inline constexpr std::size_t kMaxText = kTextSize - 1;
inline constexpr std::size_t kMaxWordDigits = 10;  // 4294967295
inline constexpr std::size_t kMaxPath = MAXPATH - 1;
static_assert(kMaxText >= 4 * kMaxWordDigits + 4 + kMaxPath,
              "the longest replication text fits the text buffer");
// Record: the length word, the text and its zero byte.
inline constexpr std::size_t kRecordHeader = 2;
inline constexpr std::size_t kRecordSize = kRecordHeader + kTextSize;
static_assert(kRecordSize <= MAXEVENTDATA, "a record fits the event data");
static_assert(kMaxText <= 0xFFFF, "a text length fits the record's length word");
// Where the record lies in a block from EventQueueGet, and how many of its
// bytes a reader copies at most: the length word and 320 text bytes.
inline constexpr DWORD kDataOffset = EVENT_DATA_OFFSET;
inline constexpr std::size_t kReadCopy = kRecordHeader + kTextSize;

// The four 32-bit words of a universal ID in storage order.
struct UnidWords {
  uint32_t w[4];
};
// The first 16 bytes of an originator ID are its universal ID.
UnidWords WordsOf(const ORIGINATORID& oid);
UnidWords WordsOf(const UNID& unid);
UNID UnidOf(const UnidWords& words);

// ---- writer ---------------------------------------------------------------

// The event texts. Each answers the text's length, or 0 when it cannot be
// written (then `out` holds an empty text): a replication path that is
// empty, longer than kMaxPath or holds a NUL names no database.
std::size_t FormatMailText(const UnidWords& unid, char (&out)[kTextSize]);
std::size_t FormatRepText(const UnidWords& unid, std::string_view path, char (&out)[kTextSize]);

// Builds the record of `text` into `out` (cap bytes). Answers the record's
// length, text length + 3, or 0 when the text is longer than kMaxText or
// the record does not fit.
std::size_t BuildRecord(std::string_view text, unsigned char* out, std::size_t cap);

// A record ready to post: `size` bytes of `bytes` (0: nothing to post).
struct Record {
  unsigned char bytes[kRecordSize];
  std::size_t size = 0;
};
// Text and record in one step, as the hook posts them.
Record MailRecord(const UnidWords& unid);
Record RepRecord(const UnidWords& unid, std::string_view path);

// ---- reader ---------------------------------------------------------------

// What the record of an event block says. `size` is the whole block
// (header included), as OSMemGetSize answers it.
struct ReadResult {
  bool damaged = false;  // the block is shorter than its record claims
  DWORD size = 0;
  WORD announced = 0;    // the record's length word
  char text[kTextSize] = {};
};
// Reads the record at kDataOffset of a locked event block: at most
// kReadCopy bytes of it, and of its text only what the block holds (at most
// kMaxText characters; a text that runs past the block's end is cut there).
// A block without a whole length word behind kDataOffset, or whose size is
// less than the announced length plus 2, is damaged and gives no text.
ReadResult ReadRecord(const unsigned char* block, DWORD size);

// The strict readers of the texts. A word is 1 to kMaxWordDigits decimal
// digits and at most 4294967295: no sign, no blank, no empty word. A mail
// text is exactly four words with a ';' between each two. A replication
// text is four words each followed by ';', then the path: everything behind
// the fourth ';', taken whole, 1 to kMaxPath characters without a NUL.
// A text longer than kMaxText is refused. On refusal false, outputs
// untouched; *path points into `text`.
bool ParseMailText(std::string_view text, UnidWords* unid);
bool ParseRepText(std::string_view text, UnidWords* unid, std::string_view* path);

}  // namespace kd::event
