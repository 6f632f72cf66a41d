/*
 * Path checks done on text alone: nothing here looks at the disk, so symbolic links are not
 * resolved. One function tests whether a path lies under a root, one gives a folder a single
 * spelling, and one builds a path below a root from a relative name or refuses it with an error
 * wrapped around a shared sentinel.
 */
#include "tavro/safepath.hpp"

#include "tavro/fmt.hpp"

namespace tavro {

// The byte after the root must be a slash, so "/srv/app2" is not within "/srv/app". A root ending
// in '/' already holds that boundary. Both sides must be spelled alike beforehand.
bool isWithin(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root.empty() || path.size() <= root.size() || path.substr(0, root.size()) != root) return false;
  return root.back() == '/' || path[root.size()] == '/';
}

std::string cleanFolderName(const std::filesystem::path& dir) {
  std::string p = dir.lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

const Error& errUnsafePath() {
  static const Error e = Error::sentinel("unsafe path");
  return e;
}

// Either slash separates parts on every system. Empty and "." parts are dropped, so "a//./b" gives
// root/a/b and "." gives the root itself.
Result<std::filesystem::path> safeJoin(const std::filesystem::path& root, std::string_view rel) {
  auto refuse = [&](const char* why) {
    return Result<std::filesystem::path>{{}, Error::wrapped(format("unsafe path %q: %s", rel, why), errUnsafePath())};
  };
  if (rel.empty()) return refuse("empty");
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7f) return refuse("control character");
  if (rel[0] == '/' || rel[0] == '\\') return refuse("absolute");
  if (rel.size() >= 2 && rel[1] == ':') return refuse("drive name");
  std::filesystem::path out = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") return refuse("parent reference");
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return {out, {}};
}

}  // namespace tavro
