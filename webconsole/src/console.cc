// console.cc - the pages, the login and the metrics (see console.h).
#include "http.h"  // first: see http.h

#include "console.h"

#include <kainjow/mustache.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/catalog.h"
#include "common/config.h"
#include "common/configedit.h"
#include "common/scanstate.h"
#include "data.h"
#include "fieldtexts.h"
#include "metrics.h"
#include "release.h"
#include "server/control.h"
#include "server/schedule.h"
#include "platform/toolkit.h"
#include "templates.h"
#include "webconsole/account.h"

namespace kd::console {
namespace {

namespace mu = kainjow::mustache;
namespace kc = kd::config;
using Form = std::multimap<std::string, std::string>;

constexpr char kCookieName[] = "kdsession";
constexpr size_t kPageSize = 50;

// The template is parsed anew at each call, so request threads share no parsed template.
std::string Render(const char* tmpl, const mu::data& d) {
  mu::mustache m{std::string(tmpl)};
  return m.render(d);
}

// The parameters of a form posted as application/x-www-form-urlencoded:
// from the body only, so a token in the address does not count.
Form FormOf(const httplib::Request& req) {
  Form f;
  const std::string type = req.get_header_value("Content-Type");
  // A body of another type leaves the form empty. Its token then reads as an empty string in
  // LoginPost and RequireForm, and handlers find no fields to act on.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    httplib::Params p;
    httplib::detail::parse_query_text(req.body, p);
    for (auto& [k, v] : p) f.emplace(k, v);
  }
  return f;
}

// A missing field and an empty one look the same to the caller. Handlers that need a value
// therefore test for the exact texts they accept, such as "yes" for a confirmed release.
std::string Get(const Form& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// For the GET pages, whose filters and notices travel in the address. The POST handlers read their
// fields through FormOf and Get instead.
std::string Query(const httplib::Request& req, const std::string& key) {
  return req.has_param(key.c_str()) ? req.get_param_value(key.c_str()) : std::string();
}

// Walks the header from one semicolon to the next and strips leading spaces. For "a=1;
// kdsession=xyz" the second part becomes "kdsession=xyz" and the answer is "xyz". The first cookie
// of the name wins; without one the answer is empty.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    const size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? "" : part.substr(first);
    // The size test comes first because part[name.size()] must exist. The test for '=' keeps a
    // longer name such as "kdsession2" from matching.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return "";
}

// Without Expires or Max-Age the browser drops the cookie when its own session ends. HttpOnly
// hides it from scripts, and SameSite=Strict keeps it off requests that start on another site.
// LogoutPost repeats the path so that its expired cookie replaces this one.
void SetCookie(httplib::Response& res, const std::string& id) {
  res.set_header("Set-Cookie", std::string(kCookieName) + "=" + id +
                                   "; Path=/; HttpOnly; SameSite=Strict");
}

void Redirect(httplib::Response& res, const std::string& to) {
  // 303 makes the browser fetch the target with GET, so reloading the page after a POST does not
  // send the form again.
  res.status = 303;
  res.set_header("Location", to);
}

// Plain text, so nothing in the message is read as markup. It serves answers that need no page
// layout, including those given before any session is known.
void Refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

bool IsLoopback(const std::string& addr) {
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

std::string LocalText(std::time_t t) {
  // 0 stands for "no time" and shows as nothing rather than as 1970. localtime_r fills a local
  // struct, as requests may run on several threads.
  if (t == 0) return "";
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string AgeText(long long seconds) {
  // A time slightly in the future, as after a clock change, counts as age 0. Each unit holds until
  // two of the next are full: 119 gives "119 seconds", 120 "2 minutes", 7199 "119 minutes", 7200
  // "2 hours", 172800 "2 days".
  if (seconds < 0) seconds = 0;
  char buf[64];
  if (seconds < 120) std::snprintf(buf, sizeof buf, "%lld seconds", seconds);
  else if (seconds < 7200) std::snprintf(buf, sizeof buf, "%lld minutes", seconds / 60);
  else if (seconds < 172800) std::snprintf(buf, sizeof buf, "%lld hours", seconds / 3600);
  else std::snprintf(buf, sizeof buf, "%lld days", seconds / 86400);
  return buf;
}

// Local midnight of today, and of this week's Monday.
std::time_t StartOfDay(std::time_t now, int days_back) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // The day may drop to zero or below; mktime carries it into the month before. 3 May less 5 days
  // is day -2, which becomes 28 April. Subtracting multiples of 86400 seconds instead would miss
  // midnight when the clocks change in between.
  tm.tm_mday -= days_back;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime find out whether summer time holds on the target day, which can differ from
  // today.
  tm.tm_isdst = -1;
  return mktime(&tm);
}
std::time_t StartOfWeek(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_wday counts from Sunday as 0. Monday gives (1+6)%7 = 0 days back, Wednesday 2 and Sunday 6,
  // so Sunday belongs to the week that began six days earlier.
  const int since_monday = (tm.tm_wday + 6) % 7;
  return StartOfDay(now, since_monday);
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DDTHH:MM" (local time); the
// end of the day or minute for an upper bound. False for other texts.
bool ParseWhen(const std::string& text, bool upper, std::time_t* out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char sep = 0;
  // The number of converted fields tells the forms apart: a bare date gives 3, a date with
  // separator, hour and minute gives 6. Counts between, as for "2024-05-01 10", are refused below.
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d", &y, &mo, &d, &sep, &h, &mi);
  bool whole_day = n == 3;
  if (!(n == 3 || (n == 6 && (sep == ' ' || sep == 'T')))) return false;
  // These ranges are needed because mktime would not refuse month 13 or minute 75 but carry them
  // into the next year or hour.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  // The bounds are inclusive. As upper bound "2024-05-01" becomes 23:59:59 of that day, and
  // "2024-05-01 10:15" becomes 10:15:59; as lower bounds both start at second 0.
  if (upper) {
    if (whole_day) {
      tm.tm_hour = 23;
      tm.tm_min = 59;
    }
    tm.tm_sec = 59;
  }
  *out = mktime(&tm);
  return *out != static_cast<std::time_t>(-1);
}

bool ContainsNoCase(const std::string& hay, const std::string& needle) {
  // An empty needle matches everything, which is how a filter field left blank lets all entries
  // through in VirusLog.
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return kd::tk::LowerAscii(a) == kd::tk::LowerAscii(b);
  });
  return it != hay.end();
}

std::string NoteIdText(NOTEID id) {
  char buf[16];
  // Always eight hex digits with leading zeros: 26 becomes "NT0000001A", a form ParseNoteId reads
  // back. Links and form fields carry note IDs this way.
  std::snprintf(buf, sizeof buf, "NT%8.8X", static_cast<unsigned>(id));
  return buf;
}

// "NT0000001A" or hex digits; false for anything else.
bool ParseNoteId(const std::string& text, NOTEID* id) {
  std::string_view s(text);
  // The prefix goes only when something follows it. A bare "NT" keeps its letters and fails at
  // 'N', which is no hex digit.
  if (s.size() > 2 && (s[0] == 'N' || s[0] == 'n') && (s[1] == 'T' || s[1] == 't')) s.remove_prefix(2);
  // Eight hex digits fill 32 bits exactly, so the sum below cannot overflow.
  if (s.empty() || s.size() > 8) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                   : (std::tolower(c) - 'a' + 10));
  }
  *id = v;
  // Note ID 0 is refused, so callers can use 0 for "none". LogEntryPage does so with copy_id.
  return v != 0;
}

