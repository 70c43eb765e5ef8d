// Tests of the configuration loader on real kdconf.nsf databases made
// through the platform and with the nsf tool.
#include "common/config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/toolkit.h"

// Checks the configuration loader from the decoding of single switches to loads that fail.
// ConfigTest starts the platform on a temporary data directory, Doc stores documents there, and
// Load selects a task and fills the one global record, which the tests then read through Config().
// ConfigFailureTest adds ways to damage the database and to read newly logged lines. Its tests
// call SelectTask once and LoadConfiguration repeatedly, because what counts there is the state
// kept from one load to the next.
KD_EXPORT_PRINT_FIELDS()

namespace {

namespace fs = std::filesystem;
using namespace kd::config;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kd_config_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Databases are named relative to this directory afterwards, so each test works on a
    // kdconf.nsf of its own.
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
  }
  void TearDown() override {
    // The platform is shut down first, so that it no longer works on the files when they are
    // removed.
    NotesTerm();
    fs::remove_all(dir_);
  }

  // Creates the database on first need. Documents of one test therefore collect in one file, and a
  // test that makes no document can see the loader meet a missing one.
  void CreateDb() {
    if (!fs::exists(dir_ / kConfigDatabase)) {
      ASSERT_EQ(NSFDbCreate(kConfigDatabase, DBCLASS_NOTEFILE, FALSE), NOERROR);
    }
  }

  // A document under construction: items are set in order, then stored.
  class Doc {
   public:
    Doc(ConfigTest* t, const char* form) {
      t->CreateDb();
      // EXPECT and not ASSERT: the ASSERT macros return from the function, which a constructor
      // does not allow.
      EXPECT_EQ(NSFDbOpen(kConfigDatabase, &db_), NOERROR);
      EXPECT_EQ(NSFNoteCreate(db_, &note_), NOERROR);
      Text("Form", form);
    }
    // An empty value still creates the item, with length 0. To the loader that differs from a
    // missing item, for which the default applies.
    Doc& Text(const char* name, const std::string& value) {
      EXPECT_EQ(NSFItemSetText(note_, name, value.c_str(), WORD(value.size())), NOERROR);
      return *this;
    }
    Doc& List(const char* name, const std::vector<std::string>& entries) {
      // The pointers lead into the strings of entries, which stay alive and unchanged until the
      // call below has returned.
      std::vector<const char*> p;
      for (const auto& e : entries) p.push_back(e.c_str());
      EXPECT_EQ(NSFItemSetTextList(note_, name, p.data(), WORD(p.size())), NOERROR);
      return *this;
    }
    // Has to be the last call on a Doc: it closes both handles, and there is no destructor that
    // would close them for a document never stored.
    NOTEID Store() {
      EXPECT_EQ(NSFNoteUpdate(note_, 0), NOERROR);
      NOTEID id = 0;
      NSFNoteGetInfo(note_, _NOTE_ID, &id);
      kd::tk::CloseNoteQuietly(note_);
      kd::tk::CloseDbQuietly(db_);
      return id;
    }

   private:
    DBHANDLE db_ = NULLHANDLE;
    NOTEHANDLE note_ = NULLHANDLE;
  };
  // The Doc is built directly in the caller's object, so its handles are never held by two copies.
  Doc Document(const char* form) { return Doc(this, form); }

  // Selects the task anew on each call, so nothing from an earlier load is kept. Tests about what
  // survives a failure call LoadConfiguration themselves.
  static STATUS Load(ConfigTask task, const char* form = nullptr) {
    SelectTask(task, form);
    return LoadConfiguration();
  }
  // Looks the name up in the tables of the three tasks, then reads the record at the field's
  // offset as a C string. A name found in none of them fails the test and yields an empty text
  // instead of going through a null pointer.
  static std::string Field(const char* name) {
    const FieldInfo* f = FindField(ConfigTask::kMail, name);
    if (f == nullptr) f = FindField(ConfigTask::kDatabase, name);
    if (f == nullptr) f = FindField(ConfigTask::kReplication, name);
    EXPECT_NE(f, nullptr) << name;
    return f ? reinterpret_cast<const char*>(&Config()) + f->offset : "";
  }

  fs::path dir_;
};

