// The hook loaded by the platform (notes.ini NSF_HOOKS) into programs of
// various names: it holds new mail in every program but the crash-report
// program crashdet, whatever the case or extension of its file name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/notes.h"
#include "platform/toolkit.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kd::testsupport;

// What the probe wrote to standard output and error, in order; its exit
// status after it when that is not 0.
std::string RunProbe(const std::string& program, const std::string& data) {
  ts::RunOptions merged;
  merged.merge_err = true;
  ts::Result r = ts::Run({program, data}, merged);
  if (r.code != 0) r.out += " [exit " + std::to_string(r.code) + "]";
  return r.out;
}

int DrainCount(const char* queue) {
  int n = 0;
  DHANDLE h = NULLHANDLE;
  while (EventQueueGet(queue, &h) == NOERROR) {
    kd::tk::FreeQuietly(h);
    ++n;
  }
  return n;
}

// The names the platform and the other programs look the library's entry
// points up by.
TEST(NotehookLoader, ExportsItsEntryPoints) {
  void* lib = dlopen(KELDOR_LIB "/libnotehook.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"HookInit", "HookTerm", "HookNoteOpen", "HookNoteUpdate",
                           "HookDbStampNotes", "initialize", "print_fields"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // Its own helpers stay inside.
  EXPECT_EQ(dlsym(lib, "_ZN2kd8notehook12ClassifyPathESt17basic_string_viewIcSt11char_traitsIcEE"),
            nullptr);
  dlclose(lib);
}

TEST(NotehookLoader, InertOnlyInCrashdet) {
  ts::TempDir dir("notehook-probe");
  ASSERT_FALSE(dir.path().empty());
  const std::string data = dir.path();
  const std::string bin = data + "/programs";
  fs::create_directories(bin);
  ASSERT_TRUE(ts::WriteFile(data + "/notes.ini",
                            "ServerName=Keldor/Server\nNSF_HOOKS=" KELDOR_LIB "/libnotehook.so\n"));
  ASSERT_EQ(NotesInitDataDir(data.c_str(), "Keldor/Server"), NOERROR);
  ASSERT_EQ(EventQueueAlloc("MAIL_EVENT_QUEUE"), NOERROR);

  struct Case {
    const char* name;
    bool held;
  };
  const Case cases[] = {
      {"notehook_probe", true}, {"crashdet", false},     {"CRASHDET.EXE", false},
      {"CrashDet.bin", false},  {"crashdetector", true}, {"crash", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, not a link: the kernel names the program by its resolved file.
    fs::copy_file(ts::Bin("notehook_probe"), bin + "/" + c.name,
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin + "/" + c.name, fs::perms::owner_all);
    // The directory has no kdconf.nsf: a hook that reads its configuration
    // says so in the server log, never on the program's output; an inert
    // one reads nothing.
    const std::string before = ts::Slurp(data + "/keldor.log");
    EXPECT_EQ(RunProbe(bin + "/" + c.name, data), c.held ? "held\n" : "passed\n");
    const std::string added = ts::Slurp(data + "/keldor.log").substr(before.size());
    EXPECT_EQ(added.find("Could not open databse kdconf.nsf") != std::string::npos, c.held) << added;
    EXPECT_EQ(DrainCount("MAIL_EVENT_QUEUE"), c.held ? 1 : 0);
  }
  EventQueueFree("MAIL_EVENT_QUEUE");
  NotesTerm();
}

}  // namespace
