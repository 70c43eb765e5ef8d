// The embedded-object scan and the attachment routines on real documents,
// the real engine and the sample pattern set.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/attach.h"
#include "common/scanstate.h"
#include "platform/toolkit.h"
#include "scan_env.h"

namespace kd::scantest {
namespace {

using fixtures::Part;
using scan::State;

std::string Text(std::size_t n, char c) { return std::string(n, c); }

// A zip with the test virus and a clean member: the engine cleans it by
// removing the infected member.
std::string CleanableObject() {
  // After the infected member is removed, keep.txt remains, so the cleaned file is not empty but
  // is shorter than the original.
  return fixtures::Zip({{"eicar.com", fixtures::Eicar()}, {"keep.txt", Text(3000, 'k')}});
}

// The test virus with padding: not a container, so it cannot be cleaned.
std::string UncleanableObject() { return fixtures::Eicar() + Text(500, ' '); }

// Each test builds a note, stores and reopens it with SaveAndOpen, scans it, and then reads the
// outcome from State(). In extracts, mark 0 is a file not used as part, 1 a part joined into an
// object, -1 a part of a cleaned object and -2 a part of a deleted one.
class ScanEmbeddedTest : public ScanTest {
 protected:
  // Looks an entry up by its path in the temporary directory, whatever its mark.
  // scan::ExtractEntryFor differs: it takes the attachment's name and passes over marked entries.
  // The pointer leads into State().extracts, so it must not be used after a cleanup or another
  // scan.
  const scan::ExtractEntry* Entry(const std::string& name) {
    for (const scan::ExtractEntry& e : State().extracts) {
      if (Temp(name) == e.path) return &e;
    }
    return nullptr;
  }
  // Scans note_, the note opened last. The console text is kept in console_, so a test can check
  // it and it does not mix with the test output.
  int ScanQuietly() {
    testing::internal::CaptureStdout();
    int r = scan::EmbeddedScan(note_);
    console_ = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string console_;
};

TEST_F(ScanEmbeddedTest, WithoutObjectsOrWithoutFiles) {
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "plain.txt", "plain"), 0);
  SaveAndOpen(n);
  // An attachment alone is not enough: without an $OLEOBJINFO item the answer is 0 and nothing is
  // extracted.
  EXPECT_EQ(ScanQuietly(), 0);
  EXPECT_TRUE(State().extracts.empty());

  n = NewNote();
  std::string info = fixtures::ObjectInfoData("IDX00001");
  ASSERT_EQ(NSFItemAppend(n, 0, "$OLEOBJINFO", 11, TYPE_COMPOSITE, info.data(),
                          static_cast<DWORD>(info.size())),
            0);
  SaveAndOpen(n);
  // The item makes the answer 1, although the index file it names is not attached and there is
  // nothing to extract.
  EXPECT_EQ(ScanQuietly(), 1);
  EXPECT_TRUE(State().extracts.empty());
  EXPECT_EQ(State().embedded_count, 0);
  EXPECT_TRUE(fixtures::ListDir(temp_).empty());
}

TEST_F(ScanEmbeddedTest, CleanObjectIsRebuiltAndItsPartsMarked) {
  for (int zeros : {1, 2}) {
    SCOPED_TRACE(zeros);
    // Each round starts without the files and entries of the one before, as the count of extracts
    // is checked below.
    scan::EmbeddedCleanup();
    // 700 + 700 + 333 bytes, cut at {700, 700}: three parts, the last one taking the remaining
    // 333.
    std::string content = Text(700, 'a') + Text(700, 'b') + Text(333, 'c');
    std::vector<Part> parts = fixtures::SplitParts(content, "Z" + std::to_string(zeros), {700, 700});
    NOTEHANDLE n = NewNote();
    ASSERT_EQ(fixtures::AttachBytes(n, staging_, "readme.txt", "read me"), 0);
    ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDX0000" + std::to_string(zeros), parts,
                                          zeros),
              0);
    SaveAndOpen(n);

