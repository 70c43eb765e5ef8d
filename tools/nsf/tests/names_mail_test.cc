// names_mail_test.cc - people and groups in names.nsf, and memos sent into
// mail.box through the platform's mail calls.
#include "nsf_fixture.h"

namespace nsftest {
namespace {

using nlohmann::json;

// Checks the commands that fill the address book and the outgoing mail box, by reading the stored
// notes back item by item with `show`. People and groups are keyed by name: adding a known name
// changes the note that is there, and the tests follow it by its note ID. Memos are the opposite
// case, since each send makes a new note in mail.box.
class NsfNamesMailTest : public NsfTest {};

TEST_F(NsfNamesMailTest, PersonAndGroupDocuments) {
  // The address book must be missing at first, so that its presence after the first `person add`
  // shows that the command creates it.
  ASSERT_FALSE(std::filesystem::exists(data_ + "/names.nsf"));
  Stored p = ParseStored(Ok({"person", "add", "John Smith", "--short", "jsmith", "--mailfile",
                             "mail\\jsmith.nsf"}));
  ASSERT_FALSE(p.noteid.empty());
  EXPECT_TRUE(std::filesystem::exists(data_ + "/names.nsf"));
  Ok({"person", "add", "Jane Doe", "--short", "jdoe"});
  Stored g = ParseStored(Ok({"group", "add", "Sales", "John Smith", "Jane Doe"}));

  json person = Json({"show", "names.nsf", p.noteid, "--json"});
  EXPECT_EQ(ItemOf(person, "Form")["value"], "Person");
  // FullName is a list even with a single name, which leaves room for further names such as the
  // "JS" added below.
  EXPECT_EQ(ItemOf(person, "FullName")["type"], "textlist");
  EXPECT_EQ(ItemOf(person, "FullName")["value"], json::array({"John Smith"}));
  EXPECT_EQ(ItemOf(person, "ShortName")["value"], "jsmith");
  EXPECT_EQ(ItemOf(person, "MailFile")["value"], "mail\\jsmith.nsf");

  json group = Json({"show", "names.nsf", g.noteid, "--json"});
  EXPECT_EQ(ItemOf(group, "Form")["value"], "Group");
  EXPECT_EQ(ItemOf(group, "ListName")["value"], json::array({"Sales"}));
  EXPECT_EQ(ItemOf(group, "Members")["type"], "textlist");
  EXPECT_EQ(ItemOf(group, "Members")["value"], json::array({"John Smith", "Jane Doe"}));

  // Adding again updates the one document of that name (any case) rather
  // than adding a second one the router would have to choose between; its
  // other names stay.
  Ok({"set", "names.nsf", p.noteid, "--list", "FullName=John Smith;JS"});
  // "john smith" finds "John Smith" whatever the case. The new spelling replaces the first name
  // and "JS" stays behind it, giving {"john smith", "JS"}.
  Stored again = ParseStored(Ok({"person", "add", "john smith", "--mailfile", "mail\\js2.nsf"}));
  EXPECT_EQ(again.noteid, p.noteid);
  Stored regroup = ParseStored(Ok({"group", "add", "Sales", "Jane Doe"}));
  EXPECT_EQ(regroup.noteid, g.noteid);
  // Two people and one group: neither of the repeated adds made a new document.
  EXPECT_EQ(Json({"ls", "names.nsf", "--json"}).size(), 3u);
  person = Json({"show", "names.nsf", p.noteid, "--json"});
  EXPECT_EQ(ItemOf(person, "MailFile")["value"], "mail\\js2.nsf");
  EXPECT_EQ(ItemOf(person, "ShortName")["value"], "jsmith");  // kept when not given
  EXPECT_EQ(ItemOf(person, "FullName")["value"], json::array({"john smith", "JS"}));
  // The member list given last replaces the old one as a whole; John Smith is dropped, not merged
  // in.
  EXPECT_EQ(ItemOf(Json({"show", "names.nsf", g.noteid, "--json"}), "Members")["value"],
            json::array({"Jane Doe"}));
  // A person and a group of one name are two documents.
  Stored sameName = ParseStored(Ok({"group", "add", "Jane Doe", "John Smith"}));
  EXPECT_NE(sameName.noteid, p.noteid);
  // Sales and the new Jane Doe group. Had the name matched across forms, Jane's person document
  // would have been changed and only one group found.
  EXPECT_EQ(Json({"ls", "names.nsf", "--form", "Group", "--json"}).size(), 2u);
}

// Internet addresses, which the SMTP listener takes mail for: given again
// they replace the stored ones; what is no address is refused unstored.
TEST_F(NsfNamesMailTest, PersonInternetAddresses) {
  Stored p = ParseStored(Ok({"person", "add", "Jane Doe", "--internet", "jane.doe@example.org", "--internet",
                             "jd@example.net"}));
  json person = Json({"show", "names.nsf", p.noteid, "--json"});
  EXPECT_EQ(ItemOf(person, "InternetAddress")["value"], json::array({"jane.doe@example.org", "jd@example.net"}));
  // One address replaces both stored ones; the option sets the whole list and does not add to it.
  Ok({"person", "add", "Jane Doe", "--internet", "jane@example.org"});
  person = Json({"show", "names.nsf", p.noteid, "--json"});
  EXPECT_EQ(ItemOf(person, "InternetAddress")["value"], json::array({"jane@example.org"}));
  Ok({"person", "add", "Jane Doe", "--short", "jdoe"});  // not given: kept
  person = Json({"show", "names.nsf", p.noteid, "--json"});
  EXPECT_EQ(ItemOf(person, "InternetAddress")["value"], json::array({"jane@example.org"}));
  // In turn: no "@", nothing before it, nothing after it, a display name with angle brackets, and
  // two addresses in one value.
  for (const char* bad : {"jane", "@example.org", "jane@", "Jane <jane@example.org>", "a@b;c@d"}) {
    SCOPED_TRACE(bad);
    Result r = Nsf({"person", "add", "Jane Doe", "--internet", bad});
    EXPECT_NE(r.code, 0);
  }
  // Read again after all the refusals, to show that none of them touched the stored address.
  person = Json({"show", "names.nsf", p.noteid, "--json"});
  EXPECT_EQ(ItemOf(person, "InternetAddress")["value"], json::array({"jane@example.org"}));
}

TEST_F(NsfNamesMailTest, MemoStoredInMailBox) {
  // Control bytes at the front make sure the attachment is not handled as plain text. The expected
  // size below is taken from this string, so the content can be changed freely.
  std::string bytes = "PK\x03\x04 not really a zip";
  std::string file = MakeFile("figures.bin", bytes);
  // The recipients are one argument, split at ";" with the blank after it dropped. The last
  // argument is the user the command runs as, which becomes From when --from is not given.
  Result r = Nsf({"mail", "send", "--to", "John Smith; Jane Doe", "--cc", "Sales", "--subject",
                  "Q3 figures", "--body", "Hello,\nthe figures.", "--attach",
                  file + ":figures.zip"},
                 "Mary Major");
  ASSERT_EQ(r.code, 0) << r.err;
  Stored s = ParseStored(r.out);
  ASSERT_FALSE(s.noteid.empty()) << r.out;

  json memo = Json({"show", "mail.box", s.noteid, "--json"});
  EXPECT_EQ(memo["unid"], s.unid);
  EXPECT_EQ(ItemOf(memo, "Form")["value"], "Memo");
  EXPECT_EQ(ItemOf(memo, "SendTo")["value"], json::array({"John Smith", "Jane Doe"}));
  EXPECT_EQ(ItemOf(memo, "CopyTo")["value"], json::array({"Sales"}));
  // Recipients joins SendTo and CopyTo in that order. The group name stays as it is and is not
  // replaced by its members.
  EXPECT_EQ(ItemOf(memo, "Recipients")["value"], json::array({"John Smith", "Jane Doe", "Sales"}));
  EXPECT_EQ(ItemOf(memo, "Subject")["value"], "Q3 figures");
  EXPECT_EQ(ItemOf(memo, "From")["value"], "Mary Major");
  json body = ItemOf(memo, "Body");
  ASSERT_FALSE(body.is_null());
  EXPECT_EQ(body["value"], "Hello,\nthe figures.");
  // The memo lists the attachment under the name after the colon, not that of the source file.
  EXPECT_EQ(memo["attachments"], json::parse(R"([{"name":"figures.zip","size":)" +
                                             std::to_string(bytes.size()) + "}]"));
  // Extracted by universal ID, so a mail box note can be addressed like one in any other database.
  Ok({"extract", "mail.box", s.unid, "figures.zip", root_ + "/back.zip"});
  EXPECT_EQ(Slurp(root_ + "/back.zip"), bytes);

  // --from wins over the user; a second memo is a second note.
  Stored t = ParseStored(Ok({"mail", "send", "--to", "Jane Doe", "--from", "Postmaster",
                             "--subject", "plain", "--seal", "--sign"},
                            "Mary Major"));
  EXPECT_NE(t.noteid, s.noteid);
  json plain = Json({"show", "mail.box", t.noteid, "--json"});
  EXPECT_EQ(ItemOf(plain, "From")["value"], "Postmaster");
  // A memo without attachments shows an empty array rather than null.
  EXPECT_EQ(plain["attachments"], json::array());
  // --seal and --sign leave their marks as items of the note, $Seal and $Signature; only their
  // presence is checked.
  EXPECT_FALSE(ItemOf(plain, "$Seal").is_null());
  EXPECT_FALSE(ItemOf(plain, "$Signature").is_null());
  EXPECT_EQ(Json({"ls", "mail.box", "--form", "Memo", "--json"}).size(), 2u);
}

}  // namespace
}  // namespace nsftest
