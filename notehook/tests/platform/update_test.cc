// The note-update handler and the configuration read against the real
// platform: SQLite databases, shared-memory event queues, real ovshare
// registrations. The handler is called as the platform calls it, before the
// note is stored, and its effect on the note and the queues is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovshare/ovshare.h"
#include "platform/toolkit.h"
#include "platform_fixture.h"

namespace kd::notehook::testing {
namespace {

// Gives each test a fresh data directory, both event queues and an initialised hook whose
// configuration selects every database. Tests call the hook through Update, then look at the note
// and drain the queues. Since dir_ is a member, its files are removed only after TearDown has
// closed the platform.
class NotehookPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform comes up first: the queues and the configuration database that Configure writes
    // both need it.
    ASSERT_EQ(NotesInitDataDir(dir_.path().c_str(), kServer), NOERROR);
    ASSERT_EQ(EventQueueAlloc(kMailQueue), NOERROR);
    ASSERT_EQ(EventQueueAlloc(kRepQueue), NOERROR);
    Configure({ConfigDoc{.mode = "1"}});
  }
  void TearDown() override {
    // Registering -1 replaces whatever note a test left registered, so no later test meets a
    // guarded note. The hook and the queues go before NotesTerm, which ends the platform they use.
    ovs_mail_register(-1, "MAIL.BOX");
    ovs_rep_register(-1, " ");
    ovs_db_register(-1, " ");
    HookTerm(&vec_);
    EventQueueFree(kMailQueue);
    EventQueueFree(kRepQueue);
    NotesTerm();
  }

  // Writes the configuration and then initialises the hook again, because the settings are taken
  // over at initialisation. A test that changes the configuration in any other way has to call
  // HookInit itself. The vector is blanked first, so the check on NoteUpdate can pass only if
  // HookInit filled the slot.
  void Configure(const std::vector<ConfigDoc>& docs) {
    WriteConfig(docs);
    vec_ = NSFHOOKVECTOR{};
    ASSERT_EQ(HookInit(&vec_), NOERROR);
    ASSERT_EQ(vec_.NoteUpdate, &HookNoteUpdate);
  }

  // The hook's two calls of an update that goes through, as the platform
  // makes them: before the store, and after its commit.
  STATUS Update(const char* user, DBHANDLE hDB, NOTEID id, NOTEHANDLE hNote, WORD flags = 0) {
    // The flags go in by pointer, so the second call gets them as the first one left them.
    // NoteUpdated is skipped after a refusal. The note itself is not stored here; a test that
    // needs it on disk calls NSFNoteUpdate afterwards.
    const STATUS st = vec_.NoteUpdate(&vec_, user, nullptr, hDB, id, hNote, &flags);
    if (st == NOERROR) vec_.NoteUpdated(&vec_, user, nullptr, hDB, id, hNote, flags);
    return st;
  }

