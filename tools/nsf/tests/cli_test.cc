// cli_test.cc - the command line of nsf: exit codes and one-line errors,
// the note argument forms, and the stable JSON forms.
#include <cstring>

#include "nsf_fixture.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace nsftest {
namespace {

// Tests the tool from outside by running its commands and comparing exit codes, standard output
// and standard error. The fixture creates a database with one stored note before each test, and
// the tests then run failing commands, vary the way a note or data directory is named, or read
// notes back as JSON. Two of them also bring the platform up in the test process, to fetch a
// status text or to build items directly, and end it again before going on. The helper here counts
// newline characters, so an error line without its newline counts as zero.
int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Gives each test a fresh docs.nsf holding one Memo note with the subject hello, whose IDs are
// kept in stored_. Tests that count notes rely on there being exactly this one at the start.
class NsfCliTest : public NsfTest {
 protected:
  void SetUp() override {
    // The base setup comes first because the commands below need what it prepares. A fatal failure
    // in SetUp keeps the test body from running.
    NsfTest::SetUp();
    ASSERT_EQ(Nsf({"create", "docs.nsf"}).code, 0);
    stored_ = ParseStored(Ok({"put", "docs.nsf", "--form", "Memo", "Subject=hello"}));
    ASSERT_FALSE(stored_.noteid.empty());
  }
  Stored stored_;
};

TEST_F(NsfCliTest, FailuresExitNonZeroWithOneLineOnStderr) {
  // The attachment case with an empty name uses a file that exists, so the refusal can only come
  // from the argument and not from a missing file.
  std::string file = MakeFile("a.txt", "abc");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;  // part of the error line
  };
  // The codes separate text that cannot be understood (2) from a request that was understood but
  // failed (1). Thirty-one A's are neither a universal ID nor a note ID of up to eight digits, so
  // they give 2, while 32 zeros are a well-formed universal ID that no note has, so they give 1.
  // 4294967296 is 2 to the 32nd, one more than a word can hold. The extract case with NT and a
  // missing database expects 2, which shows that the note argument is judged before the database
  // is opened.
  const Case cases[] = {
      {"no command", {}, 2, "nsf: "},
      {"unknown command", {"frobnicate"}, 2, "frobnicate"},
      {"unknown option", {"ls", "docs.nsf", "--colour"}, 2, "--colour"},
      {"missing argument", {"show", "docs.nsf"}, 2, "NOTE"},
      {"note not hex", {"show", "docs.nsf", "NTXYZ"}, 2, "bad note argument 'NTXYZ'"},
      {"note ID zero", {"show", "docs.nsf", "NT00000000"}, 2, "bad note argument"},
      {"note ID too long", {"show", "docs.nsf", "123456789"}, 2, "bad note argument"},
      {"UNID one digit short", {"show", "docs.nsf", std::string(31, 'A')}, 2, "bad note argument"},
      {"event form three words", {"show", "docs.nsf", "1;2;3"}, 2, "bad note argument"},
      {"event form word too big", {"show", "docs.nsf", "1;2;3;4294967296"}, 2, "bad note argument"},
      {"bad note for rm", {"rm", "docs.nsf", "zz"}, 2, "bad note argument"},
      {"bad note before a missing database", {"extract", "nothere.nsf", "NT", "a", "b"}, 2,
       "bad note argument 'NT'"},
      {"missing database", {"show", "nothere.nsf", "NT1"}, 1, "cannot open nothere.nsf"},
      {"ls of missing database", {"ls", "nothere.nsf"}, 1, "nothere.nsf"},
      {"path above the data directory", {"ls", "../docs.nsf"}, 1, "../docs.nsf"},
      {"absolute path", {"create", "/tmp/x.nsf"}, 1, "/tmp/x.nsf"},
      {"no such note", {"show", "docs.nsf", "NT7FFFFFF0"}, 1, "cannot open note NT7FFFFFF0"},
      {"no such UNID", {"show", "docs.nsf", std::string(32, '0')}, 1, "cannot open note"},
      {"database exists", {"create", "docs.nsf"}, 1, "cannot create docs.nsf"},
      {"item without value", {"put", "docs.nsf", "Subject"}, 2, "bad item 'Subject'"},
      {"item without name", {"put", "docs.nsf", "=x"}, 2, "bad item"},
      {"number not a number", {"put", "docs.nsf", "--number", "N=abc"}, 2, "bad number"},
      {"number not finite", {"put", "docs.nsf", "--number", "N=inf"}, 2, "bad number"},
      {"attach without name", {"put", "docs.nsf", "--attach", file + ":"}, 2, "bad --attach"},
      {"attach a missing file", {"put", "docs.nsf", "--attach", root_ + "/none"}, 1,
       "cannot attach"},
      {"delete a missing item", {"set", "docs.nsf", stored_.noteid, "--delete", "Nope"}, 1,
       "cannot delete item Nope"},
      {"detach a missing file", {"set", "docs.nsf", stored_.noteid, "--detach", "x.bin"}, 1,
       "no attachment named x.bin"},
      {"extract a missing file", {"extract", "docs.nsf", stored_.noteid, "x.bin", "out"}, 1,
       "no attachment named x.bin"},
      {"rm of a missing note", {"rm", "docs.nsf", "NT7FFFFFF0"}, 1, "cannot delete note"},
      {"mail without recipients", {"mail", "send", "--to", " ; "}, 2, "no recipient"},
      {"group without members", {"group", "add", "Team"}, 2, "MEMBER"},
      {"build out of range", {"create", "b.nsf", "--build", "70000"}, 2, "70000"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since all the rows share the checks below.
    SCOPED_TRACE(c.what);
    Result r = Nsf(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Nothing may reach standard output on failure, so a script cannot take part of a result for a
    // whole one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(r.err.rfind("nsf: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Nothing was stored by the failed commands.
  EXPECT_EQ(Json({"ls", "docs.nsf", "--json"}).size(), 1u);
}

TEST_F(NsfCliTest, PlatformFailuresCarryTheStatusText) {
  Result r = Nsf({"show", "nothere.nsf", "NT1"});
  ASSERT_EQ(r.code, 1);
  // The expected text comes from the platform itself rather than from a copy in the test, so a
  // change of wording does not break it. The platform has to be running for the lookup.
  ASSERT_EQ(NotesInitDataDir(data_.c_str(), "Tester"), NOERROR);
  char text[256] = {0};
  WORD n = OSLoadString(NULLHANDLE, ERR_FILE_NOT_FOUND, text, sizeof text);
  // The platform is ended before the assertion below, which may leave the test early.
  NotesTerm();
  // An empty text would be found in any string, which would make the next check pass without
  // proving anything.
  ASSERT_GT(n, 0);
  EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  // StatusText appends the status number in at least four hex digits.
  EXPECT_NE(r.err.find("0x0190"), std::string::npos) << r.err;
}

TEST_F(NsfCliTest, DataDirectoryFromOptionEnvironmentOrCurrentDirectory) {
  // --data names a directory that is not there.
  Result missing = Run({NsfPath(), "--data", root_ + "/nowhere", "ls", "docs.nsf"}, root_);
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot use data directory"), std::string::npos) << missing.err;
  // Without --data: the current directory.
  Result here = Run({NsfPath(), "ls", "docs.nsf", "--json"}, data_);
  EXPECT_EQ(here.code, 0) << here.err;
  EXPECT_NE(here.out.find(stored_.noteid), std::string::npos);
  // $KELDOR_DATA before the current directory, --data before both.
  env_ = {{"KELDOR_DATA", data_}};
  Result fromEnv = Run({NsfPath(), "ls", "docs.nsf", "--json"}, root_);
  EXPECT_EQ(fromEnv.code, 0) << fromEnv.err;
  EXPECT_NE(fromEnv.out.find(stored_.noteid), std::string::npos);
  // The variable now names the missing directory that made the first run fail, so success here
  // means that the option won.
  env_ = {{"KELDOR_DATA", root_ + "/nowhere"}};
  Result overridden = Nsf({"ls", "docs.nsf", "--json"});
  EXPECT_EQ(overridden.code, 0) << overridden.err;
}

TEST_F(NsfCliTest, OutputThatCannotBeWrittenFails) {
  // On Linux, writes to /dev/full fail for lack of space. The short listing stays in the buffer
  // until main flushes it, so this exercises the final output check, which turns a successful
  // command into exit code 1. The exact comparison also shows that the error is reported once.
  Result r = Run({NsfPath(), "--data", data_, "ls", "docs.nsf"}, root_, "/dev/full");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "nsf: cannot write the output\n");
}

TEST_F(NsfCliTest, NoteArgumentForms) {
  std::string u = stored_.unid;
  // Drops the NT and leaves the eight hex digits, from which the other note ID forms are built.
  std::string hexId = stored_.noteid.substr(2);
  std::string event;
  for (int i = 0; i < 4; ++i) {
    // Each group of eight hex digits is one word, written in decimal and joined by semicolons;
    // 0000000A becomes 10.
    event += (i ? ";" : "") + std::to_string(std::stoul(u.substr(size_t(i) * 8, 8), nullptr, 16));
  }
  std::string lower = u;
  for (char& c : lower) c = char(std::tolower(c));
  const std::string forms[] = {
      stored_.noteid,                                  // NT0000000A
      "nt" + hexId,                                    // any case
      hexId,                                           // bare hex
      "0x" + hexId,                                    // 0x prefix
      hexId.substr(hexId.find_first_not_of('0')),      // without leading zeros
      u,                                               // universal ID
      lower,                                           // in lower case
      event,                                           // as an event text names it
  };
  for (const std::string& f : forms) {
    SCOPED_TRACE(f);
    // Every form has to lead to the same stored note, so both of its IDs are compared each time.
    nlohmann::json note = Json({"show", "docs.nsf", f, "--json"});
    EXPECT_EQ(note.value("noteid", ""), stored_.noteid);
    EXPECT_EQ(note.value("unid", ""), stored_.unid);
  }
}

TEST_F(NsfCliTest, JsonForms) {
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once. Three control bytes and the letters zip make 6, the size expected further
  // down.
  std::string file = MakeFile("data.bin", std::string("\x00\x01\x02zip", 6));
  // One command covers several kinds of item: a quoted text, a list with an empty entry, a
  // negative number, a file stored under another name, and two items called Note.
  nlohmann::json put = Json({"put", "docs.nsf", "--json", "--form", "Report", "Title=Q3 \"final\"",
                             "--list", "Tags=a;b;;c", "--number", "Score=-2.5", "--attach",
                             file + ":q3.bin", "--append", "Note=one", "--append", "Note=two"});
  ASSERT_TRUE(put.is_object());
  // The exact count keeps extra members out of the documented result of put.
  ASSERT_EQ(put.size(), 2u);
  std::string id = put["noteid"];
  EXPECT_TRUE(std::regex_match(id, std::regex("NT[0-9A-F]{8}")));
  EXPECT_TRUE(std::regex_match(put["unid"].get<std::string>(), std::regex("[0-9A-F]{32}")));

  nlohmann::json note = Json({"show", "docs.nsf", id, "--json"});
  for (const char* key : {"noteid", "unid", "class", "modified", "items", "attachments"}) {
    EXPECT_TRUE(note.contains(key)) << key;
  }
  EXPECT_EQ(note["noteid"], put["noteid"]);
  EXPECT_EQ(note["unid"], put["unid"]);
  EXPECT_EQ(note["class"], NOTE_CLASS_DOCUMENT);
  EXPECT_TRUE(std::regex_match(note["modified"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\dZ)")));
  // Every item must carry all five members, including those whose values are not compared below.
  for (const auto& item : note["items"]) {
    for (const char* key : {"name", "type", "typecode", "flags", "value"}) {
      EXPECT_TRUE(item.contains(key)) << item.dump();
    }
  }
  struct Expect {
    const char* name;
    const char* type;
    int typecode;
    nlohmann::json value;
  };
  // The empty third entry of Tags must survive the round trip. -2.5 has an exact binary form, so
  // comparing it for equality is sound.
  const Expect expects[] = {
      {"Form", "text", TYPE_TEXT, "Report"},
      {"Title", "text", TYPE_TEXT, "Q3 \"final\""},
      {"Tags", "textlist", TYPE_TEXT_LIST, {"a", "b", "", "c"}},
      {"Score", "number", TYPE_NUMBER, -2.5},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.name);
    nlohmann::json item = ItemOf(note, e.name);
    ASSERT_FALSE(item.is_null());
    EXPECT_EQ(item["type"], e.type);
    EXPECT_EQ(item["typecode"], e.typecode);
    EXPECT_EQ(item["value"], e.value);
  }
  nlohmann::json file_item = ItemOf(note, "$File");
  ASSERT_FALSE(file_item.is_null());
  EXPECT_EQ(file_item["type"], "object");
  EXPECT_EQ(file_item["typecode"], TYPE_OBJECT);
  EXPECT_EQ(file_item["value"]["name"], "q3.bin");
  EXPECT_EQ(file_item["value"]["size"], 6);
  // Compares the whole list, so an additional entry or member would fail as well.
  EXPECT_EQ(note["attachments"], nlohmann::json::parse(R"([{"name":"q3.bin","size":6}])"));
  // --append keeps both items of one name, in order.
  std::vector<std::string> notes;
  // Two items share this name, so the loop collects every match in the order shown instead of
  // looking up a single one.
  for (const auto& item : note["items"]) {
    if (item["name"] == "Note") notes.push_back(item["value"]);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"one", "two"}));

  nlohmann::json list = Json({"ls", "docs.nsf", "--json"});
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  // The listing is in note ID order and the fixture's note was stored first, so it comes before
  // the report.
  EXPECT_EQ(list[0], nlohmann::json({{"noteid", stored_.noteid},
                                     {"unid", stored_.unid},
                                     {"form", "Memo"},
                                     {"subject", "hello"}}));
  EXPECT_EQ(list[1]["noteid"], id);
  EXPECT_EQ(list[1]["form"], "Report");
  // The report was stored without a Subject item; the member is still present, as an empty string.
  EXPECT_EQ(list[1]["subject"], "");
}

// Items nsf cannot write itself: made through the platform, read by nsf.
TEST_F(NsfCliTest, RichTextTimeAndOtherValues) {
  // The note is built in the test process, so the platform is started here and ended again before
  // nsf is run on the same database.
  ASSERT_EQ(NotesInitDataDir(data_.c_str(), "Tester"), NOERROR);
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NSFDbOpen("docs.nsf", &db), NOERROR);
  NOTEHANDLE h = NULLHANDLE;
  ASSERT_EQ(NSFNoteCreate(db, &h), NOERROR);

