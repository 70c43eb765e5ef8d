// The hook end to end, with real processes: the server (notesd) with its
// router on a data directory it prepared, the nsf tool storing mail and
// documents under a user's name, and this test process as the reader of the
// event queues and the holder of ovshare registrations. No server task runs,
// so the events stay on their queues for this process to read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ovshare/ovshare.h"
#include "platform/notes.h"
#include "platform/toolkit.h"
#include "support/support.h"

namespace {

namespace ts = kd::testsupport;
using namespace std::chrono_literals;
using ts::Result;

// Runs given this name count as a user's; runs given a null name reach nsf with an empty one, and
// the cases below treat those as the server's own.
constexpr const char kUser[] = "Jane Doe/Org";

// The four universal-ID words of nsf's 32 hex digits, as an event names them.
std::string UnidWordsOf(const std::string& out) {
  // The word boundaries keep a longer run of hex digits from matching in part, and only upper-case
  // digits count. The result is empty when the output holds no universal ID.
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\\b([0-9A-F]{32})\\b"))) return "";
  std::string hex = m[1];
  std::string words;
  for (int i = 0; i < 4; ++i) {
    if (i) words += ';';
    // Each group of eight hex digits becomes one decimal number without leading zeros:
    // 0000000A0000000B0000000C0000000D gives "10;11;12;13".
    words += std::to_string(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
  }
  return words;
}

// Returns the first note ID with its NT prefix, or an empty string when there is none. Tests that
// need the number cut off the two letters and read the rest as hex.
std::string NoteIdOf(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("NT[0-9A-F]{8}")) ? m.str(0) : "";
}

// Every test gets a fresh fixture, and with it a data directory, server object and event queues of
// its own. SetUp leaves the server stopped, so a test that needs the router calls StartServer
// itself.
class NotehookEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    data_ = root_.Sub("data");
    server_ = std::make_unique<ts::Server>(data_);
    // The server prepares the directory; then it runs without tasks.
    StartServer();
    // Stopped before notes.ini is read and rewritten, so that the next start runs with the changed
    // file.
    server_->Stop();
    std::string ini = ts::Slurp(data_ + "/notes.ini");
    // The hook libraries are loaded from this setting. Without it nothing would be held, reported
    // or guarded, so the fixture fails here with the file's text rather than later in a test.
    ASSERT_NE(ini.find("NSF_HOOKS"), std::string::npos) << ini;
    // The captured line start is put back by $1, and the rest of the line is dropped:
    // "ServerTasks=a,b" becomes "ServerTasks=". Requiring a line start and the equals sign leaves
    // keys that merely contain the word untouched.
    ini = std::regex_replace(ini, std::regex("(^|\n)ServerTasks=[^\n]*"), "$1ServerTasks=");
    ASSERT_TRUE(ts::WriteFile(data_ + "/notes.ini", ini));
    char name[MAXUSERNAME] = {};
    std::smatch m;
    // The value ends before a carriage return as well as a newline, so a file with CRLF line ends
    // gives a clean name. snprintf cuts a name that is too long for the buffer and still
    // terminates it.
    if (std::regex_search(ini, m, std::regex("ServerName=([^\n\r]*)"))) {
      std::snprintf(name, sizeof name, "%s", m.str(1).c_str());
    }
    server_name_ = name;
    ASSERT_FALSE(server_name_.empty());
    // This process joins the data directory under the server's name, not a user's, so that it
    // works on the queues and the configuration as the server would.
    ASSERT_EQ(NotesInitDataDir(data_.c_str(), server_name_.c_str()), NOERROR);
    attachment_ = root_.Sub("report.txt");
    ASSERT_TRUE(ts::WriteFile(attachment_, "quarterly figures\n"));
  }

  void TearDown() override {
    // An ID of -1 withdraws this process's registration. GoogleTest calls TearDown after a failed
    // assertion too, so a test that stops halfway leaves no registration or queue behind. Both are
    // released before NotesTerm ends the use of the platform.
    ovs_mail_register(-1, "MAIL.BOX");
    ovs_rep_register(-1, " ");
    EventQueueFree("MAIL_EVENT_QUEUE");
    EventQueueFree("REP_EVENT_QUEUE");
    NotesTerm();
    // Destroyed here, while the data directory it works in still exists.
    server_.reset();
  }

  // A failed assertion in a helper returns from the helper only; the test is marked as failed, but
  // its body runs on.
  void StartServer() { ASSERT_TRUE(server_->Start()) << server_->Report(); }

  // nsf on the data directory; with a user name when given.
  Result Nsf(const std::vector<std::string>& args, const char* user = nullptr) {
    return server_->Nsf(args, user ? user : "");
  }

  // Texts of every waiting event of a queue (the record's text).
  std::vector<std::string> Drain(const char* queue) {
    std::vector<std::string> texts;
    DHANDLE h = NULLHANDLE;
    // Any status other than NOERROR ends the loop, so a missing queue looks the same as an empty
    // one. Tests that expect no event therefore allocate the queue first.
    while (EventQueueGet(queue, &h) == NOERROR) {
      DWORD size = 0;
      EXPECT_EQ(OSMemGetSize(h, &size), NOERROR);
      auto* b = static_cast<const unsigned char*>(OSLockObject(h));
      // The smallest record is three bytes: a two-byte length and the terminating zero of an empty
      // text.
      if (b != nullptr && size >= EVENT_DATA_OFFSET + 3) {
        const unsigned char* rec = b + EVENT_DATA_OFFSET;
        // The length is stored low byte first: bytes 0x2C 0x01 mean 44 + 256 = 300 characters.
        size_t n = rec[0] | (rec[1] << 8);
        // The size is compared first, so the terminator is read only when it lies inside the
        // block. A text of 5 characters needs 8 bytes after the offset, with the zero at rec[7].
        if (EVENT_DATA_OFFSET + n + 3 <= size && rec[2 + n] == 0) {
          texts.emplace_back(reinterpret_cast<const char*>(rec + 2), n);
        } else {
          // A bad record still takes a place in the result, so counts stay true and a comparison
          // with the expected text fails visibly.
          texts.emplace_back("<malformed record>");
        }
      }
      OSUnlockObject(h);
      // The reader owns the block it took from the queue, and frees it once it is unlocked.
      kd::tk::FreeQuietly(h);
    }
    return texts;
  }

  // Only this document decides the replication selection.
  void SetSelection(const char* mode, const std::vector<std::string>& list) {
    // Deletes every ReplicationConfiguration document it can open in kdconf.nsf, then stores one
    // new document with the given mode and list. Earlier cases thus have no say in the next one.
    DBHANDLE hDB = NULLHANDLE;
    ASSERT_EQ(NSFDbOpen("kdconf.nsf", &hDB), NOERROR);
    std::vector<NOTEID> old;
    ASSERT_EQ(NSFSearch(
                  hDB, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
                  [](void* p, SEARCH_MATCH* m, ITEM_TABLE*) -> STATUS {
                    // The lambda captures nothing, so that it can serve as a plain callback; the
                    // vector reaches it through the void pointer. IDs are only collected here and
                    // the notes deleted after the search, so the database does not change while it
                    // is being searched.
                    if (m->SERetFlags & SE_FMATCH)
                      static_cast<std::vector<NOTEID>*>(p)->push_back(m->ID.NoteID);
                    return NOERROR;
                  },
                  &old, nullptr),
              NOERROR);
    for (NOTEID id : old) {
      NOTEHANDLE h = NULLHANDLE;
      if (NSFNoteOpen(hDB, id, 0, &h) != NOERROR) continue;
      char form[64] = {};
      NSFItemGetText(h, "Form", form, sizeof form);
      kd::tk::CloseNoteQuietly(h);
      // The buffer starts zeroed, so a note without a Form item compares as an empty string and is
      // kept. Case is ignored in the form name.
      if (strcasecmp(form, "ReplicationConfiguration") == 0) {
        ASSERT_EQ(NSFNoteDelete(hDB, id, 0), NOERROR);
      }
    }
    NOTEHANDLE h = NULLHANDLE;
    ASSERT_EQ(NSFNoteCreate(hDB, &h), NOERROR);
    ASSERT_EQ(NSFItemSetText(h, "Form", "ReplicationConfiguration", MAXWORD), NOERROR);
    ASSERT_EQ(NSFItemSetText(h, "SelectReplication", mode, MAXWORD), NOERROR);
    std::vector<const char*> texts;
    // These pointers borrow from the caller's list, which outlives the call that stores them.
    for (const std::string& s : list) texts.push_back(s.c_str());
    ASSERT_EQ(NSFItemSetTextList(h, "DBSelectList", texts.data(), static_cast<WORD>(texts.size())),
              NOERROR);
    ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    kd::tk::CloseNoteQuietly(h);
    kd::tk::CloseDbQuietly(hDB);
  }

  int LogLines(const std::string& needle) {
    int n = 0;
    // Adds one for each line that contains the text, however often it occurs within that line.
    for (const std::string& line : ts::Lines(data_ + "/keldor.log")) n += line.find(needle) != std::string::npos;
    return n;
  }

  // Declared before the server, so it is destroyed after it: members go in reverse order.
  ts::TempDir root_{"notehook-e2e"};
  std::string data_, server_name_, attachment_;
  std::unique_ptr<ts::Server> server_;
};

