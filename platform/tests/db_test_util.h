// db_test_util.h - a fresh data directory per test, with the platform
// initialised on it, and small helpers over the database calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/notes.h"

namespace dbtest {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kd_dbtest_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WriteFile("notes.ini", "ServerName=Alpha/Keldor\n");
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Tester"), NOERROR);
  }
  void TearDown() override {
    NotesTerm();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void WriteFile(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  DBHANDLE CreateOpen(const char* path) {
    EXPECT_EQ(NSFDbCreate(path, DBCLASS_NOTEFILE, FALSE), NOERROR);
    DBHANDLE h = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen(path, &h), NOERROR);
    return h;
  }
  // Stores a new document with a Form and a Subject; answers its note ID.
  NOTEID AddDoc(DBHANDLE hDB, const char* form, const char* subject) {
    NOTEHANDLE h = NULLHANDLE;
    EXPECT_EQ(NSFNoteCreate(hDB, &h), NOERROR);
    EXPECT_EQ(NSFItemSetText(h, "Form", form, MAXWORD), NOERROR);
    EXPECT_EQ(NSFItemSetText(h, "Subject", subject, MAXWORD), NOERROR);
    EXPECT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(h, _NOTE_ID, &id);
    EXPECT_EQ(NSFNoteClose(h), NOERROR);
    return id;
  }
  std::string dir_;
};

}  // namespace dbtest
