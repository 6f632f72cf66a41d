#include "tavro/safepath.hpp"

#include "tavro/fmt.hpp"

namespace tavro {

const Error& errUnsafePath() {
  static const Error e = Error::sentinel("unsafe path");
  return e;
}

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