    EXPECT_EQ(ScanQuietly(), 1);
    EXPECT_EQ(State().embedded_count, 0);
    EXPECT_EQ(fixtures::ReadFile(Work("Tempfile.doc")), content);
    // readme.txt, the index file and three parts: once a note has an embedded object, its ordinary
    // attachments are extracted too.
    ASSERT_EQ(State().extracts.size(), 5u);
    EXPECT_EQ(State().extracts[0].path, Temp("readme.txt"));
    EXPECT_EQ(State().extracts[0].size, 7u);
    EXPECT_EQ(State().extracts[0].mark, 0);
    // The index file lists the parts but is not one, so it keeps mark 0.
    EXPECT_EQ(Entry("IDX0000" + std::to_string(zeros))->mark, 0);
    for (const Part& p : parts) {
      SCOPED_TRACE(p.name);
      ASSERT_NE(Entry(p.name), nullptr);
      EXPECT_EQ(Entry(p.name)->mark, 1);
      EXPECT_EQ(Entry(p.name)->size, p.bytes.size());
      EXPECT_EQ(fixtures::ReadFile(Temp(p.name)), p.bytes);
    }
  }
  // The cleanup removes every extracted file and the object file.
  scan::EmbeddedCleanup();
  EXPECT_EQ(fixtures::ListDir(temp_), std::vector<std::string>{});
}

