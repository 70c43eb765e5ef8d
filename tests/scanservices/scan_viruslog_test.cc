// The virus log on real databases: log documents item by item in each
// task's order, the document copy and the count update.
#include <ctime>

#include "common/notify.h"
#include "common/scanstate.h"
#include "common/viruslog.h"
#include "ovshare/ovshare.h"
#include "platform/toolkit.h"
#include "scan_env.h"

namespace kd::scantest {
namespace {

using scan::State;

// Writes virus log entries, document copies and counts with scan::LogEvent, scan::CopyDocument and
// scan::UpdateCount, then reads them back from a real kdvlog.nsf. The functions work on the shared
// scan state, so the order matters: choose the profile, take up a document, scan a file into
// State().findings, then log. The parameterised tests run once for each of the three tasks; the
// mail-only tests at the end also check the report added to the mail itself. Stored notes are read
// through handles opened after the write, so that what was saved is tested and not what is in
// memory.
struct Expected {
  const scan::ScanProfile* profile;
  std::vector<std::string> items;
  std::string marker;
  std::string program;
};

// Whether text has the shape of pattern: '9' a digit, anything else itself.
bool Shaped(const std::string& text, const std::string& pattern) {
  // Equal lengths make pattern[i] valid for each i below. Against "99:99:99", "07:45:12" passes
  // and "7:45:12" fails here; ranges are not checked, so "99:99:99" itself would pass.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    if (pattern[i] == '9' ? !digit : c != pattern[i]) return false;
  }
  return true;
}

// The item order of each task, written out here rather than taken from the
// profiles, so a profile that drifts is caught.
const Expected& ForTask(scan::Task t) {
  static const Expected mail{
      &scan::kMailProfile,
      {"Form", "StartTime", "FinishTime", "I_Zeit", "I_Tag", "I_Monat", "I_Jahr",
       "I_Infectfilename", "Server", "I_UserName", "I_Aktion", "I_Empfaenger", "I_VirusName",
       "I_NotesMailsweep", "I_DbName", "I_UNID", "I_OrgNoteId", "I_ServerName",
       "I_EventsProgramm"},
      "I_NotesMailsweep",
      "Orvane Mail Scanner"};
  static const Expected rep{
      &scan::kReplicationProfile,
      {"Form", "StartTime", "FinishTime", "I_Zeit", "I_Tag", "I_Monat", "I_Jahr",
       "I_Infectfilename", "I_Aktion", "I_VirusName", "Events", "Server", "I_UserName",
       "I_NotesReplicScan", "I_DbName", "I_UNID", "I_OrgNoteId", "I_ServerName",
       "I_EventsProgramm"},
      "I_NotesReplicScan",
      "Orvane Real-Time Database/Replication Scanner"};
  // I_VirusName stands twice in this list on purpose: the database task writes 20 items where the
  // other two write 19.
  static const Expected db{
      &scan::kDatabaseProfile,
      {"Form", "StartTime", "FinishTime", "I_Zeit", "I_Tag", "I_Monat", "I_Jahr",
       "I_Infectfilename", "I_Aktion", "I_VirusName", "Events", "Server", "I_UserName",
       "I_VirusName", "I_NotesDatabaseScan", "I_DbName", "I_UNID", "I_OrgNoteId",
       "I_ServerName", "I_EventsProgramm"},
      "I_NotesDatabaseScan",
      "Orvane Database Scanner"};
  // Anything that is neither mail nor replication gets the database expectations, so a new task
  // needs its own branch here.
  return t == scan::Task::kMail ? mail : t == scan::Task::kReplication ? rep : db;
}

// Pads to eight upper-case hex digits: 0x8FA gives "NT000008FA", and 0 gives "NT00000000", the
// text expected when no copy was stored. Ten characters and the terminator fit in the buffer.
std::string NoteIdText(NOTEID id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "NT%8.8X", static_cast<unsigned>(id));
  return buf;
}