// The defaults of each task, with no database and with no document of the
// form; every field not listed is empty.
// The switches as the tasks act on them: only the first character counts,
// and a value it does not know takes the "any other" meaning.
TEST(ConfigDecodeTest, SwitchesByTheirFirstCharacter) {
  struct Case {
    const char* field;
    const char* value;
    TaskSettings want;
  };
  // Builds the expected settings from the default ones plus one change, so a row names just what
  // its value alters. A row with an empty change expects the defaults.
  auto with = [](auto change) {
    TaskSettings t;
    change(t);
    return t;
  };
  // The switches do not share one convention. AdminYN is on for a leading '1', so "1yes" counts.
  // EncryptYN is off while empty and turned on even by "0", and MessagesYN is "0" by default and
  // turned off by an empty text. ActionOnVirus "x" and ActionOnNonClean "A" are unknown values and
  // leave the default, while FileType "9" acts like "1".
  const Case cases[] = {
      {"ActionOnVirus", "A", with([](TaskSettings& t) { t.on_virus = Action::kClean; })},
      {"ActionOnVirus", "Delete", with([](TaskSettings& t) { t.on_virus = Action::kDelete; })},
      {"ActionOnVirus", "Q", with([](TaskSettings& t) { t.on_virus = Action::kQuarantine; })},
      {"ActionOnVirus", "x", with([](TaskSettings&) {})},
      {"ActionOnNonClean", "D", with([](TaskSettings& t) { t.on_non_clean = Action::kDelete; })},
      {"ActionOnNonClean", "P", with([](TaskSettings& t) { t.on_non_clean = Action::kPass; })},
      {"ActionOnNonClean", "A", with([](TaskSettings&) {})},
      {"FileType", "2", with([](TaskSettings& t) { t.file_type = FileTypeSetting::kNone; })},
      {"FileType", "1", with([](TaskSettings& t) { t.file_type = FileTypeSetting::kByExtension; })},
      {"FileType", "9", with([](TaskSettings& t) { t.file_type = FileTypeSetting::kByExtension; })},
      {"ActionOnInfectedFile", "K", with([](TaskSettings& t) { t.copy_infected = true; })},
      {"AdminYN", "1yes", with([](TaskSettings& t) { t.notify_admins = true; })},
      {"SenderYN", "1", with([](TaskSettings& t) { t.notify_sender = true; })},
      {"RecepientYN", "1", with([](TaskSettings& t) { t.notify_recipients = true; })},
      {"MessagesYN", "", with([](TaskSettings& t) { t.subject_marks = false; })},
      {"EncryptYN", "0", with([](TaskSettings& t) { t.encrypted_mark = true; })},
      {"LogOnEncrypted", "Y", with([](TaskSettings& t) { t.log_encrypted = true; })},
      {"MailNotInfected", "x", with([](TaskSettings& t) { t.tell_cleaned = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    // Zeroed, so that the fields not set below are empty strings.
    ConfigRecord cfg{};
    // The defaults of the fields not under test: the mail task's.
    std::strcpy(cfg.ActionOnVirus, "P");
    std::strcpy(cfg.FileType, "0");
    std::strcpy(cfg.MessagesYN, "0");
    std::strcpy(cfg.LogOnEncrypted, "N");
    const FieldInfo* f = FindField(ConfigTask::kMail, c.field);
    ASSERT_NE(f, nullptr);
    // Written after the defaults, so that it replaces them where the row tests one of those
    // fields, as FileType "1" replaces "0".
    std::strcpy(reinterpret_cast<char*>(&cfg) + f->offset, c.value);
    TaskSettings got = DecodeSettings(cfg);
    // The settings the row does not name are compared too, which catches a switch that also moves
    // another one.
    EXPECT_EQ(got.on_virus, c.want.on_virus);
    EXPECT_EQ(got.on_non_clean, c.want.on_non_clean);
    EXPECT_EQ(got.file_type, c.want.file_type);
    EXPECT_EQ(got.copy_infected, c.want.copy_infected);
    EXPECT_EQ(got.notify_admins, c.want.notify_admins);
    EXPECT_EQ(got.notify_sender, c.want.notify_sender);
    EXPECT_EQ(got.notify_recipients, c.want.notify_recipients);
    EXPECT_EQ(got.subject_marks, c.want.subject_marks);
    EXPECT_EQ(got.encrypted_mark, c.want.encrypted_mark);
    EXPECT_EQ(got.log_encrypted, c.want.log_encrypted);
    EXPECT_EQ(got.tell_cleaned, c.want.tell_cleaned);
  }
}

TEST_F(ConfigTest, DefaultsWithoutDatabaseOrDocument) {
  struct Case {
    ConfigTask task;
    std::vector<std::pair<const char*, const char*>> set;
  };
  // Defaults common to the three tasks. The mail task adds two notification switches and the
  // database task adds ScanDirsRecursive, below.
  const std::vector<std::pair<const char*, const char*>> shared = {
      {"ActionOnInfectedFile", "N"}, {"FileType", "0"},       {"AdminYN", "0"},
      {"MessagesYN", "0"},           {"LogOnEncrypted", "N"}, {"ActionOnVirus", "P"}};
  std::vector<Case> cases = {{ConfigTask::kMail, shared},
                             {ConfigTask::kReplication, shared},
                             {ConfigTask::kDatabase, shared}};
  cases[0].set.insert(cases[0].set.end(), {{"SenderYN", "0"}, {"RecepientYN", "0"}});
  cases[2].set.push_back({"ScanDirsRecursive", "0"});

  // The first pass has no file and expects the error, the second has a database whose one document
  // belongs to another form. Its ActionOnVirus "D" must not be picked up, so both passes expect
  // the same record. The order matters, since the database stays once it is made.
  for (int with_db = 0; with_db < 2; ++with_db) {
    if (with_db) {
      Document("SomeOtherForm").Text("ActionOnVirus", "D").Store();
    }
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "task " << int(k.task) << " database " << with_db);
      std::memset(&Config(), 'x', sizeof(ConfigRecord));  // a load must clear it all
      EXPECT_EQ(Load(k.task), with_db ? NOERROR : ERR_FILE_NOT_FOUND);
      // Zero stands for no document read.
      EXPECT_EQ(Config().note_id, 0u);
      std::size_t count = 0;
      const FieldInfo* fields = TaskFields(k.task, &count);
      // Going through the task's own table means that a field missing from k.set is expected to be
      // empty. A new field with a default has to be listed above as well.
      for (std::size_t i = 0; i < count; ++i) {
        std::string expected;
        for (const auto& [name, value] : k.set) {
          if (std::strcmp(name, fields[i].name) == 0) expected = value;
        }
        EXPECT_EQ(Field(fields[i].name), expected) << fields[i].name;
      }
      // Fields the task does not read are cleared too.
      EXPECT_STREQ(Config().ErrorLog, "");
      if (k.task == ConfigTask::kReplication) {
        EXPECT_STREQ(Config().DetachTemp, "");
      }
    }
  }
}

TEST_F(ConfigTest, EachTaskReadsItsOwnFields) {
  const std::vector<std::string> sender = {"Dear sender,", "a virus was found."};
  // The three forms get identical items, so any difference between the loaded records comes from
  // the task. The database task is loaded without a form name here and reads the kOnDemandForm
  // document.
  for (const char* form : {kMailForm, kReplicationForm, kOnDemandForm}) {
    Document(form)
        .Text("DetachTemp", "/var/tmp/detach")
        .Text("RepDetachTemp", "/var/tmp/rep")
        .Text("MessagesEncrypt", "[encrypted]")
        .List("MessagesSender", sender)
        .Text("ScanDatabaseDirectories", "mail")
        .Text("ScanDirectory", "/srv/scan")
        .Text("ErrorLog", "other.nsf")
        .Text("ActionOnVirus", "Q")
        .Store();
  }
  struct Case {
    ConfigTask task;
    const char* detach;
    const char* rep_detach;
    const char* encrypt;
    const char* sender;
    const char* dirs;
    const char* scan_dir;
    const char* error_log;
  };
  // The two list entries show the separators: the mail task ends each entry with "\r", the last
  // one too, while the other two put ";" between entries and nothing at the end. ErrorLog is taken
  // from the document by the mail task alone; the others set the fixed kdvlog.nsf in place of
  // "other.nsf".
  const Case cases[] = {
      {ConfigTask::kMail, "/var/tmp/detach", "", "[encrypted]", "Dear sender,\ra virus was found.\r",
       "", "", "other.nsf"},
      {ConfigTask::kReplication, "", "/var/tmp/rep", "", "Dear sender,;a virus was found.", "mail",
       "/srv/scan", "kdvlog.nsf"},
      // The database task takes ScanDirectory as its temporary directory too.
      {ConfigTask::kDatabase, "/srv/scan", "", "", "Dear sender,;a virus was found.", "mail",
       "/srv/scan", "kdvlog.nsf"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.task));
    EXPECT_EQ(Load(k.task), NOERROR);
    EXPECT_STREQ(Config().DetachTemp, k.detach);
    EXPECT_STREQ(Config().RepDetachTemp, k.rep_detach);
    EXPECT_STREQ(Config().MessagesEncrypt, k.encrypt);
    EXPECT_STREQ(Config().MessagesSender, k.sender);
    EXPECT_STREQ(Config().ScanDatabaseDirectories, k.dirs);
    EXPECT_STREQ(Config().ScanDirectory, k.scan_dir);
    EXPECT_STREQ(Config().ErrorLog, k.error_log);
    EXPECT_STREQ(Config().ActionOnVirus, "Q");
  }
}