TEST_F(ScanEmbeddedTest, PassLeavesTheNoteButRecordsTheFinding) {
  State().settings.on_virus = config::Action::kPass;
  // The EICAR test string is 68 bytes long, so a cut at 40 splits it over two parts. Only the
  // joined object can give the finding.
  std::vector<Part> parts = fixtures::SplitParts(UncleanableObject(), "V", {40});
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXPASS1", parts), 0);
  SaveAndOpen(n);
  // Taken after the save and compared below with both the open note and the stored one, so a
  // change in either would show.
  std::vector<std::string> before = StoredAttachments();

  EXPECT_EQ(ScanQuietly(), 1);
  // Counts objects with a finding: the clean object above left it at 0.
  EXPECT_EQ(State().embedded_count, 1);
  for (const Part& p : parts) EXPECT_EQ(Entry(p.name)->mark, 1);
  EXPECT_EQ(fixtures::AttachmentNames(note_), before);
  EXPECT_EQ(StoredAttachments(), before);

  const scan::FindingRow& row = State().rows[0];
  EXPECT_STREQ(row.file_name, scan::Msg(scan::kMsgEmbeddedObject));
  // The action field takes 29 characters, so a longer message is expected cut to that length.
  EXPECT_EQ(std::string(row.action), std::string(scan::Msg(scan::kMsgInfected)).substr(0, 29));
  EXPECT_NE(std::strlen(row.virus_names), 0u);
  // Every virus name is followed by a blank, the last one too. The log document is expected to
  // hold the same text, blank included.
  EXPECT_EQ(row.virus_names[std::strlen(row.virus_names) - 1], ' ');
  // The list of rows has no count of its own: a row with an empty file name marks its end.
  EXPECT_EQ(State().rows[1].file_name[0], '\0');

  // The console lines of the task, then one log document.
  std::string banner;
  for (int m : scan::kDatabaseProfile.msg_banner) banner += std::string(scan::Msg(m)) + "\n";
  // Searched for, not compared whole, since the scan may print other lines around the banner.
  EXPECT_NE(console_.find(banner), std::string::npos) << console_;
  std::vector<NOTEID> logs = NotesOf("kdvlog.nsf", "Events");
  ASSERT_EQ(logs.size(), 1u);
  DBHANDLE log = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("kdvlog.nsf", &log), 0);
  NOTEHANDLE ln = NULLHANDLE;
  ASSERT_EQ(NSFNoteOpen(log, logs[0], 0, &ln), 0);
  EXPECT_EQ(fixtures::ItemText(ln, "I_Aktion"), scan::Msg(scan::kMsgInfected));
  EXPECT_EQ(fixtures::ItemText(ln, "I_Infectfilename"), scan::Msg(scan::kMsgEmbeddedObject));
  EXPECT_EQ(fixtures::ItemText(ln, "Events"), "Error -->");
  EXPECT_EQ(fixtures::ItemText(ln, "I_VirusName"), row.virus_names);
  kd::tk::CloseNoteQuietly(ln);
  kd::tk::CloseDbQuietly(log);
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, FirstCleanedSecondDeleted) {
  State().settings.on_virus = config::Action::kClean;
  // Used for an object that cannot be cleaned. With kClean above it, one scan goes both ways: the
  // zip is cleaned, the padded test file deleted.
  State().settings.on_non_clean = config::Action::kDelete;
  std::string first = CleanableObject();
  std::vector<Part> p1 = fixtures::SplitParts(first, "C", {300, 300});
  std::vector<Part> p2 = fixtures::SplitParts(UncleanableObject(), "U", {100});
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "other.txt", "unrelated"), 0);
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXCLEAN", p1), 0);
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXDELET", p2), 0);
  SaveAndOpen(n);

  EXPECT_EQ(ScanQuietly(), 1);
  EXPECT_EQ(State().embedded_count, 2);
  EXPECT_STREQ(State().rows[0].action, std::string(scan::Msg(scan::kMsgCleaned)).substr(0, 29).c_str());
  EXPECT_STREQ(State().rows[1].action, std::string(scan::Msg(scan::kMsgNotCleaned)).substr(0, 29).c_str());
  // Only the cleaned object is entered, with the path of its new file and the name of its index
  // file, which tells where the parts belong.
  ASSERT_EQ(State().cleaned.size(), 1u);
  EXPECT_EQ(State().cleaned[0].path, Work("Tempfile.1"));
  EXPECT_STREQ(State().cleaned[0].storage, "IDXCLEAN");
  for (const Part& p : p1) EXPECT_EQ(Entry(p.name)->mark, -1);
  for (const Part& p : p2) EXPECT_EQ(Entry(p.name)->mark, -2);

  // Saved: the second object's parts are gone; the first object's parts
  // are back, holding the cleaned file cut at the old part sizes.
  std::vector<std::string> stored = StoredAttachments();
  // The C parts come last because they were taken out and attached again. Both index files stay,
  // even that of the deleted object.
  std::vector<std::string> want = {"other.txt", "IDXCLEAN", "IDXDELET", "C_1", "C_2", "C_3"};
  EXPECT_EQ(stored, want);
  NOTEHANDLE saved = NULLHANDLE;
  // Opened afresh from the database, so the checks below see what was saved and not just the note
  // in memory.
  ASSERT_EQ(NSFNoteOpen(db_, id_, 0, &saved), 0);
  std::string cleaned = fixtures::ReadFile(Work("Tempfile.1"));
  // Without this, an empty cleaned file would equal three empty parts and the comparison below
  // would prove nothing.
  ASSERT_FALSE(cleaned.empty());
  EXPECT_LT(cleaned.size(), first.size());
  std::string c1 = fixtures::AttachmentBytes(saved, "C_1", staging_);
  std::string c2 = fixtures::AttachmentBytes(saved, "C_2", staging_);
  std::string c3 = fixtures::AttachmentBytes(saved, "C_3", staging_);
  kd::tk::CloseNoteQuietly(saved);
  // The first two parts keep their old 300 bytes; the last one takes what is left and so absorbs
  // the loss in size.
  EXPECT_EQ(c1.size(), 300u);
  EXPECT_EQ(c2.size(), 300u);
  EXPECT_EQ(c1 + c2 + c3, cleaned);
  // The parts are joined as a reader of the document would get them, and the engine must find
  // nothing in the result.
  fixtures::WriteFile(staging_ + "/joined.zip", c1 + c2 + c3);
  VirusInfo* found = nullptr;
  EXPECT_EQ(scan_file((staging_ + "/joined.zip").c_str(), &found), 0);
  free_virus_info(found);

  // One log document per object, whether it was cleaned or deleted.
  EXPECT_EQ(NotesOf("kdvlog.nsf", "Events").size(), 2u);
  scan::EmbeddedCleanup();
  EXPECT_EQ(fixtures::ListDir(temp_), std::vector<std::string>{});
}