class ScanLogTest : public ScanTest, public testing::WithParamInterface<scan::Task> {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    // Replaces the database profile that ScanTest::SetUp has just chosen, so it has to come after
    // that call.
    UseProfile(scan::ProfileFor(GetParam()));
  }

  // A document with an infected attachment, taken up, and scanned so that
  // the state holds the engine's real findings.
  void InfectedDocument() {
    NOTEHANDLE n = NewNote();
    ASSERT_EQ(fixtures::AttachBytes(n, staging_, "report.exe", fixtures::Eicar()), 0);
    // Sets note_ and id_, which Log and the tests use afterwards.
    SaveAndOpen(n);
    std::string path = staging_ + "/report.exe";
    // Writes the bytes out again under the attachment's name, so the scan does not depend on what
    // AttachBytes leaves in the directory.
    fixtures::WriteFile(path, fixtures::Eicar());
    // A result above zero means something was found. The findings stay in the state until TearDown
    // calls ReleaseFindings.
    ASSERT_GT(scan_file(path.c_str(), &State().findings), 0);
  }

  // The one log document of kdvlog.nsf, opened.
  NOTEHANDLE OnlyLog(DBHANDLE* log) {
    // The search is limited to Form "Events", so a copied document in the same database is not
    // counted. With any other count than one, the result is NULLHANDLE and *log is left as it was;
    // otherwise the caller closes the note first and then the database.
    std::vector<NOTEID> ids = NotesOf("kdvlog.nsf", "Events");
    EXPECT_EQ(ids.size(), 1u);
    if (ids.size() != 1) return NULLHANDLE;
    EXPECT_EQ(NSFDbOpen("kdvlog.nsf", log), 0);
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteOpen(*log, ids[0], 0, &n), 0);
    return n;
  }

  // What second and third mean depends on the task: second goes to Server and I_UserName, third to
  // I_Empfaenger for mail and to Events for the others. Googletest allows one stdout capture at a
  // time, so do not call this while another is open.
  STATUS Log(const char* file, const char* second, const char* third, const char* action) {
    testing::internal::CaptureStdout();
    STATUS s = scan::LogEvent(file, second, third, action, note_);
    console_ = testing::internal::GetCapturedStdout();
    return s;
  }
  // Console output of the latest Log call; each call overwrites it.
  std::string console_;
};

