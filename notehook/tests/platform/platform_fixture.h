// platform_fixture.h - a fresh data directory with the real platform, the
// hook initialised by hand (no NSF_HOOKS, so the platform itself never
// calls it), and helpers that create databases and notes and read events.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "notehook/notehook.h"
#include "platform/notes.h"
#include "platform/nsfhook.h"
#include "platform/toolkit.h"

namespace kd::notehook::testing {

inline constexpr const char kServer[] = "Keldor/Server";
inline constexpr const char kUser[] = "Jane Doe/Org";
inline constexpr const char kMailQueue[] = "MAIL_EVENT_QUEUE";
inline constexpr const char kRepQueue[] = "REP_EVENT_QUEUE";

// One event as a reader finds it: the record's text, checked against its
// length word and terminating zero.
struct Event {
  // Stays empty, with well_formed false, when the block is too short for its record, so a damaged
  // event still shows up as an entry of its own.
  std::string text;
  size_t record_len = 0;
  bool well_formed = false;
};

// Owns one temporary directory for the life of the object. The platform has to be shut down before
// this is destroyed, since the destructor removes the whole tree with the databases and the log in
// it.
class DataDir {
 public:
  DataDir() {
    // mkdtemp writes the chosen name over the six X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/notehook-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
    std::ofstream ini(path_ + "/notes.ini");
    ini << "ServerName=" << kServer << "\nDomain=Keldor\n";
  }
  ~DataDir() {
    // With an error code passed in, a failed removal is ignored instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Every line of every file of the directory that holds `needle`.
  int CountLinesWith(const std::string& needle) const {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        // Counts lines, not hits: a line that holds the needle twice adds one.
        if (line.find(needle) != std::string::npos) ++n;
      }
    }
    return n;
  }

 private:
  std::string path_;
};

