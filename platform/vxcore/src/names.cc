// Virus names as the tasks show them: at most 19 characters.
#include <string>
#include <string_view>

#include "internal.h"

namespace vx {

std::string StripUnofficial(std::string_view name) {
  constexpr std::string_view kSuffix = ".UNOFFICIAL";
  if (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

std::string ShortenName(std::string_view name, size_t limit) {
  // Drop leading dotted parts ("Win.", "Trojan.") while the rest is too long:
  // the family and variant at the end are what identify a virus.
  while (name.size() > limit) {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size()) break;
    name.remove_prefix(dot + 1);
  }
  if (name.size() <= limit) return std::string(name);
  // One long part: keep its head and tail around a "~".
  size_t tail = (limit - 1) / 2;
  size_t head = limit - 1 - tail;
  std::string out(name.substr(0, head));
  out += '~';
  out += name.substr(name.size() - tail);
  return out;
}

}  // namespace vx
