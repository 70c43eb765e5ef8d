// mime.cc - the message taken apart with GMime (see mime.h).
#include "mime.h"

#include <gmime/gmime.h>

#include <mutex>
#include <set>

namespace kd::smtp {
namespace {

constexpr int kMaxDepth = 40;          // nesting beyond this is kept as it came
constexpr std::size_t kMaxName = 200;  // bytes of a file name

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Valid UTF-8 with control characters made blanks (tabs kept where `keepTabs`);
// for header texts, which must stay on one line.
std::string CleanText(const char* text, bool keepLines) {
  if (text == nullptr) return "";
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string out;
  for (const char* p = valid; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (keepLines && (c == '\n' || c == '\t')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r' && keepLines) {
      continue;  // CRLF becomes "\n"
    } else if (c < ' ' || c == 127) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  g_free(valid);
  return out;
}

std::string Bytes(GMimeStream* mem) {
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (a == nullptr || a->len == 0) return "";
  return std::string(reinterpret_cast<const char*>(a->data), a->len);
}

// The object written out as it stands (headers and content as parsed).
std::string Serialized(GMimeObject* obj) {
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(obj, nullptr, mem);
  std::string out = Bytes(mem);
  g_object_unref(mem);
  return out;
}

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Whether base64 text holds anything but the alphabet, '=' and white space:
// then decoding would drop bytes, so the part is kept as it came.
bool Base64Clean(const std::string& raw) {
  for (unsigned char c : raw) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
    if (!ok) return false;
  }
  return true;
}

const char* ExtensionFor(GMimeContentType* ct) {
  if (ct == nullptr) return ".bin";
  static const struct {
    const char* type;
    const char* sub;
    const char* ext;
  } kTypes[] = {{"text", "plain", ".txt"},    {"text", "html", ".html"},     {"text", "calendar", ".ics"},
                {"text", "*", ".txt"},        {"message", "*", ".eml"},      {"image", "png", ".png"},
                {"image", "jpeg", ".jpg"},    {"image", "gif", ".gif"},      {"application", "pdf", ".pdf"},
                {"application", "zip", ".zip"}, {"application", "ms-tnef", ".dat"}};
  for (const auto& t : kTypes)
    if (g_mime_content_type_is_type(ct, t.type, t.sub)) return t.ext;
  return ".bin";
}

class Walker {
 public:
  explicit Walker(MemoContent* out) : out_(out) {}

  void Object(GMimeObject* obj, int depth) {
    if (depth > kMaxDepth) {
      Add("", ".eml", Serialized(obj), true);
      return;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      std::string name = Name(obj);
      // Named for its subject when it has no file name; the subject is text
      // from outside like any name, so it goes through the same cleaning.
      if (name.empty() && m != nullptr) name = SafeFileName(CleanText(g_mime_message_get_subject(m), false));
      if (!name.empty() && (name.size() < 4 || name.compare(name.size() - 4, 4, ".eml") != 0))
        name = SafeFileName(name + ".eml");
      Add(name, ".eml", m != nullptr ? Serialized(GMIME_OBJECT(m)) : std::string(), false);
      return;
    }
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      int count = g_mime_multipart_get_count(mp);
      const char* prologue = g_mime_multipart_get_prologue(mp);
      const char* epilogue = g_mime_multipart_get_epilogue(mp);
      // Without parts, whatever the multipart held is in its prologue (its
      // boundary never came): kept as it came.
      if (count == 0 && prologue != nullptr && !Blank(prologue)) Add("", ".txt", prologue, true);
      for (int i = 0; i < count; ++i) Object(g_mime_multipart_get_part(mp, i), depth + 1);
      if (epilogue != nullptr && !Blank(epilogue)) Add("", ".txt", epilogue, true);
      return;
    }
    if (GMIME_IS_PART(obj)) {
      Part(GMIME_PART(obj));
      return;
    }
    Add("", ".bin", Serialized(obj), true);
  }

 private:
  std::string Name(GMimeObject* obj) {
    const char* n = nullptr;
    if (GMIME_IS_PART(obj)) {
      n = g_mime_part_get_filename(GMIME_PART(obj));
    } else {
      n = g_mime_object_get_content_disposition_parameter(obj, "filename");
      if (n == nullptr) n = g_mime_object_get_content_type_parameter(obj, "name");
    }
    return n == nullptr ? "" : SafeFileName(n);
  }

