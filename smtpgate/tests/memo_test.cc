// Messages as they come from outside, each stored as a memo in a real
// mail.box and read back from it: the people, subject, body and every file
// under its decoded name, also when the MIME is broken.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "memo.h"
#include "mime.h"
#include "platform/notes.h"
#include "platform/toolkit.h"

namespace kd::smtp {
namespace {

// Runs whole messages through ParseMessage and StoreMemo and checks the memo that results.
// PlatformEnv sets up a data directory for the whole run and keeps its path in gDir. StoreAndRead
// stores one message under a fixed envelope, reads the memo's items and attachments into a Stored,
// and deletes the memo again, so the tests can share one mail.box without seeing each other's
// mail. The tests then compare the Stored with what they expect, while SafeFileName is checked
// directly.
std::string gDir;

// Set up once before the first test and torn down after the last, not once per test.
class PlatformEnv : public testing::Environment {
 public:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/smtpmemo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gDir = tmpl;
    // Fatal on failure, since every stored message depends on the platform being up.
    ASSERT_EQ(NotesInitDataDir(gDir.c_str(), "Keldor/Server"), 0);
  }
  void TearDown() override {
    // The platform is shut down before its files are deleted from under it.
    NotesTerm();
    std::string cmd = "rm -rf '" + gDir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", gDir.c_str());
  }
};
// Registered while globals are initialised, before the tests run. GoogleTest owns the object and
// deletes it, so nothing here may.
testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new PlatformEnv);

struct StoredFile {
  std::string name;
  std::string bytes;
};
// A copy of everything the tests look at, so it stays valid after the note and the database are
// closed.
struct Stored {
  std::string subject, from, sendTo, copyTo, recipients, body, originator, autoSubmitted;
  // Whether PostedDate could be read as a time; postedDate means nothing when this is false.
  bool posted = false;
  TIMEDATE postedDate{};
  std::vector<StoredFile> files;
};

// Reads in binary, so line ends and zero bytes in an attachment come back unchanged. A file that
// cannot be opened gives an empty string, which then fails the comparison of its contents.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The buffer starts zeroed and its last byte is withheld from the call, so the result is
// terminated, and it is empty when nothing is written. The length passed, 65535, is the largest a
// WORD can hold. Text after an embedded zero byte would be dropped.
std::string Item(NOTEHANDLE h, const char* name) {
  std::vector<char> buf(65536);
  NSFItemGetText(h, name, buf.data(), static_cast<WORD>(buf.size() - 1));
  return buf.data();
}

