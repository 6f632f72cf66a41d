#include "tavro/user_owned.hpp"

#include <algorithm>
#include <string>

#include "tavro/strings.hpp"

namespace tavro {

bool isUserOwned(std::string_view rel, OwnedRule rule) {
  std::string p = lower(rel);
  if (rule == OwnedRule::Installer) std::replace(p.begin(), p.end(), '\\', '/');
  for (std::string_view e : userOwned) {
    if (p == e) return true;
    if (e.back() != '/') continue;
    if (p.starts_with(e)) return true;
    if (rule == OwnedRule::Installer && p.size() + 1 == e.size() && e.starts_with(p)) return true;
  }
  return false;
}

}  // namespace tavro