// Findings counted on the overview: virus findings, not the files that
// could not be scanned and not the console's own release entries.
bool IsFinding(const LogEntry& e) { return !e.released && !e.not_scanned; }

// The findings per hour of the last 24 hours as an SVG bar chart. Only
// numbers go into it.
std::string HourChart(const std::vector<LogEntry>& log, std::time_t now) {
  // The last of the 24 bars is the hour now running, the first starts 23 hours before it. At 14:20
  // UTC the bars run from 15:00 of the day before to 14:00 today.
  const std::time_t this_hour = now - now % 3600;
  const std::time_t first = this_hour - 23 * 3600;
  unsigned counts[24] = {};
  for (const LogEntry& e : log) {
    // This test also keeps the index below within 0 to 23: an entry before the first hour or after
    // the current one would fall outside the array.
    if (!IsFinding(e) || e.when < first || e.when >= this_hour + 3600) continue;
    ++counts[(e.when - first) / 3600];
  }
  // Starting at 1 keeps the division for the bar height valid when there were no findings at all.
  unsigned top = 1;
  for (unsigned c : counts) top = std::max(top, c);
  constexpr int kW = 24 * 24 + 40, kH = 160, kBase = 130, kTall = 110;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\" width=\"" +
                    std::to_string(kW) + "\" height=\"" + std::to_string(kH) +
                    "\" role=\"img\" aria-label=\"findings per hour\">\n";
  svg += "<line class=\"axis\" x1=\"30\" y1=\"" + std::to_string(kBase) + "\" x2=\"" +
         std::to_string(kW - 5) + "\" y2=\"" + std::to_string(kBase) + "\"/>\n";
  svg += "<text x=\"2\" y=\"" + std::to_string(kBase - kTall + 4) + "\">" + std::to_string(top) +
         "</text>\n";
  svg += "<text x=\"2\" y=\"" + std::to_string(kBase) + "\">0</text>\n";
  for (int i = 0; i < 24; ++i) {
    const int x = 32 + i * 24;
    // Scales to the highest bar, which gets the full 110 units. With a top of 4, one finding gives
    // 110/4 = 27, and its bar starts at y = 130 - 27 = 103, since SVG counts y downwards.
    const int height = static_cast<int>(counts[i] * kTall / top);
    std::tm tm{};
    const std::time_t hour = first + i * 3600;
    localtime_r(&hour, &tm);
    if (counts[i] > 0) {
      svg += "<rect class=\"bar\" data-count=\"" + std::to_string(counts[i]) + "\" x=\"" +
             std::to_string(x) + "\" y=\"" + std::to_string(kBase - height) +
             "\" width=\"18\" height=\"" + std::to_string(height) + "\"><title>" +
             std::to_string(counts[i]) + "</title></rect>\n";
    }
    // Every third bar gets its local hour as a label, and the last one too, so the current hour
    // can be read off.
    if (i % 3 == 0 || i == 23) {
      char label[8];
      std::snprintf(label, sizeof label, "%02d", tm.tm_hour);
      svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kBase + 14) + "\">" +
             label + "</text>\n";
    }
  }
  svg += "</svg>\n";
  return svg;
}

// One command to the server over its control socket; the answer's text,
// or why there is none.
bool ServerCommand(const kd::control::Command& command, std::string* answer) {
  std::string line, why;
  // The command is checked and formatted before any socket is opened, so one that cannot be
  // expressed costs no connection.
  if (!kd::control::FormatCommand(command, &line, &why)) {
    *answer = why;
    return false;
  }
  sockaddr_un addr;
  // The console's current directory is the data directory.
  kd::control::SocketAddress(kd::control::kSocketName, &addr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *answer = "no socket";
    return false;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    *answer = "the server does not answer on its control socket";
    return false;
  }
  kd::control::Answer a;
  bool ok = kd::control::WriteRequest(fd, line) &&
            kd::control::ReadAnswer(fd, kd::control::kAnswerTimeout, &a, &why);
  // The descriptor is closed before the result is looked at, so the failing and the successful
  // path share one close.
  close(fd);
  if (!ok) {
    *answer = why.empty() ? "the server did not take the command" : why;
    return false;
  }
  *answer = a.text;
  // An answer alone is not success. When the server replies with another status than kDone, the
  // result is false and *answer holds the server's own text for the user.
  return a.status == kd::control::Status::kDone;
}

std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  // The separator goes before each element but the first: "a" and "b" with " " give "a b", and an
  // empty vector gives an empty string.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

Console::Console(ConsoleOptions options) : options_(std::move(options)) {}

void Console::Install(httplib::Server& svr) {
  // Sent with each response. default-src 'none' leaves no source for scripts; styles, images and
  // form targets are limited to this server, so an added page needs its CSS in the stylesheet
  // route rather than inline. no-store keeps findings and form tokens out of browser caches.
  svr.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
       "frame-ancestors 'none'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  // Larger request bodies are turned away by the library before a handler runs. The short
  // keep-alive keeps idle browsers from holding worker threads.
  svr.set_payload_max_length(256 * 1024);
  svr.set_keep_alive_timeout(2);
  // The reader learns only that the request failed; the text of the exception stays out of the
  // answer.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Refuse(res, 500, "internal error");
  });
  // Turns a member function into the handler type of httplib. The lambda keeps the bare this
  // pointer, so the Console must outlive the server it is installed in.
  auto bind = [this](void (Console::*fn)(const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
  };
  // Served without a session, because the login page is shown before there is a login.
  svr.Get("/static/console.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(templates::kStyle, "text/css; charset=utf-8");
  });
  // Each handler checks the session itself; no shared filter runs before them. A new page must
  // start with RequireLogin, and a new POST with RequireForm, or it is open to everyone.
  svr.Get("/login", bind(&Console::LoginPage));
  svr.Post("/login", bind(&Console::LoginPost));
  svr.Post("/logout", bind(&Console::LogoutPost));
  svr.Get("/", bind(&Console::Overview));
  svr.Get("/log", bind(&Console::VirusLog));
  svr.Get("/log/entry", bind(&Console::LogEntryPage));
  svr.Get("/quarantine", bind(&Console::QuarantinePage));
  svr.Get("/quarantine/release", bind(&Console::ReleasePage));
  svr.Post("/quarantine/release", bind(&Console::ReleasePost));
  svr.Post("/quarantine/delete", bind(&Console::DeletePost));
  svr.Get("/settings", bind(&Console::SettingsPage));
  svr.Post("/settings", bind(&Console::SettingsPost));
  svr.Post("/settings/run", bind(&Console::RunPost));
  svr.Post("/settings/program", bind(&Console::ProgramPost));
  svr.Get("/metrics", bind(&Console::Metrics));
}

