// main.cc - the database task's entry: start-up, the lists or the command
// line, and the end of the run with its summary line.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/catalog.h"
#include "common/inflight.h"
#include "common/scanstate.h"
#include "dbsweep.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "scanbridge/scanbridge.h"

namespace kd::db {
namespace {

const OS_STRING_ENTRY kStrings[] = {
    {13056, "Orvane DBsweep"},
    {13057, "Version 1.0"},
    {13058, "%s"},
};

std::string Msg(int number) { return kd::catalog::Lookup(number); }

// The task's own status line, named with message 1507, as the default.
void TakeStatusLine() {
  DHANDLE module = NULLHANDLE;
  DHANDLE line = NULLHANDLE;
  AddInQueryDefaults(&module, &line);
  if (line != NULLHANDLE) AddInDeleteStatusLine(line);
  const std::string name = Msg(msg::kTaskName);
  line = AddInCreateStatusLine(name.c_str());
  AddInSetDefaults(module, line);
}

// The one line that sums the run up.
void Summary(std::chrono::steady_clock::duration took) {
  const Totals& t = TheRun().totals;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(took).count());
  ServerLog("DBsweep: " + std::to_string(t.databases.load()) + " databases, " +
            std::to_string(t.documents.load()) + " documents, " + std::to_string(t.scanned.load()) +
            " attachments scanned, " + std::to_string(t.findings.load()) + " findings, " +
            std::to_string(t.not_scanned.load()) + " not scanned, in " + seconds + " s");
}

void End() {
  StatusLine(Msg(msg::kStopping));
  AddInLogMessageText("%s", 0, Msg(msg::kEnded).c_str());
  // The engine's unload result says nothing the run could act on.
  (void)scan_terminate();
}

}  // namespace

Run& TheRun() {
  static Run run;
  return run;
}

}  // namespace kd::db

// For sanitizer builds: the engine initialises the crypto library once per
// process and never frees what that allocates; that is no leak of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

using namespace kd::db;

STATUS AddInMain(DHANDLE, int argc, char* argv[]) {
  const auto started = std::chrono::steady_clock::now();
  OSRegisterStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  Run& run = TheRun();
  run.program = argc > 0 && argv[0] != nullptr ? argv[0] : "dbsweep";
  // A pattern set that does not load makes every scan a finding of its own
  // (the engine answers "not scanned"), so the run goes on either way.
  (void)scan_init();
  run.mode = 1;
  if (argc > 1) {
    run.mode = 2;
    run.args[0] = argv[1];
  }
  if (argc > 2) {
    run.mode = 3;
    run.args[1] = argv[2];
  }
  TakeStatusLine();
  StatusLine(Msg(msg::kStarting));

  // A configuration that does not load leaves the defaults: empty lists, so
  // mode 1 scans nothing; the loader has said why in the server log.
  (void)LoadSettings(run.program.c_str());
  const kd::config::TaskSettings settings = kd::config::DecodeSettings(Cfg());
  if (settings.file_type == FileType::kNone) {
    End();
    return NOERROR;
  }

  // The temporary and quarantine directories (defaults DBTEMP/ and DIRTY/
  // under the data directory), every missing level made 0700.
  kd::scan::ScanState& s = kd::scan::State();
  if (kd::scan::BindConfiguration(Cfg()) != NOERROR) {
    ServerLog("DBsweep: the temporary directory " + kd::scan::VisibleText(s.temp_dir) +
              " or the quarantine directory " + kd::scan::VisibleText(s.quarantine_dir) +
              " cannot be made; attachments that need them are reported as not scanned");
  }
  s.log_db = kd::config::kLogDatabase;
  run.workers = ConfiguredWorkers();
  // After a crash with documents in the engine beside each other, this run
  // scans one document at a time, so that a second crash names the one.
  // The record is the program's and its arguments': the server starts a run
  // again with the same ones, and a run of other databases keeps its own.
  std::string record = run.program.substr(run.program.find_last_of('/') + 1) + ".inflight";
  if (run.mode != 1) {
    char tag[24];
    const uint64_t h = kd::tk::Fnv1a64(run.args[1], kd::tk::Fnv1a64(run.args[0] + '\n'));
    std::snprintf(tag, sizeof tag, "-%016llx", static_cast<unsigned long long>(h));
    record += tag;
  }
  const std::vector<UNID> suspects =
      kd::scan::InflightStart(record.c_str(), "DBsweep", "document", kd::scan::LastSignal());
  if (!suspects.empty() && run.workers > 1) {
    ServerLog("DBsweep scans one document at a time in this run");
    run.workers = 1;
  }
  kd::scan::InflightAlone(run.workers <= 1);

  ServerLog(Msg(msg::kBannerRule));
  ServerLog(Msg(msg::kBannerTitle));
  ServerLog(Msg(msg::kBannerVersion));
  ServerLog(Msg(msg::kBannerRule));
  ServerLog(Msg(msg::kBannerPurpose));
  if (run.workers > 1) {
    ServerLog("DBsweep spreads the documents of each database over up to " + std::to_string(run.workers) +
              " workers");
  }
  StatusLine(Msg(msg::kBegins));
  StatusLine(Msg(msg::kScanning));
  Console(Msg(msg::kScanning));

  if (run.mode == 1) {
    ScanLists();
  } else {
    ScanArguments();
  }

  Summary(std::chrono::steady_clock::now() - started);
  End();
  return NOERROR;
}
