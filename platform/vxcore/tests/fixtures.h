// Test fixtures for the engine layer: temporary directories, zips built with
// libzip, the EICAR test file and pattern sets.
#ifndef VXCORE_TESTS_FIXTURES_H
#define VXCORE_TESTS_FIXTURES_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// libclamav 1.4.6 leaks OpenSSL objects whenever it loads a signature
// container (a plain cl_load of one, without any code of ours, shows it).
// Under the leak checker, those are not ours to report.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  // One pattern to a line, each matched against the names in a leak's stack.
  return "leak:libclamav.so\nleak:libcrypto.so\n";
}

namespace fixtures {

// The EICAR test file, assembled from hex so this source is not itself a match.
inline std::string Eicar() {
  const char* hex =
      "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d414e544956495255"
      "532d544553542d46494c452124482b482a";
  std::string out;
  // Takes two hex digits at a time and stops at the end of the string; a lone last digit would be
  // ignored.
  for (const char* p = hex; p[0] && p[1]; p += 2) out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

// An ndb line gives name, target type, offset and body in hex. Target 0 is any file and the
// asterisk any offset, so the virus is also found behind filler. The body is the same text that
// Eicar() builds, and the two must stay equal.
inline const char* kEicarNdb =
    "Test.EICAR.NDB:0:*:58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d"
    "414e544956495255532d544553542d46494c452124482b482a\n";
// MD5 of the whole file, its size in bytes and the name. It matches only an exact file of 544
// bytes, never a part of one.
inline const char* kTestFileHdb = "aa15bcf478d165efd2065190eb473bcb:544:ClamAV-Test-File\n";

// Answers 0 even when an entry cannot be removed, since any other value would end the walk of
// nftw.
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  remove(path);
  return 0;
}

// A new directory that lives as long as the object. Copying is off because two owners would both
// delete the same tree.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset and gives /tmp.
    std::string t = std::string(base && *base ? base : "/tmp") + "/vxtest.XXXXXX";
    // mkdtemp writes the unique name over the X characters, so it needs a writable buffer with its
    // own terminator.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  // FTW_DEPTH gives the contents before their directory, which can only be removed empty. FTW_PHYS
  // keeps the walk from following symbolic links out of the tree.
  ~TempDir() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces an existing file. Binary mode keeps zero bytes and line ends as given, and the stream
// closes on return, so the file can be scanned at once.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The defaults let a test list just name and data for an ordinary deflated member.
struct Member {
  std::string name;
  std::string data;
  zip_int32_t method = ZIP_CM_DEFLATE;
  bool encrypt = false;
};

// Writes a zip with the members in order. Answers false when libzip refuses.
inline bool MakeZip(const std::string& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& m : members) {
    // With 0 as the last argument libzip does not take over the buffer. It reads the data only at
    // zip_close, so the members must stay alive until then.
    zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A source belongs to the archive once it has been added; after a failed add it has to be
      // freed here.
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), m.method, 0);
    // This can fail where libzip was built without AES, and the caller then gets false instead of
    // an unencrypted zip.
    if (m.encrypt && zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret") != 0) {
      zip_discard(z);
      return false;
    }
  }
  // Compressing and writing happen here, so errors in the data or on the disk only show now.
  return zip_close(z) == 0;
}

// Builds the zip in a temporary directory and reads it back before that is removed. An empty
// string means that the zip could not be made.
inline std::string ZipBytes(const std::vector<Member>& members) {
  TempDir d;
  std::string p = d / "z.zip";
  if (!MakeZip(p, members)) return {};
  return ReadFile(p);
}

// One member as found in a zip: size counts the unpacked bytes, compSize those in the archive, and
// data is unpacked.
struct Entry {
  std::string name;
  zip_uint32_t crc = 0;
  zip_uint64_t size = 0;
  zip_uint64_t compSize = 0;
  zip_uint16_t method = 0;
  std::string data;
};

// Lists the members in archive order. A file that does not open as a zip gives an empty list.
inline std::vector<Entry> ListZip(const std::string& path) {
  std::vector<Entry> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e{st.name, st.crc, st.size, st.comp_size, st.comp_method, {}};
    // A member that cannot be opened, for instance an encrypted one, is still listed but with
    // empty data.
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      e.data.resize(st.size);
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(e);
  }
  // Nothing was changed, so the handle is dropped without a write.
  zip_discard(z);
  return out;
}

// A macro-enabled word-processing package whose VBA project is `vba`.
inline std::vector<Member> OfficeDocument(const std::string& vba) {
  // Tests refer to these entries by position, so the order is fixed: content types are 0, document
  // relationships 3 and the VBA project 4. Two relationships name vbaProject.bin, one inside the
  // package and one external, to show that only the first goes in cleaning.
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/>"
       "<Override PartName=\"/word/vbaProject.bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>"
       "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:body><w:p><w:r><w:t>Quarterly figures</w:t></w:r></w:p></w:body></w:document>"},
      {"word/_rels/document.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
       "Target=\"vbaProject.bin\"/>"
       "<Relationship Id=\"rId2\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
       "Target=\"https://example.org/vbaProject.bin\" TargetMode=\"External\"/>"
       "</Relationships>"},
      {"word/vbaProject.bin", vba},
  };
}

// Harmless filler that no signature matches.
inline std::string Filler(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // The same length and seed give the same bytes on every run, and other seeds give members that
  // differ. Unsigned arithmetic wraps without being undefined.
  unsigned x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes higher bits, because the lowest byte of such a generator repeats every 256 steps and
    // would compress well.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace fixtures

#endif  // VXCORE_TESTS_FIXTURES_H