// ---- sessions ---------------------------------------------------------------

std::optional<Session> Console::SessionOf(const httplib::Request& req) {
  // Also finds the session of a visitor who has not logged in yet, which LoginPage creates to hold
  // the form token. Callers have to test logged_in themselves.
  return sessions_.Find(CookieValue(req, kCookieName));
}

std::optional<Session> Console::RequireLogin(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = SessionOf(req);
  if (s && s->logged_in) return s;
  // A browser that asked for a page is led to the login form. Another method gets a plain 403,
  // since a redirect would silently lose what was posted. In both cases the response is finished
  // and the caller must just return.
  if (req.method == "GET") {
    Redirect(res, "/login");
  } else {
    Refuse(res, 403, "not logged in");
  }
  return std::nullopt;
}

std::optional<Session> Console::RequireForm(const httplib::Request& req, httplib::Response& res,
                                            const Form& form) {
  std::optional<Session> s = RequireLogin(req, res);
  if (!s) return s;
  // The cookie alone does not prove that the form came from a page of this console; the token put
  // into the page does. An empty optional means the answer is already written.
  if (!SameSecret(Get(form, "token"), s->token)) {
    Refuse(res, 403, "the form token is missing or wrong");
    return std::nullopt;
  }
  return s;
}

void Console::Send(httplib::Response& res, const Session* session, const std::string& title,
                   const std::string& body, const std::string& notice, const std::string& error,
                   int status) {
  // The body is HTML the caller has already rendered from its own template; here it is placed into
  // the common layout. Notice and error are set only when they have text, so the layout can leave
  // their sections out.
  mu::data d;
  d.set("title", title);
  d.set("body", body);
  if (!notice.empty()) d.set("notice", notice);
  if (!error.empty()) d.set("error", error);
  // The login page passes no session, so the layout gets neither user nor token from here.
  // LoginPage and LoginPost put the token into the login form's own data.
  if (session != nullptr && session->logged_in) {
    d.set("logged_in", true);
    d.set("token", session->token);
    d.set("user", session->user);
  }
  res.status = status;
  res.set_content(Render(templates::kLayout, d), "text/html; charset=utf-8");
}

void Console::LoginPage(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = SessionOf(req);
  if (s && s->logged_in) {
    Redirect(res, "/");
    return;
  }
  // The login form needs a token as well, so a visitor without a session gets one that is not
  // logged in. An existing one is reused, and a login form open in a second tab keeps its valid
  // token.
  if (!s) {
    s = sessions_.Create(false, "");
    SetCookie(res, s->id);
  }
  std::string name, hash;
  STATUS st;
  {
    // data_mu_ guards the access to the databases and the quarantine in all handlers. It is held
    // only in this block, not while the page is rendered.
    std::lock_guard<std::mutex> lock(data_mu_);
    st = LoadAccount(&name, &hash);
  }
  mu::data d;
  d.set("token", s->token);
  if (st != NOERROR) d.set("no_account", true);
  Send(res, nullptr, "Log in", Render(templates::kLogin, d));
}

void Console::LoginPost(const httplib::Request& req, httplib::Response& res) {
  const Form form = FormOf(req);
  std::optional<Session> s = SessionOf(req);
  // Comes before the throttle, so a post without a valid form token is not counted as a failed
  // login against the address.
  if (!s || !SameSecret(Get(form, "token"), s->token)) {
    Refuse(res, 403, "the form token is missing or wrong; open the login page again");
    return;
  }
  long wait = 0;
  // Asked before the account is loaded and the password hashed, so an address that has to wait
  // costs neither.
  if (!throttle_.Allowed(req.remote_addr, &wait)) {
    res.set_header("Retry-After", std::to_string(wait));
    Refuse(res, 429, "too many failed logins; try again in " + std::to_string(wait) + " seconds");
    return;
  }
  const std::string user = Get(form, "user");
  const std::string password = Get(form, "password");
  std::string name, hash;
  STATUS st;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    st = LoadAccount(&name, &hash);
  }
  bool ok = false;
  {
    // One check at a time, each slow: guessing is slow from any number of
    // connections.
    std::lock_guard<std::mutex> lock(throttle_.verify_lock());
    // The password is checked whatever user name was typed, and the name only afterwards. A wrong
    // name thus takes the time of a hash too, and the message below does not tell which of the two
    // was wrong.
    const bool password_ok = st == NOERROR && VerifyPassword(hash, password);
    ok = password_ok && kd::tk::EqualNoCase(user, name);
  }
  if (!ok) {
    // The anonymous session stays, so the form is shown again with the same token and the typed
    // name, but without the password. A missing account gets its own hint through no_account.
    throttle_.Failed(req.remote_addr);
    {
      std::lock_guard<std::mutex> lock(stats_mu_);
      ++logins_failed_;
    }
    AddInLogMessageText("Web console: failed login from %s", NOERROR, req.remote_addr.c_str());
    mu::data d;
    d.set("token", s->token);
    d.set("user", user);
    if (st != NOERROR) d.set("no_account", true);
    Send(res, nullptr, "Log in", Render(templates::kLogin, d), "", "Wrong name or password.", 403);
    return;
  }
  throttle_.Succeeded(req.remote_addr);
  // The session from before the login ends and a new one with a new id and token takes its place;
  // the old id cannot become a logged-in one. The session gets the stored name, not the typed
  // spelling, which may differ in case.
  sessions_.Remove(s->id);
  Session fresh = sessions_.Create(true, name);
  SetCookie(res, fresh.id);
  AddInLogMessageText("Web console: %s logged in from %s", NOERROR, name.c_str(),
                      req.remote_addr.c_str());
  Redirect(res, "/");
}

