// Writes an unsigned signature container: a 512-byte "ClamAV-VDB:" header,
// then a tar of an index (version, count, SHA-256 of each file) and the
// signature files themselves. The engine loads it without a digital signature.
#ifndef TOOLS_MKPATTERN_CUD_H
#define TOOLS_MKPATTERN_CUD_H

#include <ctime>
#include <string>
#include <vector>

namespace mkpattern {

struct SignatureFile {
  std::string name;  // e.g. "eicar.ndb"; the ending tells the engine the format
  std::string body;
};

// Builds the container bytes. False with a reason for a bad name or an empty set.
bool BuildCud(int version, const std::vector<SignatureFile>& files, std::time_t when, std::string* out,
              std::string* why);

// Signatures in a file: lines that are neither blank nor comments.
int CountSignatures(const std::string& body);

}  // namespace mkpattern

#endif  // TOOLS_MKPATTERN_CUD_H