TEST_F(ConfigTest, SeveralDocumentsMergeItemByItem) {
  Document(kMailForm).Text("ActionOnVirus", "D").Text("AdminYN", "1").Store();
  Document(kReplicationForm).Text("ActionOnVirus", "A").Store();  // another form
  // Together with the first document this covers an item in the first alone (ActionOnVirus), in
  // both (AdminYN) and in the second alone (FileType).
  const NOTEID last = Document(kMailForm).Text("AdminYN", "0").Text("FileType", "1").Store();
  EXPECT_EQ(Load(ConfigTask::kMail), NOERROR);
  EXPECT_STREQ(Config().ActionOnVirus, "D");  // the second lacks it: the first's stays
  EXPECT_STREQ(Config().AdminYN, "0");        // both have it: the last wins
  EXPECT_STREQ(Config().FileType, "1");
  EXPECT_EQ(Config().note_id, last);
}

TEST_F(ConfigTest, TextsAreCutToTheFieldSize) {
  // Longer than the largest field tested here, which holds 4095 bytes.
  const std::string long_text(5000, 'd');
  for (const char* form : {kMailForm, kReplicationForm}) {
    Document(form)
        .Text("DeleteDoc", "1234567890ABC")
        .Text("AdminYN", "1 and more")
        .Text("ScanDatabase", long_text)
        .Text("MessagesUserGroup", long_text)
        .Text("MessagesYN", "")
        .Store();
  }
  struct Case {
    ConfigTask task;
    std::size_t scan_database;
  };
  // The same record member is cut at 2095 bytes for one task and at 4095 for the other, so the
  // limit belongs to the task's field description and not to the member.
  for (const Case& k : {Case{ConfigTask::kMail, 2095}, Case{ConfigTask::kReplication, 4095}}) {
    SCOPED_TRACE(int(k.task));
    EXPECT_EQ(Load(k.task), NOERROR);
    // These fields hold nine bytes and a terminator: the 13 characters of DeleteDoc lose "0ABC",
    // the ten of AdminYN lose the final "e".
    EXPECT_STREQ(Config().DeleteDoc, "123456789");
    EXPECT_STREQ(Config().AdminYN, "1 and mor");
    EXPECT_EQ(std::string(Config().ScanDatabase), std::string(k.scan_database, 'd'));
    EXPECT_EQ(std::string(Config().MessagesUserGroup), std::string(4095, 'd'));
    EXPECT_STREQ(Config().MessagesYN, "");  // an empty item switches subject marks off
  }
}