void Console::LogoutPost(const httplib::Request& req, httplib::Response& res) {
  const Form form = FormOf(req);
  std::optional<Session> s = RequireForm(req, res, form);
  if (!s) return;
  // Removing the session on the server is what ends the login. The empty cookie with Max-Age=0
  // only makes the browser forget an id that is no longer valid.
  sessions_.Remove(s->id);
  res.set_header("Set-Cookie", std::string(kCookieName) +
                                   "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  Redirect(res, "/login");
}

// ---- overview -----------------------------------------------------------------

void Console::Overview(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = RequireLogin(req, res);
  if (!s) return;
  // Taken once, so that the pattern age, the day and week limits and the chart all refer to the
  // same moment.
  const std::time_t now = std::time(nullptr);
  std::vector<LogEntry> log;
  MailBoxCount box;
  std::vector<TaskRow> tasks;
  PatternInfo pattern;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    // A failed read does not stop the page: the remaining figures are still shown, with the reason
    // as the error text.
    if (STATUS st = ReadVirusLog(&log)) error = "The virus log cannot be read: " + StatusText(st);
    if (STATUS st = CountMailBox(&box)) error = "mail.box cannot be read: " + StatusText(st);
    tasks = ListTasks();
    pattern = NewestPattern();
  }
  mu::data d;
  mu::list task_list;
  for (const TaskRow& t : tasks) {
    task_list.push_back(mu::object{{"name", t.name}, {"pid", std::to_string(t.pid)}, {"status", t.status}});
  }
  d.set("tasks", task_list);
  // Without a pattern file the value stays unset, so the template can tell "none" from a file with
  // version 0.
  if (pattern.present) {
    d.set("pattern", mu::object{{"version", std::to_string(pattern.version)},
                                {"file", pattern.file},
                                {"modified", LocalText(pattern.modified)},
                                {"age", AgeText(now - pattern.modified)}});
  }
  d.set("held", std::to_string(box.held));
  d.set("mailbox", std::to_string(box.total));
  const std::time_t day = StartOfDay(now, 0), week = StartOfWeek(now);
  // The code below addresses these rows by position: 0 is filled from stats_, 1 to 5 from the log.
  // Whoever inserts or moves a row must change the indexes with it.
  struct Row {
    const char* key;
    const char* label;
    unsigned today = 0, week = 0;
  } rows[] = {{"scanned", "Mails scanned"}, {"findings", "Findings"},       {"cleaned", "Cleaned"},
              {"deleted", "Deleted"},       {"quarantined", "Quarantined"}, {"notscanned", "Not scanned"}};
  {
    // stats_mu_ is taken only after data_mu_ was released. The handlers here never hold both at
    // once, so there is no lock order to keep.
    std::lock_guard<std::mutex> lock(stats_mu_);
    rows[0].today = static_cast<unsigned>(stats_.ReleasedSince(day));
    rows[0].week = static_cast<unsigned>(stats_.ReleasedSince(week));
  }
  for (const LogEntry& e : log) {
    if (e.released) continue;
    // The two columns overlap: an entry of today also counts for the week. On a Monday both limits
    // are the same midnight.
    auto add = [&](Row& r) {
      if (e.when >= day) ++r.today;
      if (e.when >= week) ++r.week;
    };
    // A file that could not be scanned is counted in its own row only. A finding counts under
    // Findings and once more under its action; one that was left in place appears under Findings
    // alone.
    if (e.not_scanned) {
      add(rows[5]);
      continue;
    }
    add(rows[1]);
    if (e.kind == ActionKind::kCleaned) add(rows[2]);
    if (e.kind == ActionKind::kDeleted) add(rows[3]);
    if (e.kind == ActionKind::kQuarantined) add(rows[4]);
  }
  mu::list counts;
  for (const Row& r : rows) {
    counts.push_back(mu::object{{"key", r.key}, {"label", r.label}, {"today", std::to_string(r.today)},
                                {"week", std::to_string(r.week)}});
  }
  d.set("counts", counts);
  d.set("chart", HourChart(log, now));
  Send(res, &*s, "Overview", Render(templates::kOverview, d), "", error);
}

// ---- virus log ----------------------------------------------------------------

void Console::VirusLog(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = RequireLogin(req, res);
  if (!s) return;
  const std::string from = Query(req, "from"), to = Query(req, "to"), virus = Query(req, "virus"),
                    file = Query(req, "file"), action = Query(req, "action"), db = Query(req, "db");
  std::string error;
  // 0 stands for "no bound", and the filter loop skips the comparison then.
  std::time_t from_t = 0, to_t = 0;
  if (!from.empty() && !ParseWhen(from, false, &from_t)) error = "From is not a date (YYYY-MM-DD or YYYY-MM-DD HH:MM).";
  if (!to.empty() && !ParseWhen(to, true, &to_t)) error = "To is not a date (YYYY-MM-DD or YYYY-MM-DD HH:MM).";
  std::vector<LogEntry> log;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    if (STATUS st = ReadVirusLog(&log)) error = "The virus log cannot be read: " + StatusText(st);
  }
  // The values are those the filter loop compares with. The table only fills the selection list,
  // so a new action needs an entry here and a test in the loop; a value without a test filters
  // nothing.
  static const struct {
    const char* value;
    const char* label;
  } kActions[] = {{"", "any"},           {"cleaned", "cleaned"},          {"deleted", "deleted"},
                  {"quarantined", "quarantined"}, {"left", "left in place"}, {"notscanned", "not scanned"},
                  {"released", "released from the quarantine"}};
  // Holds pointers into log, so log must not be changed or sorted from here on.
  std::vector<const LogEntry*> shown;
  for (const LogEntry& e : log) {
    if (from_t && e.when < from_t) continue;
    if (to_t && e.when > to_t) continue;
    if (!ContainsNoCase(e.virus, virus) || !ContainsNoCase(e.file, file)) continue;
    // One field searches two items: the entry stays when either the database or the server
    // contains the text.
    if (!db.empty() && !ContainsNoCase(e.database, db) && !ContainsNoCase(e.server, db)) continue;
    if (action == "cleaned" && e.kind != ActionKind::kCleaned) continue;
    if (action == "deleted" && e.kind != ActionKind::kDeleted) continue;
    // A released entry is left out here even when its kind is kQuarantined, and is found under
    // "released" instead.
    if (action == "quarantined" && (e.kind != ActionKind::kQuarantined || e.released)) continue;
    if (action == "left" && e.kind != ActionKind::kLeft) continue;
    if (action == "notscanned" && !e.not_scanned) continue;
    if (action == "released" && !e.released) continue;
    shown.push_back(&e);
  }
  // Rounds up, with at least one page so that an empty result still has a page 1. 101 entries give
  // (101+49)/50 = 3 pages, 0 entries give 1.
  const size_t pages = std::max<size_t>(1, (shown.size() + kPageSize - 1) / kPageSize);
  size_t page = 1;
  // A missing or unreadable page number means page 1, and one beyond the end means the last page,
  // so an old link still shows something after the filter got narrower.
  if (!kd::tk::ParseDecimal(Query(req, "page"), &page) || page < 1) page = 1;
  if (page > pages) page = pages;
  mu::data d;
  d.set("from", from);
  d.set("to", to);
  d.set("virus", virus);
  d.set("file", file);
  d.set("db", db);
  mu::list actions;
  for (const auto& a : kActions) {
    actions.push_back(mu::object{{"value", a.value}, {"label", a.label}, {"selected", action == a.value}});
  }
  d.set("actions", actions);
  d.set("total", std::to_string(shown.size()));
  d.set("filtered", !from.empty() || !to.empty() || !virus.empty() || !file.empty() ||
                        !action.empty() || !db.empty());
  d.set("page", std::to_string(page));
  d.set("pages", std::to_string(pages));
  mu::list entries;
  // Page 3 covers the indexes 100 to 149; with 101 entries the loop ends after index 100.
  for (size_t i = (page - 1) * kPageSize; i < shown.size() && i < page * kPageSize; ++i) {
    const LogEntry& e = *shown[i];
    std::string origin = e.database.empty() ? e.sender : e.database;
    entries.push_back(mu::object{{"id", NoteIdText(e.id)},
                                 {"when", LocalText(e.when)},
                                 {"file", e.file},
                                 {"virus", e.virus},
                                 {"action", e.action},
                                 {"origin", origin},
                                 {"recipients", e.recipients}});
  }
  d.set("entries", entries);
  // The filters for the links to the neighbouring pages. Each value is encoded, as a '&' in a file
  // name would otherwise start a new parameter. The page number is not part of it and is handed
  // over as prev or next.
  const std::string query = "from=" + UrlEncode(from) + "&to=" + UrlEncode(to) + "&virus=" +
                            UrlEncode(virus) + "&file=" + UrlEncode(file) + "&action=" +
                            UrlEncode(action) + "&db=" + UrlEncode(db);
  d.set("query", query);
  if (page > 1) d.set("prev", std::to_string(page - 1));
  if (page < pages) d.set("next", std::to_string(page + 1));
  Send(res, &*s, "Virus log", Render(templates::kLog, d), "", error, error.empty() ? 200 : 400);
}

