// scanconfig.cc - the scan state's settings and directories from the
// configuration record.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "common/config.h"
#include "common/scanstate.h"

namespace kd::scan {
namespace {

const char* DefaultTemp(Task task) {
  switch (task) {
    case Task::kMail:
      return "MAILTEMP/";
    case Task::kReplication:
      return "REPTEMP/";
    case Task::kDatabase:
      break;
  }
  return "DBTEMP/";
}

// The directory a setting names, ending in '/'. A drive ("D:\\KDA\\") names
// nothing here: the path after it lies under the data directory, as every
// relative one does.
std::string Resolve(const char* setting, const char* fallback) {
  std::string dir = setting[0] != '\0' ? setting : fallback;
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  if (dir.size() >= 2 && dir[1] == ':' && std::isalpha(static_cast<unsigned char>(dir[0]))) {
    dir.erase(0, 2);
    while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
    if (dir.empty()) dir = fallback;
  }
  if (dir.front() != '/') {
    const char* data = OSGetDataDirectory();
    dir = std::string(data != nullptr ? data : ".") + "/" + dir;
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Creates every missing level of dir.
bool MakeDirs(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    std::string level = dir.substr(0, at);
    struct stat sb;
    if (::stat(level.c_str(), &sb) == 0) continue;
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat sb;
  return ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Room a directory must leave for the names the task puts in it: the
// longest temporary name ("qzatt999.XXX"), the private work directory of
// the embedded-object scan and its files, or a quarantined file's name with
// its "-NNNNN" suffix; every path handed to the engine stays below
// kFileNameSize.
constexpr std::size_t kTempNameRoom = 40;
constexpr std::size_t kQuarantineNameRoom = 40;

// Logs once per distinct refused setting, not once per mail.
void LogRefused(const char* what, const std::string& dir, const std::string& fallback) {
  static std::mutex mu;  // the workers of a task share what was logged
  static std::map<std::string, std::string> last;  // per setting, the value refused last
  std::lock_guard<std::mutex> lock(mu);
  std::string& refused = last[what];
  if (refused == dir) return;
  refused = dir;
  std::string line = std::string("Keldor: the ") + what + " setting '" + VisibleText(dir.c_str()) +
                     "' is too long for the file names it must hold; " + fallback +
                     " is used instead";
  AddInLogMessageText("%s", 0, line.c_str());
}

// The directory of a setting, or the default when the setting's path leaves
// no room for the names that go into it.
std::string Usable(const char* what, const char* setting, const char* fallback,
                   std::size_t room) {
  std::string dir = Resolve(setting, fallback);
  if (dir.size() + room < kFileNameSize) return dir;
  std::string standard = Resolve("", fallback);
  LogRefused(what, dir, standard);
  return standard;
}

}  // namespace

std::string QuarantineDirectory(const kd::config::ConfigRecord& cfg) {
  return Usable("quarantine directory", cfg.MessagesLogFindVirus, "DIRTY/", kQuarantineNameRoom);
}

STATUS BindConfiguration(const kd::config::ConfigRecord& cfg) {
  ScanState& st = State();
  st.settings = kd::config::DecodeSettings(cfg);
  st.messages_user_group = cfg.MessagesUserGroup;

  const char* temp = st.profile->task == Task::kReplication ? cfg.RepDetachTemp : cfg.DetachTemp;
  std::string temp_dir =
      Usable("temporary directory", temp, DefaultTemp(st.profile->task),
             kTempNameRoom + (st.worker >= 0 ? 4 : 0));
  if (st.worker >= 0) {
    if (!temp_dir.empty() && temp_dir.back() != '/') temp_dir += '/';
    temp_dir += "w" + std::to_string(st.worker) + "/";
  }
  std::string dirty_dir = QuarantineDirectory(cfg);
  CopyText(st.temp_dir, sizeof st.temp_dir, temp_dir.c_str());
  CopyText(st.quarantine_dir, sizeof st.quarantine_dir, dirty_dir.c_str());
  bool ok = MakeDirs(st.temp_dir);
  ok = MakeDirs(st.quarantine_dir) && ok;
  return ok ? 0 : ERR_IO;
}

}  // namespace kd::scan