TEST_F(ConfigTest, ListsKeepTheEntriesThatFit) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string admin;  // MessagesAdmin as loaded
  };
  // Entries are read at most 1023 bytes long; four of those need 4096 bytes
  // with their "\r" separators, one more than the field holds with its terminator.
  const std::string a(1023, 'a'), b(1023, 'b'), c(1023, 'c'), d(1023, 'd');
  const std::string abc = a + "\r" + b + "\r" + c + "\r";
  // abc takes 3 x 1024 = 3072 bytes and leaves 1023 of the 4095. Entry d needs 1024 with its
  // separator and is skipped, yet "e" needs 2 and still goes in, so a miss does not end the list.
  // An entry of 1022 bytes plus separator fills the field exactly. In the first row the empty
  // entry still adds its "\r".
  const std::vector<Case> cases = {
      {"in order", {"one", "two", ""}, "one\rtwo\r\r"},
      {"an entry over the bound is skipped", {a, b, c, d, "e"}, abc + "e\r"},
      {"exact fit", {a, b, c, std::string(1022, 'd')}, abc + std::string(1022, 'd') + "\r"},
      {"entry cut at 1023", {std::string(1500, 'l')}, std::string(1023, 'l') + "\r"},
      {"empty list", {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row needs a database with just its own document, since documents of one form merge. The
    // platform is started again so that it does not carry on with the removed file.
    fs::remove_all(dir_ / kConfigDatabase);
    NotesTerm();
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
    Document(kMailForm).List("MessagesAdmin", k.entries).Store();
    EXPECT_EQ(Load(ConfigTask::kMail), NOERROR);
    EXPECT_EQ(std::string(Config().MessagesAdmin), k.admin);
  }
}

TEST_F(ConfigTest, FileExtensions) {
  struct Case {
    const char* name;
    bool present;
    std::vector<std::string> entries;
    std::string expected;
  };
  const std::string long_ext(300, 'x');
  // The field holds 511 bytes, and while entries are fitted each one counts with its separator. In
  // "bound" the first takes 301, the second would bring that to 602 and is left out, and "DOC"
  // brings it to 305 and stays. The entry of 600 bytes is cut to 510, which with its separator is
  // exactly 511. The separator after the last entry does not show in the result.
  const std::vector<Case> cases = {
      {"absent", false, {}, ""},
      {"two", true, {"EXE", "COM"}, "EXE;COM"},
      {"one", true, {"ZIP"}, "ZIP"},
      {"none", true, {}, ""},
      {"bound", true, {long_ext, long_ext, "DOC"}, long_ext + ";DOC"},
      {"entry cut at 510", true, {std::string(600, 'y')}, std::string(510, 'y')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_ / kConfigDatabase);
    NotesTerm();
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
    Doc d = Document(kReplicationForm);
    // "absent" stores no item, "none" stores a list without entries; both have to load as an empty
    // text.
    if (k.present) d.List("FileExtensions", k.entries);
    d.Store();
    EXPECT_EQ(Load(ConfigTask::kReplication), NOERROR);
    EXPECT_EQ(std::string(Config().FileExtensions), k.expected);
  }
}

TEST_F(ConfigTest, DirectoriesAreTranslatedWithinTheirSize) {
  // 300 two-byte characters: the 511 bytes that fit would end inside one.
  std::string accented;
  // Two bytes a character in UTF-8, 600 bytes in all. A plain cut at 511 would leave a lone first
  // byte at the end.
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  Document(kMailForm).Text("DetachTemp", accented).Text("MessagesLogFindVirus", "/q/\xC3\xA9").Store();
  EXPECT_EQ(Load(ConfigTask::kMail), NOERROR);
  const std::string detach = Config().DetachTemp;
  // With the check for an even size this admits 508 or 510 bytes, so the test does not fix exactly
  // where the translation stops.
  EXPECT_LE(detach.size(), 511u);
  EXPECT_GE(detach.size(), 508u);
  EXPECT_EQ(detach.size() % 2, 0u);  // never half a character
  EXPECT_EQ(detach, accented.substr(0, detach.size()));
  EXPECT_STREQ(Config().MessagesLogFindVirus, "/q/\xC3\xA9");
}

TEST_F(ConfigTest, ProgramNameChoosesTheDatabaseForm) {
  struct Case {
    const char* program;
    const char* form;
  };
  // The rows pin down the rule: what follows the last "/" or "\" is taken, its extension dropped,
  // and the rest compared as a whole without regard to case. So "C:\NOTES\PLANSWEEP.EXE" matches,
  // whereas "plansweep2" and "xplansweep" do not, and a directory called plansweep has no
  // influence. An empty or null name gives the on-demand form.
  const Case cases[] = {
      {"plansweep", kScheduledForm},
      {"/opt/keldor/bin/plansweep", kScheduledForm},
      {"C:\\NOTES\\PLANSWEEP.EXE", kScheduledForm},
      {"./PlanSweep.sh", kScheduledForm},
      {"dbsweep", kOnDemandForm},
      {"/opt/plansweep/dbsweep", kOnDemandForm},
      {"plansweep2", kOnDemandForm},
      {"xplansweep", kOnDemandForm},
      {"", kOnDemandForm},
      {nullptr, kOnDemandForm},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.program ? k.program : "(null)");
    EXPECT_STREQ(FormFor(ConfigTask::kDatabase, k.program), k.form);
  }
  // For the other two tasks the program name makes no difference, null included.
  EXPECT_STREQ(FormFor(ConfigTask::kMail, "plansweep"), kMailForm);
  EXPECT_STREQ(FormFor(ConfigTask::kReplication, nullptr), kReplicationForm);

  // Both documents sit in the same database, so the value of ScanDatabase tells which form was
  // read.
  Document(kScheduledForm).Text("ScanDatabase", "scheduled.nsf").Store();
  Document(kOnDemandForm).Text("ScanDatabase", "ondemand.nsf").Store();
  EXPECT_EQ(Load(ConfigTask::kDatabase, FormFor(ConfigTask::kDatabase, "/x/plansweep")), NOERROR);
  EXPECT_STREQ(Config().ScanDatabase, "scheduled.nsf");
  EXPECT_EQ(Load(ConfigTask::kDatabase, FormFor(ConfigTask::kDatabase, "/x/dbsweep")), NOERROR);
  EXPECT_STREQ(Config().ScanDatabase, "ondemand.nsf");
}

