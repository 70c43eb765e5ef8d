// session.h - the console's sessions, form tokens and the slowing of
// login attempts.
//
// A session is a random 256-bit identifier in an HttpOnly, SameSite=Strict
// cookie; it carries its own random form token, which every form that
// changes something must send back. A visitor gets a session before the
// login (for the login form's token); a login replaces it with a new one,
// so an identifier known before the login is worth nothing after it.
// Sessions end after kIdleLimit without a request and kLifeLimit in all.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kd::console {

struct Session {
  std::string id;
  std::string token;  // the form token
  bool logged_in = false;
  std::string user;
};

class Sessions {
 public:
  static constexpr std::chrono::minutes kIdleLimit{30};
  static constexpr std::chrono::hours kLifeLimit{12};
  static constexpr size_t kMaxSessions = 4096;

  // A new session; when there are too many, the least recently used
  // visitor's session (not logged in) is dropped, else the least recently
  // used one.
  Session Create(bool logged_in, const std::string& user);
  // The live session of that identifier (its idle time restarts).
  std::optional<Session> Find(const std::string& id);
  void Remove(const std::string& id);

 private:
  struct Entry {
    Session session;
    std::chrono::steady_clock::time_point created, used;
  };
  std::mutex mu_;
  std::map<std::string, Entry> map_;
};

// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

// 32 random bytes as 64 hex digits.
std::string RandomToken();

// Login attempts from one address: after a failure the next attempt is
// taken only after a wait that doubles with each failure in a row (1 s up
// to kMaxWait); a success clears it. Checking passwords is itself slow and
// done one at a time (see Verify), so guessing from many addresses at once
// is slowed as well.
class LoginThrottle {
 public:
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr std::chrono::minutes kForget{15};

  // Whether an attempt from `address` may be checked now; else the seconds
  // to wait in *wait.
  bool Allowed(const std::string& address, long* wait);
  void Failed(const std::string& address);
  void Succeeded(const std::string& address);
  // Held while a password is checked: one check at a time.
  std::mutex& verify_lock() { return verify_mu_; }

 private:
  struct Entry {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point next, last;
  };
  std::mutex mu_;
  std::map<std::string, Entry> map_;
  std::mutex verify_mu_;
};

}  // namespace kd::console
