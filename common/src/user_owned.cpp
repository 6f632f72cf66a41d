/*
 * Decides by name which installed files belong to the user, and turns stored archive names into
 * clean relative ones.
 */
#include "tavro/user_owned.hpp"

#include <algorithm>
#include <string>


namespace tavro {

bool isUserOwned(std::string_view rel) {
  std::string p(rel);  // exact: on Linux Config/Settings.env is another file
  std::replace(p.begin(), p.end(), '\\', '/');
  // An entry ending in '/' stands for a folder: "x/" covers "x/y" and also the bare "x", but not
  // "xy". Other entries must match exactly.
  for (std::string_view e : userOwned) {
    if (p == e) return true;
    if (e.back() != '/') continue;
    if (p.starts_with(e)) return true;
    if (p.size() + 1 == e.size() && e.starts_with(p)) return true;
  }
  return false;
}

// One leading slash is dropped, so "/a//./b\c" gives "a/b/c". ".." is refused anywhere, even
// inside a name such as "a..b", and so is a name with nothing left.
std::optional<std::string> installEntryName(std::string_view stored) {
  std::string name(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/')) name.erase(0, 1);
  // "//etc/x" names a path outside, not one below the installation
  if (name.starts_with('/') || name.find("..") != std::string::npos) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part = std::string_view(name).substr(start, end - start);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + std::string(part);
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tavro
