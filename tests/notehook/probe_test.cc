// The hook loaded by the platform (notes.ini NSF_HOOKS) into programs of
// various names: it holds new mail in every program but the crash-report
// program crashdet, whatever the case or extension of its file name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/notes.h"

namespace {

namespace fs = std::filesystem;

std::string RunProbe(const std::string& program, const std::string& data) {
  std::string cmd = "'" + program + "' '" + data + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  int st = pclose(p);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += " [exit " + std::to_string(st) + "]";
  return out;
}

int DrainCount(const char* queue) {
  int n = 0;
  DHANDLE h = NULLHANDLE;
  while (EventQueueGet(queue, &h) == NOERROR) {
    OSMemFree(h);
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
  char tmpl[] = "/tmp/notehook-probe-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string data = tmpl;
  const std::string bin = data + "/programs";
  fs::create_directories(bin);
  {
    std::ofstream ini(data + "/notes.ini");
    ini << "ServerName=Keldor/Server\nNSF_HOOKS=" << KELDOR_LIB << "/libnotehook.so\n";
  }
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
    fs::copy_file(std::string(KELDOR_BIN) + "/notehook_probe", bin + "/" + c.name,
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin + "/" + c.name, fs::perms::owner_all);
    // The directory has no kdconf.nsf: a hook that reads its configuration
    // says so; an inert one reads nothing.
    EXPECT_EQ(RunProbe(bin + "/" + c.name, data),
              c.held ? "Could not open databse kdconf.nsf \nheld\n" : "passed\n");
    EXPECT_EQ(DrainCount("MAIL_EVENT_QUEUE"), c.held ? 1 : 0);
  }
  EventQueueFree("MAIL_EVENT_QUEUE");
  NotesTerm();
  std::error_code ec;
  fs::remove_all(data, ec);
}

}  // namespace