// Callback for NSFSearch: param is the caller's vector of note ids. Entries without SE_FMATCH are
// skipped, and NOERROR lets the search go on.
STATUS Collect(void* param, SEARCH_MATCH* match, ITEM_TABLE*) {
  if (match->SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID>*>(param)->push_back(match->ID.NoteID);
  return NOERROR;
}

// Stores the message and reads the one memo in mail.box back (and removes it).
Stored StoreAndRead(const std::string& message, const std::string& autoSubmittedExpect = "") {
  (void)autoSubmittedExpect;
  // The same envelope for every message. Its sender and recipient differ in form from the message
  // headers, so the tests can tell which items were filled from the envelope: Recipients is "Jane
  // Doe/Org", while SendTo repeats the To header.
  Envelope e;
  e.peer = "192.0.2.7";
  e.helo = "client.example";
  e.sender = "sam@outside.example";
  e.rcptAddresses = {"jdoe@org.example"};
  e.rcptNames = {"Jane Doe/Org"};
  MemoContent c = ParseMessage(message);
  std::string id, why;
  Stored out;
  // EXPECT rather than ASSERT throughout, because ASSERT needs a function that returns void.
  EXPECT_TRUE(StoreMemo(e, c, false, gDir + "/SMTPTEMP", &id, &why)) << why;
  DBHANDLE db = NULLHANDLE;
  EXPECT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
  std::vector<NOTEID> ids;
  (void)NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, Collect, &ids, nullptr);
  // Exactly one holds only because the previous call deleted its memo; a leftover would make this
  // and the later calls fail.
  EXPECT_EQ(ids.size(), 1u);
  // The expectation above does not stop the function, so ids[0] must not be reached with an empty
  // list.
  if (ids.empty()) {
    (void)NSFDbClose(db);
    return out;
  }
  NOTEHANDLE h = NULLHANDLE;
  EXPECT_EQ(NSFNoteOpen(db, ids[0], 0, &h), NOERROR);
  out.subject = Item(h, "Subject");
  out.from = Item(h, "From");
  out.sendTo = Item(h, "SendTo");
  out.copyTo = Item(h, "CopyTo");
  out.recipients = Item(h, "Recipients");
  out.body = Item(h, "Body");
  out.originator = Item(h, "SMTPOriginator");
  out.autoSubmitted = Item(h, "SMTPAutoSubmitted");
  out.posted = NSFItemGetTime(h, "PostedDate", &out.postedDate);
  // The first lookup starts from the note, and each later one continues after prev, the item
  // handled last.
  BLOCKID prev{NULLHANDLE, 0};
  bool first = true;
  for (int n = 0;; ++n) {
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    STATUS s = first ? NSFItemInfo(h, ATTACH_ITEM_NAME, 5, &item, &type, &value, &len)
                     : NSFItemInfoNext(h, prev, ATTACH_ITEM_NAME, 5, &item, &type, &value, &len);
    first = false;
    // Running out of attachment items ends the loop here, so a message without files leaves the
    // list empty.
    if (s != NOERROR) break;
    // The value begins with a two-byte data type, which the "+ 2" below steps over to reach the
    // file object.
    const auto* v = static_cast<const unsigned char*>(OSLockBlock(value));
    StoredFile f;
    // The name has a stored length and no terminator. It follows directly after the
    // FILEOBJECT_SIZE bytes of the file object.
    WORD nameLen = kd::tk::Le16(v + 2 + 6);
    f.name.assign(reinterpret_cast<const char*>(v + 2 + FILEOBJECT_SIZE), nameLen);
    // Unlocking is fine at this point because assign has copied the name out of the block.
    OSUnlockBlock(value);
    // Extracted under a counter, not under the stored name, so the test's path does not depend on
    // what the message called the file, and two files cannot collide.
    std::string path = gDir + "/extracted-" + std::to_string(n);
    EXPECT_EQ(NSFNoteExtractFile(h, item, path.c_str(), nullptr), NOERROR);
    f.bytes = Slurp(path);
    unlink(path.c_str());
    out.files.push_back(f);
    prev = item;
  }
  (void)NSFNoteClose(h);
  (void)NSFNoteDelete(db, ids[0], 0);
  (void)NSFDbClose(db);
  return out;
}

// Keeps the order of the attachments, which the tests compare as well.
std::vector<std::string> Names(const Stored& s) {
  std::vector<std::string> out;
  for (const StoredFile& f : s.files) out.push_back(f.name);
  return out;
}

// Stops after the MIME-Version line without the blank line that ends the headers, so each case can
// add its own Subject and Content-Type before its body.
const char kHead[] = "From: Sam Sender <sam@outside.example>\r\nTo: Jane Doe <jdoe@org.example>\r\n"
                     "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";

// One message and what its memo must hold. The body and file contents are matched by a piece, the
// subject and the list of file names in full.
struct MimeCase {
  const char* name;
  std::string message;
  std::string subject;
  std::string bodyHas;                 // a piece of the body ("" checks nothing)
  std::vector<std::string> files;      // names in order
  int fileIndex;                       // a file whose bytes are checked (-1: none)
  std::string fileHas;                 // a piece of its bytes
};

