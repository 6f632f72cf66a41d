#include "tavro/user_owned.hpp"

#include <string>

namespace tavro {

bool isUserOwned(std::string_view rel, OwnedRule rule) {
  std::string p;
  p.reserve(rel.size());
  for (char c : rel) {
    if (c == '\\' && rule == OwnedRule::Installer) c = '/';
    p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view e : userOwned) {
    if (p == e) return true;
    if (e.back() != '/') continue;
    if (p.starts_with(e)) return true;
    if (rule == OwnedRule::Installer && p.size() + 1 == e.size() && e.starts_with(p)) return true;
  }
  return false;
}

}  // namespace tavro