void Console::LogEntryPage(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = RequireLogin(req, res);
  if (!s) return;
  NOTEID id = 0;
  if (!ParseNoteId(Query(req, "id"), &id)) {
    Send(res, &*s, "Finding", "", "", "No such entry.", 404);
    return;
  }
  std::vector<LogEntry> log;
  std::vector<ItemView> items;
  std::vector<std::string> files;
  const LogEntry* entry = nullptr;
  STATUS copy_status = NOERROR;
  NOTEID copy_id = 0;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    (void)ReadVirusLog(&log);
    // The id from the address is looked up among the log entries rather than opened directly, so
    // an id that is not in the log gets a 404. entry points into log, which stays unchanged until
    // the page is made.
    for (const LogEntry& e : log) {
      if (e.id == id) entry = &e;
    }
    // The copy is kept as text in the entry. When that is empty or no note ID, copy_id stays 0 and
    // the page shows no copy section at all.
    if (entry != nullptr && ParseNoteId(entry->copy, &copy_id) && copy_id != entry->id) {
      copy_status = ReadLogNote(copy_id, &items, &files);
    }
  }
  if (entry == nullptr) {
    Send(res, &*s, "Finding", "", "", "No such entry.", 404);
    return;
  }
  const LogEntry& e = *entry;
  mu::data d;
  mu::list fields;
  // Empty values are left out, so the table shows only the items this entry has.
  auto field = [&](const char* label, const std::string& value) {
    if (!value.empty()) fields.push_back(mu::object{{"label", label}, {"value", value}});
  };
  field("Time", LocalText(e.when));
  field("File", e.file);
  field("Virus", e.virus);
  field("Action", e.action);
  field("Sender", e.sender);
  field("Recipients", e.recipients);
  field("Database", e.database);
  field("Server", e.server);
  field("Event", e.events);
  field("Program", e.program);
  field("Document", e.unid);
  field("Log entry", NoteIdText(e.id));
  d.set("fields", fields);
  if (copy_id != 0 && copy_status == NOERROR) {
    d.set("has_copy", true);
    d.set("copy", NoteIdText(copy_id));
    mu::list item_list;
    for (const ItemView& v : items) {
      item_list.push_back(mu::object{{"name", v.name}, {"type", v.type}, {"text", v.text}});
    }
    d.set("items", item_list);
    if (!files.empty()) {
      mu::list fl;
      for (const std::string& f : files) fl.push_back(f);
      d.set("copy_files", mu::object{{"files", fl}});
    }
  } else if (copy_id != 0) {
    // The finding itself is still shown when its copy cannot be read; only the copy section gives
    // way to the reason.
    d.set("copy_error", "the copy " + NoteIdText(copy_id) + " cannot be read: " + StatusText(copy_status));
  }
  Send(res, &*s, "Finding", Render(templates::kEntry, d));
}

// ---- quarantine -----------------------------------------------------------------

void Console::QuarantinePage(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = RequireLogin(req, res);
  if (!s) return;
  std::vector<LogEntry> log;
  std::vector<QuarantineFile> files;
  std::vector<std::string> dirs;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    (void)ReadVirusLog(&log);
    // Directories and files are read under one lock, so that the positions worked out below belong
    // to this list.
    dirs = QuarantineDirectories();
    files = ListQuarantine();
  }
  mu::data d;
  d.set("token", s->token);
  mu::list dir_list;
  for (const std::string& dir : dirs) dir_list.push_back(dir);
  d.set("dirs", dir_list);
  mu::list file_list;
  for (const QuarantineFile& f : files) {
    // Links name the directory by its position in dirs, not by its path: a file in the second
    // directory gets "1". ReleasePage and the two POST handlers pass that number to
    // FindQuarantineFile.
    const size_t index = static_cast<size_t>(std::find(dirs.begin(), dirs.end(), f.dir) - dirs.begin());
    mu::object o{{"name", f.name},
                 {"url_name", UrlEncode(f.name)},
                 {"dir", std::to_string(index)},
                 {"size", std::to_string(f.size)},
                 {"modified", LocalText(f.modified)}};
    // A file without a matching log entry is still listed, just without virus and recipients.
    if (const LogEntry* e = FindingOf(log, f)) {
      o["finding"] = mu::object{{"id", NoteIdText(e->id)}, {"virus", e->virus}, {"recipients", e->recipients}};
    }
    file_list.push_back(o);
  }
  d.set("files", file_list);
  std::string notice;
  const std::string done = Query(req, "done");
  // The address carries only a code word; the text comes from here, so other words in it show
  // nothing.
  if (done == "released") notice = "The file was released and sent.";
  if (done == "deleted") notice = "The file was deleted.";
  Send(res, &*s, "Quarantine", Render(templates::kQuarantine, d), notice);
}

