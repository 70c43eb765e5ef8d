// hooks_test.cc - nsf stores through the note hooks, as the user it is
// given (else the server's name), and reports a refused change as a failure.
#include "nsf_fixture.h"

namespace nsftest {
namespace {

using nlohmann::json;

// Loads a test hook library through notes.ini and checks what it sees and what it stops. The hook
// writes its calls to testhook.calls, from which Updates picks the update lines, and refuses
// changes according to testhook.refuse. Both files and the ini lie in the data directory, and
// SetUp writes the ini before the first nsf command.
class NsfHooksTest : public NsfTest {
 protected:
  void SetUp() override {
    NsfTest::SetUp();
    hook_ = std::string(KELDOR_LIB) + "/libtesthook.so";
    // The skip returns from SetUp at once, and the test body does not run either.
    if (!std::filesystem::exists(hook_)) GTEST_SKIP() << "test hook library not built: " << hook_;
    WriteFile(data_ + "/notes.ini", "ServerName=Alpha/Keldor\nNSF_HOOKS=" + hook_ + "\n");
    WriteFile(data_ + "/testhook.refuse", "locked\n");
    ASSERT_EQ(Nsf({"create", "docs.nsf"}).code, 0);
  }

  // The update calls the hook saw, one line each.
  std::vector<std::string> Updates() {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(data_ + "/testhook.calls"));
    for (std::string line; std::getline(in, line);) {
      // rfind from position 0 can match only at the start of the line, so this is a prefix test.
      if (line.rfind("update ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::string hook_;
};

TEST_F(NsfHooksTest, UpdatesReachTheHooksAsTheUser) {
  struct Case {
    const char* user;      // --user, or none
    const char* envUser;   // $KELDOR_USER, or none
    const char* expected;  // the user the hook sees
  };
  const Case cases[] = {
      {"Mary Major", "Env User", "Mary Major"},
      {nullptr, "Env User", "Env User"},
      {nullptr, nullptr, "Alpha/Keldor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Cleared first, so the last case runs without the KELDOR_USER of the one before.
    env_.clear();
    if (c.envUser) env_ = {{"KELDOR_USER", c.envUser}};
    // Leaves only this case's calls in the file; the count of 2 below relies on it.
    std::remove((data_ + "/testhook.calls").c_str());
    ASSERT_EQ(Nsf({"put", "docs.nsf", "Subject=hello"}, c.user).code, 0);
    ASSERT_EQ(Nsf({"mail", "send", "--to", "John Smith", "--subject", "memo"}, c.user).code, 0);
    std::vector<std::string> updates = Updates();
    ASSERT_EQ(updates.size(), 2u);
    // A find result of 0 means the line begins with this text. A new note has no ID yet when the
    // hook is called, hence id=0.
    EXPECT_EQ(updates[0].find(std::string("update user=") + c.expected + " db=docs.nsf id=0 "), 0u)
        << updates[0];
    EXPECT_EQ(updates[1].find(std::string("update user=") + c.expected + " db=mail.box id=0 "), 0u)
        << updates[1];
  }
}

TEST_F(NsfHooksTest, RefusedChangesFailAndStoreNothing) {
  Stored s = ParseStored(Ok({"put", "docs.nsf", "Subject=draft"}));
  ASSERT_FALSE(s.noteid.empty());
  // One refused change for each way of storing: a new note, a change to an existing one, and a
  // mail.
  const std::vector<std::string> refused[] = {
      {"put", "docs.nsf", "Subject=locked"},
      {"set", "docs.nsf", s.noteid, "Subject=locked", "Other=x"},
      {"mail", "send", "--to", "John Smith", "--subject", "locked"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(Describe(args));
    Result r = Nsf(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("(0x022E)"), std::string::npos) << r.err;
  }
  json list = Json({"ls", "docs.nsf", "--json"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["subject"], "draft");
  // The refused `set` also carried a harmless item; its absence shows that the note was not stored
  // in part.
  EXPECT_TRUE(ItemOf(Json({"show", "docs.nsf", s.noteid, "--json"}), "Other").is_null());
  EXPECT_EQ(Json({"ls", "mail.box", "--json"}), json::array());
}

}  // namespace
}  // namespace nsftest
