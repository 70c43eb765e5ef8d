// scan_env.h - the test world of the scan services: one data directory per
// test program (the platform is initialised once), the engine started from
// its own directory holding the sample pattern set and the catalogue, and a
// fixture that gives each test fresh databases and directories.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/scanstate.h"
#include "fixtures/scan_fixtures.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "scanbridge/scanbridge.h"

// The engine library initialises the crypto library once per process and
// never frees what that allocates; that is no leak of ours.
extern "C" __attribute__((used, visibility("default"))) inline const char*
__lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace kd::scantest {

inline fixtures::TempDir*& Root() {
  static fixtures::TempDir* root = nullptr;
  return root;
}
inline std::string DataDir() { return Root()->Sub("data"); }
inline constexpr const char* kUser = "Scan Server/Keldor";

inline std::string SharePath(const std::string& name) {
  return std::string(KELDOR_BIN) + "/../share/" + name;
}

inline bool CopyFile(const std::string& from, const std::string& to) {
  std::string bytes = fixtures::ReadFile(from);
  return !bytes.empty() && fixtures::WriteFile(to, bytes);
}

class ScanEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    Root() = new fixtures::TempDir("keldor-scan");
    ASSERT_FALSE(Root()->path().empty());
    std::string engine = Root()->Sub("engine");
    ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(engine.c_str(), 0700), 0);
    ASSERT_TRUE(CopyFile(SharePath("patterns/sgt$pkg.001"), engine + "/sgt$pkg.001"))
        << "sample pattern set missing under " << SharePath("patterns");
    CopyFile(SharePath("messages.bin"), engine + "/messages.bin");
    // The engine and the catalogue read the current directory; the data
    // directory is elsewhere, so database files never stir the pattern
    // watcher.
    ASSERT_EQ(::chdir(engine.c_str()), 0);
    ASSERT_EQ(NotesInitDataDir(DataDir().c_str(), kUser), 0);
    ASSERT_GE(scan_init(), 0);
  }
  void TearDown() override {
    scan_terminate();
    NotesTerm();
    delete Root();
    Root() = nullptr;
  }
};

// Each test: a document database, an empty kdvlog.nsf, and its own
// temporary and quarantine directories.
class ScanTest : public testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    ++serial;
    db_name_ = "scan" + std::to_string(serial) + ".nsf";
    temp_ = DataDir() + "/TEMP" + std::to_string(serial) + "/";
    dirty_ = DataDir() + "/DIRTY" + std::to_string(serial) + "/";
    staging_ = DataDir() + "/STAGE" + std::to_string(serial);
    ASSERT_EQ(::mkdir(temp_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dirty_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(staging_.c_str(), 0700), 0);
    ASSERT_EQ(NSFDbCreate(db_name_.c_str(), DBCLASS_NOTEFILE, FALSE), 0);
    ASSERT_EQ(NSFDbOpen(db_name_.c_str(), &db_), 0);
    (void)NSFDbDelete("kdvlog.nsf");
    ASSERT_EQ(NSFDbCreate("kdvlog.nsf", DBCLASS_NOTEFILE, FALSE), 0);
    UseProfile(scan::kDatabaseProfile);
  }
  void TearDown() override {
    scan::ReleaseFindings();
    CloseNote();
    if (db_ != NULLHANDLE) kd::tk::CloseDbQuietly(db_);
  }

  void UseProfile(const scan::ScanProfile& p) {
    scan::StartTask(p);
    scan::ScanState& st = scan::State();
    st.settings = config::TaskSettings{};
    st.messages_user_group = "";
    scan::CopyText(st.temp_dir, sizeof st.temp_dir, temp_.c_str());
    scan::CopyText(st.quarantine_dir, sizeof st.quarantine_dir, dirty_.c_str());
    scan::CopyText(st.server_name, sizeof st.server_name, "Start Server/Keldor");
    scan::CopyText(st.db_path, sizeof st.db_path, "mail\\jdoe.nsf");
    scan::CopyText(st.db_name, sizeof st.db_name, "John's mail");
  }

  // A new document (Form "Memo", a text Body) to add attachments to.
  NOTEHANDLE NewNote() {
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteCreate(db_, &n), 0);
    EXPECT_EQ(NSFItemSetText(n, "Form", "Memo", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Subject", "Offer", MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Body", "Hello", MAXWORD), NOERROR);
    return n;
  }

  // Saves a new note, closes it and opens it again as a task would, taking
  // the document up in the scan state.
  NOTEID SaveAndOpen(NOTEHANDLE n) {
    EXPECT_EQ(NSFNoteUpdate(n, 0), 0);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    kd::tk::CloseNoteQuietly(n);
    Open(id);
    return id;
  }

  void Open(NOTEID id) {
    CloseNote();
    ASSERT_EQ(NSFNoteOpen(db_, id, 0, &note_), 0);
    id_ = id;
    WORD build = 0;
    ASSERT_EQ(NSFDbGetBuildVersion(db_, &build), NOERROR);
    scan::BeginDocument(db_, note_, id);
    scan::State().build_version = build;
  }

  void CloseNote() {
    if (note_ != NULLHANDLE) kd::tk::CloseNoteQuietly(note_);
    note_ = NULLHANDLE;
  }

  // The stored document as it is on disk now.
  std::vector<std::string> StoredAttachments() {
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteOpen(db_, id_, 0, &n), 0);
    std::vector<std::string> names = fixtures::AttachmentNames(n);
    kd::tk::CloseNoteQuietly(n);
    return names;
  }

  std::string Temp(const std::string& name) const { return temp_ + name; }
  // A file of the embedded-object scan's private work directory.
  static std::string Work(const std::string& name) {
    return std::string(kd::scan::State().work_dir) + name;
  }

  std::string db_name_;
  std::string temp_;
  std::string dirty_;
  std::string staging_;
  DBHANDLE db_ = NULLHANDLE;
  NOTEHANDLE note_ = NULLHANDLE;
  NOTEID id_ = 0;
};

// Note IDs of the documents of a database, in search order.
inline STATUS CollectId(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) {
    static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  }
  return 0;
}

inline std::vector<NOTEID> NotesOf(const char* dbPath, const char* form = nullptr) {
  std::vector<NOTEID> ids;
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(dbPath, &db) != 0) return ids;
  FORMULAHANDLE f = NULLHANDLE;
  std::string text = form ? std::string("Form=\"") + form + "\"" : std::string("@All");
  WORD len = 0;
  STATUS ce = 0;
  WORD l1, l2, l3, l4;
  if (form != nullptr && NSFFormulaCompile(nullptr, 0, text.c_str(), static_cast<WORD>(text.size()),
                                           &f, &len, &ce, &l1, &l2, &l3, &l4) != 0) {
    kd::tk::CloseDbQuietly(db);
    return ids;
  }
  EXPECT_EQ(NSFSearch(db, f, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, CollectId, &ids, nullptr),
            NOERROR);
  if (f != NULLHANDLE) kd::tk::FreeQuietly(f);
  kd::tk::CloseDbQuietly(db);
  return ids;
}

}  // namespace kd::scantest