// Tries to open before it creates, so a database made earlier in the same test keeps its notes.
// The caller closes the handle.
inline DBHANDLE OpenOrCreate(const std::string& path) {
  DBHANDLE h = NULLHANDLE;
  if (NSFDbOpen(path.c_str(), &h) == NOERROR) return h;
  // Directories of a database path are made first, as the file lies.
  std::string rel = path;
  // "MAIL\\JDOE.NSF" becomes "mail/jdoe.nsf", so the directory made below is "mail". The cast to
  // unsigned char keeps tolower defined for bytes above 127.
  for (char& c : rel) {
    if (c == '\\') c = '/';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  auto slash = rel.rfind('/');
  if (slash != std::string::npos) {
    std::filesystem::create_directories(std::string(OSGetDataDirectory()) + "/" +
                                        rel.substr(0, slash));
  }
  EXPECT_EQ(NSFDbCreate(path.c_str(), DBCLASS_NOTEFILE, FALSE), NOERROR) << path;
  EXPECT_EQ(NSFDbOpen(path.c_str(), &h), NOERROR) << path;
  return h;
}

// A new document; with an attachment when asked.
inline NOTEHANDLE NewDocument(DBHANDLE hDB, bool with_file, const std::string& scratch) {
  // The note is returned unsaved, so it has no stored note ID yet; the caller stores it if needed
  // and closes it.
  NOTEHANDLE hNote = NULLHANDLE;
  EXPECT_EQ(NSFNoteCreate(hDB, &hNote), NOERROR);
  EXPECT_EQ(NSFItemSetText(hNote, "Form", "Memo", MAXWORD), NOERROR);
  EXPECT_EQ(NSFItemSetText(hNote, "Subject", "hello", MAXWORD), NOERROR);
  if (with_file) {
    std::string file = scratch + "/attach.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is attached. Each call rewrites the same scratch file, so calls must not overlap.
    std::ofstream(file) << "attachment body\n";
    EXPECT_EQ(NSFNoteAttachFile(hNote, "$File", 5, file.c_str(), "attach.txt", COMPRESS_NONE),
              NOERROR);
  }
  return hNote;
}

inline bool HasItem(NOTEHANDLE hNote, const char* name) {
  return NSFItemInfo(hNote, name, static_cast<WORD>(strlen(name)), nullptr, nullptr, nullptr,
                     nullptr) == NOERROR;
}

inline std::string ItemText(NOTEHANDLE hNote, const char* name) {
  char buf[512] = {};
  NSFItemGetText(hNote, name, buf, sizeof buf);
  return buf;
}

inline ORIGINATORID OidOf(NOTEHANDLE hNote) {
  ORIGINATORID oid;
  memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  return oid;
}

// Four decimal words, the File pair before the Note pair: 1, 2 and 3, 4 give "1;2;3;4". This is
// the order of an event's text, so the two can be compared as strings.
inline std::string UnidText(const ORIGINATORID& o) {
  std::ostringstream s;
  s << o.File.Innards[0] << ';' << o.File.Innards[1] << ';' << o.Note.Innards[0] << ';'
    << o.Note.Innards[1];
  return s.str();
}

// Takes every waiting event of a queue.
inline std::vector<Event> Drain(const char* queue) {
  std::vector<Event> out;
  for (;;) {
    DHANDLE hEvent = NULLHANDLE;
    // Any status but NOERROR ends the loop, so an empty result does not tell an empty queue from a
    // failed read.
    if (EventQueueGet(queue, &hEvent) != NOERROR) break;
    DWORD size = 0;
    EXPECT_EQ(OSMemGetSize(hEvent, &size), NOERROR);
    const auto* block = static_cast<const unsigned char*>(OSLockObject(hEvent));
    Event e;
    // The 3 is the smallest record: two length bytes and the terminating zero of an empty text.
    if (block != nullptr && size >= EVENT_DATA_OFFSET + 3) {
      const unsigned char* rec = block + EVENT_DATA_OFFSET;
      // Low byte first: the bytes 0x02 0x01 mean 258. The check below then needs 261 bytes behind
      // the header before anything of the text is touched.
      size_t n = rec[0] | (rec[1] << 8);
      if (EVENT_DATA_OFFSET + n + 3 <= size) {
        e.text.assign(reinterpret_cast<const char*>(rec + 2), n);
        e.record_len = n + 3;
        e.well_formed = rec[2 + n] == 0;
      }
    }
    OSUnlockObject(hEvent);
    kd::tk::FreeQuietly(hEvent);
    out.push_back(e);
  }
  return out;
}

// Replaces every document of kdconf.nsf by the given ones.
struct ConfigDoc {
  const char* form = "ReplicationConfiguration";
  const char* mode = nullptr;            // SelectReplication, absent when null
  // Kept apart from `list` so that an item that is present but empty can be told from one that is
  // absent; the hook treats the two differently.
  bool has_list = false;                 // DBSelectList present
  std::vector<std::string> list = {};
};

inline void WriteConfig(const std::vector<ConfigDoc>& docs) {
  (void)NSFDbDelete("kdconf.nsf");
  // With no documents the database stays deleted, which is how a test gets a missing
  // configuration.
  if (docs.empty()) return;
  DBHANDLE hDB = OpenOrCreate("kdconf.nsf");
  for (const ConfigDoc& d : docs) {
    NOTEHANDLE hNote = NULLHANDLE;
    ASSERT_EQ(NSFNoteCreate(hDB, &hNote), NOERROR);
    ASSERT_EQ(NSFItemSetText(hNote, "Form", d.form, MAXWORD), NOERROR);
    if (d.mode != nullptr) {
      ASSERT_EQ(NSFItemSetText(hNote, "SelectReplication", d.mode, MAXWORD), NOERROR);
    }
    if (d.has_list) {
      std::vector<const char*> texts;
      // The pointers refer to the strings inside `d.list`, which stay unchanged until the item is
      // written.
      for (const std::string& s : d.list) texts.push_back(s.c_str());
      ASSERT_EQ(NSFItemSetTextList(hNote, "DBSelectList", texts.data(),
                                   static_cast<WORD>(texts.size())),
                NOERROR);
    }
    ASSERT_EQ(NSFNoteUpdate(hNote, 0), NOERROR);
    kd::tk::CloseNoteQuietly(hNote);
  }
  kd::tk::CloseDbQuietly(hDB);
}

}  // namespace kd::notehook::testing