TEST_F(ConfigTest, SearchRoutineSkipsNonMatchesAndStopsOnAnUnopenableDocument) {
  const NOTEID id = Document(kMailForm).Text("ActionOnVirus", "D").Store();
  EXPECT_EQ(Load(ConfigTask::kMail), NOERROR);
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen(kConfigDatabase, &db), NOERROR);
  SEARCH_MATCH match{};
  // Opening this note would have to fail. NOERROR with the match flag clear therefore shows that
  // the routine returned before trying, and the same ID with SE_FMATCH set shows the failure being
  // passed on. A search ends when its routine returns an error.
  match.ID.NoteID = id + 1000;  // no such note
  match.SERetFlags = 0;
  // The routine is called directly, the way the search would call it, with a pointer to the
  // database handle as its parameter.
  EXPECT_EQ(print_fields(&db, &match, nullptr), NOERROR);
  EXPECT_EQ(Config().note_id, id);
  match.SERetFlags = SE_FMATCH;
  EXPECT_EQ(print_fields(&db, &match, nullptr), ERR_NOTE_NOT_FOUND);
  EXPECT_STREQ(Config().ActionOnVirus, "D");  // what was read stays
  kd::tk::CloseDbQuietly(db);
}

TEST_F(ConfigTest, DefaultDocumentsShowEverySettingAndChangeNothing) {
  // Starts at a value no count can have, so a function that leaves it alone is noticed.
  int written = -1;
  ASSERT_EQ(WriteDefaultConfiguration(kConfigDatabase, &written), NOERROR);
  // One document for each of the four forms listed below.
  EXPECT_EQ(written, 4);
  ASSERT_EQ(WriteDefaultConfiguration(kConfigDatabase, &written), NOERROR);
  EXPECT_EQ(written, 0);  // a form with a document is left alone

  struct Case {
    ConfigTask task;
    const char* form;
    bool recursive_item;
  };
  // recursive_item says whether the form's default document is expected to carry
  // ScanDirsRecursive, in case the task's table has that field.
  const Case cases[] = {{ConfigTask::kMail, kMailForm, false},
                        {ConfigTask::kReplication, kReplicationForm, false},
                        {ConfigTask::kDatabase, kScheduledForm, true},
                        {ConfigTask::kDatabase, kOnDemandForm, true}};
  DBHANDLE db = NULLHANDLE;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.form);
    // What the task reads from its default document is what it has without one.
    NotesTerm();
    // The database is moved aside and not deleted, because the second half of the round needs it
    // back with the same documents. The platform is stopped around both renames so that it is not
    // using the file while its name changes.
    fs::rename(dir_ / kConfigDatabase, dir_ / "saved.nsf");
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
    // The status is left unchecked, as the load cannot succeed without the file. What matters is
    // the defaults it leaves in the record.
    Load(k.task, k.form);
    // A copy is needed: Config() refers to the one global record, which the next load overwrites.
    ConfigRecord without = Config();
    NotesTerm();
    fs::rename(dir_ / "saved.nsf", dir_ / kConfigDatabase);
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
    ASSERT_EQ(Load(k.task, k.form), NOERROR);
    ASSERT_NE(Config().note_id, 0u);
    // Two differences are expected once a document has been read. The tasks other than mail set
    // ErrorLog to the fixed log database, which stays empty without a document, and note_id names
    // the document. Both are evened out before the comparison.
    if (k.task != ConfigTask::kMail) std::strcpy(without.ErrorLog, kLogDatabase);
    without.note_id = Config().note_id;
    // Compares the raw bytes, including those behind each terminator, so it also relies on a load
    // leaving no remains of earlier, longer texts.
    EXPECT_EQ(std::memcmp(&without, &Config(), sizeof without), 0);

    // Every field the task reads is an item, but for those whose presence
    // alone changes behaviour.
    ASSERT_EQ(NSFDbOpen(kConfigDatabase, &db), NOERROR);
    NOTEHANDLE note = NULLHANDLE;
    ASSERT_EQ(NSFNoteOpen(db, Config().note_id, 0, &note), NOERROR);
    std::size_t count = 0;
    const FieldInfo* fields = TaskFields(k.task, &count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = fields[i].name;
      // ScanDirectory is left out because the database task also takes it as its temporary
      // directory, so an item for it would change more than the one field.
      const bool expected =
          name != "ScanDirectory" && (name != "ScanDirsRecursive" || k.recursive_item);
      WORD type = 0;
      const bool present =
          NSFItemInfo(note, name.c_str(), WORD(name.size()), nullptr, &type, nullptr, nullptr) ==
          NOERROR;
      EXPECT_EQ(present, expected) << name;
      // The fields that are not plain text must be stored as lists even when their default has no
      // entries.
      if (present && fields[i].kind != FieldKind::kText) {
        EXPECT_EQ(type, TYPE_TEXT_LIST) << name;
      }
    }
    kd::tk::CloseNoteQuietly(note);
    kd::tk::CloseDbQuietly(db);
  }
}