  // Rich text as the notification memos have it: a paragraph definition,
  // then paragraphs with a reference and a text record (one odd-length,
  // padded to even).
  auto rec = [](std::vector<uint8_t>* out, WORD sig, const std::string& text, WORD hdr) {
    WORD len = WORD(hdr + text.size());
    size_t at = out->size();
    out->resize(at + len + (len & 1), 0);
    (*out)[at] = uint8_t(sig);
    (*out)[at + 1] = uint8_t(sig >> 8);
    (*out)[at + 2] = uint8_t(len);
    (*out)[at + 3] = uint8_t(len >> 8);
    std::memcpy(out->data() + at + hdr, text.data(), text.size());
  };
  WORD textHdr = ODSLength(_CDTEXT);
  // A text record needs room for signature, length and font before its text; with a shorter header
  // they would overlap.
  ASSERT_GE(textHdr, 8);
  std::vector<uint8_t> rich;
  rec(&rich, SIG_CD_PABDEFINITION, "", ODSLength(_CDPABDEFINITION));
  rec(&rich, SIG_CD_PARAGRAPH, "", 4);
  rec(&rich, SIG_CD_PABREFERENCE, "", ODSLength(_CDPABREFERENCE));
  rec(&rich, SIG_CD_TEXT, "Virus found", textHdr);
  rec(&rich, SIG_CD_PARAGRAPH, "", 4);
  rec(&rich, SIG_CD_TEXT, "file.doc", textHdr);
  ASSERT_EQ(NSFItemAppend(h, 0, "Body", 4, TYPE_COMPOSITE, rich.data(), DWORD(rich.size())),
            NOERROR);
  // A record whose length runs past the end: only its size can be shown.
  std::vector<uint8_t> broken = {0x85, 0x00, 0x40, 0x00, 'x', 'y'};
  ASSERT_EQ(NSFItemAppend(h, 0, "Broken", 6, TYPE_COMPOSITE, broken.data(), DWORD(broken.size())),
            NOERROR);
  TIMEDATE t{{123456789u, 0}};  // 1970-01-15T06:56:07.89Z
  ASSERT_EQ(NSFItemSetTime(h, "When", &t), NOERROR);
  // Type 0x0700 has no case in TypeName or ValueJson, so the item must come back as other, with
  // its two bytes in hex.
  const uint8_t raw[] = {0xde, 0xad};
  ASSERT_EQ(NSFItemAppend(h, 0, "Raw", 3, 0x0700, raw, 2), NOERROR);
  // The note has to be stored before its ID is read, since a new note gets its ID when it is first
  // updated.
  ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  NOTEID id = 0;
  NSFNoteGetInfo(h, _NOTE_ID, &id);
  // Things are closed in reverse order of opening: the note, its database, then the platform.
  kd::tk::CloseNoteQuietly(h);
  kd::tk::CloseDbQuietly(db);
  NotesTerm();