void Console::ReleasePage(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = RequireLogin(req, res);
  if (!s) return;
  size_t dir = 0;
  const std::string name = Query(req, "name");
  QuarantineFile file;
  std::vector<LogEntry> log;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    // Number and name come from the address and may be outdated or invented. FindQuarantineFile
    // has to find the pair in the quarantine before it is used.
    found = kd::tk::ParseDecimal(Query(req, "dir"), &dir) && FindQuarantineFile(dir, name, &file);
    if (found) (void)ReadVirusLog(&log);
  }
  if (!found) {
    Send(res, &*s, "Release", "", "", "No such file in the quarantine.", 404);
    return;
  }
  bool ambiguous = false;
  const LogEntry* e = FindingOf(log, file, &ambiguous);
  mu::data d;
  d.set("token", s->token);
  d.set("dir", std::to_string(dir));
  d.set("name", file.name);
  d.set("size", std::to_string(file.size));
  if (e != nullptr) {
    d.set("finding", mu::object{{"virus", e->virus}, {"sender", e->sender}});
    d.set("recipients", e->recipients);
  }
  // This page only asks for confirmation. The three cases are those ReleasePost refuses with 409,
  // so the template can tell the user beforehand that the release is not possible.
  if (e == nullptr || e->recipients.empty() || ambiguous) d.set("recipients_missing", true);
  if (ambiguous) d.set("ambiguous", true);
  Send(res, &*s, "Release", Render(templates::kRelease, d));
}

void Console::ReleasePost(const httplib::Request& req, httplib::Response& res) {
  const Form form = FormOf(req);
  std::optional<Session> s = RequireForm(req, res, form);
  if (!s) return;
  // The form token shows where the form came from, the confirmation that the user agreed. Both are
  // needed, as a release sends the infected file on.
  if (Get(form, "confirm") != "yes") {
    Refuse(res, 400, "a release must be confirmed");
    return;
  }
  size_t dir = 0;
  const std::string name = Get(form, "name");
  QuarantineFile file;
  std::string error;
  bool refused = false;  // the release cannot be made as asked (not a failure)
  {
    // File and finding are looked up again, since either may have changed after the form was
    // shown. The lock is held through the release, so a DeletePost of the same file has to wait.
    std::lock_guard<std::mutex> lock(data_mu_);
    if (!kd::tk::ParseDecimal(Get(form, "dir"), &dir) || !FindQuarantineFile(dir, name, &file)) {
      // A marker, not a message: it is turned into a plain 404 after the lock is released.
      error = "none";
    } else {
      std::vector<LogEntry> log;
      (void)ReadVirusLog(&log);
      bool ambiguous = false;
      const LogEntry* e = FindingOf(log, file, &ambiguous);
      // Set before the branches so that the status below can tell a release that is not possible
      // (409) from one that was tried and failed (500).
      refused = ambiguous || e == nullptr || e->recipients.empty();
      if (ambiguous) {
        error = "Several findings of this file name for other recipients were logged at about "
                "its time: it cannot be told which one it is, and is not released.";
      } else if (e == nullptr || e->recipients.empty()) {
        error = "No recipients are known for this file: it cannot be released.";
      } else if (!ReleaseFile(file, *e, s->user, &error)) {
        // An empty error means success further down, so a failure without a reason must get a text
        // here.
        if (error.empty()) error = "The release failed.";
      }
    }
  }
  if (error == "none") {
    Refuse(res, 404, "no such file in the quarantine");
    return;
  }
  if (!error.empty()) {
    Send(res, &*s, "Release", "<p><a href=\"/quarantine\">Back to the quarantine</a></p>", "", error,
         refused ? 409 : 500);
    return;
  }
  {
    // Counted only after a successful release; Metrics reports the figure. It lives in memory and
    // is not reloaded here, so it starts again with the process.
    std::lock_guard<std::mutex> lock(stats_mu_);
    ++releases_;
  }
  Redirect(res, "/quarantine?done=released");
}

void Console::DeletePost(const httplib::Request& req, httplib::Response& res) {
  const Form form = FormOf(req);
  std::optional<Session> s = RequireForm(req, res, form);
  if (!s) return;
  size_t dir = 0;
  QuarantineFile file;
  bool found = false;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    found = kd::tk::ParseDecimal(Get(form, "dir"), &dir) && FindQuarantineFile(dir, Get(form, "name"), &file);
    // The path is built from the file found in the quarantine, not from the posted name. The
    // delete and the search share one lock, so a second delete of the same file finds nothing and
    // gets a 404.
    if (found && unlink((file.dir + "/" + file.name).c_str()) != 0) {
      error = std::string("The file cannot be deleted: ") + std::strerror(errno);
    }
  }
  if (!found) {
    Refuse(res, 404, "no such file in the quarantine");
    return;
  }
  if (!error.empty()) {
    Send(res, &*s, "Quarantine", "", "", error, 500);
    return;
  }
  // The name of a quarantined file is foreign text, so it passes through VisibleText before it
  // goes into the log line.
  AddInLogMessageText("Web console: %s deleted %s from the quarantine", NOERROR, s->user.c_str(),
                      kd::scan::VisibleText(file.name.c_str()).c_str());
  Redirect(res, "/quarantine?done=deleted");
}

// ---- settings ------------------------------------------------------------------