TEST_F(ScanEmbeddedTest, MissingPartLeavesTheObjectUnscanned) {
  // The strictest action: had the incomplete object been scanned with a finding, its parts would
  // be gone from the note.
  State().settings.on_virus = config::Action::kDelete;
  std::vector<Part> parts = fixtures::SplitParts(UncleanableObject(), "M", {30, 30});
  parts[1].name = "!" + parts[1].name;  // listed in the index, not attached
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXMISS1", parts), 0);
  SaveAndOpen(n);
  std::vector<std::string> before = StoredAttachments();

  EXPECT_EQ(ScanQuietly(), 1);
  EXPECT_EQ(State().embedded_count, 0);
  // Joining stops at the gap: the part before it has been used and marked, the one after it is
  // never reached.
  EXPECT_EQ(Entry("M_1")->mark, 1);
  EXPECT_EQ(Entry("M_3")->mark, 0);
  EXPECT_TRUE(NotesOf("kdvlog.nsf", "Events").empty());
  EXPECT_EQ(StoredAttachments(), before);
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, SelfReferenceInTheIndexEndsTheObject) {
  // An attachment named like the object file, listed as its own part: the
  // object must not read its own output.
  std::vector<std::string> names = {"Tempfile.doc"};
  NOTEHANDLE n = NewNote();
  // Passing names sets the index contents directly, here to the very file the object is written
  // to.
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXSELF1", {{"Tempfile.doc", "seed"}}, 1,
                                        &names),
            0);
  SaveAndOpen(n);
  EXPECT_EQ(ScanQuietly(), 1);
  EXPECT_EQ(State().embedded_count, 0);
  // "seed" is 4 bytes. A larger file would mean that the object had been appended to itself.
  EXPECT_LE(fixtures::ReadFile(Work("Tempfile.doc")).size(), 4u);
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, NamesThatBecomeEqualKeepTheirOwnFiles) {
  // "x/evil.com" is made safe as "x_evil.com", the name of the next
  // attachment: each must keep its own file, or the virus would be scanned
  // as the clean file's contents.
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "xxevil.com", fixtures::Eicar()), 0);
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "x_evil.com", "clean"), 0);
  // Not looked at later, but needed: without an embedded object the scan extracts no attachments
  // at all.
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXSAME1", {{"S_1", "part"}}), 0);
  SaveAndOpen(n);
  // Both names have 10 characters, so the name can be overwritten where it stands in the open
  // note.
  ASSERT_TRUE(fixtures::RenameAttachmentInPlace(note_, "xxevil.com", "x/evil.com"));
  ASSERT_EQ(ScanQuietly(), 1);

  scan::ExtractEntry* first = scan::ExtractEntryFor("x/evil.com");
  ASSERT_NE(first, nullptr);
  // The attachment that comes first gets the plain name; the later one is numbered before its
  // extension, giving "x_evil-1.com".
  EXPECT_EQ(first->path, Temp("x_evil.com"));
  EXPECT_EQ(fixtures::ReadFile(first->path), fixtures::Eicar());
  // Any mark other than 0 takes the entry out of further lookups, so the next call cannot answer
  // this one again.
  first->mark = 7;
  scan::ExtractEntry* second = scan::ExtractEntryFor("x_evil.com");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->path, Temp("x_evil-1.com"));
  EXPECT_EQ(fixtures::ReadFile(second->path), "clean");
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, LongNamesAreShortenedNotSkipped) {
  // A name that would make the path longer than the engine takes still gets
  // a file (its stem cut), so the attachment is scanned like any other.
  const std::string long_name = std::string(240, 'n') + ".exe";
  const std::string long_part = std::string(240, 'p') + ".bin";
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, long_name, "plain"), 0);
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXLONG1", {{long_part, UncleanableObject()}}),
            0);
  SaveAndOpen(n);
  // Checks the test itself: if the uncut path fitted, nothing would have to be shortened and the
  // checks below would pass for nothing.
  ASSERT_GT(Temp(long_name).size(), scan::kFileNameSize - 1);
  ASSERT_EQ(ScanQuietly(), 1);
  scan::ExtractEntry* e = scan::ExtractEntryFor(long_name.c_str());
  ASSERT_NE(e, nullptr);
  // Strictly less, which leaves room for the terminating zero.
  EXPECT_LT(std::strlen(e->path), scan::kFileNameSize);
  // Only the stem is cut; the extension survives.
  EXPECT_EQ(std::string(e->path).substr(std::strlen(e->path) - 4), ".exe");
  EXPECT_EQ(fixtures::ReadFile(e->path), "plain");
  // The object made of the long-named part was found and scanned.
  EXPECT_EQ(State().embedded_count, 1);
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, TraversalNamesStayInTheTemporaryDirectory) {
  State().settings.on_virus = config::Action::kQuarantine;
  // Stored under harmless names of the same length, then given names with
  // directory parts in memory, as a hostile document would carry them.
  std::vector<std::string> index = {"../evil.com"};
  NOTEHANDLE n = NewNote();
  // The item and the index list carry the names with "../" from the start. The attachments get
  // theirs after the save, so that all agree when the scan looks for them.
  std::string info = fixtures::ObjectInfoData("../idx01");
  ASSERT_EQ(NSFItemAppend(n, 0, "$OLEOBJINFO", 11, TYPE_COMPOSITE, info.data(),
                          static_cast<DWORD>(info.size())),
            0);
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "xxxidx01", fixtures::IndexBytes(index)), 0);
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "xxxevil.com", UncleanableObject()), 0);
  SaveAndOpen(n);
  // Same length before and after, 8 characters here and 11 below, as the in-place change requires.
  ASSERT_TRUE(fixtures::RenameAttachmentInPlace(note_, "xxxidx01", "../idx01"));
  ASSERT_TRUE(fixtures::RenameAttachmentInPlace(note_, "xxxevil.com", "../evil.com"));

  EXPECT_EQ(ScanQuietly(), 1);
  EXPECT_EQ(State().embedded_count, 1);
  // The slash becomes an underscore, so "../evil.com" is a plain file name. The count above shows
  // that the object was still found and scanned under it.
  EXPECT_TRUE(fixtures::Exists(Temp(".._evil.com")));
  EXPECT_TRUE(fixtures::Exists(Temp(".._idx01")));
  for (const std::string& outside : {DataDir() + "/evil.com", DataDir() + "/idx01"}) {
    EXPECT_FALSE(fixtures::Exists(outside)) << outside;
  }
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, EncryptedMailIsLeftUnscanned) {
  // Two $SealData items on an unsigned note: an encrypted mail, not scanned.
  // A signed note with them is scanned; so is one with a single item.
  struct Case {
    const char* what;
    int seal_data;
    bool is_signed;
    bool scanned;
  };
  const Case cases[] = {
      {"unsigned, two", 2, false, false},
      {"signed, two", 2, true, true},
      {"unsigned, one", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scan::EmbeddedCleanup();
    // No cuts: the whole object is a single part.
    std::vector<Part> parts = fixtures::SplitParts(UncleanableObject(), "E", {});
    NOTEHANDLE n = NewNote();
    ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXENCR1", parts), 0);
    for (int i = 0; i < c.seal_data; ++i) {
      ASSERT_EQ(NSFItemAppend(n, 0, "$SealData", 9, TYPE_TEXT, "a", 1), 0);
    }
    if (c.is_signed) {
      ASSERT_EQ(NSFItemAppend(n, 0, "$Signature", 10, TYPE_TEXT, "s", 1), 0);
    }
    SaveAndOpen(n);
    // The answer is 1 in all three cases, since the $OLEOBJINFO item is there. That a mail was
    // left alone shows only in the empty extracts and the count of 0.
    EXPECT_EQ(ScanQuietly(), 1);
    EXPECT_EQ(State().extracts.empty(), !c.scanned);
    EXPECT_EQ(State().embedded_count, c.scanned ? 1 : 0);
  }
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, TaskLoopFindsItsAttachmentByExactName) {
  // "a.exe" must not take the file of "data.exe", whose path contains it.
  NOTEHANDLE n = NewNote();
  // Attached first, so a lookup that compared only the end of the path would meet "data.exe"
  // before "a.exe".
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "data.exe", "data"), 0);
  ASSERT_EQ(fixtures::AttachBytes(n, staging_, "a.exe", "a"), 0);
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXLOOP1", {{"P_1", "part"}}), 0);
  SaveAndOpen(n);
  ASSERT_EQ(ScanQuietly(), 1);
  scan::ExtractEntry* e = scan::ExtractEntryFor("a.exe");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, Temp("a.exe"));
  e->mark = 9;  // taken by the loop
  // An entry is handed out only while its mark is 0, so a second attachment of the same name would
  // get its own file and not this one again.
  EXPECT_EQ(scan::ExtractEntryFor("a.exe"), nullptr);
  // Parts of an object are marked and not handed out.
  EXPECT_EQ(scan::ExtractEntryFor("P_1"), nullptr);
  EXPECT_EQ(scan::ExtractEntryFor("missing.txt"), nullptr);
  scan::EmbeddedCleanup();
}

