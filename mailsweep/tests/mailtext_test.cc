// The mail task's text and file pieces: events as the task reads them, the
// idle count, extension matching, subject marks, the recipient split, the
// infection report and its limits, and the task's directories.
#include "mailtext.h"
#include "common/attach.h"
#include "notehook/event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using EventRecord = kd::event::ReadResult;
using kd::scan::FindingRow;

// A block as the queue read gives it: the platform's header, then the
// record (length word, text, zero byte).
std::vector<unsigned char> Block(const std::string& text, std::size_t announced) {
  // The header is filled with 0xEE, not zeros, so a reader that started too early would see a
  // wrong length or wrong text.
  std::vector<unsigned char> b(EVENT_DATA_OFFSET, 0xEE);
  // The length goes in low byte first: 400 is 0x190, stored as 0x90 0x01. It is given apart from
  // the text, so a block can announce more or less than it holds.
  b.push_back(static_cast<unsigned char>(announced & 0xFF));
  b.push_back(static_cast<unsigned char>(announced >> 8));
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

TEST(MailEventRecord, TextLengthAndDamage) {
  const std::string long_text(400, '7');
  struct Case {
    const char* name;
    std::vector<unsigned char> block;
    bool damaged;
    std::string text;
  };
  // An announced 400 is more than the whole block and counts as damage; 100 passes although only 8
  // bytes follow the length word, and the text is cut instead. A sound text of 400 comes back as
  // 319 characters. One byte behind the header is only half a length word, so that block is
  // damaged too.
  const std::vector<Case> cases = {
      {"plain", Block("1;2;3;4", 7), false, "1;2;3;4"},
      {"announced beyond the block", Block("1;2;3;4", 400), true, ""},
      // Longer than its text but within the block's size: cut where the
      // block ends (the zero byte is the last byte it holds).
      {"cut at the block end", Block("1;2;3;4", 100), false, std::string("1;2;3;4")},
      {"text of 400 keeps 319", Block(long_text, 400), false, std::string(319, '7')},
      {"announced zero", Block("1;2;3;4", 0), false, ""},
      {"no length word", std::vector<unsigned char>(EVENT_DATA_OFFSET + 1, 0), true, ""},
      {"header only", std::vector<unsigned char>(EVENT_DATA_OFFSET, 0), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecord r = kd::event::ReadRecord(c.block.data(), static_cast<DWORD>(c.block.size()));
    EXPECT_EQ(r.damaged, c.damaged);
    // The size is reported for damaged blocks as well, while the text is compared only for sound
    // ones.
    EXPECT_EQ(r.size, c.block.size());
    if (!c.damaged) {
      EXPECT_EQ(std::string(r.text), c.text);
    }
  }
  // No block at all must be answered as damaged without being read.
  EventRecord none = kd::event::ReadRecord(nullptr, 0);
  EXPECT_TRUE(none.damaged);
}

TEST(MailEventRecord, ReadsNothingBeyondTheBlock) {
  // The block ends right after a length word that claims more: the text
  // takes only what the block holds, though the size check lets it through.
  std::vector<unsigned char> b = Block("", 0);
  b.pop_back();  // no zero byte
  const std::string text = "5;6;7;8";
  b.insert(b.end(), text.begin(), text.end());
  // Overwrites the low byte of the length word; the high byte is still 0, so the block announces
  // 50 while 7 characters follow.
  b[EVENT_DATA_OFFSET] = 50;
  // A vector may own spare bytes behind its last element, where a read past the end could go
  // unnoticed; this array stops at the block's last byte.
  auto heap = std::make_unique<unsigned char[]>(b.size());  // exact size for the sanitizer
  std::memcpy(heap.get(), b.data(), b.size());
  EventRecord r = kd::event::ReadRecord(heap.get(), static_cast<DWORD>(b.size()));
  ASSERT_FALSE(r.damaged);
  // announced keeps the claim of 50 as it stood in the block, although the text has 7 characters.
  EXPECT_EQ(r.announced, 50);
  EXPECT_EQ(std::string(r.text), text);
}

// The mail task takes only what the hook writes: four decimal words, each
// within 32 bits; anything else is an invalid identification.
TEST(MailEventText, UniversalId) {
  struct Case {
    const char* text;
    bool ok;
    DWORD w[4];
  };
  // 4294967295 is the largest value of 32 bits and is taken; 4294967296 must be refused, not
  // wrapped to 0. Three words or five are refused as well as words that are no number.
  const std::vector<Case> cases = {
      {"1;2;3;4", true, {1, 2, 3, 4}},
      {"4294967295;0;305419896;7", true, {4294967295u, 0, 305419896u, 7}},
      {"1;2;3", false, {}},
      {"1;2;3;4;extra", false, {}},
      {"", false, {}},
      {"a;b;c;d", false, {}},
      {"9;x;3;4", false, {}},
      {"4294967296;0;0;0", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kd::event::UnidWords words{};
    // ASSERT ends the test at the first wrong answer, since the words of a text wrongly taken or
    // refused say nothing.
    ASSERT_EQ(kd::event::ParseMailText(c.text, &words), c.ok);
    if (!c.ok) continue;
    const UNID unid = kd::event::UnidOf(words);
    // Words 1 and 2 fill File and words 3 and 4 fill Note, each pair in the order of Innards;
    // swapping them would name another mail.
    EXPECT_EQ(unid.File.Innards[0], c.w[0]);
    EXPECT_EQ(unid.File.Innards[1], c.w[1]);
    EXPECT_EQ(unid.Note.Innards[0], c.w[2]);
    EXPECT_EQ(unid.Note.Innards[1], c.w[3]);
  }
}

TEST(MailIdleCount, SweepsOnEveryThirtySecondPassInARow) {
  kd::mail::IdleCount idle;
  // Pass answers true on the 32nd call and sets the count back to 0, so 31 calls in a row must
  // answer false.
  for (int i = 1; i <= 31; ++i) EXPECT_FALSE(idle.Pass()) << "pass " << i;
  EXPECT_TRUE(idle.Pass());
  EXPECT_EQ(idle.value(), 0u);
  // The next sweep comes 32 passes later again.
  for (int i = 1; i <= 31; ++i) EXPECT_FALSE(idle.Pass()) << "pass " << i;
  EXPECT_TRUE(idle.Pass());
  // An event in between starts the count again.
  for (int i = 0; i < 20; ++i) idle.Pass();
  idle.Reset();
  for (int i = 1; i <= 31; ++i) EXPECT_FALSE(idle.Pass()) << "pass " << i << " after the event";
  EXPECT_TRUE(idle.Pass());
}

TEST(MailExtensions, ListedExtension) {
  struct Case {
    const char* name;
    const char* list;
    bool listed;
  };
  // The last extension decides, whatever its case, and must equal a whole entry: neither "co" nor
  // "comx" is "com". An empty entry matches nothing, so "name." is not listed. Dots and blanks at
  // the end are dropped first, so "evil.com. . " is judged as "evil.com".
  const std::vector<Case> cases = {
      {"report.EXE", "exe;com", true},
      {"report.exe.txt", "exe;com", false},
      {"report", "exe;com", false},
      {"tool.com", "exe;com", true},
      {"tool.co", "exe;com", false},
      {"tool.comx", "exe;com", false},
      {"archive.tar.gz", "gz", true},
      {".exe", "exe", true},
      {"a.doc", "exe;;doc", true},
      {"a.doc", "", false},
      {"name.", "exe;com", false},
      {"evil.com.", "exe;com", true},
      {"evil.com. . ", "exe;com", true},
      {"evil.com ", "exe;com", true},
      {"evil.txt.", "exe;com", false},
      {"...", "exe;com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in [" + c.list + "]");
    EXPECT_EQ(kd::scan::ExtensionListed(c.name, c.list), c.listed);
  }
}

TEST(MailSubject, Marks) {
  struct Case {
    const char* name;
    std::string subject;
    const char* mark;
    // blank puts a space before the mark; only_after_text leaves that space out when the subject
    // is empty. So an empty subject gives " checked" without the second flag and "ENC" with it.
    bool blank, only_after_text;
    std::string expected;
  };
  const std::string long_subject(510, 's');
  // The limit is 511 bytes. A subject of 510 plus the blank is full, so nothing of "XYZ" fits. The
  // two-byte character would make 512, and as half of it must not remain, it is left out whole.
  const std::vector<Case> cases = {
      {"encrypted", "Hello", "ENC", true, true, "Hello ENC"},
      {"encrypted, empty subject", "", "ENC", true, true, "ENC"},
      {"no subject item", "", "ENC", false, false, "ENC"},
      {"no attachment, empty subject", "", "checked", true, false, " checked"},
      {"infected", "Offer", "VIRUS", false, false, "OfferVIRUS"},
      {"not infected", "Offer", "clean", true, false, "Offer clean"},
      {"mark copied as it stands", "Re", "%s%n", true, false, "Re %s%n"},
      {"cut to 511", long_subject, "XYZ", true, false, long_subject + " "},
      {"never inside a character", long_subject, "\xC3\xA9", false, false,
       long_subject},  // 510 + 2 bytes of one character would split it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = kd::mail::MarkedSubject(c.subject.c_str(), c.mark, c.blank, c.only_after_text);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), kd::mail::kSubjectLimit);
  }
}

TEST(MailRecipients, Split) {
  using V = std::vector<std::string>;
  EXPECT_EQ(kd::mail::SplitRecipients("Jane Doe/Org;Ann Admin/Org;Bob", 503),
            (V{"Jane Doe/Org", "Ann Admin/Org", "Bob"}));
  // Empty entries are dropped wherever they stand: in front, in the middle or at the end.
  EXPECT_EQ(kd::mail::SplitRecipients(";A;;B;", 503), (V{"A", "B"}));
  EXPECT_TRUE(kd::mail::SplitRecipients("", 503).empty());
  EXPECT_TRUE(kd::mail::SplitRecipients(";;", 503).empty());
  std::string many;
  // 600 names from n0 to n599 against a limit of 503: the first 503 are kept, so the last one is
  // n502.
  for (int i = 0; i < 600; ++i) many += "n" + std::to_string(i) + ";";
  V names = kd::mail::SplitRecipients(many.c_str(), 503);
  ASSERT_EQ(names.size(), 503u);
  EXPECT_EQ(names.back(), "n502");
}

class MailReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed rows read as empty texts, so a test fills in just the rows it needs.
    rows_.assign(kd::scan::kMaxFindingRows, FindingRow{});
    labels_.date = "Date";
    labels_.virus = "Virus";
    labels_.file = "File";
    labels_.sender = "From";
    labels_.recipients = "To";
    labels_.action = "Action";
  }
  void Row(int i, const std::string& file, const std::string& names, const std::string& action) {
    kd::scan::CopyText(rows_[i].file_name, sizeof rows_[i].file_name, file.c_str());
    kd::scan::CopyText(rows_[i].virus_names, sizeof rows_[i].virus_names, names.c_str());
    kd::scan::CopyText(rows_[i].action, sizeof rows_[i].action, action.c_str());
  }
  // count is the number of findings and may exceed table_rows, the number of rows that may be
  // read; the difference is reported as not listed.
  std::string Report(int count, int table_rows = 180) {
    return kd::mail::InfectionReport(labels_, "1/5/2026 7:8:9", rows_.data(), count, table_rows,
                                     "Sam Sender/Org", "Jane Doe/Org;Bob");
  }
  std::vector<FindingRow> rows_;
  kd::mail::ReportLabels labels_;
};

TEST_F(MailReport, Layout) {
  // Embedded objects first, then the attachments, as the table holds them.
  Row(0, "embedded object", "Eicar-Test ", "deleted");
  Row(1, "eicar.com", "Eicar-Test Other ", "quarantined");
  // Each section starts with a carriage return, and each entry is followed by a blank. The virus
  // lists already end in one, hence the two blanks after "Eicar-Test".
  EXPECT_EQ(Report(2),
            "\rDate:      1/5/2026 7:8:9"
            "\rVirus:      Eicar-Test  Eicar-Test Other  "
            "\rFile:        embedded object eicar.com "
            "\rFrom:     Sam Sender/Org"
            "\rTo:          Jane Doe/Org;Bob"
            "\rAction:   deleted quarantined ");
  // Without findings all six labels stay, with nothing behind the three that list them.
  EXPECT_EQ(Report(0),
            "\rDate:      1/5/2026 7:8:9\rVirus:      \rFile:        "
            "\rFrom:     Sam Sender/Org\rTo:          Jane Doe/Org;Bob\rAction:   ");
}

TEST_F(MailReport, MoreFindingsThanTheTableListsTheTableAndCountsTheRest) {
  for (int i = 0; i < 180; ++i) Row(i, "f" + std::to_string(i), "V ", "deleted");
  std::string full = Report(180);
  EXPECT_NE(full.find("f179 "), std::string::npos);
  EXPECT_EQ(full.find("more not listed"), std::string::npos);
  std::string over = Report(183);
  EXPECT_NE(over.find("f0 "), std::string::npos);
  EXPECT_NE(over.find("f179 "), std::string::npos);
  // 183 findings less the 180 rows of the table leave 3. The note closes the file section,
  // directly before the sender's.
  EXPECT_NE(over.find("(3 more not listed) \rFrom:"), std::string::npos);
  EXPECT_NE(over.find("deleted"), std::string::npos);
  EXPECT_NE(over.find("\rFrom:     Sam Sender/Org"), std::string::npos);
}

TEST_F(MailReport, SectionsStayBelowTheirLimits) {
  // Long virus-name lists and file names fill lines 2 and 3 up to their
  // limits; what does not fit is left out whole.
  const std::string names(999, 'v');
  const std::string file(258, 'f');
  for (int i = 0; i < 180; ++i) Row(i, file, names, "deleted");
  std::string r = Report(180);
  ASSERT_LE(r.size(), kd::mail::kReportLimit);
  std::size_t line3 = r.find("\rFile:");
  std::size_t line4 = r.find("\rFrom:");
  std::size_t line6 = r.find("\rAction:");
  ASSERT_NE(line3, std::string::npos);
  ASSERT_NE(line4, std::string::npos);
  // Each name list takes 999 characters and a blank. The lists start at offset 39, so six of them
  // end at 6039; a seventh would reach 7039 and pass the limit.
  EXPECT_LT(line3, 6858u);
  EXPECT_GE(line3 + 1000, 6858u) << "line 2 stopped early";
  // 13 is the length of the label with its carriage return. What follows must be a multiple of
  // 1000, so whole lists only.
  EXPECT_EQ((line3 - r.find("\rVirus:      ") - 13) % 1000, 0u) << "a name list was cut";
  // A file name takes 258 characters and a blank. Behind the label, from 6053, 37 names end at
  // 15636; one more would make 15895.
  EXPECT_LT(line4, 15716u);
  EXPECT_GE(line4 + 259, 15716u) << "line 3 stopped early";
  // Line 6 still has room for every action.
  std::size_t actions = 0;
  // Each search starts one character behind the last hit, so every action is counted once.
  for (std::size_t p = r.find("deleted ", line6); p != std::string::npos; p = r.find("deleted ", p + 1))
    ++actions;
  EXPECT_EQ(actions, 180u);
}

TEST(MailReportDate, MonthDayYearWithoutPadding) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so January must be printed as 1 and the 11 further down as 12; tm_year
  // counts from 1900.
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(kd::mail::ReportDate(t), "1/5/2026 7:8:9");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  EXPECT_EQ(kd::mail::ReportDate(t), "12/31/2026 23:59:58");
}

}  // namespace
