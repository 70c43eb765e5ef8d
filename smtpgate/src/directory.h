// directory.h - who the server takes mail for: the people of names.nsf.
//
// A recipient is one of ours when a Person document holds the address in
// its InternetAddress item (any domain), or when the local part is the
// person's ShortName and the domain is one of the server's mail domains.
// Any other address at one of our domains is unknown; an address at any
// other domain is relaying, which the server does not do. Postmaster (alone
// or at one of our domains), which every mail server must take mail for, is
// the person of that short name, else the name `postmaster` gives (a person
// or a group, as the router resolves it).
//
// The people are read again whenever names.nsf has changed on disk, so a
// person added a moment ago is found. Thread safe.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol.h"
#include "session.h"

namespace kd::smtp {

class Directory {
 public:
  Directory(std::vector<std::string> domains, std::string postmaster)
      : domains_(std::move(domains)), postmaster_(std::move(postmaster)) {}

  // The answer for RCPT; on kAccept *name is the person's name as the
  // router resolves it (the first FullName).
  Delivery::Rcpt Find(const Path& path, std::string* name);
  // Whether the address belongs to one of our people (for the sender).
  bool IsLocal(const std::string& address);
  bool IsOurDomain(const std::string& domain) const;

 private:
  // Reloads when names.nsf changed; false when it cannot be read.
  bool Fresh();

  std::vector<std::string> domains_;
  std::string postmaster_;
  std::mutex mu_;
  bool loaded_ = false;
  std::string stamp_;  // sizes and times of names.nsf and its WAL at the load
  std::unordered_map<std::string, std::string> byAddress_;  // lower-case address -> name
  std::unordered_map<std::string, std::string> byShort_;    // lower-case short name -> name
};

}  // namespace kd::smtp
