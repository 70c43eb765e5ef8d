/*
 * Starts a notesd process on a data directory and drives it from outside through the nsf command
 * line tool. Run launches a program and gathers its exit code and output; Nsf builds on Run, Json
 * on Nsf, and List and Show on Json. The Server constructor returns only after a polling loop has
 * found the mail task in /proc and seen its status turn ready, so calls made afterwards meet a
 * running task. The pid kept in the object ties the process to it: Stop ends and reaps that
 * process, and the destructor calls Stop.
 */
#include "roadhelp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace road {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable wins over the path compiled in under the same name, and it is read anew
// on each call.
std::string Bin(const std::string& name) {
  const char* env = std::getenv("KELDOR_BIN");
  return std::string(env ? env : KELDOR_BIN) + "/" + name;
}

// A file that cannot be opened gives an empty string, not an error. TaskPid relies on this when a
// process ends between the directory read and the open.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Eicar() {
  // The standard anti-virus test file, assembled so this source holds no copy of it.
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open " + path);
  for (const auto& [name, bytes] : members) {
    // The last argument 0 leaves the bytes owned by the caller. libzip reads them only in
    // zip_close, so `members` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
}

// An archive that cannot be opened gives the same empty list as one without members.
std::vector<std::string> ZipMembers(const std::string& path) {
  std::vector<std::string> names;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return names;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) names.push_back(zip_get_name(z, i, 0));
  zip_discard(z);
  return names;
}

void WriteServerSettings(const std::string& dir, const std::vector<std::string>& extra) {
  fs::create_directories(dir);
  std::string ini = "ServerName=Keldor/Server\nDomain=Keldor\nNSF_HOOKS=notehook\nServerTasks=mailsweep\n";
  for (const std::string& line : extra) ini += line + "\n";
  WriteFile(dir + "/notes.ini", ini);
}

// Output goes to temporary files, not pipes, so a child that prints a lot can't block while nobody
// reads. The code stays -1 when the program could not be started.
Result Run(const std::vector<std::string>& args, int timeout_seconds) {
  Result r;
  char out_tmpl[] = "/tmp/roadXXXXXX";
  int out_fd = mkstemp(out_tmpl);
  char err_tmpl[] = "/tmp/roadXXXXXX";
  int err_fd = mkstemp(err_tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be a path to the program, and
  // `args` must not be empty.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out_fd);
  close(err_fd);
  if (rc == 0) {
    int st = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // With WNOHANG, 0 means the child is still running.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // An exit status of 3 gives 3; a child killed at the time limit by SIGKILL (9) gives 128 + 9 =
    // 137.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  r.out = Slurp(out_tmpl);
  r.err = Slurp(err_tmpl);
  unlink(out_tmpl);
  unlink(err_tmpl);
  return r;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the limit, so a condition met during the final sleep still counts, and a
  // limit of zero still checks once.
  return ready();
}

Server::Server(const std::string& dir) : dir_(dir) {
  fs::create_directories(dir_);
  std::string log = dir_ + "/../notesd.out";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  std::string bin = Bin("notesd");
  std::vector<std::string> args = {bin, "--data", dir_};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
  close(fd);
  if (!pid_) throw std::runtime_error("cannot start notesd");
  // Ready once the mail task has started and owns its queue.
  // The task logs its pattern version (or the engine failure) just before
  // it allocates its queue; the status line then says it is waiting.
  bool up = WaitFor(
      [&] {
        // The /proc look comes first, so no nsf process is spawned until the task exists.
        if (TaskPid("mailsweep") == 0) return false;
        Result st = Nsf({"server", "status"});
        return st.code == 0 && st.out.find("Ready") != std::string::npos;
      },
      30s);
  if (!up) throw std::runtime_error("mailsweep did not start:\n" + Log() + Slurp(log));
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!pid_) return;
  kill(pid_, SIGTERM);
  int st = 0;
  // Allows 200 waits of 50 ms, about 10 seconds, for a normal shutdown before SIGKILL.
  for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  // If the loop already reaped the process, waitpid now returns -1 rather than 0, and the kill is
  // skipped.
  if (waitpid(pid_, &st, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
  pid_ = 0;
}

Result Server::Nsf(const std::vector<std::string>& args, const std::string& user) const {
  std::vector<std::string> full = {Bin("nsf"), "--data", dir_};
  if (!user.empty()) {
    full.push_back("--user");
    full.push_back(user);
  }
  full.insert(full.end(), args.begin(), args.end());
  return Run(full);
}

nlohmann::json Server::Json(const std::vector<std::string>& args) const {
  Result r = Nsf(args);
  if (r.code != 0) return nlohmann::json();
  // With exceptions turned off, text that is not JSON gives a discarded value, which List turns
  // into an empty array.
  return nlohmann::json::parse(r.out, nullptr, false);
}

nlohmann::json Server::List(const std::string& db) const {
  nlohmann::json j = Json({"ls", db, "--json"});
  return j.is_array() ? j : nlohmann::json::array();
}

nlohmann::json Server::Show(const std::string& db, const std::string& note) const {
  return Json({"show", db, note, "--json"});
}

std::string Server::Log() const {
  std::string all;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    // Looks only at the top level of the data directory; the server's console output is written
    // beside that directory and is not included.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".log") all += Slurp(entry.path().string());
  }
  return all;
}

pid_t Server::TaskPid(const std::string& program) const {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    // Entries of /proc that are not process numbers convert to 0 and are skipped.
    if (p <= 0) continue;
    std::string stat = Slurp("/proc/" + std::string(e->d_name) + "/stat");
    // The name stands in parentheses and may itself contain some, hence the first opening and the
    // last closing one.
    std::size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
    if (open_paren == std::string::npos || close_paren == std::string::npos) continue;
    // Linux keeps only 15 characters of a process name here, so a longer program name is cut
    // before comparing.
    if (stat.substr(open_paren + 1, close_paren - open_paren - 1) != program.substr(0, 15)) continue;
    // The parent must be our server.
    std::istringstream rest(stat.substr(close_paren + 2));
    // For "412 (mailsweep) S 400 ..." this reads state S and parent 400.
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie still has its /proc entry but no longer runs, so it does not count.
    if (ppid == pid_ && state != "Z") {
      found = p;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace road