  void Part(GMimePart* part) {
    GMimeObject* obj = GMIME_OBJECT(part);
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
    const bool attachment = disp != nullptr && g_mime_content_disposition_is_attachment(disp);
    std::string name = Name(obj);
    if (!haveBody_ && !attachment && name.empty() && GMIME_IS_TEXT_PART(part) &&
        (ct == nullptr || g_mime_content_type_is_type(ct, "text", "plain"))) {
      gchar* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
      if (text != nullptr) {
        haveBody_ = true;
        out_->body = CleanText(text, true);
        g_free(text);
        return;
      }
    }
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) {
      Add(name, ExtensionFor(ct), "", false);
      return;
    }
    // What came, before any decoding.
    std::string raw;
    if (GMimeStream* s = g_mime_data_wrapper_get_stream(content)) {
      g_mime_stream_reset(s);
      GMimeStream* mem = g_mime_stream_mem_new();
      g_mime_stream_write_to_stream(s, mem);
      g_mime_stream_reset(s);
      raw = Bytes(mem);
      g_object_unref(mem);
    }
    GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(content);
    const char* declared = g_mime_object_get_header(obj, "Content-Transfer-Encoding");
    // An encoding the header names but that is not known is not decoded.
    bool unknown = declared != nullptr && enc == GMIME_CONTENT_ENCODING_DEFAULT &&
                   g_mime_content_encoding_from_string(declared) == GMIME_CONTENT_ENCODING_DEFAULT;
    if (unknown || (enc == GMIME_CONTENT_ENCODING_BASE64 && !Base64Clean(raw))) {
      Add(name, ExtensionFor(ct), raw, true);
      return;
    }
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, mem);
    Add(name, ExtensionFor(ct), Bytes(mem), false);
    g_object_unref(mem);
  }

  void Add(std::string name, const char* ext, std::string bytes, bool asReceived) {
    ++counter_;
    if (name.empty()) name = "part-" + std::to_string(counter_) + ext;
    // Distinct within the message: "a.txt", "a-2.txt", ...
    if (names_.count(name)) {
      std::size_t dot = name.rfind('.');
      std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
      std::string tail = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
      for (int i = 2;; ++i) {
        std::string candidate = stem + "-" + std::to_string(i) + tail;
        if (!names_.count(candidate)) {
          name = candidate;
          break;
        }
      }
    }
    names_.insert(name);
    out_->files.push_back({std::move(name), std::move(bytes), asReceived});
  }

  MemoContent* out_;
  bool haveBody_ = false;
  int counter_ = 0;
  std::set<std::string> names_;
};

std::vector<std::string> Addresses(InternetAddressList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    char* text = internet_address_to_string(internet_address_list_get_address(list, i), nullptr, FALSE);
    std::string t = CleanText(text, false);
    g_free(text);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  std::string in(name);
  gchar* valid = g_utf8_make_valid(in.c_str(), static_cast<gssize>(in.size()));
  std::string out;
  for (const char* p = valid; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(c < ' ' || c == 127 || c == '/' || c == '\\' ? '_' : static_cast<char>(c));
  }
  g_free(valid);
  std::size_t b = out.find_first_not_of(" .");
  if (b == std::string::npos) return "";
  std::size_t e = out.find_last_not_of(" .");
  out = out.substr(b, e - b + 1);
  if (out.size() > kMaxName) {
    std::size_t dot = out.rfind('.');
    std::string ext = dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : "";
    std::size_t keep = kMaxName - ext.size();
    // Cut on a character boundary.
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
  }
  return out;
}

MemoContent ParseMessage(std::string_view data) {
  InitOnce();
  MemoContent out;
  if (data.empty()) {
    out.parsed = false;
    return out;
  }
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (msg == nullptr) {
    out.parsed = false;
    if (!data.empty()) out.files.push_back({"message.eml", std::string(data), true});
    return out;
  }
  out.from = CleanText(nullptr, false);
  {
    std::vector<std::string> from = Addresses(g_mime_message_get_from(msg));
    for (const std::string& f : from) out.from += (out.from.empty() ? "" : ", ") + f;
  }
  out.to = Addresses(g_mime_message_get_to(msg));
  out.cc = Addresses(g_mime_message_get_cc(msg));
  out.subject = CleanText(g_mime_message_get_subject(msg), false);
  if (GDateTime* d = g_mime_message_get_date(msg)) {
    out.hasDate = true;
    out.date = g_date_time_to_unix(d);
  }
  out.messageId = CleanText(g_mime_message_get_message_id(msg), false);
  if (const char* a = g_mime_object_get_header(GMIME_OBJECT(msg), "Auto-Submitted")) {
    out.autoSubmitted = CleanText(a, false);
    std::size_t b = out.autoSubmitted.find_first_not_of(' ');
    out.autoSubmitted = b == std::string::npos ? "" : out.autoSubmitted.substr(b);
  }
  if (GMimeObject* top = g_mime_message_get_mime_part(msg)) {
    Walker w(&out);
    w.Object(top, 0);
  }
  g_object_unref(msg);
  return out;
}

}  // namespace kd::smtp