TEST_P(ScanLogTest, EventDocumentItemByItem) {
  const Expected& want = ForTask(GetParam());
  InfectedDocument();
  char names[scan::kVirusListSize];
  scan::BuildVirusNames(State().findings, names, sizeof names);
  // Without this check, an empty list would let the I_VirusName comparison below pass on two empty
  // strings.
  ASSERT_NE(names[0], '\0');
  bool mail = GetParam() == scan::Task::kMail;
  const char* second = mail ? "Ann Smith/Acme" : "mail\\jdoe.nsf";
  const char* third = mail ? "Bob/Acme;Carl/Acme" : "Error -->";
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(Log("report.exe", second, third, "deleted"), 0) << console_;

  DBHANDLE log = NULLHANDLE;
  NOTEHANDLE n = OnlyLog(&log);
  ASSERT_NE(n, NULLHANDLE);
  // Compares the whole sequence, so a missing, extra, repeated or moved item fails.
  EXPECT_EQ(fixtures::ItemNames(n), want.items);

  std::tm t{};
  localtime_r(&before, &t);
  std::string date = fixtures::ItemText(n, "StartTime");
  char want_date[32];
  // For 7 March 2024 mail expects " 3/ 7/2024", padded with blanks and with the full year, and the
  // other tasks "03/07/24". tm_mon counts from 0 and tm_year from 1900, so 124 % 100 gives 24.
  if (mail) {
    std::snprintf(want_date, sizeof want_date, "%2d/%2d/%d", t.tm_mon + 1, t.tm_mday,
                  t.tm_year + 1900);
  } else {
    std::snprintf(want_date, sizeof want_date, "%02d/%02d/%02d", t.tm_mon + 1, t.tm_mday,
                  t.tm_year % 100);
  }
  EXPECT_EQ(date, want_date);
  EXPECT_EQ(fixtures::ItemText(n, "FinishTime"), date);
  // The time is tested by shape alone, since the clock moves on between the call and the check.
  EXPECT_TRUE(Shaped(fixtures::ItemText(n, "I_Zeit"), "99:99:99"));
  EXPECT_EQ(fixtures::ItemText(n, "I_Monat"), std::to_string(t.tm_mon + 1));
  EXPECT_EQ(fixtures::ItemText(n, "I_Jahr"), std::to_string(t.tm_year + 1900));
  EXPECT_EQ(fixtures::ItemText(n, "Form"), "Events");
  EXPECT_EQ(fixtures::ItemText(n, "I_Infectfilename"), "report.exe");
  EXPECT_EQ(fixtures::ItemText(n, "Server"), second);
  // The literal holds one backslash. Outside mail, Server keeps it as passed while I_UserName has
  // it turned into a slash.
  EXPECT_EQ(fixtures::ItemText(n, "I_UserName"), mail ? second : "mail/jdoe.nsf");
  EXPECT_EQ(fixtures::ItemText(n, "I_Aktion"), "deleted");
  EXPECT_EQ(fixtures::ItemText(n, mail ? "I_Empfaenger" : "Events"), third);
  EXPECT_EQ(fixtures::ItemText(n, "I_VirusName"), names);
  if (GetParam() == scan::Task::kDatabase) {
    // Index 1 picks the second item of that name, which must hold the same list as the first.
    EXPECT_EQ(fixtures::ItemText(n, "I_VirusName", 1), names);
  }
  EXPECT_EQ(fixtures::ItemText(n, want.marker), scan::Msg(want.profile->msg_marker));
  // UseProfile sets db_name for mail too, yet the mail task leaves this item empty.
  EXPECT_EQ(fixtures::ItemText(n, "I_DbName"), mail ? "" : "John's mail");
  char unid[OVS_UNID_TEXT_SIZE] = {};
  ovs_note_unid_text(note_, unid);
  EXPECT_NE(unid[0], '\0');
  EXPECT_EQ(fixtures::ItemText(n, "I_UNID"), unid);
  // No copy was asked for yet: the document's own note ID.
  EXPECT_EQ(fixtures::ItemText(n, "I_OrgNoteId"), NoteIdText(id_));
  // Mail and database scans ask for the process's name now, the replication
  // scan uses the one it read at start.
  EXPECT_EQ(fixtures::ItemText(n, "I_ServerName"),
            GetParam() == scan::Task::kReplication ? "Start Server/Keldor" : kUser);
  EXPECT_EQ(fixtures::ItemText(n, "I_EventsProgramm"), want.program);
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(log);
  // The caller's text is not changed.
  EXPECT_STREQ(second, mail ? "Ann Smith/Acme" : "mail\\jdoe.nsf");
}