std::string Console::SettingsBody(const Session& s) {
  // The caller must hold data_mu_: the code reads databases and selects the configuration task,
  // which SettingsPost does as well. The lock is not taken here because SettingsPost calls this
  // while holding it, and a std::mutex must not be locked twice by one thread.
  mu::data d;
  d.set("token", s.token);
  mu::list programs;
  DBHANDLE names = NULLHANDLE;
  // When names.nsf cannot be opened the list of programs stays empty and the settings below are
  // still shown.
  if (NSFDbOpen("names.nsf", &names) == NOERROR) {
    std::vector<NOTEID> ids;
    if (kd::server::FindPrograms(names, &ids) == NOERROR) {
      for (NOTEID id : ids) {
        NOTEHANDLE note = NULLHANDLE;
        if (NSFNoteOpen(names, id, 0, &note) != NOERROR) continue;
        kd::server::Schedule sch;
        // An empty reason means the schedule is usable. Otherwise the row stays visible with "not
        // used:" and the reason, so that a faulty document can be found.
        const std::string why = kd::server::ReadSchedule(note, &sch);
        kd::tk::CloseNoteQuietly(note);
        std::vector<std::string> times;
        for (int t : sch.times) times.push_back(kd::server::TimeOfDayText(t));
        // -1 stands for "no next start" and is shown as "-". Disabled and unusable documents get
        // it without a calculation.
        const int64_t next = why.empty() && sch.enabled ? kd::server::NextStartTime(sch, std::time(nullptr)) : -1;
        programs.push_back(mu::object{
            {"id", NoteIdText(id)},
            {"program", sch.program},
            {"arguments", Joined(sch.arguments, " ")},
            {"days", Joined(kd::server::DayTexts(sch.days), " ")},
            {"times", Joined(times, " ")},
            {"interval", sch.interval ? std::to_string(sch.interval) + " min" : std::string("-")},
            {"enabled", why.empty() ? (sch.enabled ? "yes" : "no") : "not used: " + why},
            {"next", next < 0 ? std::string("-") : kd::server::LocalTimeText(next)},
            {"usable", why.empty()},
            {"switch_to", sch.enabled ? "0" : "1"},
            {"switch_label", sch.enabled ? "Disable" : "Enable"}});
      }
    }
    kd::tk::CloseDbQuietly(names);
  }
  d.set("programs", programs);
  mu::list forms;
  for (const char* form : kc::kConfigForms) {
    kc::ConfigTask task{};
    kc::TaskForForm(form, &task);
    std::vector<std::pair<std::string, std::string>> stored;
    (void)kc::StoredSettings(form, &stored);
    kc::SetLoadLogging(false);
    kc::SelectTask(task, form);
    (void)kc::LoadConfiguration();
    // rec belongs to the task selected just above. Its values have to be copied out before the
    // next form of the loop selects another task.
    const kc::ConfigRecord& rec = kc::Config();
    mu::list fields;
    for (const kc::SettingRef& ref : kc::FormSettings(task)) {
      std::string value;
      bool is_stored = false;
      // A stored value wins over the one in the loaded record. The stored mark lets the page tell
      // the two apart.
      for (const auto& [n, v] : stored) {
        if (n == ref.name) {
          value = v;
          is_stored = true;
        }
      }
      const kc::FieldInfo* info = kc::FindField(task, ref.name.c_str());
      // The record is addressed by the byte offset of the field, which is valid here only for
      // kText, a zero-terminated character array. Unstored fields of other kinds are shown empty,
      // and SettingsPost compares by the same rule.
      if (!is_stored && info != nullptr && info->kind == kc::FieldKind::kText) {
        value = reinterpret_cast<const char*>(&rec) + info->offset;
      }
      mu::object o{{"name", ref.name},
                   {"value", value},
                   {"text", FieldText(ref.name)},
                   {"list", ref.list},
                   {"stored", is_stored}};
      // One less than the array, as the last byte is for the final zero: a field of 256 bytes
      // takes 255.
      if (info != nullptr && info->kind == kc::FieldKind::kText) o["size"] = std::to_string(info->size - 1);
      fields.push_back(o);
    }
    forms.push_back(mu::object{{"form", form}, {"about", FormText(form)}, {"fields", fields}});
  }
  d.set("forms", forms);
  return Render(templates::kSettings, d);
}

void Console::SettingsPage(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = RequireLogin(req, res);
  if (!s) return;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    body = SettingsBody(*s);
  }
  std::string notice;
  const std::string done = Query(req, "done");
  if (done == "saved") notice = "The settings were stored; the tasks read them at their next load.";
  if (done == "started") notice = "The program was started.";
  if (done == "scheduled") notice = "The schedule was changed; the server reads it at its next look.";
  Send(res, &*s, "Settings", body, notice);
}

void Console::SettingsPost(const httplib::Request& req, httplib::Response& res) {
  const Form form = FormOf(req);
  std::optional<Session> s = RequireForm(req, res, form);
  if (!s) return;
  const char* form_name = nullptr;
  kc::ConfigTask task{};
  std::string reason;
  std::string body;
  int status = 200;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    // ResolveForm turns the posted name into a known form and its task; form_name is used from
    // here on instead of the posted text.
    if (!kc::ResolveForm(Get(form, "form"), &form_name, &task, &reason)) {
      status = 400;
    } else {
      // Only what was changed is stored: a field left at what the task
      // reads anyway (its default) stays unstored.
      std::vector<std::pair<std::string, std::string>> stored;
      (void)kc::StoredSettings(form_name, &stored);
      kc::SetLoadLogging(false);
      kc::SelectTask(task, form_name);
      (void)kc::LoadConfiguration();
      const kc::ConfigRecord& rec = kc::Config();
      std::vector<kc::SettingChange> changes;
      for (const auto& [key, value] : form) {
        // Setting fields carry the prefix "f." so that they cannot be mistaken for "token" or
        // "form": "f.Name" is the setting "Name".
        if (key.rfind("f.", 0) != 0) continue;
        const std::string name = key.substr(2);
        kc::SettingChange change;
        // One bad value ends the loop, and the status then keeps everything from being stored,
        // including the changes already collected.
        if (!kc::CheckChange(task, form_name, name, value, &change, &reason)) {
          status = 400;
          break;
        }
        bool is_stored = false, same = false;
        for (const auto& [n, v] : stored) {
          // Compares with the name CheckChange filled in, not with the posted one, as the stored
          // list uses the names of the settings.
          if (n == change.setting.name) {
            is_stored = true;
            same = v == value;
          }
        }
        // For an unstored field the value SettingsBody displayed counts as unchanged: the text in
        // the loaded record, or empty for the other kinds. If the two places differed, saving an
        // untouched page would store values nobody entered.
        if (!is_stored) {
          const kc::FieldInfo* info = kc::FindField(task, change.setting.name.c_str());
          if (info != nullptr && info->kind == kc::FieldKind::kText) {
            same = value == reinterpret_cast<const char*>(&rec) + info->offset;
          } else {
            same = value.empty();
          }
        }
        if (!same) changes.push_back(change);
      }
      // With no changes nothing is written or logged, yet the user still gets the "saved" page.
      // Otherwise all changes go to StoreChanges in one call.
      if (status == 200 && !changes.empty()) {
        NOTEID id = 0;
        std::string what;
        if (STATUS st = kc::StoreChanges(form_name, changes, &id, &what)) {
          reason = what + ": " + StatusText(st);
          status = 500;
        } else {
          std::string names;
          // The log line lists only the names of the settings, not their new values.
          for (const auto& c : changes) names += (names.empty() ? "" : ", ") + c.setting.name;
          AddInLogMessageText("Web console: %s changed %s: %s", NOERROR, s->user.c_str(), form_name,
                              names.c_str());
        }
      }
    }
    // Still under the lock, as SettingsBody requires. The page shows the stored state again, so
    // refused input is not kept in the fields.
    if (status != 200) body = SettingsBody(*s);
  }
  if (status != 200) {
    Send(res, &*s, "Settings", body, "", "Not stored: " + reason, status);
    return;
  }
  Redirect(res, "/settings?done=saved");
}

