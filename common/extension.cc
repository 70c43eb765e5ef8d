// extension.cc - the file-type filter's extension test (see attach.h).
#include <strings.h>

#include <string>

#include "common/attach.h"

namespace kd::scan {

bool ExtensionListed(const char* name, const char* list) {
  // Dots and blanks at the end of a name are dropped before its extension
  // is taken: the systems users open files on open "evil.com. " as
  // "evil.com".
  std::string trimmed = name != nullptr ? name : "";
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
  const std::size_t at = trimmed.rfind('.');
  if (at == std::string::npos) return false;
  const std::string ext = trimmed.substr(at);
  const std::string entries = list != nullptr ? list : "";
  std::size_t pos = 0;
  while (pos <= entries.size()) {
    std::size_t end = entries.find(';', pos);
    if (end == std::string::npos) end = entries.size();
    if (end > pos) {
      const std::string entry = "." + entries.substr(pos, end - pos);
      if (strcasecmp(entry.c_str(), ext.c_str()) == 0) return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace kd::scan
