// console.h - the administrator's web console: the pages, the login and
// the metrics, served over HTTP by cpp-httplib and drawn from mustache
// templates.
//
// Every page but the login needs a logged-in session; /metrics too, unless
// notes.ini ConsoleMetricsOpen=1 lets loopback clients read it without.
// Every request that changes something is a POST carrying the session's
// form token. Reads and writes go through the platform, under one lock
// (the configuration loader keeps process-wide state).
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "session.h"
#include "stats.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kd::console {

struct ConsoleOptions {
  bool metrics_open_on_loopback = false;  // ConsoleMetricsOpen=1
  std::string bin_dir;                    // where the server's programs are
};

class Console {
 public:
  explicit Console(ConsoleOptions options);

  // Installs the routes on the server.
  void Install(httplib::Server& server);

  // Takes up the mail task's counts (from the main loop).
  void Watch();

 private:
  struct Page;
  // The session of a request, if any and live.
  std::optional<Session> SessionOf(const httplib::Request& req);
  // A logged-in session, or the response set to a refusal.
  std::optional<Session> RequireLogin(const httplib::Request& req, httplib::Response& res);
  // The same, for a form that changes something: also its token checked.
  std::optional<Session> RequireForm(const httplib::Request& req, httplib::Response& res,
                                     const std::multimap<std::string, std::string>& form);

  void Send(httplib::Response& res, const Session* session, const std::string& title,
            const std::string& body, const std::string& notice = "", const std::string& error = "",
            int status = 200);

  void LoginPage(const httplib::Request& req, httplib::Response& res);
  void LoginPost(const httplib::Request& req, httplib::Response& res);
  void LogoutPost(const httplib::Request& req, httplib::Response& res);
  void Overview(const httplib::Request& req, httplib::Response& res);
  void VirusLog(const httplib::Request& req, httplib::Response& res);
  void LogEntryPage(const httplib::Request& req, httplib::Response& res);
  void QuarantinePage(const httplib::Request& req, httplib::Response& res);
  void ReleasePage(const httplib::Request& req, httplib::Response& res);
  void ReleasePost(const httplib::Request& req, httplib::Response& res);
  void DeletePost(const httplib::Request& req, httplib::Response& res);
  void SettingsPage(const httplib::Request& req, httplib::Response& res);
  void SettingsPost(const httplib::Request& req, httplib::Response& res);
  void RunPost(const httplib::Request& req, httplib::Response& res);
  void ProgramPost(const httplib::Request& req, httplib::Response& res);
  void Metrics(const httplib::Request& req, httplib::Response& res);

  std::string SettingsBody(const Session& s);

  ConsoleOptions options_;
  std::mutex data_mu_;  // the platform reads and writes of the pages
  Sessions sessions_;
  LoginThrottle throttle_;
  MailStats stats_;
  std::mutex stats_mu_;
  uint64_t logins_failed_ = 0;  // under stats_mu_
  uint64_t releases_ = 0;       // under stats_mu_
};

}  // namespace kd::console