TEST_P(ScanLogTest, CopyOnlyWhenConfiguredAndCountOnTheCopy) {
  InfectedDocument();
  ASSERT_EQ(NSFItemSetText(note_, "Subject", "Offer", MAXWORD), NOERROR);

  // 'N': no copy; later log documents say eight zeros.
  State().settings.copy_infected = false;
  EXPECT_EQ(scan::CopyDocument(db_, id_, db_name_.c_str(), note_), 0);
  // The flag is set even though nothing was copied; the zero note ID is what shows that no copy
  // exists.
  EXPECT_TRUE(State().copy_made);
  EXPECT_EQ(State().copy_note_id, 0u);
  ASSERT_EQ(Log("report.exe", "x", "y", "passed"), 0);
  // Searches without a form, so a copy stored by mistake would raise the count to two.
  EXPECT_EQ(NotesOf("kdvlog.nsf").size(), 1u);
  DBHANDLE log = NULLHANDLE;
  NOTEHANDLE n = OnlyLog(&log);
  EXPECT_EQ(fixtures::ItemText(n, "I_OrgNoteId"), "NT00000000");
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(log);
  scan::UpdateCount(4);

  // 'K': the document is copied with the three items added.
  State().copy_made = false;
  // Goes together with clearing copy_made, so the second call starts as if no copy had been asked
  // for.
  State().settings.copy_infected = true;
  ASSERT_EQ(scan::CopyDocument(db_, id_, db_name_.c_str(), note_), 0);
  NOTEID copy_id = State().copy_note_id;
  // This ID is valid in kdvlog.nsf, not in the document's own database.
  ASSERT_NE(copy_id, 0u);
  ASSERT_EQ(NSFDbOpen("kdvlog.nsf", &log), 0);
  NOTEHANDLE copy = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(log, copy_id, 0, &copy), 0);
  EXPECT_EQ(fixtures::ItemText(copy, "Subject"), "Offer");
  EXPECT_EQ(fixtures::AttachmentNames(copy), std::vector<std::string>{"report.exe"});
  char unid[OVS_UNID_TEXT_SIZE] = {};
  ovs_note_unid_text(note_, unid);
  EXPECT_EQ(fixtures::ItemText(copy, "I_UNID"), unid);
  // The copy carries its own note ID here, whereas I_UNID above still identifies the source
  // document.
  EXPECT_EQ(fixtures::ItemText(copy, "I_OrgNoteId"), NoteIdText(copy_id));
  // For the copy, every task uses the server name read at start, unlike the log document, where
  // mail and database scans use the process's name.
  EXPECT_EQ(fixtures::ItemText(copy, "I_ServerName"), "Start Server/Keldor");
  EXPECT_EQ(fixtures::ItemText(copy, "I_Count"), "");
  kd::tk::CloseNoteQuietly(copy);

  // The count update: nothing for 0, the number and I_Archive 0 otherwise.
  scan::UpdateCount(0);
  // Opened anew after the update, because a note handle holds the contents as they were when it
  // was opened.
  ASSERT_EQ(NSFNoteOpen(log, copy_id, 0, &copy), 0);
  EXPECT_EQ(fixtures::ItemText(copy, "I_Count"), "");
  kd::tk::CloseNoteQuietly(copy);
  scan::UpdateCount(3);
  ASSERT_EQ(NSFNoteOpen(log, copy_id, 0, &copy), 0);
  EXPECT_EQ(fixtures::ItemText(copy, "I_Count"), "3");
  EXPECT_EQ(fixtures::ItemText(copy, "I_Archive"), "0");
  kd::tk::CloseNoteQuietly(copy);
  kd::tk::CloseDbQuietly(log);
}

TEST_P(ScanLogTest, CountIsNeverWrittenOnANoteThatIsNoCopy) {
  // Before any copy the copy note ID is the document's own; a log note that
  // happens to have that ID in kdvlog.nsf must stay untouched.
  InfectedDocument();
  ASSERT_EQ(Log("report.exe", "x", "y", "passed"), 0);
  // at() throws if the log document is missing, where [0] would read past the end of an empty
  // vector.
  NOTEID log_id = NotesOf("kdvlog.nsf", "Events").at(0);
  // Forces the clash: the ID now names a real note in kdvlog.nsf, but CopyDocument was never
  // called, so the ID alone must not be enough for UpdateCount to write.
  State().copy_note_id = log_id;
  scan::UpdateCount(2);
  DBHANDLE log = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("kdvlog.nsf", &log), 0);
  NOTEHANDLE n = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(log, log_id, 0, &n), 0);
  EXPECT_EQ(fixtures::ItemText(n, "I_Count"), "");
  kd::tk::CloseNoteQuietly(n);
  kd::tk::CloseDbQuietly(log);
}