TEST(MimeToMemo, TableOfMessages) {
  const std::string h = kHead;
  // Some names are made up by the code under test: the HTML alternative without a name becomes
  // "part-1.html", a second "a.txt" becomes "a-2.txt", and an attached message is named after its
  // subject, with "Q3/Q4 figures" turned into "Q3_Q4 figures.eml". Where a boundary, base64 data
  // or a transfer encoding is broken, the case expects the raw bytes to turn up in a file, so that
  // nothing the sender wrote is lost.
  const MimeCase cases[] = {
      {"plain text with an encoded subject in Latin-1",
       h + "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nSch=F6ne Gr=FC=DFe\r\nline two\r\n",
       "Grüße", "Schöne Grüße\nline two", {}, -1, ""},
      {"nested multiparts with base64",
       h + "Subject: nested\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
           "--inner\r\nContent-Type: text/plain\r\n\r\nThe text.\r\n"
           "--inner\r\nContent-Type: text/html\r\n\r\n<p>The text.</p>\r\n--inner--\r\n"
           "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQKJcfs\r\n--outer--\r\n",
       "nested", "The text.", {"part-1.html", "report.pdf"}, 1, "%PDF-1.4\n%"},
      {"quoted-printable attachment",
       h + "Subject: qp\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
           "--b\r\nContent-Type: text/csv; name=data.csv\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "a;b=3Dc;caf=C3=A9\r\n--b--\r\n",
       "qp", "hi", {"data.csv"}, 0, "a;b=c;café"},
      {"encoded-word file name",
       h + "Subject: ew\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
           "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
           "filename=\"=?UTF-8?B?w7xiZXIucGRm?=\"\r\n\r\ndata\r\n--b--\r\n",
       "ew", "", {"über.pdf"}, 0, "data"},
      {"RFC 2231 file names, plain and continued",
       h + "Subject: 2231\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
           "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\neuro\r\n"
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment;\r\n filename*0*=UTF-8''long%20;\r\n"
           " filename*1=\"name.txt\"\r\n\r\nlong\r\n--b--\r\n",
       "2231", "", {"€ rates.txt", "long name.txt"}, 1, "long"},
      {"attached message is one file",
       h + "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
           "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: x@y.example\r\nSubject: Inner\r\n"
           "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
           "--c\r\nContent-Type: application/zip; name=inner.zip\r\n\r\nPK\r\n--c--\r\n--b--\r\n",
       "fwd", "see below", {"Inner.eml"}, 0, "Subject: Inner"},
      {"attached message named for a subject with a slash",
       h + "Subject: fwd2\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
           "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: Q3/Q4 figures\r\n\r\nnumbers\r\n--b--\r\n",
       "fwd2", "", {"Q3_Q4 figures.eml"}, 0, "numbers"},
      {"boundary that never comes",
       h + "Subject: broken\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
           "--ABC\r\nContent-Type: application/octet-stream; name=evil.exe\r\n\r\nMZpayload\r\n--ABC--\r\n",
       "broken", "", {"part-1.txt"}, 0, "MZpayload"},
      {"closing boundary missing",
       h + "Subject: unclosed\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
           "--b\r\nContent-Type: application/octet-stream; name=tail.bin\r\n\r\nto the end\r\n",
       "unclosed", "body", {"tail.bin"}, 0, "to the end"},
      {"broken base64 is kept as it came",
       h + "Subject: bad64\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
           "--b\r\nContent-Type: application/octet-stream; name=bad.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "TVqQ!!not*base64\r\n--b--\r\n",
       "bad64", "", {"bad.bin"}, 0, "TVqQ!!not*base64"},
      {"unknown transfer encoding is kept as it came",
       h + "Subject: weird\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
           "--b\r\nContent-Type: application/octet-stream; name=w.bin\r\nContent-Transfer-Encoding: x-weird\r\n\r\n"
           "=?as-is?=\r\n--b--\r\n",
       "weird", "", {"w.bin"}, 0, "=?as-is?="},
      {"nameless, inline, duplicate and path-like names",
       h + "Subject: names\r\nContent-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
           "--b\r\nContent-Type: application/octet-stream\r\n\r\nnoname\r\n"
           "--b\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=logo.png\r\nContent-ID: <l@x>\r\n\r\npng\r\n"
           "--b\r\nContent-Type: text/plain; name=a.txt\r\nContent-Disposition: attachment\r\n\r\none\r\n"
           "--b\r\nContent-Type: text/plain; name=a.txt\r\nContent-Disposition: attachment\r\n\r\ntwo\r\n"
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"../../etc/passwd\"\r\n\r\nroot\r\n"
           "--b--\r\n",
       "names", "", {"part-1.bin", "logo.png", "a.txt", "a-2.txt", "_.._etc_passwd"}, 3, "two"},
  };
  for (const MimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stored s = StoreAndRead(c.message);
    EXPECT_EQ(s.subject, c.subject);
    EXPECT_EQ(s.recipients, "Jane Doe/Org");
    EXPECT_EQ(s.originator, "sam@outside.example");
    if (!c.bodyHas.empty()) {
      EXPECT_NE(s.body.find(c.bodyHas), std::string::npos) << s.body;
    }
    // Compares the whole list, so a missing, extra or reordered file fails the case.
    EXPECT_EQ(Names(s), c.files);
    // A wrong file count above does not stop the case, so the index is checked before it is used.
    if (c.fileIndex >= 0 && static_cast<std::size_t>(c.fileIndex) < s.files.size()) {
      EXPECT_NE(s.files[static_cast<std::size_t>(c.fileIndex)].bytes.find(c.fileHas), std::string::npos)
          << s.files[static_cast<std::size_t>(c.fileIndex)].bytes;
    }
    if (c.subject != "") {
      EXPECT_EQ(s.from, "Sam Sender <sam@outside.example>");
      EXPECT_EQ(s.sendTo, "Jane Doe <jdoe@org.example>");
      // Fatal for the whole table, not just this case: the remaining messages are not tried.
      ASSERT_TRUE(s.posted);
      // Ticks are hundredths of a second: 1796119200 is 10:00 UTC on 1 December 2026 in Unix
      // seconds, and times 100 gives the ticks.
      EXPECT_EQ(kd::tk::TimedateTicks(s.postedDate), 1796119200ull * 100u);  // the Date header
    }
  }
}

