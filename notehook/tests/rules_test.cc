// Tests of the hook's pure decisions: skipped paths, the inert program,
// selection trimming and matching, the guard, the log line of a mail whose
// event cannot be posted. The event texts and records: event_test.cc.
#include "rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kd::notehook {
namespace {

// The rows pair each match with a near miss. Letter case is ignored, the box names count only at
// the root of the data directory, and an extension is whatever follows the last dot, so "work.tmp"
// is skipped but "work.tmp.nsf" is not.
TEST(NotehookPath, Table) {
  struct Case {
    const char* path;
    // At most one of the three is true in a row: a mail or SMTP box is not a skipped path.
    bool skipped, mail_box, smtp_box;
  };
  const Case cases[] = {
      {"kdvlog.nsf", true, false, false},
      {"KDVLOG.NSF", true, false, false},
      {"logs\\kdvlog.nsf", false, false, false},  // only the root log is skipped
      {"work.tmp", true, false, false},
      {"WORK.TmP", true, false, false},
      {"work.tmp.nsf", false, false, false},
      {"names.ncf", true, false, false},
      {"nodot", false, false, false},
      {"dir.tmp\\nodot", false, false, false},  // the tail from the last dot is ".tmp\nodot"
      {"mail.box", false, true, false},
      {"Mail.Box", false, true, false},
      {"mail\\mail.box", false, false, false},
      {"smtp.box", false, false, true},
      {"SMTPOBWQ.NSF", false, false, true},
      {"smtpibwq.nsf", false, false, true},
      {"mtas\\smtp.box", false, false, false},
      {"mail\\jdoe.nsf", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathFacts f = ClassifyPath(c.path);
    EXPECT_EQ(f.skipped, c.skipped);
    EXPECT_EQ(f.mail_box, c.mail_box);
    EXPECT_EQ(f.smtp_box, c.smtp_box);
  }
}

// The match is on exact values. 0x80000002 fails although its top bit is set, and 1 fails although
// it differs from 0x80000001 in that bit alone, so neither testing nor masking off bit 31 would
// do.
TEST(NotehookNoteId, OnlyTheThreeAddingIds) {
  EXPECT_TRUE(IsNewNoteId(0));
  EXPECT_TRUE(IsNewNoteId(0x80000000u));
  EXPECT_TRUE(IsNewNoteId(0x80000001u));
  EXPECT_FALSE(IsNewNoteId(0x1234));
  EXPECT_FALSE(IsNewNoteId(1));
  EXPECT_FALSE(IsNewNoteId(0x80000002u));
}

// Both separators end a directory, and ".exe" in either case and a trailing " (deleted)", which
// Linux adds to the link of a running program whose file was removed, are dropped. The base name
// keeps its letter case while the inert check ignores it. The whole base name must match: neither
// "crashdetx" nor a directory called "crashdet.d" makes a program inert.
TEST(NotehookProgram, BaseNameAndInertCheck) {
  struct Case {
    const char* exe;
    const char* base;
    bool inert;
  };
  const Case cases[] = {
      {"/usr/lib/keldor/crashdet", "crashdet", true},
      {"/opt/x/CRASHDET.EXE", "CRASHDET", true},
      {"C:\\notes\\crashdet.exe", "crashdet", true},
      {"/opt/x/crashdet (deleted)", "crashdet", true},
      {"/opt/x/notesd", "notesd", false},
      {"/opt/crashdet.d/notesd", "notesd", false},
      {"/opt/x/crashdetx", "crashdetx", false},
      {"crashdet", "crashdet", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(std::string(ProgramBaseName(c.exe)), c.base);
    EXPECT_EQ(IsInertProgram(c.exe), c.inert);
  }
}

// Blanks have to go after the cut at the dash: "mail\jdoe.nsf - John Doe" is first cut to
// "mail\jdoe.nsf " and only then loses its last blank. An entry that starts with a bracket ends up
// empty.
TEST(NotehookSelectEntry, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"mail\\jdoe.nsf[Main]", "mail\\jdoe.nsf"},
      {"mail\\a-b.nsf", "mail\\a"},
      {"mail\\jdoe.nsf", "mail\\jdoe.nsf"},
      {"mail\\x.nsf[a-b]", "mail\\x.nsf"},  // the bracket goes first, so its dash does not count
      {"a-b-c.nsf", "a-b"},                  // the last dash
      {"mail\\jdoe.nsf - John Doe", "mail\\jdoe.nsf"},
      {"  mail\\x.nsf  ", "mail\\x.nsf"},
      {"[only]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char entry[kSelectEntrySize] = {};
    // Copying one byte less than the buffer holds keeps the last zero of the initialiser, so
    // strlen below has an end to find.
    std::strncpy(entry, c.in, sizeof entry - 1);
    std::size_t n = TrimSelectEntry(entry, std::strlen(entry));
    EXPECT_EQ(std::string(entry), c.out);
    // The returned length must agree with the text left in place: "mail\jdoe.nsf[Main]" goes in as
    // 19 bytes and comes back as 13.
    EXPECT_EQ(n, std::strlen(c.out));
  }
}

TEST(NotehookSelectEntry, FullEntryStaysInItsStorage) {
  char entry[kSelectEntrySize];
  // The fill has no terminator, bracket, dash or blank, so only the length limit can shorten this
  // entry.
  std::memset(entry, 'a', sizeof entry);
  // An oversized length is taken as the longest an entry may be.
  std::size_t n = TrimSelectEntry(entry, 1000);
  EXPECT_EQ(n, kSelectEntrySize - 1);
  EXPECT_EQ(entry[kSelectEntrySize - 1], '\0');
}

// The selection over a list; rows give mode, list, path and the answer.
TEST(NotehookSelection, ModesAndLists) {
  // The storage holds both entries in every row, and count says how many are in use. The
  // empty-list rows ask for the first entry's own path with count 0, so a scan that ignored count
  // would give the wrong answer.
  char list[2][kSelectEntrySize] = {"mail\\jdoe.nsf", "apps/crm.nsf"};
  struct Case {
    const char* what;
    bool reporting, all;
    // A digit character, not a number: '2' reports only listed paths, '3' all but listed ones. The
    // "off" row passes a plain zero.
    char mode;
    std::size_t count;
    const char* path;
    bool own;
    bool reports;
  };
  const Case cases[] = {
      {"off", false, false, 0, 2, "mail\\jdoe.nsf", false, false},
      {"all", true, true, '1', 0, "any.nsf", false, true},
      {"all, own change", true, true, '1', 0, "any.nsf", true, false},
      {"only listed: listed", true, false, '2', 2, "MAIL\\JDOE.NSF", false, true},
      {"only listed: other separator", true, false, '2', 2, "apps\\crm.nsf", false, true},
      {"only listed: not listed", true, false, '2', 2, "mail\\other.nsf", false, false},
      {"only listed: empty list", true, false, '2', 0, "mail\\jdoe.nsf", false, false},
      {"only listed: own change", true, false, '2', 2, "mail\\jdoe.nsf", true, false},
      {"all but listed: listed", true, false, '3', 2, "mail\\jdoe.nsf", false, false},
      {"all but listed: not listed", true, false, '3', 2, "mail\\other.nsf", false, true},
      {"all but listed: empty list", true, false, '3', 0, "mail\\jdoe.nsf", false, true},
      {"prefix is not equal", true, false, '2', 2, "mail\\jdoe.nsf2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Selection s;
    s.reporting = c.reporting;
    s.all = c.all;
    s.mode = c.mode;
    s.entries = list;
    s.count = c.count;
    EXPECT_EQ(SelectionReports(s, c.path, c.own), c.reports);
  }
}

// The guard over every combination of the three tasks' answers.
TEST(NotehookGuard, DeletionAndForeignChange) {
  // Bit 1 of the mask is a yes from the mail task, bit 2 from kAskRep, bit 4 from kAskDb; with
  // both values of mail_box that makes 16 passes.
  for (int mask = 0; mask < 8; ++mask) {
    for (bool mail_box : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mask " << mask << " mail.box " << mail_box);
      std::vector<int> asked;
      // Records each question as well as answering it, so the test can check which tasks were
      // asked and not just the resulting status.
      auto ask = [&](int op) {
        asked.push_back(op);
        return (op == kAskMail && (mask & 1)) || (op == kAskRep && (mask & 2)) ||
               (op == kAskDb && (mask & 4));
      };
      STATUS del = GuardDeletion(mail_box, ask);
      STATUS want_del;
      // A yes from the mail task settles a deletion by itself: allowed in mail.box, refused
      // elsewhere. Mask 5 in mail.box therefore gives NOERROR despite the yes to kAskDb, while
      // mask 4 in mail.box is refused.
      if (mask & 1) {
        want_del = mail_box ? NOERROR : ERR_HOOK_REFUSED;
      } else {
        want_del = (mask & 6) ? ERR_HOOK_REFUSED : NOERROR;
      }
      EXPECT_EQ(del, want_del);
      // A deletion may ask about the database task, so its questions must be dropped before those
      // of the change are checked.
      asked.clear();
      STATUS change = GuardForeignChange(ask);
      // Mask 4 gives NOERROR here though it refuses a deletion. The guard of a change takes no
      // mail_box, so both inner passes expect the same answer.
      EXPECT_EQ(change, (mask & 3) ? ERR_HOOK_REFUSED : NOERROR);
      for (int op : asked) EXPECT_NE(op, kAskDb) << "a change never asks about the database task";
    }
  }
}

// The log line of a mail whose event could not be posted names the case
// and what became of the mail; only a failure other than a full or missing
// queue carries the post's status text. The status is masked first.
TEST(NotehookUnannouncedMail, LineByCaseAndOutcome) {
  const std::string held = "Keldor Notes: mail held for the mail task's sweep: ";
  const std::string released = "Keldor Notes: Deleting field routingstate in maildocument";
  struct Case {
    STATUS err;
    bool released;
    std::string line;
    bool with_status;
  };
  // The row with 0x4000 set passes 0x5502, which masked with 0x3FFF is 0x1502, ERR_QUEUE_FULL;
  // comparing the raw value would miss the full-queue case. The wording is matched to the letter,
  // and a release on a full queue has its own sentence, without the MailReleaseUnscanned part.
  const std::vector<Case> cases = {
      {ERR_QUEUE_FULL, false,
       held + "the event queue MAIL_EVENT_QUEUE is full. Please increase server performance.",
       false},
      {ERR_QUEUE_FULL, true,
       released + " because eventqueue is full. Please increase server performance.", false},
      {static_cast<STATUS>(0x4000 | ERR_QUEUE_FULL), true,
       released + " because eventqueue is full. Please increase server performance.", false},
      {ERR_QUEUE_NOT_FOUND, false,
       held + "the event queue MAIL_EVENT_QUEUE is not allocated (the mail task is not running)",
       false},
      {ERR_QUEUE_NOT_FOUND, true,
       released + ", mail released unscanned (MailReleaseUnscanned=1), because the event queue "
                  "MAIL_EVENT_QUEUE is not allocated (the mail task is not running)",
       false},
      {ERR_SHARED_MEMORY, false, held + "the mail event could not be posted to MAIL_EVENT_QUEUE",
       true},
      {ERR_EVENT_TOO_LARGE, true,
       released + ", mail released unscanned (MailReleaseUnscanned=1), because the mail event "
                  "could not be posted to MAIL_EVENT_QUEUE",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    UnannouncedLine got = UnannouncedMailLine(c.err, c.released);
    EXPECT_EQ(std::string(got.text), c.line);
    EXPECT_EQ(got.with_status, c.with_status);
  }
}

}  // namespace
}  // namespace kd::notehook