TEST_P(ScanLogTest, MissingLogDatabaseIsReported) {
  InfectedDocument();
  // Does not disturb later tests: ScanTest::SetUp ignores a failed delete and creates the database
  // again.
  ASSERT_EQ(NSFDbDelete("kdvlog.nsf"), 0);
  char text[512];
  // Takes the expected wording from the platform's own error table, so the test does not depend on
  // its exact text.
  OSLoadString(NULLHANDLE, ERR_FILE_NOT_FOUND, text, sizeof text);
  EXPECT_EQ(Log("report.exe", "x", "y", "passed"), ERR_FILE_NOT_FOUND);
  // Looks for the message as a whole line ending anywhere in the output, while the CopyDocument
  // check below compares the complete output.
  EXPECT_NE(console_.find(std::string(text) + "\n"), std::string::npos) << console_;

  State().settings.copy_infected = true;
  testing::internal::CaptureStdout();
  EXPECT_NE(scan::CopyDocument(db_, id_, nullptr, note_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(scan::Msg(State().profile->msg_log_open)) + " kdvlog.nsf\n");
}

INSTANTIATE_TEST_SUITE_P(Tasks, ScanLogTest,
                         testing::Values(scan::Task::kMail, scan::Task::kReplication,
                                         scan::Task::kDatabase),
                         [](const testing::TestParamInfo<scan::Task>& i) {
                           // The profile name becomes the test's suffix, so it must be unique and
                           // made of letters, digits and underscores.
                           return std::string(scan::ProfileFor(i.param).name);
                         });

// ---------------------------------------------------------------- mail only

class ScanMailLogTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    // Has to follow the base SetUp, which selects the database profile.
    UseProfile(scan::kMailProfile);
  }
};

// The texts of the CDTEXT records of a rich-text value.
std::vector<std::string> RecordTexts(const BYTE* p, std::size_t len) {
  std::vector<std::string> texts;
  std::size_t at = 0;
  while (at + 4 <= len) {
    // A record starts with two little-endian words, its signature and its total length including
    // these four bytes; bytes 0E 00 in the second place mean 14.
    WORD sig = static_cast<WORD>(p[at] | (p[at + 1] << 8));
    WORD rec = static_cast<WORD>(p[at + 2] | (p[at + 3] << 8));
    // A length below the header size is malformed, and a length of 0 would keep the loop at the
    // same place for ever.
    if (rec < 4) break;
    if (sig == SIG_CD_TEXT) {
      WORD head = ODSLength(_CDTEXT);
      // The text has no terminator; its length is what remains of the record after the fixed
      // CDTEXT part.
      texts.emplace_back(reinterpret_cast<const char*>(p + at + head), rec - head);
      // Text records are padded to an even offset without counting the pad byte: a length of 21
      // moves on by 22.
      at += rec + (rec & 1u);
    } else {
      at += rec;
    }
  }
  return texts;
}