TEST_F(NotehookEndToEnd, NewMailWithAttachmentIsHeldAndAnnounced) {
  // Allocated before the mail is sent, since the hook announces a mail only on a queue that
  // exists.
  ASSERT_EQ(EventQueueAlloc("MAIL_EVENT_QUEUE"), NOERROR);
  ASSERT_EQ(Nsf({"create", "mail\\jsmith.nsf"}).code, 0);
  ASSERT_EQ(Nsf({"person", "add", "John Smith", "--mailfile", "mail\\jsmith.nsf"}).code, 0);
  StartServer();
  Result sent = Nsf({"mail", "send", "--to", "John Smith", "--subject", "figures", "--attach",
                     attachment_ + ":figures.txt"},
                    kUser);
  ASSERT_EQ(sent.code, 0) << sent.err;
  std::string unid = UnidWordsOf(sent.out);
  ASSERT_FALSE(unid.empty()) << sent.out;

  // Read without waiting: the event must be there by the time nsf has exited.
  std::vector<std::string> events = Drain("MAIL_EVENT_QUEUE");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], unid);

  // A mail without attachment is neither held nor announced: the router
  // delivers it, while it leaves the held mail alone.
  Result plain = Nsf({"mail", "send", "--to", "John Smith", "--subject", "hello"}, kUser);
  ASSERT_EQ(plain.code, 0) << plain.err;
  // The first event was already taken off above, so anything found here would come from the plain
  // mail.
  EXPECT_TRUE(Drain("MAIL_EVENT_QUEUE").empty());
  // The router delivers in its own time, hence the polling for up to 15 seconds.
  EXPECT_TRUE(ts::WaitFor(
      [&] {
        return Nsf({"ls", "mail\\jsmith.nsf", "--json"}).out.find("hello") != std::string::npos;
      },
      15s))
      << server_->Report();

  Result shown = Nsf({"show", "mail.box", NoteIdOf(sent.out), "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"DEAD\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"2beescanned\""), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("FailureReason"), std::string::npos) << shown.out;
  // Checked after the later plain mail has arrived, so the absence of this one is not just a slow
  // router.
  EXPECT_EQ(Nsf({"ls", "mail\\jsmith.nsf", "--json"}).out.find("figures"), std::string::npos);
}

