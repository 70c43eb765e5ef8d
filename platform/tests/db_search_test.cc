// Formulas and searches: over the notes of a database and over the
// database files of a directory.
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "platform/toolkit.h"

namespace {

using dbtest::DataDirTest;

// Builds small databases and files through the toolkit calls, searches them, and compares what the
// search routine was handed with ids or paths written out by hand. The note and file searches
// share `Collect`, which unpacks each summary with `Summary` and keeps it in a `Collected` the
// test inspects after the search returns. The large search brings a routine of its own, because it
// has to change the database while it is being searched.
class DbSearchTest : public DataDirTest {};

// The items of a summary buffer: name to value (with its type word).
std::map<std::string, std::string> Summary(const ITEM_TABLE* table) {
  std::map<std::string, std::string> out;
  if (!table) return out;
  // The buffer is the table header, then `Items` length pairs, then the bytes themselves, with
  // each name directly followed by its value. Neither is terminated, so the lengths alone mark
  // where one ends: with lengths 4 and 6, the name takes bytes 0 to 3 and the value 4 to 9.
  const auto* items = reinterpret_cast<const ITEM*>(table + 1);
  const char* p = reinterpret_cast<const char*>(items + table->Items);
  for (WORD i = 0; i < table->Items; ++i) {
    std::string name(p, items[i].NameLength);
    p += items[i].NameLength;
    out[name] = std::string(p, items[i].ValueLength);
    p += items[i].ValueLength;
  }
  // `Length` counts from the header, not from the first name, so the cursor must end exactly there
  // once all items are consumed.
  EXPECT_EQ(p - reinterpret_cast<const char*>(table), table->Length);
  return out;
}

// Strips the two-byte type word, stored low byte first, from a value returned by `Summary`. The
// value must be at least that long.
std::string TextOf(const std::string& value) {
  EXPECT_GE(value.size(), 2u);
  EXPECT_EQ(uint8_t(value[0]) | uint8_t(value[1]) << 8, TYPE_TEXT);
  return value.substr(2);
}

// What `Collect` gathers, `ids` and `summaries` in step with each other. Setting `db` makes it
// open each note again during the search; `stopAfter` 0 means no limit.
struct Collected {
  std::vector<NOTEID> ids;
  std::vector<std::map<std::string, std::string>> summaries;
  DBHANDLE db = NULLHANDLE;
  size_t stopAfter = 0;
};

// Checks use EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns STATUS.
STATUS Collect(void* param, SEARCH_MATCH* match, ITEM_TABLE* summary) {
  auto* c = static_cast<Collected*>(param);
  EXPECT_EQ(match->SERetFlags & SE_FMATCH, SE_FMATCH);
  c->ids.push_back(match->ID.NoteID);
  c->summaries.push_back(Summary(summary));
  if (c->db != NULLHANDLE && match->ID.NoteID != 0) {
    // The routine may open the note it is given.
    NOTEHANDLE n;
    EXPECT_EQ(NSFNoteOpen(c->db, match->ID.NoteID, 0, &n), NOERROR);
    ORIGINATORID oid;
    NSFNoteGetInfo(n, _NOTE_OID, &oid);
    // The first 16 bytes of the stored note's originator id must appear in the match twice, at the
    // start of `OriginatorID` and at the start of `ID`.
    EXPECT_EQ(std::memcmp(&oid, &match->OriginatorID, 16), 0);
    EXPECT_EQ(std::memcmp(&oid, &match->ID, 16), 0);
    kd::tk::CloseNoteQuietly(n);
  }
  // Tested after the match is recorded, so the one that stops the search counts: with `stopAfter`
  // 2 the second call returns the error and `ids` holds two entries.
  if (c->stopAfter && c->ids.size() == c->stopAfter) return ERR_HOOK_REFUSED;
  return NOERROR;
}

// A search larger than one batch delivers every note once, in note order,
// also when its routine changes the database meanwhile: a note stored during
// the search is not delivered (it was not there when the search began), and
// one deleted before its batch was read is not either.
TEST_F(DbSearchTest, ALargeSearchDeliversEachNoteOnceWhateverTheRoutineStores) {
  ASSERT_EQ(NSFDbCreate("big.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("big.nsf", &db), NOERROR);
  std::vector<NOTEID> stored;
  // There must be enough notes that the last one lies beyond the first batch, since the first
  // delivery deletes it and expects it never to arrive.
  for (int i = 0; i < 1300; ++i) {
    NOTEHANDLE n = NULLHANDLE;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, "Form", "Doc", MAXWORD), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    stored.push_back(id);
    kd::tk::CloseNoteQuietly(n);
  }
  struct Run {
    DBHANDLE db;
    NOTEID doomed;
    std::vector<NOTEID> seen;
  } run{db, stored.back(), {}};
  auto routine = [](void* param, SEARCH_MATCH* match, ITEM_TABLE*) -> STATUS {
    auto* r = static_cast<Run*>(param);
    r->seen.push_back(match->ID.NoteID);
    // Every delivery stores a new note; the first one also deletes the last.
    NOTEHANDLE n = NULLHANDLE;
    EXPECT_EQ(NSFNoteCreate(r->db, &n), NOERROR);
    EXPECT_EQ(NSFItemSetText(n, "Form", "Doc", MAXWORD), NOERROR);
    // From here the new note is in the database. A search that picked such notes up would feed
    // itself, as every delivery adds another.
    EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    kd::tk::CloseNoteQuietly(n);
    if (r->seen.size() == 1) {
      EXPECT_EQ(NSFNoteDelete(r->db, r->doomed, 0), NOERROR);
    }
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, routine, &run,
                      nullptr),
            NOERROR);
  // Of 1300 notes 1299 remain, without the deleted one. Comparing whole vectors checks order,
  // duplicates and stray new notes at once.
  std::vector<NOTEID> want(stored.begin(), stored.end() - 1);
  EXPECT_EQ(run.seen, want);
  kd::tk::CloseDbQuietly(db);
}

TEST_F(DbSearchTest, FormulaCompileAcceptsSelectionsAndRefusesTheRest) {
  // Accepted are the constant selections and one comparison of Form with a quoted string, with any
  // letter case, extra blanks and an optional SELECT. The refused rows include near misses:
  // "Formula" and "@Allx" merely begin like valid words, and "10" like the valid "1".
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"@All", true},
      {"SELECT @All", true},
      {"select @all;", true},
      {"@True", true},
      {"1", true},
      {"Form=\"Memo\"", true},
      {"  SELECT   form  =  \"Mail Configuration\" ", true},
      {"FORM = \"a\\\"b\"", true},
      {"", false},
      {"SELECT", false},
      {"Form=Memo", false},
      {"Form=\"Memo", false},
      {"Form=\"Memo\" | Form=\"Reply\"", false},
      {"Subject=\"x\"", false},
      {"Formula=\"x\"", false},
      {"@Allx", false},
      {"10", false},
      {"@Command([FileSave])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FORMULAHANDLE f = NULLHANDLE;
    // Starts as neither expected result, so a compile that leaves it unwritten fails in both
    // branches.
    STATUS err = 0xFFFF;
    WORD len = 0;
    STATUS s = NSFFormulaCompile(nullptr, 0, c.text, WORD(std::strlen(c.text)), &f, &len, &err,
                                 nullptr, nullptr, nullptr, nullptr);
    if (c.ok) {
      EXPECT_EQ(s, NOERROR);
      EXPECT_EQ(err, NOERROR);
      EXPECT_NE(f, NULLHANDLE);
      EXPECT_EQ(OSMemFree(f), NOERROR);
    } else {
      EXPECT_EQ(s, ERR_FORMULA_COMPILE);
      EXPECT_EQ(err, ERR_FORMULA_COMPILE);
      EXPECT_EQ(f, NULLHANDLE);
    }
  }
}