// Documents written by the administrator's tool, read by the loader.
TEST_F(ConfigTest, ReadsDocumentsMadeWithTheTool) {
  // The tool runs as a process of its own on the same data directory while the platform stays open
  // here, so the loads below also show that changes made by another process are seen.
  const std::string nsf = std::string(KELDOR_BIN) + "/nsf --data '" + dir_.string() + "' ";
  // Gives the exit code, or -1 if the command did not end normally. The output redirection comes
  // after args, so a caller can still add one for the error stream.
  auto run = [&](const std::string& args) {
    const int status = std::system((nsf + args + " >/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Returns what the command prints, or an empty text if it cannot be started.
  auto output = [&](const std::string& args) {
    std::string out;
    if (FILE* p = popen((nsf + args).c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  ASSERT_EQ(run("config init"), 0);
  // Form and item names are accepted in any case here, and the loaded record below shows that ";"
  // in a value separates list entries: MessagesAdmin comes back as two lines, each with its "\r".
  // The comma in MessagesUserGroup stays part of the text.
  EXPECT_EQ(run("config set mailconfiguration actiononvirus=A 'FileExtensions=EXE;COM' "
                "'MessagesAdmin=Line one;Line two' MessagesUserGroup=Admins,Security"),
            0);
  EXPECT_EQ(run("config set OnDemand ScanDirectory=/srv/in 'ScanDatabase=a.nsf;b.nsf'"), 0);
  EXPECT_EQ(run("config unset MailConfiguration MessagesYN"), 0);
  // Exit code 2 answers both an unknown setting and an unknown form.
  EXPECT_EQ(run("config set MailConfiguration NoSuchSetting=1 2>/dev/null"), 2);
  EXPECT_EQ(run("config set NoSuchForm FileType=2 2>/dev/null"), 2);

  EXPECT_EQ(Load(ConfigTask::kMail), NOERROR);
  EXPECT_STREQ(Config().ActionOnVirus, "A");
  EXPECT_STREQ(Config().FileExtensions, "EXE;COM");
  EXPECT_STREQ(Config().MessagesAdmin, "Line one\rLine two\r");
  EXPECT_STREQ(Config().MessagesUserGroup, "Admins,Security");
  EXPECT_STREQ(Config().MessagesYN, "0");  // unset: the default again

  // What the tool shows as read is what the task reads.
  const auto shown = nlohmann::json::parse(
      output("config show MailConfiguration --effective --json"), nullptr, false);
  // Parsing was told not to throw, so output that is not JSON arrives as a discarded value and
  // stops the test here.
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown.value("ActionOnVirus", "?"), "A");
  EXPECT_EQ(shown.value("MessagesAdmin", "?"), "Line one\rLine two\r");
  EXPECT_EQ(shown.value("FileExtensions", "?"), "EXE;COM");
  EXPECT_NE(output("config show PrescheduledConfiguration").find("ScanDirsRecursive"),
            std::string::npos);

  EXPECT_EQ(Load(ConfigTask::kDatabase, kOnDemandForm), NOERROR);
  // The document sets just ScanDirectory, which this task uses for DetachTemp too.
  EXPECT_STREQ(Config().DetachTemp, "/srv/in");
  EXPECT_STREQ(Config().ScanDatabase, "a.nsf;b.nsf");
  EXPECT_STREQ(Config().ActionOnVirus, "P");

  // A document made with the generic document command counts the same.
  EXPECT_EQ(run("put kdconf.nsf --form ReplicationConfiguration FileType=2"), 0);
  EXPECT_EQ(Load(ConfigTask::kReplication), NOERROR);
  // Documents of one form merge with the last one read winning, so the document just put decides
  // FileType.
  EXPECT_STREQ(Config().FileType, "2");
}

// ---- loads that fail --------------------------------------------------------

// The server log as the loader leaves it, and loads driven one at a time
// under one selected task (a new SelectTask forgets what loaded).
class ConfigFailureTest : public ConfigTest {
 protected:
  // Reads the whole log again on each call. Without a log file the stream fails at once and the
  // result is empty.
  std::vector<std::string> LogLines() const {
    std::ifstream in(dir_ / "keldor.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The lines logged since the last call.
  std::vector<std::string> NewLines() {
    std::vector<std::string> all = LogLines();
    // With 3 lines seen and 5 in the file, the last 2 are returned. The minimum keeps the start
    // inside the vector if the log has become shorter than what was seen.
    std::vector<std::string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return fresh;
  }
  static bool Contains(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
  }
  // Runs the sqlite3 program on kdconf.nsf, as a damaged file would come
  // about outside the platform.
  bool Sql(const std::string& statement) {
    // The path stands in single quotes and the statement in double ones, so a statement may
    // contain x'01' but no double quote.
    const std::string command = "sqlite3 '" + (dir_ / kConfigDatabase).string() + "' \"" +
                                statement + "\" >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  NOTEID SetText(NOTEID id, const char* name, const std::string& value) {
    // Changes one item of a stored document and leaves its others alone. The handles are closed
    // again before the caller loads, and the ID passed in is handed back.
    DBHANDLE db = NULLHANDLE;
    NOTEHANDLE note = NULLHANDLE;
    EXPECT_EQ(NSFDbOpen(kConfigDatabase, &db), NOERROR);
    EXPECT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    EXPECT_EQ(NSFItemSetText(note, name, value.c_str(), WORD(value.size())), NOERROR);
    EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    kd::tk::CloseNoteQuietly(note);
    kd::tk::CloseDbQuietly(db);
    return id;
  }

  enum class Damage { kGarbage, kMissing, kDocument };
  // Expects a running platform and leaves it running in all three cases. kDocument also needs
  // first_ and second_ to be set by the test.
  void Damage_(Damage damage) {
    const fs::path file = dir_ / kConfigDatabase;
    switch (damage) {
      case Damage::kGarbage:
        NotesTerm();  // let go of the file, as a restarted task would
        std::ofstream(file, std::ios::trunc) << "not a database at all";
        // SQLite's side files belong to the database that was overwritten; left in place, they
        // could be applied to the new content.
        fs::remove(file.string() + "-wal");
        fs::remove(file.string() + "-shm");
        ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
        break;
      case Damage::kMissing:
        ASSERT_EQ(NSFDbDelete(kConfigDatabase), NOERROR);
        break;
      case Damage::kDocument:
        // The first document changes, the second is damaged: nothing of
        // the half-read load may stay.
        SetText(first_, "ActionOnVirus", "Q");
        // A single byte in place of the body makes this note fail to open. The loader must then
        // drop the "Q" it took from the first document. That differs from print_fields called
        // directly, which leaves what it has read in the record.
        ASSERT_TRUE(Sql("UPDATE notes SET body = x'01' WHERE id = " + std::to_string(second_)));
        break;
    }
  }

  static std::string NoteText(NOTEID id) {
    // The form the loader uses for documents in its log lines: ID 0x2A6 becomes "NT000002A6".
    char text[16];
    std::snprintf(text, sizeof text, "NT%08X", unsigned(id));
    return text;
  }

  // Number of log lines already handed out by NewLines. It has to go back to 0 when the log file
  // is removed.
  std::size_t seen_ = 0;
  // IDs of the two documents a test stores before it calls Damage_.
  NOTEID first_ = 0, second_ = 0;
};

// Each way kdconf.nsf can fail: the record stays what loaded last, one log
// line per run of the same failure, one when it loads again.
TEST_F(ConfigFailureTest, AFailedLoadKeepsTheLastGoodRecordAndLogsOncePerRun) {
  // Just the damaged document needs the program, but without it the whole test is skipped.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 program";
  struct Case {
    const char* name;
    Damage damage;
    STATUS status;
    const char* logged;  // what the failure line says failed
  };
  // The status differs by cause, and so does the text expected in the log; 0x0192 is the code of
  // ERR_NOT_A_DATABASE in hexadecimal.
  const Case cases[] = {
      {"garbage over the file", Damage::kGarbage, ERR_NOT_A_DATABASE,
       "the database cannot be opened: File is not a database (0x0192)"},
      {"missing file", Damage::kMissing, ERR_FILE_NOT_FOUND,
       "the database cannot be opened: "},
      {"a document that will not open", Damage::kDocument, ERR_DB_DAMAGED, "cannot be opened"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row starts in an empty directory. The log goes with it, which is why seen_ is reset
    // below.
    NotesTerm();
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
    seen_ = 0;
    first_ = Document(kMailForm).Text("ActionOnVirus", "D").Store();
    second_ = Document(kMailForm).Text("AdminYN", "1").Store();
    // Selected once for the whole row. Selecting again before a load would drop the good record
    // that the failures are meant to leave in place.
    SelectTask(ConfigTask::kMail, kMailForm);
    ASSERT_EQ(LoadConfiguration(), NOERROR);
    ASSERT_TRUE(ConfigurationUsable());
    const ConfigRecord good = Config();
    ASSERT_STREQ(good.ActionOnVirus, "D");
    EXPECT_TRUE(NewLines().empty());  // a good load says nothing

    Damage_(k.damage);
    // Three loads stand for three mails that meet the same failure: the first logs a line, the
    // next two must stay silent while returning the same status.
    for (int mail = 0; mail < 3; ++mail) {
      EXPECT_EQ(LoadConfiguration(), k.status);
      EXPECT_EQ(std::memcmp(&Config(), &good, sizeof good), 0) << "load " << mail;
      EXPECT_TRUE(ConfigurationUsable());
      const std::vector<std::string> lines = NewLines();
      if (mail == 0) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(Contains(lines[0], "Configuration kdconf.nsf, form MailConfiguration: "))
            << lines[0];
        EXPECT_TRUE(Contains(lines[0], k.logged)) << lines[0];
        EXPECT_TRUE(Contains(lines[0], "the last configuration that loaded stays in force"))
            << lines[0];
      } else {
        EXPECT_TRUE(lines.empty()) << lines[0];
      }
    }

    // Fixed: a good kdconf.nsf again, with other settings.
    NotesTerm();
    // The database goes together with its side files, so the new one starts from nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(dir_ / (std::string(kConfigDatabase) + suffix));
    }
    ASSERT_EQ(NotesInitDataDir(dir_.c_str(), "Config Test"), NOERROR);
    Document(kMailForm).Text("ActionOnVirus", "A").Store();
    EXPECT_EQ(LoadConfiguration(), NOERROR);
    EXPECT_STREQ(Config().ActionOnVirus, "A");
    // The old second document had set this to "1". Seeing the default shows that a good load
    // starts over from the defaults and does not merge into the record that was in force.
    EXPECT_STREQ(Config().AdminYN, "0");
    // One line reports the recovery, and the load after it is silent again.
    std::vector<std::string> lines = NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "loads again; its documents are in force")) << lines[0];
    EXPECT_EQ(LoadConfiguration(), NOERROR);
    EXPECT_TRUE(NewLines().empty());
  }
}

// Another failure while failing is logged; the same one again is not.
TEST_F(ConfigFailureTest, AFailureForAnotherReasonIsLoggedAgain) {
  Document(kMailForm).Text("ActionOnVirus", "D").Store();
  SelectTask(ConfigTask::kMail, kMailForm);
  ASSERT_EQ(LoadConfiguration(), NOERROR);
  ASSERT_EQ(NSFDbDelete(kConfigDatabase), NOERROR);
  EXPECT_EQ(LoadConfiguration(), ERR_FILE_NOT_FOUND);
  EXPECT_EQ(NewLines().size(), 1u);
  // Puts a file that is no database under the same name while the loader is still failing, so the
  // reason changes without a good load in between.
  std::ofstream(dir_ / kConfigDatabase) << "not a database";
  EXPECT_EQ(LoadConfiguration(), ERR_NOT_A_DATABASE);
  EXPECT_EQ(LoadConfiguration(), ERR_NOT_A_DATABASE);
  // Two loads, one line: the new reason is logged the first time and not repeated.
  const std::vector<std::string> lines = NewLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines[0], "(0x0192)")) << lines[0];
  // The record from the one good load has outlasted both kinds of failure.
  EXPECT_STREQ(Config().ActionOnVirus, "D");
}

// A task whose configuration never loaded can tell, and says what it does.
TEST_F(ConfigFailureTest, NeverLoadedIsNotUsable) {
  struct Case {
    ConfigTask task;
    const char* form;
    const char* in_force;
  };
  // What is in force without any good load depends on the task: mail is held, replication goes on
  // with its defaults. The log line has to say which.
  const Case cases[] = {
      {ConfigTask::kMail, kMailForm, "no configuration has loaded yet: mail is held"},
      {ConfigTask::kReplication, kReplicationForm,
       "no configuration has loaded yet: the task has only its defaults"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.form);
    // Takes away the database the previous row created. Selecting the task then makes the loader
    // forget that row's good load, so the row starts as never loaded.
    fs::remove(dir_ / kConfigDatabase);
    SelectTask(k.task, k.form);
    EXPECT_FALSE(ConfigurationUsable());
    for (int mail = 0; mail < 2; ++mail) {
      EXPECT_EQ(LoadConfiguration(), ERR_FILE_NOT_FOUND);
      EXPECT_FALSE(ConfigurationUsable());
      EXPECT_STREQ(Config().ActionOnVirus, "P");  // the defaults, which nobody chose
    }
    std::vector<std::string> lines = NewLines();
    // Two failed loads, but one line, as both failed for the same reason.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], std::string("form ") + k.form + ": the database cannot be opened"))
        << lines[0];
    EXPECT_TRUE(Contains(lines[0], k.in_force)) << lines[0];

    // A good database without a document of the form is a configuration:
    // the defaults, chosen by leaving the form out.
    CreateDb();
    // A load that succeeds makes the configuration usable, even with no document found. It is
    // logged because a failure came before it; a first good load says nothing.
    EXPECT_EQ(LoadConfiguration(), NOERROR);
    EXPECT_TRUE(ConfigurationUsable());
    lines = NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "loads; it holds no document of the form: the defaults are in force"))
        << lines[0];
  }
}