// No mail task, so no queue: the mail stays held in mail.box for the task's
// sweep, and the log says so; with MailReleaseUnscanned=1 the router
// delivers it unscanned, and the log says that.
TEST_F(NotehookEndToEnd, WithoutAQueueTheMailIsHeldUnlessTheSiteAsksForRelease) {
  ASSERT_EQ(Nsf({"create", "mail\\jsmith.nsf"}).code, 0);
  ASSERT_EQ(Nsf({"person", "add", "John Smith", "--mailfile", "mail\\jsmith.nsf"}).code, 0);
  // No queue at all, not even one left behind by a task of the first start.
  ASSERT_EQ(EventQueueAlloc("MAIL_EVENT_QUEUE"), NOERROR);
  EventQueueFree("MAIL_EVENT_QUEUE");
  // Each case writes this saved text anew, so the release setting of one case never carries over
  // to another.
  const std::string ini = ts::Slurp(data_ + "/notes.ini");
  struct Case {
    const char* subject;
    bool release_setting;
    const char* line;
  };
  const Case cases[] = {
      {"held figures", false,
       "Keldor Notes: mail held for the mail task's sweep: the event queue MAIL_EVENT_QUEUE is "
       "not allocated (the mail task is not running)"},
      {"released figures", true,
       "Keldor Notes: Deleting field routingstate in maildocument, mail released unscanned "
       "(MailReleaseUnscanned=1), because the event queue MAIL_EVENT_QUEUE is not allocated "
       "(the mail task is not running)"},
  };
  auto inbox_has = [&](const std::string& subject) {
    // The quotes make the whole subject match: "held figures" is not found in "held figures note",
    // which is sent in the same case.
    return Nsf({"ls", "mail\\jsmith.nsf", "--json"}).out.find("\"" + subject + "\"") !=
           std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    ASSERT_TRUE(ts::WriteFile(data_ + "/notes.ini",
                              ini + (c.release_setting ? "\nMailReleaseUnscanned=1\n" : "")));
    StartServer();
    Result sent = Nsf({"mail", "send", "--to", "John Smith", "--subject", c.subject, "--attach",
                       attachment_ + ":figures.txt"},
                      kUser);
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(LogLines(c.line), 1) << ts::Slurp(data_ + "/keldor.log");
    // Together with the check above, this shows that the expected line is the hook's only one in
    // this case.
    EXPECT_EQ(LogLines("Keldor Notes:"), 1) << ts::Slurp(data_ + "/keldor.log");
    if (c.release_setting) {
      EXPECT_TRUE(ts::WaitFor([&] { return inbox_has(c.subject); }, 15s)) << server_->Report();
    } else {
      // A plain mail sent behind it is delivered: the router has passed
      // the held one by and left it in mail.box with its marks.
      std::string plain = std::string(c.subject) + " note";
      ASSERT_EQ(Nsf({"mail", "send", "--to", "John Smith", "--subject", plain}, kUser).code, 0);
      EXPECT_TRUE(ts::WaitFor([&] { return inbox_has(plain); }, 15s)) << server_->Report();
      // Meaningful only after the wait above: the router has by then handled a mail sent later.
      EXPECT_FALSE(inbox_has(c.subject));
      Result shown = Nsf({"show", "mail.box", NoteIdOf(sent.out), "--json"});
      ASSERT_EQ(shown.code, 0) << shown.err;
      EXPECT_NE(shown.out.find("\"DEAD\""), std::string::npos) << shown.out;
      EXPECT_NE(shown.out.find("\"2beescanned\""), std::string::npos) << shown.out;
      // Held mail is the sweep's: cleared away before the next case.
      ASSERT_EQ(Nsf({"rm", "mail.box", NoteIdOf(sent.out)}).code, 0);
    }
    server_->Stop();
    // Emptied with the server stopped, so that the next case again counts from zero.
    ASSERT_TRUE(ts::WriteFile(data_ + "/keldor.log", ""));
  }
}

