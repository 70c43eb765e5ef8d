// config_cli_test.cc - `nsf config set` refuses values the scan tasks do not
// know or would cut when they load them, says why, and stores nothing; the
// values it accepts load as written.
#include <string>
#include <vector>

#include "nsf_fixture.h"

namespace nsftest {
namespace {

// Drives the `config set` command with two tables of form items, one of values that must be
// refused and one of values that must be taken. Each fixture starts from a fresh `config init`;
// the refusal test compares the stored form before and after the command, while the acceptance
// test reads the form back as its task would load it. The helpers here build values of an exact
// byte length, so that the two tables meet at the field limits: the longest value that fits is in
// one, one byte more in the other.
std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// n entries of `len` bytes joined with ";", as `config set` takes a list.
std::string ListOf(std::size_t n, std::size_t len) {
  // The result has n * len + (n - 1) bytes: ListOf(2, 300) is 300 times "a", ";" and 300 times
  // "b", 601 bytes. There is no separator after the last entry.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ';';
    // Each entry gets its own letter, so a lost or reordered entry shows in the loaded value.
    // Letters run out after 26 entries; the tests use five at the most.
    out += Repeat(char('a' + i), len);
  }
  return out;
}

class NsfConfigTest : public NsfTest {
 protected:
  void SetUp() override {
    NsfTest::SetUp();
    Ok({"config", "init"});
  }
  // The documents of a form as stored.
  std::string Stored(const std::string& form) { return Ok({"config", "show", form, "--json"}); }
  // What the form's task loads.
  nlohmann::json Effective(const std::string& form) {
    // Unlike Stored, this gives the values after the loader's work: list entries of MessagesAdmin,
    // for example, come back ended by "\r" where `config set` was given ";".
    return Json({"config", "show", form, "--effective", "--json"});
  }
};

// Every case must exit with 2, print one line that contains the reason, and leave the form as it
// was. Refusals come from an unknown first character, from a value too long for its field, or from
// list entries that are too long or do not fit together.
TEST_F(NsfConfigTest, SetRefusesWhatTheTasksDoNotKnowAndStoresNothing) {
  struct Case {
    const char* form;
    // Mostly one "Name=value"; the last case gives two, a good one before a bad one, to show that
    // the good one is not stored either.
    std::vector<std::string> assignments;
    // The byte named is where a cut would fall. For MessageString the value is 510 + 2 = 512 bytes
    // in a field of 511; byte 511 is the first half of the two-byte character, so the cut is
    // reported after byte 510 and not 511.
    const char* reason;  // part of the error line
  };
  // In the six-entry MessagesAdmin list each entry takes its length plus one. Entries 1 to 3 use 3
  // * 1024 = 3072 of 4095 bytes; entry 4 would reach 4096, and so would entry 5, but the one-byte
  // entry 6 needs only 2 and fits. So just 4 and 5 are named. For FileExtensions, two entries of
  // 300 need 602 of 511 bytes, so the second is left out.
  const Case cases[] = {
      {"MailConfiguration", {"ActionOnVirus=X"},
       "MailConfiguration ActionOnVirus: refused: ActionOnVirus must begin with A (clean), "
       "D (delete), Q (quarantine) or P (pass); \"X\" does not"},
      {"MailConfiguration", {"ActionOnVirus=delete"}, "\"delete\" does not"},
      {"MailConfiguration", {"ActionOnVirus="}, "an empty value is none of them"},
      {"ReplicationConfiguration", {"ActionOnNonClean=A"},
       "ActionOnNonClean must begin with D (delete), Q (quarantine) or P (pass)"},
      {"OnDemand", {"ActionOnNonClean=x"}, "ActionOnNonClean must begin with"},
      {"MailConfiguration", {"FileType=3"},
       "FileType must begin with 0 (every attachment), 1 (by extension) or 2 (none)"},
      {"PrescheduledConfiguration", {"FileType=all"}, "\"all\" does not"},
      {"MailConfiguration", {"FileType="}, "remove the item for the default \"0\""},
      {"MailConfiguration", {"AdminYN=yes"}, "AdminYN must begin with 0 (no) or 1 (yes)"},
      {"MailConfiguration", {"SenderYN=Y"}, "SenderYN must begin with 0 (no) or 1 (yes)"},
      {"MailConfiguration", {"SenderYN="}, "an empty value is none of them"},
      {"MailConfiguration", {"RecepientYN=2"}, "RecepientYN must begin with"},
      // Values longer than the field: refused rather than cut.
      {"MailConfiguration", {"DeleteDoc=1234567890"},
       "DeleteDoc holds 9 bytes; the value has 10: everything after byte 9 would be cut off"},
      {"MailConfiguration", {"ActionOnVirus=Quarantine"}, "ActionOnVirus holds 9 bytes"},
      {"MailConfiguration", {"ScanDatabase=" + Repeat('s', 2096)},
       "ScanDatabase holds 2095 bytes; the value has 2096"},
      {"ReplicationConfiguration", {"MessagesUserGroup=" + Repeat('u', 4096)},
       "MessagesUserGroup holds 4095 bytes; the value has 4096"},
      {"MailConfiguration", {"DetachTemp=" + Repeat('d', 512)},
       "DetachTemp holds 511 bytes; the value has 512: everything after byte 511"},
      // A multi-byte character is never split: it goes whole.
      {"MailConfiguration", {"MessageString=" + Repeat('m', 510) + "\xC3\xA9"},
       "MessageString holds 511 bytes; the value has 512: everything after byte 510"},
      {"OnDemand", {"ScanDirectory=" + Repeat('d', 512)},
       "ScanDirectory is also the temporary directory DetachTemp, which holds 511 bytes; the "
       "value has 512: everything after byte 511 would be cut off there"},
      // Lists: entries cut, entries that do not fit.
      {"MailConfiguration", {"MessagesAdmin=" + ListOf(5, 1023) + ";e"},
       "MessagesAdmin holds 4095 bytes, each entry followed by its separator: entries 4 "
       "(1023 bytes), 5 (1023 bytes) do not fit and would be left out"},
      {"MailConfiguration", {"MessagesSender=" + Repeat('l', 1024)},
       "MessagesSender: entry 1 has 1024 bytes, an entry holds 1023: everything after byte "
       "1023 would be cut off"},
      {"ReplicationConfiguration", {"FileExtensions=EXE;" + Repeat('x', 511)},
       "FileExtensions: entry 2 has 511 bytes, an entry holds 510"},
      {"ReplicationConfiguration", {"FileExtensions=" + ListOf(2, 300)},
       "FileExtensions holds 511 bytes, each entry followed by its separator: entry 2 "
       "(300 bytes) does not fit and would be left out"},
      // One refused value refuses the whole command.
      {"MailConfiguration", {"ActionOnVirus=D", "FileType=9"}, "FileType must begin with"},
  };
  for (const Case& k : cases) {
    // Values run to thousands of bytes, so the trace and the error text below are cut short to
    // keep a failure readable.
    SCOPED_TRACE(Describe(k.assignments).substr(0, 200));
    // Taken anew for each case, since all cases of the test work on the same configuration.
    const std::string before = Stored(k.form);
    std::vector<std::string> args = {"config", "set", k.form};
    args.insert(args.end(), k.assignments.begin(), k.assignments.end());
    Result r = Nsf(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err.substr(0, 600);
    // The first newline has to be the last byte. Together with the reason found above, this holds
    // the error to a single finished line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    EXPECT_EQ(Stored(k.form), before);
  }
}

// Holds the counterparts of the refused values, mostly at the largest size that still fits. Each
// is set, must give no error output, and is then compared with what the task loads.
TEST_F(NsfConfigTest, SetAcceptsWhatTheTasksKnowAndItLoadsAsWritten) {
  struct Case {
    const char* form;
    std::string name;
    std::string value;   // as given to `config set`
    std::string loaded;  // what the task reads
  };
  // Fills the 4095-byte list field exactly: 3 * (1023 + 1) + (1022 + 1) = 4095. One byte more in
  // the last entry and it would no longer fit.
  const std::string full_lines = ListOf(3, 1023) + ";" + Repeat('d', 1022);
  // The loader ends every entry with "\r", the last one too, which is why the separator counts
  // once per entry in the size.
  const std::string loaded_lines = Repeat('a', 1023) + "\r" + Repeat('b', 1023) + "\r" +
                                   Repeat('c', 1023) + "\r" + Repeat('d', 1022) + "\r";
  // Limits and defaults depend on the form and the item. ScanDatabase takes 2096 bytes in OnDemand
  // but only 2095 in MailConfiguration, and an empty SenderYN is accepted for
  // ReplicationConfiguration but refused for MailConfiguration. FileExtensions loads without a
  // closing separator, yet room for one is still counted: 510 + 1 = 511.
  const std::vector<Case> cases = {
      {"MailConfiguration", "ActionOnVirus", "A", "A"},
      {"MailConfiguration", "ActionOnVirus", "D", "D"},
      {"ReplicationConfiguration", "ActionOnVirus", "Q", "Q"},
      {"OnDemand", "ActionOnVirus", "P", "P"},
      {"MailConfiguration", "ActionOnVirus", "Quar", "Quar"},  // the first character counts
      {"MailConfiguration", "ActionOnNonClean", "D", "D"},
      {"MailConfiguration", "ActionOnNonClean", "Q", "Q"},
      {"MailConfiguration", "ActionOnNonClean", "P", "P"},
      {"MailConfiguration", "ActionOnNonClean", "", ""},  // its default
      {"MailConfiguration", "FileType", "0", "0"},
      {"MailConfiguration", "FileType", "1", "1"},
      {"PrescheduledConfiguration", "FileType", "2", "2"},
      {"MailConfiguration", "AdminYN", "1", "1"},
      {"MailConfiguration", "SenderYN", "0", "0"},
      {"MailConfiguration", "RecepientYN", "1", "1"},
      {"ReplicationConfiguration", "SenderYN", "", ""},  // the task's default
      {"MailConfiguration", "DeleteDoc", "123456789", "123456789"},
      {"MailConfiguration", "ScanDatabase", Repeat('s', 2095), Repeat('s', 2095)},
      {"OnDemand", "ScanDatabase", Repeat('s', 2096), Repeat('s', 2096)},
      {"OnDemand", "ScanDirectory", Repeat('d', 511), Repeat('d', 511)},
      {"MailConfiguration", "MessagesAdmin", full_lines, loaded_lines},
      {"MailConfiguration", "FileExtensions", Repeat('x', 510), Repeat('x', 510)},
      {"MailConfiguration", "FileExtensions", "EXE;COM", "EXE;COM"},
      {"MailConfiguration", "MessageString", Repeat('m', 509) + "\xC3\xA9",
       Repeat('m', 509) + "\xC3\xA9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.form) + " " + k.name + "=" + k.value.substr(0, 40));
    Result r = Nsf({"config", "set", k.form, k.name + "=" + k.value});
    EXPECT_EQ(r.code, 0) << r.err.substr(0, 600);
    EXPECT_EQ(r.err, "");
    // "?" stands in for an item that is absent. No case expects it, so a missing item fails even
    // where the expected value is empty.
    EXPECT_EQ(Effective(k.form).value(k.name, std::string("?")), k.loaded);
  }
  // Settings outside the tasks' fields are not the loader's to judge.
  EXPECT_EQ(Nsf({"config", "set", "ReplicationConfiguration", "SelectReplication=anything"}).code,
            0);
  // Showing what the tasks load writes nothing into the server log.
  EXPECT_EQ(Slurp(data_ + "/keldor.log").find("Configuration kdconf.nsf"), std::string::npos);
}

}  // namespace
}  // namespace nsftest
