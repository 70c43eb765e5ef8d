// Cleaning a zip container or an Office Open XML package: the infected
// members go, every other member is copied as it was.
//
// In a package, a removed part must not stay named in a relationship or a
// content-type override, or the office program calls the document damaged.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/toolkit.h"

namespace vx {
namespace {

// The finding is first checked against a fresh scan, then the infected members are marked for
// deletion in a libzip handle. In a package, the relationship and content-type parts that remain
// are also edited as text, using one growing list of removed part names. Nothing reaches the disk
// until zip_close, so each failure before it discards the handle and leaves the file as it was.
// Member indexes from the scan are used for every later step, which works because libzip keeps
// them stable until the archive is closed.
constexpr const char* kNoticeName = "removed-members.txt";

using kd::tk::EqualNoCase;

// The value of attribute `name` inside one element's text, or false.
bool Attribute(std::string_view element, std::string_view name, std::string* value) {
  // Looking for "Target" in `TargetMode="Internal" Target="a.xml"` first hits TargetMode, where
  // 'M' follows instead of '=', so the search goes on and returns a.xml. The whitespace test
  // before the name likewise rejects a longer name that merely ends in it.
  size_t pos = 0;
  while ((pos = element.find(name, pos)) != std::string_view::npos) {
    bool boundary = pos > 0 && std::isspace(static_cast<unsigned char>(element[pos - 1]));
    size_t at = pos + name.size();
    while (at < element.size() && std::isspace(static_cast<unsigned char>(element[at]))) ++at;
    if (boundary && at < element.size() && element[at] == '=') {
      ++at;
      while (at < element.size() && std::isspace(static_cast<unsigned char>(element[at]))) ++at;
      if (at < element.size() && (element[at] == '"' || element[at] == '\'')) {
        char q = element[at];
        size_t end = element.find(q, at + 1);
        if (end == std::string_view::npos) return false;
        *value = std::string(element.substr(at + 1, end - at - 1));
        return true;
      }
    }
    pos = at;
  }
  return false;
}

// Resolves a relationship target against the folder of its source part.
std::string ResolvePart(const std::string& base, std::string target) {
  // A fragment or query is not part of the part name. With base "word/", "../media/a.bin#x"
  // becomes "word/../media/a.bin", then the segments word, .., media, a.bin leave "media/a.bin". A
  // leading slash ignores the base.
  size_t cut = target.find_first_of("#?");
  if (cut != std::string::npos) target.resize(cut);
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : base + target;
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive so that an empty string still ends cleanly: the last segment sets end
  // to the size, and start then passes it.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      // A ".." above the package root is ignored, since pop_back on an empty vector is undefined.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Case is ignored, so a reference spelled differently from the zip entry still counts as pointing
// at it.
bool IsRemoved(const std::string& part, const std::vector<std::string>& removed) {
  return std::any_of(removed.begin(), removed.end(), [&](const std::string& r) { return EqualNoCase(part, r); });
}

// Drops every element `<tag .../>` or `<tag ...>...</tag>` for which `drop` is true.
template <typename Drop>
std::string DropElements(std::string_view xml, std::string_view tag, Drop drop, bool* changed) {
  // Text outside dropped elements is copied byte for byte, so the XML is never parsed and written
  // anew. `changed` is only ever set to true; the caller must start it at false.
  std::string out;
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  for (;;) {
    size_t at = xml.find(open, pos);
    while (at != std::string_view::npos && at + open.size() < xml.size()) {
      char next = xml[at + open.size()];
      if (std::isspace(static_cast<unsigned char>(next)) || next == '/' || next == '>') break;
      at = xml.find(open, at + 1);  // "<Relationships" is not "<Relationship"
    }
    if (at == std::string_view::npos) break;
    size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) break;
    size_t end = gt + 1;
    // A '/' just before '>' means the element ends there. Otherwise end moves past the closing
    // tag, so that content and closing tag are kept or dropped together with the start tag.
    if (xml[gt - 1] != '/') {
      size_t c = xml.find(close, gt);
      if (c != std::string_view::npos) end = c + close.size();
    }
    // The callback sees the start tag alone, which is where the attributes are.
    std::string_view element = xml.substr(at, gt + 1 - at);
    out.append(xml.substr(pos, at - pos));
    if (drop(element)) {
      *changed = true;
    } else {
      out.append(xml.substr(at, end - at));
    }
    pos = end;
  }
  out.append(xml.substr(pos));
  return out;
}

}  // namespace

std::string DropRelationships(std::string_view relsXml, std::string_view relsPath,
                              const std::vector<std::string>& removed, bool* changed) {
  // "word/_rels/document.xml.rels" speaks for parts relative to "word/".
  std::string base(relsPath);
  size_t r = base.rfind("_rels/");
  // For "word/_rels/document.xml.rels" the base is "word/"; for the package's own "_rels/.rels" it
  // is empty, so targets resolve from the root.
  base = r == std::string::npos ? std::string() : base.substr(0, r);
  return DropElements(
      relsXml, "Relationship",
      [&](std::string_view element) {
        std::string target, mode;
        if (!Attribute(element, "Target", &target)) return false;
        // An external target lies outside the package, so it is kept even if its text resembles a
        // removed part.
        if (Attribute(element, "TargetMode", &mode) && EqualNoCase(mode, "External")) return false;
        return IsRemoved(ResolvePart(base, target), removed);
      },
      changed);
}

std::string DropContentTypes(std::string_view typesXml, const std::vector<std::string>& removed, bool* changed) {
  return DropElements(
      typesXml, "Override",
      [&](std::string_view element) {
        std::string part;
        return Attribute(element, "PartName", &part) && IsRemoved(ResolvePart("", part), removed);
      },
      changed);
}

namespace {

bool ReadWhole(zip_t* z, zip_uint64_t index, std::string* out) {
  zip_stat_t st;
  // The size comes from the archive and decides the allocation below, hence the cap of 64 MiB (64
  // * 1,048,576 bytes). On false, CleanZip leaves that part unedited.
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > (64u << 20)) return false;
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return false;
  out->assign(st.size, '\0');
  zip_int64_t n = st.size ? zip_fread(f, out->data(), st.size) : 0;
  zip_fclose(f);
  // A short read or an error (-1) also counts as failure, so a truncated part is never edited and
  // written back.
  return n == static_cast<zip_int64_t>(st.size);
}

// The relationships part that belongs to a part: "a/b.xml" -> "a/_rels/b.xml.rels".
std::string RelsOf(const std::string& part) {
  size_t slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

}  // namespace

// Returns 0 once the archive is rewritten and -1 if it was not. All infected members go, not just
// the one in `named`, which serves to confirm that the file is still the one reported.
int CleanZip(const EnginePtr& engine, const VxSettings& settings, const std::string& path, const Finding& named,
             bool pathCut) {
  std::vector<MemberScan> members;
  if (!ScanZipMembers(engine, settings, path, &members)) {
    Log(1, "clean: " + path + " is not a zip that can be rewritten");
    return -1;
  }
  // The finding must still describe this file: same member, same content.
  auto it = std::find_if(members.begin(), members.end(), [&](const MemberScan& m) { return m.index == named.index; });
  // When pathCut is set, named.member is compared only as a prefix of the real name; index, CRC
  // and size must match in either case.
  if (it == members.end() || it->crc != named.crc || it->size != named.size ||
      (pathCut ? it->name.compare(0, named.member.size(), named.member) != 0 : it->name != named.member) ||
      it->matches.empty()) {
    Log(1, "clean: the finding does not match " + path + " any more");
    return -1;
  }
  std::vector<const MemberScan*> infected;
  for (const auto& m : members) {
    if (!m.matches.empty()) infected.push_back(&m);
  }

  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  if (!z) return -1;
  // The scan and this handle are separate opens, and the indexes from the first are about to be
  // used for deletion in the second.
  if (zip_get_num_entries(z, 0) != static_cast<zip_int64_t>(members.size())) {
    zip_discard(z);
    return -1;
  }
  std::vector<std::string> removed;
  std::string notice = "These members were removed because they were infected:\n";
  for (const MemberScan* m : infected) {
    if (zip_delete(z, m->index) != 0) {
      zip_discard(z);
      return -1;
    }
    removed.push_back(m->name);
    notice += m->name + ": " + m->matches.front() + "\n";
  }

  // A package: drop what pointed at the removed parts.
  std::vector<std::unique_ptr<std::string>> keep;  // buffers live until zip_close
  bool package = zip_name_locate(z, "[Content_Types].xml", 0) >= 0;
  if (package) {
    // The loop runs over a copy because its body appends to `removed`, which could invalidate the
    // iterators.
    for (const auto& part : std::vector<std::string>(removed)) {
      zip_int64_t rels = zip_name_locate(z, RelsOf(part).c_str(), 0);
      if (rels >= 0 && zip_delete(z, static_cast<zip_uint64_t>(rels)) == 0) removed.push_back(RelsOf(part));
    }
    for (const auto& m : members) {
      // Deleted members can no longer be read or replaced through this handle.
      if (IsRemoved(m.name, removed)) continue;
      bool isRels = m.name.size() > 5 && EqualNoCase(m.name.substr(m.name.size() - 5), ".rels");
      bool isTypes = m.name == "[Content_Types].xml";
      if (!isRels && !isTypes) continue;
      std::string xml;
      if (!ReadWhole(z, m.index, &xml)) continue;
      bool changed = false;
      auto edited = std::make_unique<std::string>(isTypes ? DropContentTypes(xml, removed, &changed)
                                                          : DropRelationships(xml, m.name, removed, &changed));
      if (!changed) continue;
      zip_source_t* src = zip_source_buffer(z, edited->data(), edited->size(), 0);
      if (!src || zip_file_replace(z, m.index, src, 0) != 0) {
        // Only a successful replace hands the source to the archive; after a failure it still has
        // to be freed here.
        if (src) zip_source_free(src);
        zip_discard(z);
        return -1;
      }
      keep.push_back(std::move(edited));
    }
  }
  // An archive left empty would vanish: keep a note of what was removed.
  if (infected.size() == members.size()) {
    auto text = std::make_unique<std::string>(notice);
    zip_source_t* src = zip_source_buffer(z, text->data(), text->size(), 0);
    if (!src || zip_file_add(z, kNoticeName, src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      return -1;
    }
    keep.push_back(std::move(text));
  }
  struct stat before;
  // Must be read before zip_close, which puts a new file at this path.
  bool haveOwner = stat(path.c_str(), &before) == 0;
  if (zip_close(z) != 0) {
    Log(2, std::string("clean: cannot rewrite ") + path + ": " + zip_strerror(z));
    // A failed zip_close leaves the handle open, so it still needs discarding.
    zip_discard(z);
    return -1;
  }
  // The rewrite is a new file: give it back its owner.
  struct stat after;
  if (haveOwner && stat(path.c_str(), &after) == 0 && (after.st_uid != before.st_uid || after.st_gid != before.st_gid)) {
    // The members are already gone by now, so a failed chown is logged and the result stays 0.
    if (chown(path.c_str(), before.st_uid, before.st_gid) != 0) Log(1, "clean: cannot restore the owner of " + path);
  }
  Log(0, "clean: " + path + ": removed " + std::to_string(infected.size()) + " member(s)");
  return 0;
}

}  // namespace vx