TEST_F(DbSearchTest, NoteSearchWithAndWithoutFormula) {
  DBHANDLE h = CreateOpen("conf.nsf");
  std::vector<NOTEID> memos, configs;
  memos.push_back(AddDoc(h, "Memo", "m1"));
  configs.push_back(AddDoc(h, "MailConfiguration", "c1"));
  memos.push_back(AddDoc(h, "Memo", "m2"));
  // Differs from the other configuration's form only in case; the formula must find both.
  configs.push_back(AddDoc(h, "mailconfiguration", "c2"));
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  WORD formClass = NOTE_CLASS_FORM;
  // This note also has Form "Memo", so only the class mask can keep it out of the document
  // searches.
  NSFNoteSetInfo(n, _NOTE_CLASS, &formClass);
  ASSERT_EQ(NSFItemSetText(n, "Form", "Memo", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID formNote;
  NSFNoteGetInfo(n, _NOTE_ID, &formNote);
  kd::tk::CloseNoteQuietly(n);
  // A note whose Form is a list is selected by its first entry.
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  const char* forms[] = {"Memo", "Reply"};
  ASSERT_EQ(NSFItemSetTextList(n, "Form", forms, 2), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID listNote;
  NSFNoteGetInfo(n, _NOTE_ID, &listNote);
  kd::tk::CloseNoteQuietly(n);

  auto compile = [](const char* text) {
    FORMULAHANDLE f = NULLHANDLE;
    EXPECT_EQ(NSFFormulaCompile(nullptr, 0, text, WORD(std::strlen(text)), &f, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr),
              NOERROR);
    return f;
  };
  const struct {
    const char* formula;  // nullptr: no formula
    WORD classMask;
    // Listed in the order the notes were stored, which is why `formNote` comes before `listNote`.
    std::vector<NOTEID> want;
  } cases[] = {
      {nullptr, NOTE_CLASS_DOCUMENT, {memos[0], configs[0], memos[1], configs[1], listNote}},
      {"SELECT @All", NOTE_CLASS_DOCUMENT,
       {memos[0], configs[0], memos[1], configs[1], listNote}},
      {"Form = \"MailConfiguration\"", NOTE_CLASS_DOCUMENT, {configs[0], configs[1]}},
      {"SELECT Form=\"memo\"", NOTE_CLASS_DOCUMENT, {memos[0], memos[1], listNote}},
      {"Form=\"Memo\"", NOTE_CLASS_FORM, {formNote}},
      {"Form=\"Nothing\"", NOTE_CLASS_ALL, {}},
      {nullptr, NOTE_CLASS_ALL,
       {memos[0], configs[0], memos[1], configs[1], formNote, listNote}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula ? c.formula : "(none)");
    FORMULAHANDLE f = c.formula ? compile(c.formula) : NULLHANDLE;
    Collected got;
    // Lets `Collect` open every match while the search is still running.
    got.db = h;
    ASSERT_EQ(NSFSearch(h, f, nullptr, 0, c.classMask, nullptr, Collect, &got, nullptr),
              NOERROR);
    EXPECT_EQ(got.ids, c.want);
    if (f) kd::tk::FreeQuietly(f);
  }

  // A non-zero answer of the routine ends the search and is returned.
  Collected stop;
  stop.stopAfter = 2;
  EXPECT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Collect, &stop,
                      nullptr),
            ERR_HOOK_REFUSED);
  EXPECT_EQ(stop.ids.size(), 2u);

  // The summary holds the summary items; "since" limits to later changes.
  Collected sum;
  TIMEDATE until{};
  ASSERT_EQ(NSFSearch(h, NULLHANDLE, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
                      Collect, &sum, &until),
            NOERROR);
  ASSERT_EQ(sum.summaries.size(), 5u);
  EXPECT_EQ(TextOf(sum.summaries[1]["Subject"]), "c1");
  EXPECT_EQ(TextOf(sum.summaries[1]["Form"]), "MailConfiguration");
  // Lets the clock move past `until`, so the update below gets a later time.
  usleep(30000);
  ASSERT_EQ(NSFNoteOpen(h, memos[1], 0, &n), NOERROR);
  ASSERT_EQ(NSFItemSetText(n, "Subject", "later", MAXWORD), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  kd::tk::CloseNoteQuietly(n);
  Collected since;
  ASSERT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, &until, Collect, &since,
                      nullptr),
            NOERROR);
  // The note is an old one with a low id: "since" goes by the time of change, not by creation.
  EXPECT_EQ(since.ids, std::vector<NOTEID>{memos[1]});
  // A search without a routine is refused.
  EXPECT_EQ(NSFSearch(h, NULLHANDLE, nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr),
            ERR_BAD_PARAM);
  kd::tk::CloseDbQuietly(h);
}