// The server stays stopped after SetUp, so the events come from the nsf runs that store the
// documents.
TEST_F(NotehookEndToEnd, DocumentsOfUsersAreReportedAsTheSelectionAllows) {
  ASSERT_EQ(EventQueueAlloc("REP_EVENT_QUEUE"), NOERROR);
  ASSERT_EQ(Nsf({"create", "mail\\jdoe.nsf"}).code, 0);
  ASSERT_EQ(Nsf({"create", "apps\\crm.nsf"}).code, 0);
  struct Case {
    const char* what;
    const char* mode;
    std::vector<std::string> list;
    const char* db;
    const char* user;
    bool attach;
    bool reported;
  };
  // Mode 2 reports the listed databases and mode 3 those not listed, so the same list is tried
  // both ways. The first row shows that a bracketed suffix in an entry does not stop the database
  // from matching. The last two rows leave the list empty, so it is the missing user or the
  // missing attachment that keeps them off the queue.
  const std::vector<Case> cases = {
      {"listed database", "2", {"mail\\jdoe.nsf[Main]"}, "mail\\jdoe.nsf", kUser, true, true},
      {"database not listed", "2", {"mail\\jdoe.nsf"}, "apps\\crm.nsf", kUser, true, false},
      {"all but the listed", "3", {"mail\\jdoe.nsf"}, "apps\\crm.nsf", kUser, true, true},
      {"excluded database", "3", {"mail\\jdoe.nsf"}, "mail\\jdoe.nsf", kUser, true, false},
      {"the server's own change", "1", {}, "apps\\crm.nsf", nullptr, true, false},
      {"no attachment", "1", {}, "apps\\crm.nsf", kUser, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSelection(c.mode, c.list);
    std::vector<std::string> args = {"put", c.db, "--form", "Memo", "Subject=figures"};
    if (c.attach) {
      args.push_back("--attach");
      args.push_back(attachment_ + ":figures.txt");
    }
    Result put = Nsf(args, c.user);
    ASSERT_EQ(put.code, 0) << put.err;
    // Taking all events each time leaves the queue empty for the next case.
    std::vector<std::string> events = Drain("REP_EVENT_QUEUE");
    if (c.reported) {
      ASSERT_EQ(events.size(), 1u);
      // A replication event adds the database path to the four words, as in
      // "10;11;12;13;mail\jdoe.nsf".
      EXPECT_EQ(events[0], UnidWordsOf(put.out) + ";" + c.db);
    } else {
      // The message is evaluated only when the check fails, and then there is a first event to
      // show.
      EXPECT_TRUE(events.empty()) << events[0];
    }
  }
}

TEST_F(NotehookEndToEnd, ANoteRegisteredByATaskIsGuardedAgainstOthers) {
  ASSERT_EQ(Nsf({"create", "mail\\jdoe.nsf"}).code, 0);
  Result put = Nsf({"put", "mail\\jdoe.nsf", "--form", "Memo", "Subject=draft"}, kUser);
  ASSERT_EQ(put.code, 0) << put.err;
  std::string note = NoteIdOf(put.out);
  // Skips the letters NT and reads the rest as hex: NT0000090A gives 2314.
  int32_t id = static_cast<int32_t>(std::stoul(note.substr(2), nullptr, 16));

  // This process registers the note while separate nsf processes try to change it, so the guard
  // has to see registrations across processes.
  ovs_rep_register(id, "mail\\jdoe.nsf");
  Result other = Nsf({"set", "mail\\jdoe.nsf", note, "Subject=tampered"}, kUser);
  EXPECT_NE(other.code, 0);
  EXPECT_NE(other.err.find("0x022E"), std::string::npos) << other.err;  // 558
  Result removed = Nsf({"rm", "mail\\jdoe.nsf", note}, nullptr);
  EXPECT_NE(removed.code, 0) << "not even the server deletes a note being scanned";
  EXPECT_NE(removed.err.find("0x022E"), std::string::npos) << removed.err;
  // The same change that a user is refused goes through without a user name; only deletion is
  // barred to the server as well.
  Result own = Nsf({"set", "mail\\jdoe.nsf", note, "Subject=scanned"}, nullptr);
  EXPECT_EQ(own.code, 0) << own.err;

  // The mail task's note in mail.box, registered as that task does.
  Result memo = Nsf({"put", "mail.box", "--form", "Memo", "Subject=queued"}, kUser);
  ASSERT_EQ(memo.code, 0) << memo.err;
  std::string held = NoteIdOf(memo.out);
  ovs_mail_register(static_cast<int32_t>(std::stoul(held.substr(2), nullptr, 16)), "MAIL.BOX");
  EXPECT_NE(Nsf({"set", "mail.box", held, "Subject=tampered"}, kUser).code, 0);
  EXPECT_EQ(Nsf({"set", "mail.box", held, "Subject=scanned"}, nullptr).code, 0);
  ovs_mail_register(-1, "MAIL.BOX");

  ovs_rep_register(-1, " ");
  // The same user's edit now succeeds, which ties the earlier refusal to the registration and not
  // to the user's rights.
  Result later = Nsf({"set", "mail\\jdoe.nsf", note, "Subject=edited"}, kUser);
  EXPECT_EQ(later.code, 0) << later.err;
  std::string shown = Nsf({"show", "mail\\jdoe.nsf", note, "--json"}).out;
  EXPECT_NE(shown.find("edited"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("tampered"), std::string::npos) << shown;
}

}  // namespace
