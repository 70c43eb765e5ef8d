// hook_test_util.h - a data directory whose notes.ini loads the test hook,
// running the probe program, and reading what the hook recorded.
#pragma once

#include <string>
#include <vector>

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "support/support.h"

namespace kd::hooktest {

class DataDir {
 public:
  explicit DataDir(const std::string& hooks = "testhook") : dir_("kdhook") {
    WriteIni("ServerName=Test/Server\nDomain=Testdom\nNSF_HOOKS=" + hooks + "\n");
  }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& n) const { return dir_.Sub(n); }
  void WriteIni(const std::string& text) const { testsupport::WriteFile(file("notes.ini"), text); }
  void Refuse(const std::string& subject) const { testsupport::WriteFile(file("testhook.refuse"), subject + "\n"); }
  std::vector<std::string> Lines(const std::string& name) const { return testsupport::Lines(file(name)); }
  // The hook's recorded calls that start with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& l : Lines("testhook.calls"))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

// Runs a program of the build with the data directory and user given by the
// environment, as the server starts its tasks.
inline testsupport::Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& dataDir, const std::string& user) {
  std::vector<std::string> all = {testsupport::Bin(program)};
  all.insert(all.end(), args.begin(), args.end());
  testsupport::RunOptions o;
  o.env = {{"KELDOR_DATA", dataDir}, {"KELDOR_USER", user}};
  return testsupport::Run(all, o);
}

inline std::string Subject(DBHANDLE hDB, NOTEID id) {
  NOTEHANDLE h = NULLHANDLE;
  if (NSFNoteOpen(hDB, id, 0, &h) != NOERROR) return "<not stored>";
  char buf[256] = {0};
  NSFItemGetText(h, "Subject", buf, sizeof buf);
  kd::tk::CloseNoteQuietly(h);
  return buf;
}

}  // namespace kd::hooktest