TEST_F(DbSearchTest, FileSearchListsDatabasesWithOpenablePaths) {
  // Paths mix both separators and letter cases; the expected lists show them in lower case with
  // backslashes.
  for (const char* p : {"names.nsf", "Mail\\JDoe.nsf", "mail/deep/old.nsf", "mail.box"}) {
    DBHANDLE h = CreateOpen(p);
    ASSERT_EQ(NSFDbTitleSet(h, (std::string("title of ") + p).c_str()), NOERROR);
    kd::tk::CloseDbQuietly(h);
  }
  // None of these three may be listed as a database: one has the wrong ending, one the right
  // ending but wrong content, and one only makes its directory appear.
  WriteFile("notes.nsf.txt", "words");
  WriteFile("mail/readme.nsf", "not a database");
  WriteFile("MAILTEMP/x.bin", "scratch");
  // A link to a database is listed; a link to a directory is not followed.
  std::filesystem::create_symlink("names.nsf", Path("alias.nsf"));
  // Points back at its own parent, so a recursive search that followed it would go round in
  // circles.
  std::filesystem::create_directory_symlink(".", Path("loop"));

  const struct {
    const char* dir;
    WORD fileType;
    // A directory is followed by its contents before its next sibling, hence "mail\\jdoe.nsf"
    // ahead of "mail.box". Paths start at the data directory even when a subdirectory is searched,
    // and without FILE_DIRS recursion enters directories but does not list them.
    std::vector<std::string> want;
  } cases[] = {
      {"", FILE_DBANY | FILE_NOUPDIRS, {"alias.nsf", "mail.box", "names.nsf"}},
      {"",
       FILE_DBANY | FILE_NOUPDIRS | FILE_DIRS | FILE_RECURSE,
       {"MAILTEMP", "alias.nsf", "mail", "mail\\deep", "mail\\deep\\old.nsf", "mail\\jdoe.nsf",
        "mail.box", "names.nsf"}},
      {"MAIL", FILE_DBANY | FILE_NOUPDIRS, {"mail\\jdoe.nsf"}},
      {"mail", FILE_DBANY | FILE_RECURSE, {"mail\\deep\\old.nsf", "mail\\jdoe.nsf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + std::to_string(c.fileType));
    DBHANDLE dir;
    ASSERT_EQ(NSFDbOpen(c.dir, &dir), NOERROR);
    Collected got;
    // With SEARCH_FILETYPE the class mask argument carries the file type flags. `got.db` stays
    // null, as there are no notes to open.
    ASSERT_EQ(NSFSearch(dir, NULLHANDLE, nullptr, SEARCH_SUMMARY | SEARCH_FILETYPE, c.fileType,
                        nullptr, Collect, &got, nullptr),
              NOERROR);
    std::vector<std::string> paths;
    for (auto& s : got.summaries) {
      std::string path = TextOf(s["$Path"]);
      paths.push_back(path);
      // Tells databases from directories by name, which works because no directory here contains
      // either ending.
      if (path.find(".nsf") != std::string::npos || path.find(".box") != std::string::npos) {
        // Every listed database opens again by its $Path.
        DBHANDLE again;
        ASSERT_EQ(NSFDbOpen(path.c_str(), &again), NOERROR) << path;
        char title[64];
        ASSERT_EQ(NSFDbTitleGet(again, title, sizeof title), NOERROR);
        EXPECT_EQ(TextOf(s["$TITLE"]), title);
        kd::tk::CloseDbQuietly(again);
      }
    }
    EXPECT_EQ(paths, c.want);
    kd::tk::CloseDbQuietly(dir);
  }
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen("names.nsf", &db), NOERROR);
  Collected none;
  // A file search needs a directory handle; on an open database it is refused.
  EXPECT_EQ(NSFSearch(db, NULLHANDLE, nullptr, SEARCH_FILETYPE, FILE_DBANY, nullptr, Collect,
                      &none, nullptr),
            ERR_BAD_PARAM);
  kd::tk::CloseDbQuietly(db);
}

}  // namespace
