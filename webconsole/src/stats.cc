// stats.cc - held mail watched until released (see stats.h).
#include "stats.h"

#include <set>

namespace kd::console {

void MailStats::Observe(const std::vector<HeldMail>& held, double now) {
  std::set<std::string> seen;
  for (const HeldMail& m : held) {
    seen.insert(m.unid);
    if (watched_.count(m.unid) == 0) {
      // The hold began when its originator ID was made; a time ahead of
      // ours (another clock) counts from now.
      watched_[m.unid] = m.since > 0 && m.since <= now ? m.since : now;
    }
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    const double held_for = now > it->second ? now - it->second : 0.0;
    ++released_;
    sum_ += held_for;
    for (size_t i = 0; i < kBounds.size(); ++i) {
      if (held_for <= kBounds[i]) ++buckets_[i];
    }
    ++buckets_[kBounds.size()];
    const auto whole = static_cast<std::time_t>(now);
    ++per_hour_[whole - whole % 3600];
    it = watched_.erase(it);
  }
  // Hours older than two weeks are no longer asked for.
  while (!per_hour_.empty() && per_hour_.begin()->first < static_cast<std::time_t>(now) - 15 * 86400) {
    per_hour_.erase(per_hour_.begin());
  }
}

uint64_t MailStats::ReleasedSince(std::time_t since) const {
  uint64_t n = 0;
  for (auto it = per_hour_.lower_bound(since - since % 3600); it != per_hour_.end(); ++it) {
    n += it->second;
  }
  return n;
}

}  // namespace kd::console
