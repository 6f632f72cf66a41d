/*
 * Trims, splits, changes case and parses numbers for the card code, with no state kept between
 * calls. The parsers report failure by their return value, or by a default in toInt.
 */
#include "hardware/strutil.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace tavro::hw {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Works byte by byte; the cast matters because toupper is undefined for a negative char.
std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// from_chars takes no plus sign, so it is skipped by hand, and "+-5" is refused. "12 MiB" returns
// false but has already written 12 to out.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = s[0] == '+' ? 1 : 0;
  if (i == 1 && s.size() > 1 && s[1] == '-') return false;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && i < s.size();
}

int64_t toInt(std::string_view s, int64_t def) {
  int64_t v;
  return parseInt(s, v) ? v : def;
}

// strtod needs a terminated string, hence the copy. out is overwritten even on failure.
bool parseReal(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

}  // namespace tavro::hw