TEST_F(ScanEmbeddedTest, MailReadsSenderAndRecipients) {
  // Chosen before the scan, as the sender and recipients are read for the mail profile.
  UseProfile(scan::kMailProfile);
  std::vector<Part> parts = fixtures::SplitParts("clean object", "S", {});
  NOTEHANDLE n = NewNote();
  ASSERT_EQ(NSFItemSetText(n, "From", "Ann Smith/Acme", MAXWORD), NOERROR);
  ASSERT_EQ(fixtures::AddEmbeddedObject(n, staging_, "IDXMAIL1", parts), 0);
  SaveAndOpen(n);
  EXPECT_EQ(ScanQuietly(), 1);
  EXPECT_STREQ(State().sender, "Ann Smith/Acme");
  // The note has no recipient items, which gives an empty string and not a failure.
  EXPECT_STREQ(State().recipients, "");
  scan::EmbeddedCleanup();
}

// ---------------------------------------------------------------- items

class ScanAttachmentTest : public ScanTest {
 protected:
  // Saves a note with one attachment and opens it; answers its item.
  fixtures::FileItem One(const std::string& name, const std::string& bytes,
                         WORD encoding = COMPRESS_NONE) {
    NOTEHANDLE n = NewNote();
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function answering a FileItem
    // cannot do.
    EXPECT_EQ(fixtures::AttachBytes(n, staging_, name, bytes, encoding), 0);
    SaveAndOpen(n);
    fixtures::FileItem f;
    EXPECT_TRUE(fixtures::FindAttachment(note_, name, &f));
    return f;
  }
  // Sets State().attach_name and State().damaged from the item. Tests that quarantine call it
  // first, because QuarantineCopy skips an attachment marked as damaged.
  STATUS Info(const fixtures::FileItem& f) {
    return scan::AttachmentInfo(note_, f.item, f.type, f.value, f.length);
  }
  STATUS Quarantine(const fixtures::FileItem& f, std::string* path = nullptr) {
    return scan::QuarantineCopy(note_, f.item, f.type, f.value, f.length, path);
  }
};