  // A stored document, so that it has a note ID of its own.
  NOTEID Store(NOTEHANDLE hNote) {
    EXPECT_EQ(NSFNoteUpdate(hNote, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(hNote, _NOTE_ID, &id);
    EXPECT_NE(id, 0u);
    return id;
  }

  DataDir dir_;
  NSFHOOKVECTOR vec_{};
};

TEST_F(NotehookPlatform, InitFillsItsSlotsAndLeavesThePlatformWords) {
  NSFHOOKVECTOR v{};
  // Only its address matters: it marks the two server words so that a write by HookInit would
  // show.
  int mine = 0;
  v.serverWords[0] = &mine;
  v.serverWords[1] = &mine;
  EXPECT_EQ(HookInit(&v), NOERROR);
  EXPECT_EQ(v.serverWords[0], &mine);
  EXPECT_EQ(v.serverWords[1], &mine);
  EXPECT_EQ(v.Term, &HookTerm);
  EXPECT_EQ(v.NoteOpen, &HookNoteOpen);
  EXPECT_EQ(v.NoteUpdate, &HookNoteUpdate);
  EXPECT_EQ(v.DbStampNotes, &HookDbStampNotes);
  EXPECT_EQ(v.NoteUpdated, &HookNoteUpdated);
  // Both calls carry null handles and still have to answer NOERROR, so neither of these two
  // handlers may depend on an open database or note.
  EXPECT_EQ(v.NoteOpen(&v, kUser, nullptr, NULLHANDLE, 1, NULLHANDLE, 0), NOERROR);
  EXPECT_EQ(v.DbStampNotes(&v, kUser, nullptr, NULLHANDLE, NULLHANDLE, "x", 1, nullptr, 0),
            NOERROR);
}

// Where a change is held, announced as mail, reported for replication, or
// let through untouched; every database is selected.
TEST_F(NotehookPlatform, EdgeCasesOfTheUpdatePath) {
  struct Case {
    const char* what;
    const char* path;
    const char* user;
    bool existing;   // stored before, so it has a note ID
    bool with_file;
    bool held;       // marks and a mail event
    bool reported;   // a replication event
  };
  // The pairs mark the borders of each rule. Name rules for the virus log and SMTP boxes hold at
  // the root only: "smtp.box" is skipped, "mtas\\smtp.box" is reported. Only the last extension
  // counts, so "work.tmp" is skipped and "work.tmp.nsf" is not. Without an attachment nothing
  // happens at all. New mail is held whoever writes it, existing mail only when someone other than
  // the server changes it, and outside the mail box the server's own changes are not reported.
  const Case cases[] = {
      {"the virus log at the root", "kdvlog.nsf", kUser, false, true, false, false},
      {"a virus log elsewhere", "logs\\kdvlog.nsf", kUser, false, true, false, true},
      {"a .tmp database", "work.tmp", kUser, false, true, false, false},
      {"a .tmp.nsf database", "work.tmp.nsf", kUser, false, true, false, true},
      {"a path without a dot", "nodot", kUser, false, true, false, true},
      {"new mail without attachment", "mail.box", kUser, false, false, false, false},
      {"new mail by a user", "mail.box", kUser, false, true, true, false},
      {"new mail by the server", "Mail.Box", kServer, false, true, true, false},
      // The change may be what brought the attachment: held again, under
      // the universal ID it has.
      {"existing mail changed by a user", "mail.box", kUser, true, true, true, false},
      {"existing mail changed by the server", "mail.box", kServer, true, true, false, false},
      {"existing mail without attachment changed", "mail.box", kUser, true, false, false, false},
      {"the SMTP box at the root", "smtp.box", kUser, false, true, false, false},
      {"an SMTP queue at the root", "smtpibwq.nsf", kUser, false, true, false, false},
      {"an SMTP box elsewhere", "mtas\\smtp.box", kUser, false, true, false, true},
      {"a user's document", "mail\\jdoe.nsf", kUser, false, true, false, true},
      {"a user's changed document", "mail\\jdoe.nsf", kUser, true, true, false, true},
      {"a document without attachment", "mail\\jdoe.nsf", kUser, false, false, false, false},
      {"the server's own document", "mail\\jdoe.nsf", kServer, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DBHANDLE hDB = OpenOrCreate(c.path);
    NOTEHANDLE hNote = NewDocument(hDB, c.with_file, dir_.path());
    // A note ID of 0 tells the hook that the note is new; a stored one passes its real ID.
    NOTEID id = c.existing ? Store(hNote) : 0;
    // Taken after Store, so any difference found later comes from the hook and not from the first
    // save.
    ORIGINATORID before = OidOf(hNote);

    EXPECT_EQ(Update(c.user, hDB, id, hNote), NOERROR);

    ORIGINATORID after = OidOf(hNote);
    // Both queues are emptied in every case, also where no event is expected, so that a stray
    // event fails its own case and does not reach the next one.
    std::vector<Event> mail = Drain(kMailQueue);
    std::vector<Event> rep = Drain(kRepQueue);
    EXPECT_EQ(HasItem(hNote, "RoutingState"), c.held);
    EXPECT_EQ(HasItem(hNote, "2beescanned"), c.held);
    if (c.held) {
      EXPECT_EQ(ItemText(hNote, "RoutingState"), "DEAD");
      if (c.existing) {
        // The hold is named afresh: its findings are logged anew.
        const std::string hold = ItemText(hNote, "2beescanned");
        // "2beescanned " is 12 characters with its blank, followed by 32 hexadecimal digits: 44 in
        // all.
        EXPECT_EQ(hold.size(), 12u + 32u) << hold;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(hold.rfind("2beescanned ", 0), 0u) << hold;
        EXPECT_EQ(hold.find_first_not_of("0123456789ABCDEF", 12), std::string::npos) << hold;
        EXPECT_EQ(UnidText(before), UnidText(after)) << "a changed mail keeps its universal ID";
      } else {
        EXPECT_EQ(ItemText(hNote, "2beescanned"), "2beescanned");
        EXPECT_NE(UnidText(before), UnidText(after)) << "a new held mail gets a new universal ID";
      }
      ASSERT_EQ(mail.size(), 1u);
      EXPECT_TRUE(mail[0].well_formed);
      // The event has to carry the ID as it is after the hook's change. With the earlier one, a
      // reader would look for a new mail under an ID that it is never stored with.
      EXPECT_EQ(mail[0].text, UnidText(after));
      EXPECT_EQ(mail[0].record_len, mail[0].text.size() + 3);
      // Stored, the mail is found under the announced universal ID.
      EXPECT_EQ(NSFNoteUpdate(hNote, 0), NOERROR);
      UNID unid{after.File, after.Note};
      NOTEHANDLE found = NULLHANDLE;
      EXPECT_EQ(NSFNoteOpenByUNID(hDB, &unid, 0, &found), NOERROR);
      if (found != NULLHANDLE) kd::tk::CloseNoteQuietly(found);
    } else {
      EXPECT_EQ(UnidText(before), UnidText(after));
      EXPECT_TRUE(mail.empty());
    }
    if (c.reported) {
      ASSERT_EQ(rep.size(), 1u);
      EXPECT_TRUE(rep[0].well_formed);
      char canonical[MAXPATH] = {};
      ASSERT_EQ(NSFDbPathGet(hDB, canonical, nullptr), NOERROR);
      // The path is compared with the platform's own form of it, not with the table's spelling,
      // since the two may differ.
      EXPECT_EQ(rep[0].text, UnidText(after) + ";" + canonical);
    } else {
      EXPECT_TRUE(rep.empty());
    }
    kd::tk::CloseNoteQuietly(hNote);
    kd::tk::CloseDbQuietly(hDB);
  }
}

// The hook runs in users' processes too (the nsf tool under --user): the
// server is the one of the settings, not the process's own user; only
// without a setting does the process's user count as the server.
TEST_F(NotehookPlatform, ServerNameComesFromTheSettings) {
  struct Case {
    const char* what;
    bool ini_names_server;
    const char* process_user;
    const char* changed_by;
    bool reported;
  };
  // In the first two rows the setting makes kServer the server although the process runs as kUser,
  // so the user's change is reported. In the last two the process's user takes that place, and the
  // same change by kUser goes unreported while one by kServer is reported.
  const Case cases[] = {
      {"a user's process, the user changes", true, kUser, kUser, true},
      {"a user's process, the server changes", true, kUser, kServer, false},
      {"no setting: the process's user is the server", false, kUser, kUser, false},
      {"no setting: others are not", false, kUser, kServer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The platform is taken down before notes.ini is rewritten, so that the next start reads the
    // new settings.
    HookTerm(&vec_);
    NotesTerm();
    {
      // Opening the stream empties the file, so a row without a server name leaves no setting
      // behind. The enclosing block closes the file before the platform starts and reads it.
      std::ofstream ini(dir_.path() + "/notes.ini");
      if (c.ini_names_server) ini << "ServerName=" << kServer << "\n";
    }
    ASSERT_EQ(NotesInitDataDir(dir_.path().c_str(), c.process_user), NOERROR);
    // Allocated anew because the platform was restarted; the cases look at replication events
    // alone.
    ASSERT_EQ(EventQueueAlloc(kRepQueue), NOERROR);
    Configure({ConfigDoc{.mode = "1"}});
    DBHANDLE hDB = OpenOrCreate("mail\\jdoe.nsf");
    NOTEHANDLE hNote = NewDocument(hDB, true, dir_.path());
    EXPECT_EQ(Update(c.changed_by, hDB, 0, hNote), NOERROR);
    EXPECT_EQ(Drain(kRepQueue).size(), c.reported ? 1u : 0u);
    kd::tk::CloseNoteQuietly(hNote);
    kd::tk::CloseDbQuietly(hDB);
  }
}

TEST_F(NotehookPlatform, OnlyDocumentsAreLookedAt) {
  DBHANDLE hDB = OpenOrCreate("mail.box");
  NOTEHANDLE hNote = NewDocument(hDB, true, dir_.path());
  // Apart from its class this note is the "new mail by a user" case, which is held. What differs
  // in the outcome is therefore due to the class alone.
  WORD form_class = NOTE_CLASS_FORM;
  NSFNoteSetInfo(hNote, _NOTE_CLASS, &form_class);
  EXPECT_EQ(Update(kUser, hDB, 0, hNote), NOERROR);
  EXPECT_FALSE(HasItem(hNote, "RoutingState"));
  EXPECT_TRUE(Drain(kMailQueue).empty());
  kd::tk::CloseNoteQuietly(hNote);
  kd::tk::CloseDbQuietly(hDB);
}

// The guard of the notes that the scan tasks have registered in ovshare.
TEST_F(NotehookPlatform, GuardOfRegisteredNotes) {
  enum Task { kNone, kMail, kRep, kDb };
  struct Case {
    const char* what;
    Task task;
    const char* path;
    bool deletion;
    const char* user;
    STATUS want;
  };
  // The rows give this matrix. Deleting a note of the replication or database task is refused even
  // to the server, while the mail task's note may be deleted by the server. Changing a note of the
  // mail or replication task is refused to a user and allowed to the server. A change to the
  // database task's note passes also for a user.
  const Case cases[] = {
      {"mail task deletes its mail", kMail, "mail.box", true, kServer, NOERROR},
      {"a user deletes a note of the replication task", kRep, "mail\\jdoe.nsf", true, kUser,
       ERR_HOOK_REFUSED},
      {"the server deletes a note of the replication task", kRep, "mail\\jdoe.nsf", true,
       kServer, ERR_HOOK_REFUSED},
      {"deleting a note of the database task", kDb, "apps\\crm.nsf", true, kServer,
       ERR_HOOK_REFUSED},
      {"a user changes the held mail", kMail, "mail.box", false, kUser, ERR_HOOK_REFUSED},
      {"the server changes the held mail", kMail, "mail.box", false, kServer, NOERROR},
      {"a user changes the replication task's note", kRep, "mail\\jdoe.nsf", false, kUser,
       ERR_HOOK_REFUSED},
      {"the server changes the replication task's note", kRep, "mail\\jdoe.nsf", false, kServer,
       NOERROR},
      {"a user changes the database task's note", kDb, "apps\\crm.nsf", false, kUser, NOERROR},
      {"nothing registered, a user deletes", kNone, "mail\\jdoe.nsf", true, kUser, NOERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DBHANDLE hDB = OpenOrCreate(c.path);
    // Without an attachment the update neither holds nor reports the note, so the status returned
    // depends on the guard alone.
    NOTEHANDLE hNote = NewDocument(hDB, false, dir_.path());
    NOTEID id = Store(hNote);
    char canonical[MAXPATH] = {};
    ASSERT_EQ(NSFDbPathGet(hDB, canonical, nullptr), NOERROR);
    int32_t sid = static_cast<int32_t>(id);
    switch (c.task) {
      case kMail:
        // Registered in upper case while the database is opened as "mail.box": the user's change
        // is refused only if the two spellings count as the same database.
        ovs_mail_register(sid, "MAIL.BOX");  // as the mail task registers
        break;
      case kRep:
        ovs_rep_register(sid, canonical);
        break;
      case kDb:
        ovs_db_register(sid, canonical);
        break;
      case kNone:
        break;
    }
    WORD flags = c.deletion ? UPDATE_DELETED : 0;
    // A deletion comes without a note handle, so the guard has to decide from the database and the
    // note ID.
    EXPECT_EQ(Update(c.user, hDB, id, c.deletion ? NULLHANDLE : hNote, flags), c.want);
    // Another note of the same database is never guarded.
    EXPECT_EQ(Update(c.user, hDB, id + 4, c.deletion ? NULLHANDLE : hNote, flags), NOERROR);
    ovs_mail_register(-1, "MAIL.BOX");
    ovs_rep_register(-1, " ");
    ovs_db_register(-1, " ");
    kd::tk::CloseNoteQuietly(hNote);
    kd::tk::CloseDbQuietly(hDB);
  }
}

// The server log's lines, as the platform writes them.
std::vector<std::string> LogLines(const DataDir& dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir.path() + "/keldor.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A new mail whose event cannot be posted: held for the sweep unless the
// site asks for the old release, and one log line that says which case it
// is and what became of the mail. A posted event writes no line.
TEST_F(NotehookPlatform, MailThatCannotBeAnnounced) {
  enum Queue { kPosted, kNoQueue, kFull };
  struct Case {
    const char* what;
    Queue queue;
    bool release_setting;  // notes.ini MailReleaseUnscanned=1
    bool routing_hold;     // RoutingState "DEAD" stays
    const char* line;      // the log line written, none when null
  };
  // The release setting matters only when posting fails: "posted, release set" keeps its hold and
  // writes nothing. For a failed post the setting chooses between held and released, and the state
  // of the queue chooses the reason given in the line. The texts are compared in full, so a
  // changed wording in the hook has to be changed here too.
  const Case cases[] = {
      {"posted", kPosted, false, true, nullptr},
      {"posted, release set", kPosted, true, true, nullptr},
      {"no queue", kNoQueue, false, true,
       "Keldor Notes: mail held for the mail task's sweep: the event queue MAIL_EVENT_QUEUE is "
       "not allocated (the mail task is not running)"},
      {"no queue, release set", kNoQueue, true, false,
       "Keldor Notes: Deleting field routingstate in maildocument, mail released unscanned "
       "(MailReleaseUnscanned=1), because the event queue MAIL_EVENT_QUEUE is not allocated "
       "(the mail task is not running)"},
      {"queue full", kFull, false, true,
       "Keldor Notes: mail held for the mail task's sweep: the event queue MAIL_EVENT_QUEUE is "
       "full. Please increase server performance."},
      {"queue full, release set", kFull, true, false,
       "Keldor Notes: Deleting field routingstate in maildocument because eventqueue is full. "
       "Please increase server performance."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OSSetEnvironmentVariable("MailReleaseUnscanned", c.release_setting ? "1" : nullptr),
              NOERROR);
    Configure({ConfigDoc{.mode = "1"}});
    // Read when the hook initialises, not on each update.
    ASSERT_EQ(OSSetEnvironmentVariable("MailReleaseUnscanned", c.release_setting ? nullptr : "1"),
              NOERROR);

    size_t filled = 0;
    if (c.queue == kFull) {
      // A whole record of four bytes: the length 1 with its low byte first, the text "x" and the
      // terminating zero.
      const unsigned char filler[] = {1, 0, 'x', 0};
      const TIMEDATE no_time = {{0, 0}};
      // Puts fillers until the queue takes no more; `filled` counts those that went in.
      while (EventQueuePut(kMailQueue, nullptr, EVT_MISC, SEV_NORMAL, &no_time, TYPE_TEXT,
                           sizeof filler, filler) == NOERROR) {
        // An upper bound, so that a queue that never reports itself full fails the test instead of
        // looping forever.
        ASSERT_LT(++filled, 100000u);
      }
    } else if (c.queue == kNoQueue) {
      EventQueueFree(kMailQueue);
    }
    // Taken after Configure and the filling, so that only lines written from here on count as new.
    const std::vector<std::string> before = LogLines(dir_);

    DBHANDLE hDB = OpenOrCreate("mail.box");
    NOTEHANDLE hNote = NewDocument(hDB, true, dir_.path());
    EXPECT_EQ(Update(kUser, hDB, 0, hNote), NOERROR);
    EXPECT_EQ(HasItem(hNote, "RoutingState"), c.routing_hold);
    if (c.routing_hold) {
      EXPECT_EQ(ItemText(hNote, "RoutingState"), "DEAD");
    }
    // The mark stays in every case: a release takes away RoutingState and nothing else of the two
    // items.
    EXPECT_EQ(ItemText(hNote, "2beescanned"), "2beescanned");

    const std::vector<std::string> after = LogLines(dir_);
    if (c.line == nullptr) {
      EXPECT_EQ(after.size(), before.size());
    } else {
      ASSERT_EQ(after.size(), before.size() + 1);
      const std::string& got = after.back();
      const std::string want = c.line;
      // Behind the time stamp the line is the text alone: no status text
      // added, nothing of another case's line.
      EXPECT_TRUE(got.ends_with(" " + want)) << got;
      // The first "Keldor Notes:" in the line has to be the one that starts the wanted text.
      // Together with the test of the ending, this rules out a second message in front of it on
      // the same line.
      EXPECT_EQ(got.find("Keldor Notes:"), got.size() - want.size()) << got;
    }
    kd::tk::CloseNoteQuietly(hNote);
    kd::tk::CloseDbQuietly(hDB);

    if (c.queue == kNoQueue) {
      // The queue is put back for the next case and for TearDown, which frees it.
      ASSERT_EQ(EventQueueAlloc(kMailQueue), NOERROR);
    } else {
      // In a full queue only the fillers are found, which shows that the mail's event did not get
      // in. Otherwise there is exactly the one event. Draining also leaves the queue empty for the
      // next case.
      EXPECT_EQ(Drain(kMailQueue).size(), c.queue == kFull ? filled : 1u);
    }
  }
  (void)OSSetEnvironmentVariable("MailReleaseUnscanned", nullptr);
}

// The selection as read from kdconf.nsf, for a user's change of a document
// with an attachment in the database `path`.
TEST_F(NotehookPlatform, SelectionFromTheConfiguration) {
  std::vector<std::string> long_list;
  // Entries run from db0.nsf to db1099.nsf, more than the 1024 that are used. Counting from zero,
  // db1023.nsf is the last that counts and db1024.nsf the first that does not.
  for (int i = 0; i < 1100; ++i) long_list.push_back("db" + std::to_string(i) + ".nsf");
  struct Case {
    const char* what;
    std::vector<ConfigDoc> docs;
    const char* path;
    bool reported;
  };
  // Mode 1 reports every database, mode 2 the listed ones, mode 3 all but the listed ones; only
  // the first character counts, so "23x" acts as 2. Mode 3 without the list item reports nothing,
  // but with an empty item it excludes nothing and reports. An entry ends at '[' or '-':
  // "mail\\jdoe.nsf[Main]" lists "mail\\jdoe.nsf", and "mail\\a-b.nsf" lists "mail\\a". Names
  // match in any case. The entry after an over-long one still counts, so "mail\\x.nsf" stays
  // excluded there.
  const std::vector<Case> cases = {
      {"mode 1 without a list", {{.mode = "1"}}, "mail\\x.nsf", true},
      {"mode 2 without a list", {{.mode = "2"}}, "mail\\x.nsf", false},
      {"mode 3 without a list", {{.mode = "3"}}, "mail\\x.nsf", false},
      {"mode 3 with an empty list", {{.mode = "3", .has_list = true}}, "mail\\x.nsf", true},
      {"mode 2 with an empty list", {{.mode = "2", .has_list = true}}, "mail\\x.nsf", false},
      {"a longer mode text beginning with 2",
       {{.mode = "23x", .has_list = true, .list = {"mail\\jdoe.nsf[Main]"}}},
       "MAIL\\JDOE.NSF",
       true},
      {"mode 2, not listed",
       {{.mode = "2", .has_list = true, .list = {"mail\\jdoe.nsf[Main]"}}},
       "mail\\other.nsf",
       false},
      {"mode 3, the dash cut leaves the listed name",
       {{.mode = "3", .has_list = true, .list = {"mail\\a-b.nsf"}}},
       "mail\\a",
       false},
      {"mode 3, the whole name with a dash is not listed",
       {{.mode = "3", .has_list = true, .list = {"mail\\a-b.nsf"}}},
       "mail\\a-b.nsf",
       true},
      {"an unknown mode", {{.mode = "x"}}, "mail\\x.nsf", false},
      {"no mode item", {{}}, "mail\\x.nsf", false},
      {"form name in other case", {{.form = "replicationCONFIGURATION", .mode = "1"}},
       "mail\\x.nsf", true},
      {"another form is ignored", {{.form = "MailConfiguration", .mode = "1"}}, "mail\\x.nsf",
       false},
      {"the 1024th entry counts", {{.mode = "2", .has_list = true, .list = long_list}},
       "db1023.nsf", true},
      {"the 1025th entry does not", {{.mode = "2", .has_list = true, .list = long_list}},
       "db1024.nsf", false},
      {"an over-long entry is cut, not overrun",
       {{.mode = "3", .has_list = true, .list = {std::string(1000, 'a'), "mail\\x.nsf"}}},
       "mail\\x.nsf",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the documents of the row before and reads them in again, so no selection carries
    // over.
    Configure(c.docs);
    DBHANDLE hDB = OpenOrCreate(c.path);
    NOTEHANDLE hNote = NewDocument(hDB, true, dir_.path());
    EXPECT_EQ(Update(kUser, hDB, 0, hNote), NOERROR);
    EXPECT_EQ(Drain(kRepQueue).size(), c.reported ? 1u : 0u);
    kd::tk::CloseNoteQuietly(hNote);
    kd::tk::CloseDbQuietly(hDB);
  }
}

TEST_F(NotehookPlatform, WithoutConfigurationMailIsStillHeldAndNothingReported) {
  ::testing::internal::CaptureStdout();
  // An empty list leaves no kdconf.nsf at all. Configure still expects NOERROR, so a missing
  // configuration must not stop the hook from initialising.
  Configure({});
  std::string out = ::testing::internal::GetCapturedStdout();
  // The message belongs in the server log and not on standard output. Both checks search for the
  // text exactly as the hook writes it, so they have to change together with it; otherwise this
  // first one would pass without testing anything.
  EXPECT_EQ(out.find("Could not open databse"), std::string::npos) << out;
  std::ifstream log(dir_.path() + "/keldor.log");
  std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find("Could not open databse kdconf.nsf"), std::string::npos) << lines;

  DBHANDLE hBox = OpenOrCreate("mail.box");
  NOTEHANDLE hMail = NewDocument(hBox, true, dir_.path());
  EXPECT_EQ(Update(kUser, hBox, 0, hMail), NOERROR);
  EXPECT_EQ(ItemText(hMail, "RoutingState"), "DEAD");
  // Holding mail does not depend on the selection, so the event is posted as usual.
  EXPECT_EQ(Drain(kMailQueue).size(), 1u);

  DBHANDLE hDB = OpenOrCreate("mail\\jdoe.nsf");
  NOTEHANDLE hDoc = NewDocument(hDB, true, dir_.path());
  EXPECT_EQ(Update(kUser, hDB, 0, hDoc), NOERROR);
  // With no configuration no database counts as selected, so a change that mode 1 would report
  // passes in silence.
  EXPECT_TRUE(Drain(kRepQueue).empty());
  kd::tk::CloseNoteQuietly(hMail);
  kd::tk::CloseNoteQuietly(hDoc);
  kd::tk::CloseDbQuietly(hBox);
  kd::tk::CloseDbQuietly(hDB);
}

// Many threads at once: every event names exactly the document of its
// call; no text is mixed with another call's.
TEST_F(NotehookPlatform, ConcurrentCallsKeepTheirEventsApart) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::set<std::string> expected;
  std::vector<std::vector<NOTEHANDLE>> notes(kThreads);
  std::vector<DBHANDLE> dbs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    dbs[t] = OpenOrCreate("mail\\user" + std::to_string(t) + ".nsf");
    char canonical[MAXPATH] = {};
    ASSERT_EQ(NSFDbPathGet(dbs[t], canonical, nullptr), NOERROR);
    for (int i = 0; i < kPerThread; ++i) {
      // All 80 notes are made here on one thread, since NewDocument rewrites a shared scratch
      // file. Only the hook calls run in parallel.
      NOTEHANDLE h = NewDocument(dbs[t], true, dir_.path());
      notes[t].push_back(h);
      // The ID may be taken before the call because a reported document keeps its universal ID;
      // for a new held mail this would name the wrong one.
      expected.insert(UnidText(OidOf(h)) + ";" + canonical);
    }
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value: the loop goes on changing it while the threads run. The rest is
    // shared by reference and outlives them, because they are joined below.
    threads.emplace_back([&, t] {
      for (NOTEHANDLE h : notes[t]) {
        WORD flags = 0;
        // All threads pass the same vector but each uses its own database and notes, so a mixed
        // text would have to come from state shared inside the hook. Refusals are counted in an
        // atomic and checked after the join.
        if (HookNoteUpdate(&vec_, kUser, nullptr, dbs[t], 0, h, &flags) != NOERROR) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  std::set<std::string> got;
  // Read only after all threads are done. The order in which their events arrive is not fixed, so
  // both sides are compared as sets.
  for (const Event& e : Drain(kRepQueue)) {
    EXPECT_TRUE(e.well_formed);
    got.insert(e.text);
  }
  EXPECT_EQ(got, expected);
  for (int t = 0; t < kThreads; ++t) {
    // The notes are closed before the database that they belong to.
    for (NOTEHANDLE h : notes[t]) kd::tk::CloseNoteQuietly(h);
    kd::tk::CloseDbQuietly(dbs[t]);
  }
}

}  // namespace
}  // namespace kd::notehook::testing
