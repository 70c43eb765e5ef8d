// install.h - the pattern directory: its lock, a private scratch directory
// inside it, the installed version, and the one step that gives a checked
// file its pattern name.
//
// The scan tasks reload their patterns on any change of a pattern file name
// in the directory. A new file is therefore written, and loaded by the
// engine layer, in a scratch directory inside the pattern directory (the
// watcher sees only the scratch directory's own name come and go), and is
// renamed into place in one step only once it has loaded.
#pragma once

#include <cstdint>
#include <string>

namespace kd::sig {

// The highest n from 100 to 999 for which "sgt$pkg.NNN" exists in dir; 0 when none.
int InstalledVersion(const std::string& dir);

// An exclusive lock on the pattern directory, so that two updates never
// share work files. Held until the object goes.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // Waits up to waitSeconds for another update to finish. False with a
  // reason when the lock was not had; *busy tells whether another update held it.
  bool Acquire(const std::string& dir, int waitSeconds, bool* busy, std::string* why);

 private:
  int fd_ = -1;
};

// A scratch directory "DIR/.sigupdate-XXXXXX" (0700), removed with all in
// it when the object goes. Make one only under the lock.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool Make(const std::string& dir, std::string* why);
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes scratch directories that an update which died left behind.
// Call under the lock.
void RemoveStaleScratch(const std::string& dir);

enum class Installed { kInstalled, kAlreadyThere, kDoesNotLoad, kWriteFailed };

// Checks the file `candidate` (inside scratch) as pattern version `version`:
// it is named "sgt$pkg.NNN" in the scratch directory and loaded alone with
// the engine layer, which must answer that version. The load runs in a
// child process, so that an engine this process may use is untouched, a
// file that crashes the engine only fails the check, and the memory of the
// set goes with the child; a load that takes longer than checkSeconds
// fails it too. Then the file is renamed into dir in one step; an existing
// file of that name is replaced only when `replace` is set (else
// kAlreadyThere, nothing changed). *why says why a file was not installed.
Installed CheckAndInstall(const std::string& dir, const Scratch& scratch, const std::string& candidate,
                          int version, bool replace, int checkSeconds, std::string* why);

}  // namespace kd::sig