TEST_F(ScanMailLogTest, ReportAppendedAsASecondBody) {
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "report.exe", fixtures::Eicar()), 0);
  SaveAndOpen(n);
  // The scanned file is named differently from the attachment, so "report.exe" in the report can
  // only come from the argument.
  std::string path = staging_ + "/r.exe";
  fixtures::WriteFile(path, fixtures::Eicar());
  ASSERT_GT(scan_file(path.c_str(), &State().findings), 0);
  char names[scan::kVirusListSize];
  scan::BuildVirusNames(State().findings, names, sizeof names);

  testing::internal::CaptureStdout();
  scan::ReportFindingInMail(note_, "report.exe", "deleted");
  ASSERT_EQ(scan::LogEvent("report.exe", "Ann/Acme", "Bob/Acme", "deleted", note_), 0);
  testing::internal::GetCapturedStdout();

  NOTEHANDLE saved = NULLHANDLE;
  // The test never saves note_ itself, so finding the report here proves that the calls above
  // stored it.
  ASSERT_EQ(NSFNoteOpen(db_, id_, 0, &saved), 0);
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  // 4 is the length of "Body" without the terminator.
  ASSERT_EQ(NSFItemInfo(saved, "Body", 4, &item, &type, &value, &len), 0);
  EXPECT_EQ(type, TYPE_TEXT);
  EXPECT_EQ(fixtures::ItemText(saved, "Body"), "Hello");
  // The search for the next item needs the previous one while it overwrites item, hence the copy.
  BLOCKID prev = item;
  ASSERT_EQ(NSFItemInfoNext(saved, prev, "Body", 4, &item, &type, &value, &len), 0);
  EXPECT_EQ(type, TYPE_COMPOSITE);
  const BYTE* v = static_cast<const BYTE*>(OSLockBlock(value));
  ASSERT_NE(v, nullptr);
  // The value begins with a two-byte type word, which is skipped. The texts are copied into
  // strings, so they outlive the unlock.
  std::vector<std::string> texts = RecordTexts(v + 2, len - 2);
  OSUnlockBlock(value);
  ASSERT_EQ(texts.size(), 4u);
  // rfind from position 0 tests for a prefix; the date after the label varies and is left out.
  EXPECT_EQ(texts[0].rfind(std::string(scan::Msg(scan::kMsgLabelDate)) + ":\t", 0), 0u);
  EXPECT_EQ(texts[1], std::string(scan::Msg(scan::kMsgLabelVirus)) + ":\t" + names);
  EXPECT_EQ(texts[2], std::string(scan::Msg(scan::kMsgLabelFile)) + ":\treport.exe");
  EXPECT_EQ(texts[3], std::string(scan::Msg(scan::kMsgLabelAction)) + ":\tdeleted");
  prev = item;
  // A third Body must not exist, so the report was added exactly once.
  EXPECT_NE(NSFItemInfoNext(saved, prev, "Body", 4, &item, &type, &value, &len), 0);
  kd::tk::CloseNoteQuietly(saved);
}

TEST_F(ScanMailLogTest, EncryptedMailIsLoggedWithoutReport) {
  NOTEHANDLE n = NewNote();
  SaveAndOpen(n);
  // Set after SaveAndOpen, so that it applies to the document already taken up. Nothing is scanned
  // in this test.
  State().encrypted_mark = true;
  testing::internal::CaptureStdout();
  scan::ReportFindingInMail(note_, "", scan::Msg(scan::kMsgEncrypted));
  ASSERT_EQ(scan::LogEvent("", "Ann/Acme", "Bob/Acme", scan::Msg(scan::kMsgEncrypted), note_), 0);
  testing::internal::GetCapturedStdout();
  std::vector<NOTEID> ids = NotesOf("kdvlog.nsf", "Events");
  ASSERT_EQ(ids.size(), 1u);
  DBHANDLE log = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("kdvlog.nsf", &log), 0);
  NOTEHANDLE ln = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(log, ids[0], 0, &ln), 0);
  // LogEvent was given an empty file name, so this text must come from the encrypted case, which
  // fills both file name and virus name with the message.
  EXPECT_EQ(fixtures::ItemText(ln, "I_Infectfilename"), scan::Msg(scan::kMsgEncrypted));
  EXPECT_EQ(fixtures::ItemText(ln, "I_VirusName"), scan::Msg(scan::kMsgEncrypted));
  kd::tk::CloseNoteQuietly(ln);
  kd::tk::CloseDbQuietly(log);
  NOTEHANDLE saved = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(db_, id_, 0, &saved), 0);
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  ASSERT_EQ(NSFItemInfo(saved, "Body", 4, &item, &type, &value, &len), 0);
  BLOCKID prev = item;
  // The original Body is the only one, which shows that no report was appended to the encrypted
  // mail.
  EXPECT_NE(NSFItemInfoNext(saved, prev, "Body", 4, &item, &type, &value, &len), 0);
  kd::tk::CloseNoteQuietly(saved);
}

testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new ScanEnvironment);

}  // namespace
}  // namespace kd::scantest
