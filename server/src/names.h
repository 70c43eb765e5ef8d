// names.h - recipients resolved through the directory names.nsf.
//
// Person documents (Form "Person") give a person's names (`FullName`, a
// list, and `ShortName`) and mail file (`MailFile`); Group documents (Form
// "Group") give a group's `ListName` and its `Members`, which may be people
// or further groups. Names are matched without regard to case; a full name
// "CN=Jane Doe/O=Keldor" answers to "Jane Doe/Keldor" and to "Jane Doe", and
// an address "Jane Doe@Keldor" to the same person when Keldor is this
// server's domain. A group that contains itself, directly or not, is
// expanded once.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/notes.h"

namespace kd::server {

// Where one mail goes: the distinct mail files of its recipients, and a
// reason for each recipient that has none.
struct Resolution {
  std::vector<std::string> mailFiles;  // normalised: lower case, '/', ".nsf"
  std::vector<std::string> failures;   // "Jane Roe: recipient unknown"
};

class Directory {
 public:
  // Reads every Person and Group document of the open directory database.
  [[nodiscard]] STATUS Load(DBHANDLE hNames, const std::string& domain);
  Resolution Resolve(const std::vector<std::string>& recipients) const;

  // A mail file path as stored in mail.box or names.nsf, normalised; ""
  // when it is empty.
  static std::string MailFileKey(const std::string& path);

 private:
  struct Person {
    std::string display;
    std::string mailFile;  // normalised, "" when the document names none
  };
  static constexpr size_t kAmbiguous = static_cast<size_t>(-1);

  void AddPersonKey(const std::string& key, size_t index);
  std::string Key(const std::string& name) const;
  void Expand(const std::string& name, std::vector<std::string>* seenGroups,
              Resolution* out) const;

  std::vector<Person> people_;
  std::unordered_map<std::string, size_t> personByKey_;
  std::unordered_map<std::string, std::vector<std::string>> groupMembers_;
  std::string domain_;  // lower case
};

}  // namespace kd::server
