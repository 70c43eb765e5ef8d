// documents_test.cc - documents through nsf: attachments in and out, changes,
// deletion, listing, and the database search.
#include <random>

#include "nsf_fixture.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace nsftest {
namespace {

// Exercises the document commands of nsf on a database made afresh for each test: storing,
// showing, changing, extracting, removing and listing notes, and finding databases below the data
// directory. Most checks go through the command line alone, using the note ID and universal ID
// that `put` prints to address the note in later commands. The build version, title, seal and
// signature are instead read back through the Notes calls, in a session that the test opens and
// ends itself.
std::string RandomBytes(size_t n, unsigned seed) {
  // The sequence of mt19937 is fixed by the C++ standard, so one seed gives the same bytes on
  // every run and platform.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() & 0xFF);
  return s;
}

class NsfDocumentsTest : public NsfTest {
 protected:
  void SetUp() override {
    NsfTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // database.
    ASSERT_EQ(Nsf({"create", "docs.nsf"}).code, 0);
  }
};

// Attachments must come back byte for byte, whichever ID addresses the note, and an empty file
// counts as an attachment like any other.
TEST_F(NsfDocumentsTest, AttachmentRoundTrip) {
  // Binary content, with zero bytes, larger than one write.
  std::string bytes = RandomBytes(300000, 7);
  std::string file = MakeFile("source.bin", bytes);
  std::string empty = MakeFile("empty.txt", "");
  // "path:name" stores the file under the given name; a plain path keeps the file's own name, here
  // empty.txt.
  Stored s = ParseStored(Ok({"put", "docs.nsf", "--form", "Memo", "--attach",
                             file + ":report.pdf", "--attach", empty}));
  ASSERT_FALSE(s.noteid.empty());

  nlohmann::json note = Json({"show", "docs.nsf", s.noteid, "--json"});
  EXPECT_EQ(note["attachments"],
            nlohmann::json::parse(R"([{"name":"report.pdf","size":300000},)"
                                  R"( {"name":"empty.txt","size":0}])"));
  std::string text = Ok({"show", "docs.nsf", s.noteid});
  EXPECT_NE(text.find("attachment \"report.pdf\"  300000 bytes"), std::string::npos) << text;

  // By note ID and by universal ID, each to its own file.
  Ok({"extract", "docs.nsf", s.noteid, "report.pdf", root_ + "/out1.pdf"});
  Ok({"extract", "docs.nsf", s.unid, "report.pdf", root_ + "/out2.pdf"});
  Ok({"extract", "docs.nsf", s.noteid, "empty.txt", root_ + "/out3.txt"});
  EXPECT_EQ(Slurp(root_ + "/out1.pdf"), bytes);
  EXPECT_EQ(Slurp(root_ + "/out2.pdf"), bytes);
  // Existence is checked apart from the content, so that extracting zero bytes must still create
  // the file.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/out3.txt"));
  EXPECT_EQ(Slurp(root_ + "/out3.txt"), "");
  // Names are exact.
  EXPECT_EQ(Nsf({"extract", "docs.nsf", s.noteid, "REPORT.PDF", root_ + "/x"}).code, 1);
}

// One `set` replaces, deletes, adds, detaches and attaches at once; whatever it does not mention
// has to stay.
TEST_F(NsfDocumentsTest, SetChangesDeletesAndDetaches) {
  std::string a = MakeFile("a.bin", RandomBytes(1000, 1));
  std::string b = MakeFile("b.bin", RandomBytes(2000, 2));
  Stored s = ParseStored(Ok({"put", "docs.nsf", "--form", "Memo", "Subject=first", "Keep=yes",
                             "--list", "Tags=x;y", "--attach", a, "--attach", b}));
  ASSERT_FALSE(s.noteid.empty());

  std::string c = MakeFile("c.bin", "third");
  Stored after = ParseStored(Ok({"set", "docs.nsf", s.noteid, "Subject=second", "--delete", "Tags",
                                 "--detach", "a.bin", "--number", "Count=3", "--attach",
                                 c + ":c.txt"}));
  // Both IDs stay the same, so the note was changed in place and not stored as a new one.
  EXPECT_EQ(after.noteid, s.noteid);
  EXPECT_EQ(after.unid, s.unid);

  nlohmann::json note = Json({"show", "docs.nsf", s.noteid, "--json"});
  EXPECT_EQ(ItemOf(note, "Subject")["value"], "second");
  EXPECT_EQ(ItemOf(note, "Keep")["value"], "yes");
  // ItemOf gives a null value for an item the note does not have.
  EXPECT_TRUE(ItemOf(note, "Tags").is_null());
  EXPECT_EQ(ItemOf(note, "Count")["value"], 3.0);
  // b.bin stays first and the new file follows it; its 5 bytes are the text "third".
  EXPECT_EQ(note["attachments"],
            nlohmann::json::parse(R"([{"name":"b.bin","size":2000},{"name":"c.txt","size":5}])"));
  EXPECT_EQ(Nsf({"extract", "docs.nsf", s.noteid, "a.bin", root_ + "/a.out"}).code, 1);
  Ok({"extract", "docs.nsf", s.noteid, "b.bin", root_ + "/b.out"});
  EXPECT_EQ(Slurp(root_ + "/b.out"), Slurp(b));

  // A set that fails part-way stores nothing of it.
  Result failed = Nsf({"set", "docs.nsf", s.noteid, "Subject=third", "--detach", "nope.bin"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(ItemOf(Json({"show", "docs.nsf", s.noteid, "--json"}), "Subject")["value"], "second");
}

// Either kind of ID removes a note. Afterwards neither finds it, and removing it again is a
// failure rather than a silent success.
TEST_F(NsfDocumentsTest, RemoveByNoteIdAndUniversalId) {
  Stored one = ParseStored(Ok({"put", "docs.nsf", "Subject=one"}));
  Stored two = ParseStored(Ok({"put", "docs.nsf", "Subject=two"}));
  Stored three = ParseStored(Ok({"put", "docs.nsf", "Subject=three"}));
  Ok({"rm", "docs.nsf", one.noteid});
  Ok({"rm", "docs.nsf", two.unid});
  nlohmann::json list = Json({"ls", "docs.nsf", "--json"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["noteid"], three.noteid);
  EXPECT_EQ(Nsf({"show", "docs.nsf", one.noteid}).code, 1);
  EXPECT_EQ(Nsf({"show", "docs.nsf", two.unid}).code, 1);
  EXPECT_EQ(Nsf({"rm", "docs.nsf", one.noteid}).code, 1);
}

TEST_F(NsfDocumentsTest, ListFiltersByFormInAnyCase) {
  Stored m1 = ParseStored(Ok({"put", "docs.nsf", "--form", "Memo", "Subject=a"}));
  Ok({"put", "docs.nsf", "--form", "Person", "Subject=b"});
  Stored m2 = ParseStored(Ok({"put", "docs.nsf", "--form", "MEMO", "Subject=c"}));
  Ok({"put", "docs.nsf", "Subject=no form"});
  // A form text that would be formula syntax is only ever compared.
  Ok({"put", "docs.nsf", "--form", "x\" | @True | Form=\"y", "Subject=odd"});

  // The filter ignores case, so "memo" finds both "Memo" and "MEMO", in the order they were
  // stored.
  nlohmann::json memos = Json({"ls", "docs.nsf", "--form", "memo", "--json"});
  ASSERT_EQ(memos.size(), 2u);
  EXPECT_EQ(memos[0]["noteid"], m1.noteid);
  EXPECT_EQ(memos[1]["noteid"], m2.noteid);
  EXPECT_EQ(Json({"ls", "docs.nsf", "--json"}).size(), 5u);
  // Read as a formula, the "| @True" in this text would select all 5 documents; compared as text
  // it matches just the one that carries it.
  EXPECT_EQ(Json({"ls", "docs.nsf", "--form", "x\" | @True | Form=\"y", "--json"}).size(), 1u);
  // A form that nothing uses gives an empty list, not an error.
  EXPECT_EQ(Json({"ls", "docs.nsf", "--form", "Nothing", "--json"}), nlohmann::json::array());

  std::string text = Ok({"ls", "docs.nsf", "--form", "Memo"});
  // Each line holds note ID, universal ID and form, then a tab and the subject. The form is
  // printed as stored, not as typed in the filter.
  EXPECT_EQ(text, m1.noteid + " " + m1.unid + " Memo\ta\n" + m2.noteid + " " + m2.unid +
                      " MEMO\tc\n");
}

TEST_F(NsfDocumentsTest, DatabaseSearchAtTopOrRecursive) {
  // Both kinds of slash are accepted in a path, and directories that do not exist yet are created;
  // the listings below always show backslashes.
  for (const char* db : {"top.nsf", "mail\\jdoe.nsf", "mail/archive/old.nsf", "apps/crm.nsf"}) {
    ASSERT_EQ(Nsf({"create", db}).code, 0) << db;
  }
  Ok({"create", "Titled.NSF", "--title", "With a title"});
  MakeFile("data/readme.txt", "not a database");
  // The .nsf ending is not enough: this file must stay out of the listings because its content is
  // no database.
  MakeFile("data/mail/fake.nsf", "not one of ours either");

  // Names are listed in lower case and sorted; a title follows after a tab only where there is
  // one.
  EXPECT_EQ(Ok({"dbs"}), "docs.nsf\ntitled.nsf\tWith a title\ntop.nsf\n");
  EXPECT_EQ(Ok({"dbs", "--recursive"}),
            "apps\\crm.nsf\ndocs.nsf\nmail\\archive\\old.nsf\nmail\\jdoe.nsf\ntitled.nsf\tWith a title\n"
            "top.nsf\n");
  // A directory limits the search, but paths are still given from the data directory. Without
  // --recursive, mail\archive is not entered.
  EXPECT_EQ(Ok({"dbs", "mail"}), "mail\\jdoe.nsf\n");
  // In the raw string the doubled backslash is JSON's own escape, so each pair stands for one
  // backslash in the path.
  EXPECT_EQ(Json({"dbs", "mail", "-r", "--json"}),
            nlohmann::json::parse(R"([{"path":"mail\\archive\\old.nsf","title":""},)"
                                  R"( {"path":"mail\\jdoe.nsf","title":""}])"));
  EXPECT_EQ(Nsf({"dbs", "nowhere"}).code, 1);
  // The search may not climb out of the data directory.
  EXPECT_EQ(Nsf({"dbs", ".."}).code, 1);
}

TEST_F(NsfDocumentsTest, CreateRecordsTitleAndBuildVersion) {
  Ok({"create", "old.nsf", "--build", "120", "--title", "Old mail"});
  // From here the test opens the database itself, so the check does not depend on how nsf would
  // print these values.
  ASSERT_EQ(NotesInitDataDir(data_.c_str(), "Tester"), NOERROR);
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("old.nsf", &db), NOERROR);
  WORD build = 0;
  char title[64] = {0};
  EXPECT_EQ(NSFDbGetBuildVersion(db, &build), NOERROR);
  EXPECT_EQ(NSFDbTitleGet(db, title, sizeof title), NOERROR);
  EXPECT_EQ(build, 120);
  EXPECT_STREQ(title, "Old mail");
  // The handle is closed while the session is still up; NotesTerm comes last.
  kd::tk::CloseDbQuietly(db);
  NotesTerm();
}

// The four flag combinations show that --seal and --sign each set their own mark and leave the
// other alone.
TEST_F(NsfDocumentsTest, SealAndSignMarkTheNote) {
  struct Case {
    std::vector<std::string> flags;
    BOOL sealed, signedNote;
  };
  const Case cases[] = {
      {{}, FALSE, FALSE},
      {{"--seal"}, TRUE, FALSE},
      {{"--sign"}, FALSE, TRUE},
      {{"--seal", "--sign"}, TRUE, TRUE},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"put", "docs.nsf", "Subject=x"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // IDs are collected in table order, so ids[i] belongs to cases[i] in the loop below.
    ids.push_back(ParseStored(Ok(args)).noteid);
  }
  ASSERT_EQ(NotesInitDataDir(data_.c_str(), "Tester"), NOERROR);
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("docs.nsf", &db), NOERROR);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    NOTEHANDLE h = NULLHANDLE;
    // The printed ID has two characters ahead of its hexadecimal digits; substr(2) drops them
    // before the conversion.
    ASSERT_EQ(NSFNoteOpen(db, NOTEID(std::stoul(ids[i].substr(2), nullptr, 16)), 0, &h), NOERROR);
    // -1 is neither TRUE nor FALSE, so a flag that the call leaves unset fails both comparisons.
    BOOL isSigned = -1, isSealed = -1;
    // The signed flag comes first here, while the table lists sealed first.
    NSFNoteIsSignedOrSealed(h, &isSigned, &isSealed);
    EXPECT_EQ(isSealed, cases[i].sealed);
    EXPECT_EQ(isSigned, cases[i].signedNote);
    kd::tk::CloseNoteQuietly(h);
  }
  kd::tk::CloseDbQuietly(db);
  NotesTerm();
}

}  // namespace
}  // namespace nsftest
