/*
 * Builds the container in memory: the signature files become members of a tar, preceded by an
 * index member, and a 512-byte text header goes in front. BuildCud checks the names and counts
 * signatures first, then writes the index with a SHA-256 for each file, then the tar, and last the
 * header, which needs the MD5 of the finished tar. The index and the header start with the same
 * text, so date, version and count agree in both. Nothing is kept between calls, and *out is
 * assigned only on success.
 */
#include "cud.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace mkpattern {
namespace {

// Gives lowercase hex, two digits a byte. If the algorithm or the context cannot be had, len stays
// 0 and the result is empty.
std::string Digest(const char* algorithm, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md && ctx) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// One ustar member: header block, data, padding to 512.
void TarMember(const std::string& name, const std::string& data, std::time_t when, std::string* tar) {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the 12-byte field: 600 bytes are written as 00000001130.
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
  std::snprintf(h + 136, 12, "%011llo", static_cast<unsigned long long>(when));
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is taken with its own field filled with blanks, so this must come after the other
  // fields are set and before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  tar->append(h, sizeof h);
  tar->append(data);
  // For 600 bytes, 600 % 512 is 88 and 424 zeros follow. The outer modulo keeps an exact multiple,
  // such as 1024, from gaining a whole extra block.
  tar->append((512 - data.size() % 512) % 512, '\0');
}

}  // namespace

int CountSignatures(const std::string& body) {
  int n = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    // The CR goes first, so a CRLF blank line counts as blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') ++n;
    pos = end + 1;
  }
  return n;
}

bool BuildCud(int version, const std::vector<SignatureFile>& files, std::time_t when, std::string* out,
              std::string* why) {
  if (files.empty()) {
    *why = "no signature files";
    return false;
  }
  int nsigs = 0;
  for (const auto& f : files) {
    // A colon would split the index fields, and 90 characters stay inside the 100-byte tar name
    // field.
    if (f.name.empty() || f.name.size() > 90 || f.name.find('/') != std::string::npos || f.name.find(':') != std::string::npos) {
      *why = "unusable file name: " + f.name;
      return false;
    }
    nsigs += CountSignatures(f.body);
  }
  if (nsigs == 0) {
    *why = "no signatures";
    return false;
  }
  char stamp[64];
  std::tm tm{};
  gmtime_r(&when, &tm);
  // Hours and minutes are joined by a hyphen because a colon separates header fields.
  std::strftime(stamp, sizeof stamp, "%d %b %Y %H-%M +0000", &tm);
  const int flevel = 90;  // old enough for every engine that reads these formats
  std::string head = "ClamAV-VDB:" + std::string(stamp) + ":" + std::to_string(version) + ":" + std::to_string(nsigs) +
                     ":" + std::to_string(flevel) + ":";
  std::string info = head + "X:X:keldor:" + std::to_string(static_cast<long long>(when)) + "\n";
  for (const auto& f : files) {
    info += f.name + ":" + std::to_string(f.body.size()) + ":" + Digest("SHA256", f.body) + "\n";
  }
  std::string tar;
  TarMember("patterns.info", info, when, &tar);
  for (const auto& f : files) TarMember(f.name, f.body, when, &tar);
  // Two zero blocks end a tar; they are part of what the MD5 covers.
  tar.append(1024, '\0');
  std::string header = head + Digest("MD5", tar) + ":X:keldor:" + std::to_string(static_cast<long long>(when));
  if (header.size() > 512) {
    *why = "header too long";
    return false;
  }
  header.resize(512, ' ');
  *out = header + tar;
  return true;
}

}  // namespace mkpattern