  char arg[16];
  std::snprintf(arg, sizeof arg, "NT%08X", unsigned(id));
  nlohmann::json note = Json({"show", "docs.nsf", arg, "--json"});
  nlohmann::json body = ItemOf(note, "Body");
  EXPECT_EQ(body["type"], "composite");
  EXPECT_EQ(body["typecode"], TYPE_COMPOSITE);
  // The reported size is that of the whole value, with record headers and pad bytes, not the
  // length of the text.
  EXPECT_EQ(body["value"]["size"], rich.size());
  // Only the two text records yield runs. The second is found only if the pad byte after the first
  // is skipped.
  EXPECT_EQ(body["value"]["text"], nlohmann::json::array({"Virus found", "file.doc"}));
  nlohmann::json bad = ItemOf(note, "Broken");
  // Comparing the whole object shows that the text member is absent, not merely empty.
  EXPECT_EQ(bad["value"], nlohmann::json({{"size", 6}}));
  EXPECT_EQ(ItemOf(note, "When")["value"], "1970-01-15T06:56:07.89Z");
  EXPECT_EQ(ItemOf(note, "Raw")["type"], "other");
  EXPECT_EQ(ItemOf(note, "Raw")["value"], nlohmann::json({{"size", 2}, {"hex", "dead"}}));

  // The text form shows the same.
  std::string text = Ok({"show", "docs.nsf", arg});
  EXPECT_NE(text.find("\"Virus found\" | \"file.doc\""), std::string::npos) << text;
  EXPECT_NE(text.find("6 bytes of rich text"), std::string::npos) << text;
}

TEST_F(NsfCliTest, HelpDocumentsTheJsonForms) {
  Result r = Nsf({"--help"});
  EXPECT_EQ(r.code, 0);
  // Besides the phrases of the footer, the list holds command names, which the help shows only if
  // their groups were registered and added before the parse.
  for (const char* word : {"show --json", "ls --json", "\"typecode\"", "Exit status", "mail",
                           "person", "group", "dbs"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace nsftest