// Checks the address lists and the mark for automatic mail, with messages that have no Date
// header.
TEST(MimeToMemo, PeopleAndMarks) {
  Stored s = StoreAndRead(
      "From: robot@outside.example\r\nTo: a@org.example, \"Doe, Jane\" <jdoe@org.example>\r\n"
      "Cc: =?UTF-8?Q?J=C3=B6rg?= <joerg@org.example>\r\nAuto-Submitted: auto-replied\r\n"
      "Subject: out of office\r\n\r\nI am away.\r\n");
  // Addresses are joined with ";", and the comma inside the quoted "Doe, Jane" does not split that
  // name in two.
  EXPECT_EQ(s.sendTo, "a@org.example;\"Doe, Jane\" <jdoe@org.example>");
  EXPECT_EQ(s.copyTo, "Jörg <joerg@org.example>");
  EXPECT_EQ(s.autoSubmitted, "auto-replied");
  EXPECT_TRUE(s.posted);  // no Date header: the time of arrival
  Stored no = StoreAndRead("From: a@b.example\r\nAuto-Submitted: no\r\nSubject: human\r\n\r\nx\r\n");
  // "Auto-Submitted: no" means a person wrote it, so the value is not carried over to the memo.
  EXPECT_EQ(no.autoSubmitted, "");
}

TEST(MimeToMemo, WholeInputKeptWhenNothingParses) {
  // Whatever GMime makes of input without headers, its bytes are in the memo.
  Stored s = StoreAndRead("this is not a message\r\njust lines\r\n");
  // Body and files are searched together, so the test does not fix which of them receives the
  // text.
  std::string all = s.body;
  for (const StoredFile& f : s.files) all += f.bytes;
  EXPECT_NE(all.find("just lines"), std::string::npos);
}

TEST(SafeFileName, Cases) {
  EXPECT_EQ(SafeFileName("report.pdf"), "report.pdf");
  EXPECT_EQ(SafeFileName("a/b\\c.txt"), "a_b_c.txt");
  // Blanks and dots are stripped from both ends, so the result is not a hidden file.
  EXPECT_EQ(SafeFileName(" .hidden. "), "hidden");
  // Nothing is left after stripping; callers get an empty string and have to supply a name
  // themselves.
  EXPECT_EQ(SafeFileName("..."), "");
  // The control byte becomes "_", while the byte that is not valid UTF-8 becomes the three bytes
  // of U+FFFD.
  EXPECT_EQ(SafeFileName("bad\x01\xff.txt"), "bad_\xef\xbf\xbd.txt");
  // 305 bytes in all. The cut to 200 is taken out of the stem, so 195 bytes remain in front of
  // ".docx" and the file type survives.
  std::string longName = std::string(300, 'n') + ".docx";
  std::string cut = SafeFileName(longName);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut.substr(cut.size() - 5), ".docx");
}

}  // namespace
}  // namespace kd::smtp