TEST_F(ScanAttachmentTest, DamagedTestBelowBuild140) {
  std::string compressible(20000, 'z');
  struct Case {
    const char* what;
    WORD build;
    WORD encoding;
    // File size to claim, from the stored size.
    DWORD (*claim)(DWORD stored);
    bool damaged;
  };
  // Below build 140, an uncompressed file must be stored in exactly the size it claims, and a
  // compressed one in at least 20% of it. With 1000 bytes stored, a claim of 5000 is just 20% and
  // passes; a claim of (100000 + 18) / 19 = 5264 is below 19% and counts as damaged. From build
  // 140 on, neither test applies.
  const Case cases[] = {
      {"intact, 139", 139, COMPRESS_NONE, [](DWORD s) { return s; }, false},
      {"one byte short, 139", 139, COMPRESS_NONE, [](DWORD s) { return s + 1; }, true},
      {"one byte short, 140", 140, COMPRESS_NONE, [](DWORD s) { return s + 1; }, false},
      {"compressed to 19%, 139", 139, COMPRESS_LZ, [](DWORD s) { return (s * 100 + 18) / 19; }, true},
      {"compressed to 20%, 139", 139, COMPRESS_LZ, [](DWORD s) { return s * 5; }, false},
      {"compressed to 19%, 140", 140, COMPRESS_LZ, [](DWORD s) { return (s * 100 + 18) / 19; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(NSFDbSetBuildVersion(db_, c.build), 0);
    fixtures::FileItem f = One("data.bin", compressible, c.encoding);
    // How far the data shrinks is not known beforehand, so the claimed size is worked out from the
    // size actually stored.
    DWORD stored = fixtures::StoredSize(note_, "data.bin");
    ASSERT_GT(stored, 0u);
    if (c.encoding != COMPRESS_NONE) {
      // Makes sure the compression took place: the stored data must be under a fifth of the 20000
      // bytes.
      ASSERT_LT(stored * 5, compressible.size());
    }
    ASSERT_TRUE(fixtures::SetAttachmentFileSize(note_, "data.bin", c.claim(stored)));
    // Starts with the opposite of the expected value, so AttachmentInfo has to write the flag in
    // both directions to pass.
    State().damaged = !c.damaged;
    EXPECT_EQ(Info(f), 0);
    EXPECT_EQ(State().damaged, c.damaged);
    EXPECT_STREQ(State().attach_name, "data.bin");
  }
}

TEST_F(ScanAttachmentTest, NonFileValueLeavesTheName) {
  NOTEHANDLE n = NewNote();
  // A $File item holding text in place of an object: there is no attachment name to read from it.
  ASSERT_EQ(NSFItemAppend(n, 0, "$File", 5, TYPE_TEXT, "not an object", 13), 0);
  SaveAndOpen(n);
  BLOCKID item, value;
  WORD type;
  DWORD len;
  ASSERT_EQ(NSFItemInfo(note_, "$File", 5, &item, &type, &value, &len), 0);
  scan::CopyText(State().attach_name, sizeof State().attach_name, "previous.doc");
  State().damaged = true;
  EXPECT_EQ(scan::AttachmentInfo(note_, item, type, value, len), 0);
  // The flag is cleared even for such an item, while the name keeps its earlier value.
  EXPECT_FALSE(State().damaged);
  EXPECT_STREQ(State().attach_name, "previous.doc");
}

TEST_F(ScanAttachmentTest, QuarantineNeverReplacesAnEarlierFile) {
  const std::string contents[] = {"first", "second", "third"};
  std::vector<std::string> paths;
  for (const std::string& c : contents) {
    // Each round makes a new note with the same attachment name, so the copies collide only in the
    // quarantine directory.
    fixtures::FileItem f = One("virus.com", c);
    Info(f);
    std::string path;
    ASSERT_EQ(Quarantine(f, &path), 0);
    paths.push_back(path);
  }
  EXPECT_EQ(paths[0], dirty_ + "virus.com");
  EXPECT_EQ(paths[1], dirty_ + "virus-1.com");
  EXPECT_EQ(paths[2], dirty_ + "virus-2.com");
  // Read after all three copies were made, so an earlier file overwritten by a later copy would
  // show.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fixtures::ReadFile(paths[i]), contents[i]);

  fixtures::FileItem f = One("README", "no extension");
  Info(f);
  ASSERT_EQ(Quarantine(f), 0);
  // The note is replaced by a new one, so the item found before no longer applies and must be
  // looked up again.
  f = One("README", "again");
  Info(f);
  ASSERT_EQ(Quarantine(f), 0);
  // Without an extension the number goes at the end of the name.
  EXPECT_EQ(fixtures::ReadFile(dirty_ + "README-1"), "again");
  // Nothing but the quarantined files is left behind.
  EXPECT_EQ(fixtures::ListDir(dirty_),
            (std::vector<std::string>{"README", "README-1", "virus-1.com", "virus-2.com",
                                      "virus.com"}));
}

TEST_F(ScanAttachmentTest, QuarantineOfATraversalNameStaysInside) {
  fixtures::FileItem f = One("xxxevil.com", "bad");
  ASSERT_TRUE(fixtures::RenameAttachmentInPlace(note_, "xxxevil.com", "../evil.com"));
  Info(f);
  // The name kept for reports is the one in the document; only the file name in the quarantine
  // directory is changed.
  EXPECT_STREQ(State().attach_name, "../evil.com");
  std::string path;
  ASSERT_EQ(Quarantine(f, &path), 0);
  EXPECT_EQ(path, dirty_ + ".._evil.com");
  EXPECT_FALSE(fixtures::Exists(DataDir() + "/evil.com"));

  // A name too long for the quarantine path is shortened, not refused.
  std::string long_name = std::string(250, 'q') + ".com";
  f = One(long_name, "long");
  Info(f);
  ASSERT_EQ(Quarantine(f, &path), 0);
  EXPECT_LT(path.size(), scan::kFileNameSize);
  // The path still starts with the directory and the beginning of the name, so the name was cut at
  // the end of its stem.
  EXPECT_EQ(path.substr(0, dirty_.size() + 5), dirty_ + "qqqqq");
  EXPECT_EQ(fixtures::ReadFile(path), "long");
}

TEST_F(ScanAttachmentTest, QuarantineSkipsDamagedAndReportsFailures) {
  fixtures::FileItem f = One("virus.com", "x");
  Info(f);
  State().damaged = true;
  // Skipping a damaged attachment is not an error: the answer is 0, and no file is written.
  EXPECT_EQ(Quarantine(f), 0);
  EXPECT_TRUE(fixtures::ListDir(dirty_).empty());
  State().damaged = false;

  struct Case {
    const scan::ScanProfile* profile;
    std::string line;  // what the task prints
  };
  char text[256];
  // The replication task prints the system's text for the status, while the other two print a
  // message of their own, 2017 or 4017.
  OSLoadString(NULLHANDLE, ERR_IO, text, sizeof text);
  const Case cases[] = {
      {&scan::kMailProfile, std::string(scan::Msg(2017)) + " 'virus.com'.\n"},
      {&scan::kDatabaseProfile, std::string(scan::Msg(4017)) + " 'virus.com'.\n"},
      {&scan::kReplicationProfile, std::string(text) + " for file 'virus.com'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile->name);
    UseProfile(*c.profile);
    // Set after the profile is chosen, so this is the directory in force. It does not exist, and
    // the copy must fail instead of creating it.
    scan::CopyText(State().quarantine_dir, sizeof State().quarantine_dir,
                   (DataDir() + "/no-such-dir/").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(Quarantine(f), ERR_IO);
    // Compared whole: the failure prints this one line and nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

TEST_F(ScanAttachmentTest, TemporaryFilesOfTheDocumentAreRemoved) {
  // Four temporary files are made for a count of three. Files 1 to 3 are removed; the fourth,
  // qzdb4.XXX, stays, which shows that removal goes by number up to the count and does not sweep
  // the directory.
  State().attachment_count = 3;
  for (int i = 1; i <= 4; ++i) {
    char path[scan::kFileNameSize];
    ASSERT_TRUE(scan::TempName(temp_.c_str(), i, path, sizeof path));
    fixtures::WriteFile(path, "x");
  }
  fixtures::WriteFile(Temp("keep.txt"), "x");
  scan::RemoveTempFiles();
  EXPECT_EQ(fixtures::ListDir(temp_), (std::vector<std::string>{"keep.txt", "qzdb4.XXX"}));
}

// Registered before the tests run; GoogleTest sets the environment up once for all of them and
// deletes it at the end.
testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new ScanEnvironment);

}  // namespace
}  // namespace kd::scantest

