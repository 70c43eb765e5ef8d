// datadir.cc - the files and databases of a new data directory.
#include "datadir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/notes.h"
#include "platform/toolkit.h"
#ifdef KELDOR_HAVE_DEFAULT_CONFIG
#include "common/config.h"
#endif

namespace kd::server {
namespace {

// Makes every missing level of a directory path, mode 0700.
bool MakeDirs(const std::string& path, std::string* error) {
  // Each pass cuts the path after one more level: for "/srv/kd" the prefixes are "", "/srv" and
  // "/srv/kd". The empty one, from the leading slash, is skipped, and the last pass has no slash
  // left to find.
  std::string built;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    built = path.substr(0, slash);
    // EEXIST counts as success, so levels that are already there keep their mode and a second run
    // gets through.
    if (!built.empty() && mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + built + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Writes a file that must not exist yet; false (and no change) if it does.
enum class Put { kMade, kExists, kFailed };
Put PutNewFile(const std::string& path, const std::string& data, std::string* error) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Not a failure: *error stays untouched, and callers tell this case apart by the result alone.
    if (errno == EEXIST) return Put::kExists;
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return Put::kFailed;
  }
  if (!kd::tk::WriteAll(fd, data.data(), data.size())) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    // The message is built before this point because close and unlink may change errno.
    close(fd);
    // A half-written file left here would answer kExists on the next run and be kept as if it were
    // complete.
    unlink(path.c_str());
    return Put::kFailed;
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(path.c_str());
    return Put::kFailed;
  }
  return Put::kMade;
}

// Reads the whole file as bytes, replacing *data. After a failed read *data may hold the first
// part, so use it only when the answer is true.
bool ReadFile(const std::string& path, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// The source is read before the target is tried, so an unreadable source is an error even when the
// target exists. A target that exists goes into neither list.
void CopyNew(const std::string& from, const std::string& to, std::vector<std::string>* made,
             std::vector<std::string>* errors) {
  std::string data, error;
  if (!ReadFile(from, &data)) {
    errors->push_back("cannot read " + from);
    return;
  }
  switch (PutNewFile(to, data, &error)) {
    case Put::kMade:
      made->push_back(to);
      break;
    case Put::kExists:
      break;
    case Put::kFailed:
      errors->push_back(error);
      break;
  }
}

bool IsPatternFile(const char* name) { return std::strncmp(name, "sgt$pkg.", 8) == 0; }

// One matching name is enough to count as a pattern set. A directory that cannot be opened answers
// false, the same as one without patterns.
bool HasPatternFile(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (IsPatternFile(e->d_name)) found = true;
  }
  closedir(d);
  return found;
}

}  // namespace

void WriteSettings(const std::string& dataDir, const NewServerSettings& settings,
                   std::vector<std::string>* made, std::vector<std::string>* errors) {
  std::string error;
  std::string ini = "ServerName=" + settings.serverName + "\nDomain=" + settings.domain +
                    "\nNSF_HOOKS=" + settings.hooks + "\nServerTasks=" + settings.tasks + "\n";
  // An existing notes.ini is kept whole: the settings are not merged into it, and neither list
  // gets an entry.
  switch (PutNewFile(dataDir + "/notes.ini", ini, &error)) {
    case Put::kMade:
      made->push_back(dataDir + "/notes.ini");
      break;
    case Put::kExists:
      break;
    case Put::kFailed:
      errors->push_back(error);
      break;
  }
}

void PrepareFiles(const std::string& dataDir, const std::string& shareDir,
                  std::vector<std::string>* made, std::vector<std::string>* errors) {
  std::string error;
  // The data directory comes first because mail/ and all the copies below go into it. If either
  // fails, nothing is copied.
  if (!MakeDirs(dataDir, &error) || !MakeDirs(dataDir + "/mail", &error)) {
    errors->push_back(error);
    return;
  }
  std::string catalogue = shareDir + "/messages.bin";
  // A missing catalogue is only recorded; the patterns below are still handled.
  if (access(catalogue.c_str(), R_OK) == 0)
    CopyNew(catalogue, dataDir + "/messages.bin", made, errors);
  else
    errors->push_back("no message catalogue at " + catalogue);
  // The sample patterns only into a directory that has no pattern set.
  std::string patterns = shareDir + "/patterns";
  // Decided once for the whole set, before the first copy. Testing inside the loop would stop
  // after one file, since that copy would itself count as a set.
  if (!HasPatternFile(dataDir)) {
    DIR* d = opendir(patterns.c_str());
    if (!d) {
      errors->push_back("no sample pattern set at " + patterns);
    } else {
      while (dirent* e = readdir(d)) {
        if (IsPatternFile(e->d_name))
          CopyNew(patterns + "/" + e->d_name, dataDir + "/" + e->d_name, made, errors);
      }
      closedir(d);
    }
  }
}

void PrepareDatabases(std::vector<std::string>* made, std::vector<std::string>* errors) {
  for (const char* db : {"mail.box", "names.nsf", "kdvlog.nsf", "kdconf.nsf", "kdency.nsf"}) {
    std::string path = std::string(OSGetDataDirectory()) + "/" + db;
    // A database that is already there is left alone entirely, so an existing kdconf.nsf does not
    // get the default documents either.
    if (access(path.c_str(), F_OK) == 0) continue;
    STATUS s = ERR(NSFDbCreate(db, DBCLASS_NOTEFILE, FALSE));
    if (s == NOERROR) {
      made->push_back(path);
    } else if (s != ERR_DB_EXISTS) {
      char text[256];
      OSLoadString(NULLHANDLE, s, text, sizeof text);
      errors->push_back(std::string("cannot create ") + db + ": " + text);
      continue;
    }
#ifdef KELDOR_HAVE_DEFAULT_CONFIG
    // The test of s keeps the defaults out of a kdconf.nsf that this call did not create, as after
    // ERR_DB_EXISTS.
    if (std::strcmp(db, "kdconf.nsf") == 0 && s == NOERROR) {
      int written = 0;
      // The database is already in *made by now and stays there if this fails; the failure is
      // added to *errors beside it.
      STATUS c = ERR(kd::config::WriteDefaultConfiguration(db, &written));
      if (c != NOERROR) {
        char text[256];
        OSLoadString(NULLHANDLE, c, text, sizeof text);
        errors->push_back(std::string("cannot write the default configuration: ") + text);
      }
    }
#endif
  }
}

}  // namespace kd::server
