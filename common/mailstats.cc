// mailstats.cc - the mail task's counts file (see mailstats.h).
#include "common/mailstats.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kd::mailstats {
namespace {

constexpr char kMagic[8] = {'K', 'D', 'M', 'S', 'T', 'A', 'T', '1'};

// The file, all little-endian 64-bit words: the magic, the mails handled,
// the per-bucket counts (not cumulative), the hold sum in milliseconds,
// then per hour slot (hour number % kHours) its hour number and count.
struct Image {
  char magic[8];
  uint64_t handled;
  uint64_t buckets[kHoldBounds.size() + 1];
  uint64_t hold_sum_ms;
  struct Slot {
    int64_t hour;  // seconds since 1970 / 3600; 0: never used
    uint64_t count;
  } slots[kHours];
};
static_assert(sizeof(Image) == 8 + 8 + 8 * 11 + 8 + 16 * kHours, "the file's layout has no gaps");

bool ReadImage(int fd, Image* im) {
  const ssize_t n = ::pread(fd, im, sizeof *im, 0);
  return n == static_cast<ssize_t>(sizeof *im) && std::memcmp(im->magic, kMagic, sizeof kMagic) == 0;
}

// The file's lock for the life of the call.
class Locked {
 public:
  Locked(int fd, int how) : fd_(fd) {
    while (::flock(fd_, how) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        break;
      }
    }
  }
  ~Locked() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

uint64_t Counts::HandledSince(std::time_t since) const {
  const std::time_t from = since - since % 3600;
  uint64_t n = 0;
  for (const auto& [hour, count] : hours)
    if (hour >= from) n += count;
  return n;
}

bool Record(double held, double now) {
  // One descriptor per process, kept open; the workers take turns on it.
  static std::mutex mu;
  static int fd = -1;
  std::lock_guard<std::mutex> guard(mu);
  if (fd < 0) fd = ::open(kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  Locked lock(fd, LOCK_EX);
  if (!lock.ok()) return false;
  Image im;
  if (!ReadImage(fd, &im)) {
    // A new file (or one cut short): counting starts here.
    std::memset(&im, 0, sizeof im);
    std::memcpy(im.magic, kMagic, sizeof kMagic);
  }
  if (!(held >= 0)) held = 0;  // a hold stamped ahead of our clock counts as none
  ++im.handled;
  std::size_t b = 0;
  while (b < kHoldBounds.size() && held > kHoldBounds[b]) ++b;
  ++im.buckets[b];
  im.hold_sum_ms += static_cast<uint64_t>(std::llround(held * 1000.0));
  const int64_t hour = static_cast<int64_t>(now) / 3600;
  Image::Slot& slot = im.slots[hour % kHours];
  if (slot.hour != hour) slot = {hour, 0};
  ++slot.count;
  return ::pwrite(fd, &im, sizeof im, 0) == static_cast<ssize_t>(sizeof im);
}

bool Read(Counts* out) {
  *out = Counts{};
  const int fd = ::open(kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Image im;
  bool ok = false;
  {
    Locked lock(fd, LOCK_SH);
    ok = lock.ok() && ReadImage(fd, &im);
  }
  ::close(fd);
  if (!ok) return false;
  out->handled = im.handled;
  uint64_t running = 0;
  for (std::size_t i = 0; i < out->buckets.size(); ++i) {
    running += im.buckets[i];
    out->buckets[i] = running;
  }
  out->hold_sum = static_cast<double>(im.hold_sum_ms) / 1000.0;
  for (const Image::Slot& s : im.slots)
    if (s.hour > 0 && s.count > 0) out->hours.emplace_back(static_cast<std::time_t>(s.hour * 3600), s.count);
  std::sort(out->hours.begin(), out->hours.end());
  return true;
}

}  // namespace kd::mailstats
