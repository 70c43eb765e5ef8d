// settings.h - the listener's notes.ini settings, with their defaults.
//
//   SMTPListen=host:port          where to listen ("[::1]:25" for IPv6)
//   SMTPHostName                  the name in the greeting (default: the
//                                 host name of the machine)
//   SMTPDomain                    the server's internet mail domains, ","
//                                 separated (default: notes.ini Domain)
//   SMTPPostmaster                who gets mail for postmaster when no
//                                 person has that short name (a person or
//                                 group name; default: none, refused)
//   SMTPMaxMessageSize            bytes (default 26214400, 25 MiB)
//   SMTPMaxRecipients             per message (default 100)
//   SMTPMaxLineLength             bytes of a line of the message (default 4096)
//   SMTPMaxConnections            at once (default 64)
//   SMTPMaxConnectionsPerClient   at once from one address (default 16)
//   SMTPCommandTimeout            seconds to wait for a command (default 300)
//   SMTPDataTimeout               seconds for the whole message (default 600)
//   SMTPTLSCertificate, SMTPTLSKey  PEM files; STARTTLS is offered with both
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace kd::smtp {

struct Settings {
  std::string listenHost;  // empty: every address
  std::string listenPort;
  std::string hostName;
  std::vector<std::string> domains;  // lower case
  std::string postmaster;
  Limits limits;
  std::size_t maxConnections = 64;
  std::size_t maxPerClient = 16;
  std::string certFile, keyFile;
};

// Reads the settings; false with the reason when SMTPListen is missing or
// not host:port, or when only one of certificate and key is named.
bool LoadSettings(Settings* out, std::string* why);

// "host:port", "[v6]:port" or ":port"; false when malformed.
bool SplitListen(const std::string& text, std::string* host, std::string* port);

}  // namespace kd::smtp