// A cut the loader makes is logged once while it persists; a new cut, or
// one that comes back after it went, is logged again.
TEST_F(ConfigFailureTest, CutsAreLoggedOncePerDistinctCut) {
  // One document with four cuts. DeleteDoc is too long by 4 bytes. In FileExtensions the first
  // entry is cut to 510 bytes and with its separator uses up the 511 of the field, so nothing is
  // left for "EXE". In MessagesAdmin the fourth entry does not fit, while "e" still does and is
  // not reported.
  const NOTEID id = Document(kMailForm)
                        .Text("DeleteDoc", "1234567890ABC")
                        .List("FileExtensions", {std::string(600, 'y'), "EXE"})
                        .List("MessagesAdmin", {std::string(1023, 'a'), std::string(1023, 'b'),
                                                std::string(1023, 'c'), std::string(1023, 'd'), "e"})
                        .Store();
  SelectTask(ConfigTask::kMail, kMailForm);
  ASSERT_EQ(LoadConfiguration(), NOERROR);
  std::vector<std::string> lines = NewLines();
  const std::string doc =
      "Configuration kdconf.nsf, form MailConfiguration: document " + NoteText(id) + ": ";
  // The lines follow the loader's order and not the order of the items in the document:
  // FileExtensions was set before MessagesAdmin but is reported after it.
  const std::vector<std::string> expected = {
      doc + "DeleteDoc holds 9 bytes; the value has 13: everything after byte 9 is cut off",
      doc + "MessagesAdmin holds 4095 bytes, each entry followed by its separator: entry 4 "
            "(1023 bytes) does not fit and is left out",
      doc + "FileExtensions: entry 1 has 600 bytes, an entry holds 510: everything after byte "
            "510 is cut off",
      doc + "FileExtensions holds 511 bytes, each entry followed by its separator: entry 2 "
            "(3 bytes) does not fit and is left out",
  };
  // Stops here on a wrong count, because the loop below indexes lines by the expected entries.
  ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(Contains(lines[i], expected[i])) << lines[i];
  }
  EXPECT_EQ(LoadConfiguration(), NOERROR);
  EXPECT_TRUE(NewLines().empty());

  // Exactly nine bytes are no cut. The cut that went away is not logged, and the three that remain
  // stay silent because they were reported before.
  SetText(id, "DeleteDoc", "123456789");  // fits now
  EXPECT_EQ(LoadConfiguration(), NOERROR);
  EXPECT_TRUE(NewLines().empty());
  // Eleven bytes make this a different cut from the first one with 13, and it is logged alone.
  SetText(id, "DeleteDoc", "123456789XY");  // a cut again, another one
  EXPECT_EQ(LoadConfiguration(), NOERROR);
  lines = NewLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines[0], "DeleteDoc holds 9 bytes; the value has 11")) << lines[0];
  EXPECT_EQ(LoadConfiguration(), NOERROR);
  EXPECT_TRUE(NewLines().empty());
}

}  // namespace
