// scanconfig.cc - the scan state's settings and directories from the
// configuration record.
#include <sys/stat.h>

#include <cerrno>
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

// The directory a setting names, ending in '/'.
std::string Resolve(const char* setting, const char* fallback) {
  std::string dir = setting[0] != '\0' ? setting : fallback;
  for (char& c : dir) {
    if (c == '\\') c = '/';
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

}  // namespace

STATUS BindConfiguration(const kd::config::ConfigRecord& cfg) {
  ScanState& st = State();
  st.settings.action_on_virus = cfg.ActionOnVirus;
  st.settings.action_on_non_clean = cfg.ActionOnNonClean;
  st.settings.action_on_infected_file = cfg.ActionOnInfectedFile;
  st.settings.messages_user_group = cfg.MessagesUserGroup;

  const char* temp = st.profile->task == Task::kReplication ? cfg.RepDetachTemp : cfg.DetachTemp;
  std::string temp_dir = Resolve(temp, DefaultTemp(st.profile->task));
  std::string dirty_dir = Resolve(cfg.MessagesLogFindVirus, "DIRTY/");
  CopyText(st.temp_dir, sizeof st.temp_dir, temp_dir.c_str());
  CopyText(st.quarantine_dir, sizeof st.quarantine_dir, dirty_dir.c_str());
  bool ok = MakeDirs(st.temp_dir);
  ok = MakeDirs(st.quarantine_dir) && ok;
  return ok ? 0 : ERR_IO;
}

}  // namespace kd::scan
