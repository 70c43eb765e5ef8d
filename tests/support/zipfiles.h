// zipfiles.h - zip archives for the end-to-end tests: one written from
// member names and bytes, and the member names of one read back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kd::testsupport {

// Writes a zip of the members (name, bytes); throws when it cannot be made.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members);
// The member names of a zip, in order; empty when it cannot be opened.
std::vector<std::string> ZipMembers(const std::string& path);

}  // namespace kd::testsupport