void Console::RunPost(const httplib::Request& req, httplib::Response& res) {
  const Form form = FormOf(req);
  std::optional<Session> s = RequireForm(req, res, form);
  if (!s) return;
  const std::string what = Get(form, "what");
  // Only these two words lead to a program, so the posted text itself never becomes part of a path
  // or a server command.
  const char* program = what == "dbscan" ? "dbsweep" : what == "update" ? "sigfetch" : nullptr;
  if (program == nullptr) {
    Refuse(res, 400, "nothing to run of that name");
    return;
  }
  std::string answer;
  bool ok = false;
  const std::string path = options_.bin_dir + "/" + program;
  // Checked first to give a clear reason; the path is only for this test, as the server is sent
  // the bare program name.
  if (access(path.c_str(), X_OK) != 0) {
    answer = std::string(program) + " is not installed beside the server";
  } else {
    // Runs without data_mu_, since the server may take up to kAnswerTimeout to reply and other
    // pages would have to wait that long.
    ok = ServerCommand({.kind = kd::control::Command::kLoad, .task = program}, &answer);
  }
  if (!ok) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(data_mu_);
      body = SettingsBody(*s);
    }
    Send(res, &*s, "Settings", body, "", std::string(program) + " was not started: " + answer, 500);
    return;
  }
  AddInLogMessageText("Web console: %s started %s", NOERROR, s->user.c_str(), program);
  Redirect(res, "/settings?done=started");
}

void Console::ProgramPost(const httplib::Request& req, httplib::Response& res) {
  const Form form = FormOf(req);
  std::optional<Session> s = RequireForm(req, res, form);
  if (!s) return;
  NOTEID id = 0;
  const std::string enabled = Get(form, "enabled");
  // Only the exact texts "0" and "1" pass, because the value is written into the document
  // unchanged.
  if (!ParseNoteId(Get(form, "id"), &id) || (enabled != "0" && enabled != "1")) {
    Refuse(res, 400, "no such program document, or Enabled is neither 0 nor 1");
    return;
  }
  std::string error, program;
  int status = 200;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    DBHANDLE names = NULLHANDLE;
    STATUS st = ERR(NSFDbOpen("names.nsf", &names));
    std::vector<NOTEID> ids;
    if (st == NOERROR) st = kd::server::FindPrograms(names, &ids);
    // Only a Program document of names.nsf that the server would use.
    if (st == NOERROR && std::find(ids.begin(), ids.end(), id) == ids.end()) st = ERR_NOTE_NOT_FOUND;
    // From here each step runs only while st is NOERROR, so the first failure is kept for the
    // messages below and the handles are still closed on every path.
    NOTEHANDLE note = NULLHANDLE;
    if (st == NOERROR) st = ERR(NSFNoteOpen(names, id, 0, &note));
    if (st == NOERROR) {
      kd::server::Schedule sch;
      const std::string why = kd::server::ReadSchedule(note, &sch);
      program = sch.program;
      // A document the server would ignore is not changed. This is an error of the request (400),
      // and st stays NOERROR.
      if (!why.empty()) {
        error = "The document is not used by the server: " + why;
        status = 400;
      } else {
        st = ERR(NSFItemSetText(note, kd::server::kEnabledItem, enabled.c_str(), MAXWORD));
        if (st == NOERROR) st = ERR(NSFNoteUpdate(note, 0));
      }
      kd::tk::CloseNoteQuietly(note);
    }
    if (names != NULLHANDLE) kd::tk::CloseDbQuietly(names);
    // Covers an id that is not in the list as well as a document deleted before it could be
    // opened. Both become a 404 after the lock is released.
    if (st == ERR_NOTE_NOT_FOUND) {
      error = "none";
    } else if (st != NOERROR) {
      error = "The schedule cannot be changed: " + StatusText(st);
      status = 500;
    }
  }
  if (error == "none") {
    Refuse(res, 404, "no such program document");
    return;
  }
  if (!error.empty()) {
    std::string body;
    {
      // The lock was released above and is taken again for the page, which is read anew and so
      // shows the schedule as it is now.
      std::lock_guard<std::mutex> lock(data_mu_);
      body = SettingsBody(*s);
    }
    Send(res, &*s, "Settings", body, "", error, status);
    return;
  }
  AddInLogMessageText("Web console: %s %s the scheduled program %s", NOERROR, s->user.c_str(),
                      enabled == "1" ? "enabled" : "disabled", program.c_str());
  Redirect(res, "/settings?done=scheduled");
}

// ---- metrics and the mail watch ---------------------------------------------

void Console::Metrics(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> s = SessionOf(req);
  // Both conditions must hold: the option is on and the connection comes from this machine.
  // Everyone else needs a logged-in session and gets 401 rather than a redirect, which a metrics
  // collector could not use.
  const bool open = options_.metrics_open_on_loopback && IsLoopback(req.remote_addr);
  if (!open && !(s && s->logged_in)) {
    Refuse(res, 401, "log in first (or allow loopback readers with ConsoleMetricsOpen=1)");
    return;
  }
  MetricsInput in;
  {
    std::lock_guard<std::mutex> lock(data_mu_);
    (void)ReadVirusLog(&in.log);
    (void)CountMailBox(&in.box);
    in.pattern = NewestPattern();
    for (const char* q : {"MAIL_EVENT_QUEUE", "REP_EVENT_QUEUE"}) {
      DWORD count = 0, capacity = 0;
      // A queue whose depth cannot be read is left out instead of being reported as 0, which would
      // look like an empty queue.
      if (EventQueueDepth(q, &count, &capacity) == NOERROR) in.queues.push_back({q, count, capacity});
    }
  }
  {
    // The figures are copied in one go, so they fit together, and the text is made from the copies
    // after the lock is released.
    std::lock_guard<std::mutex> lock(stats_mu_);
    in.stats = stats_;
    in.logins_failed = logins_failed_;
    in.releases = releases_;
  }
  in.now = std::time(nullptr);
  // This content type names version 0.0.4 of the Prometheus text format, by which a collector
  // picks its parser.
  res.set_content(MetricsText(in), "text/plain; version=0.0.4; charset=utf-8");
}

void Console::Watch() {
  kd::mailstats::Counts counts;
  // No file yet: the mail task has handled no mail; the counts are zero.
  (void)kd::mailstats::Read(&counts);
  // The file is read before the lock is taken, so pages that need stats_ do not wait for the disk.
  // Overview and Metrics see these counts only after Load.
  std::lock_guard<std::mutex> lock(stats_mu_);
  stats_.Load(counts);
}

std::string StatusText(STATUS status) {
  // Zeroed first, so that a status without a text gives an empty string and the number in brackets
  // still identifies it.
  char text[256] = {0};
  OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
  return std::string(text) + " (" + std::to_string(ERR(status)) + ")";
}

}  // namespace kd::console
