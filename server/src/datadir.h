// datadir.h - preparing a data directory for the server.
//
// A new directory gets notes.ini (ServerName, Domain, NSF_HOOKS,
// ServerTasks), the standard databases (mail.box, names.nsf, kdvlog.nsf,
// kdconf.nsf with the default configuration documents, kdency.nsf), the
// mail/ directory, the message catalogue and the sample pattern set of the
// build. Nothing that exists is ever overwritten: a directory that has some
// of these keeps them and gets only what it lacks.
#pragma once

#include <string>
#include <vector>

namespace kd::server {

struct NewServerSettings {
  std::string serverName = "Keldor/Server";
  std::string domain = "Keldor";
  std::string hooks = "notehook";
  std::string tasks = "mailsweep,repsweep";
};

// Before the platform starts: the directory (0700) and mail/, and the
// files copied from the build's share directory (shareDir: the catalogue
// messages.bin and patterns/). What was made is appended to *made,
// failures to *errors (each one line).
void PrepareFiles(const std::string& dataDir, const std::string& shareDir,
                  std::vector<std::string>* made, std::vector<std::string>* errors);

// notes.ini, when the directory has none. It is written last, once the
// databases are there, so the hooks it names find them when they load.
void WriteSettings(const std::string& dataDir, const NewServerSettings& settings,
                   std::vector<std::string>* made, std::vector<std::string>* errors);

// With the platform started on the directory: the databases it lacks.
void PrepareDatabases(std::vector<std::string>* made, std::vector<std::string>* errors);

}  // namespace kd::server
