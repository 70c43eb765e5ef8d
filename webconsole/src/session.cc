// session.cc - sessions, form tokens, login slowing (see session.h).
#include "session.h"

#include <sodium.h>

#include <algorithm>

namespace kd::console {

using Clock = std::chrono::steady_clock;

// Holds sessions and failed logins in two in-memory maps, each under its own mutex, so a restart
// ends every session and clears every wait. Create draws the identifier and the form token from
// libsodium; Find returns a copy and restarts the idle time. Expired sessions are not swept: one
// stays until it is looked up, removed or evicted. Allowed is asked before a password check, and
// Failed or Succeeded is told its outcome.
std::string RandomToken() {
  // Once per process; later calls answer at once.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// sodium_memcmp takes one length for both texts, so differing sizes are refused first. Two empty
// texts do not match either: a missing token must not pass by equalling another missing one.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Session Sessions::Create(bool logged_in, const std::string& user) {
  Session s{RandomToken(), RandomToken(), logged_in, user};
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (map_.size() >= kMaxSessions) {
    // Visitors' sessions go first: anyone can make those, and many of them
    // must not push a logged-in administrator out.
    auto oldest = map_.end();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->second.session.logged_in) continue;
      if (oldest == map_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    // Reached only when every session is logged in; the map is full here, so min_element has an
    // entry to return.
    if (oldest == map_.end()) {
      oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
    }
    map_.erase(oldest);
  }
  map_[s.id] = Entry{s, now, now};
  return s;
}

std::optional<Session> Sessions::Find(const std::string& id) {
  if (id.empty()) return std::nullopt;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  // `used` moves with each request, so the idle limit alone would let a busy session live forever;
  // `created` never moves.
  if (now - it->second.used > kIdleLimit || now - it->second.created > kLifeLimit) {
    map_.erase(it);
    return std::nullopt;
  }
  it->second.used = now;
  return it->second.session;
}

void Sessions::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  map_.erase(id);
}

bool LoginThrottle::Allowed(const std::string& address, long* wait) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(address);
  if (it == map_.end()) return true;
  if (now - it->second.last > kForget) {
    map_.erase(it);
    return true;
  }
  if (now >= it->second.next) return true;
  *wait = static_cast<long>(
      std::chrono::ceil<std::chrono::seconds>(it->second.next - now).count());
  if (*wait < 1) *wait = 1;
  return false;
}

void LoginThrottle::Failed(const std::string& address) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // Addresses not heard of for a while are forgotten, so the table stays small.
  for (auto it = map_.begin(); it != map_.end();) {
    it = now - it->second.last > kForget ? map_.erase(it) : std::next(it);
  }
  Entry& e = map_[address];
  e.failures = std::min(e.failures + 1, 16u);
  // The third failure in a row gives 1 << 2 = 4 seconds; the seventh and later give 64, cut to 60
  // below.
  std::chrono::seconds wait{1LL << std::min(e.failures - 1, 6u)};
  if (wait > kMaxWait) wait = kMaxWait;
  e.next = now + wait;
  e.last = now;
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  map_.erase(address);
}

}  // namespace kd::console
