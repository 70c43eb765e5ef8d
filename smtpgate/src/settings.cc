// settings.cc - the listener's settings (see settings.h).
#include "settings.h"

#include <unistd.h>

#include <cctype>

#include "platform/notes.h"

namespace kd::smtp {
namespace {

// Turns the listener's text settings into one Settings value. LoadSettings fetches them through
// Setting, which trims blanks and tabs and gives an empty string for a blank value, and passes
// numbers on to Number, which puts a default in place of one it cannot use. SplitListen takes the
// listen address apart. A malformed listen address or a certificate without its key (or the
// reverse) fails the load, and the Settings is then only partly filled.
std::string Setting(const char* name) {
  char buf[1024] = {0};
  OSGetEnvironmentString(name, buf, sizeof buf);
  std::string s = buf;
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A positive number setting, or the default when it is missing or not one.
long Number(const char* name, long fallback) {
  std::string s = Setting(name);
  if (s.empty()) return fallback;
  long v = 0;
  for (char c : s) {
    // The bound is tested before the next digit is taken in, so a long run of digits gives the
    // default instead of growing further. A sign or a unit does the same: "25M" is refused at the
    // M.
    if (c < '0' || c > '9' || v > 1000000000L) return fallback;
    v = v * 10 + (c - '0');
  }
  return v > 0 ? v : fallback;
}

}  // namespace

bool SplitListen(const std::string& text, std::string* host, std::string* port) {
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // In "[::1]:25" the bracket closes at 4 and the colon is at 5, which leaves host "::1" and
    // port "25".
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    // A bare "::1:25" would split at its last colon, but it could as well be one whole address, so
    // IPv6 needs the brackets.
    if (host->find(':') != std::string::npos) return false;
  }
  *port = text.substr(colon + 1);
  // At most five digits, so std::stol below cannot throw on a huge number.
  if (port->empty() || port->size() > 5) return false;
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  return std::stol(*port) > 0 && std::stol(*port) < 65536;
}

bool LoadSettings(Settings* out, std::string* why) {
  *out = Settings{};
  std::string listen = Setting("SMTPListen");
  if (!SplitListen(listen, &out->listenHost, &out->listenPort)) {
    *why = "SMTPListen must be host:port (it is \"" + listen + "\")";
    return false;
  }
  out->hostName = Setting("SMTPHostName");
  if (out->hostName.empty()) {
    char host[256] = {0};
    // One byte is held back so that a name filling the buffer still ends in a zero.
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') out->hostName = host;
    else out->hostName = "localhost";
  }
  std::string domains = Setting("SMTPDomain");
  if (domains.empty()) domains = Setting("Domain");
  std::string cur;
  // Runs one step past the end, where a made-up comma closes the last domain. In "A.example,
  // b.example" the blank after the comma finds cur empty and adds nothing.
  for (std::size_t i = 0; i <= domains.size(); ++i) {
    char c = i < domains.size() ? domains[i] : ',';
    if (c == ',' || c == ';' || c == ' ') {
      if (!cur.empty()) out->domains.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  out->postmaster = Setting("SMTPPostmaster");
  out->limits.maxMessage = static_cast<std::size_t>(Number("SMTPMaxMessageSize", 25L << 20));
  out->limits.maxRecipients = static_cast<std::size_t>(Number("SMTPMaxRecipients", 100));
  out->limits.maxLine = static_cast<std::size_t>(Number("SMTPMaxLineLength", 4096));
  out->limits.commandTimeout = std::chrono::seconds(Number("SMTPCommandTimeout", 300));
  out->limits.dataTimeout = std::chrono::seconds(Number("SMTPDataTimeout", 600));
  out->maxConnections = static_cast<std::size_t>(Number("SMTPMaxConnections", 64));
  out->maxPerClient = static_cast<std::size_t>(Number("SMTPMaxConnectionsPerClient", 16));
  out->certFile = Setting("SMTPTLSCertificate");
  out->keyFile = Setting("SMTPTLSKey");
  if (out->certFile.empty() != out->keyFile.empty()) {
    *why = "SMTPTLSCertificate and SMTPTLSKey must be set together";
    return false;
  }
  return true;
}

}  // namespace kd::smtp
