#include "tavro/strings.hpp"

#include <charconv>
#include <cstdlib>

namespace tavro {

namespace {

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string trim(std::string_view s, std::string_view blanks) {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

std::string trimEnd(std::string_view s, std::string_view blanks) {
  size_t e = s.find_last_not_of(blanks);
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = lowerChar(c);
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = upperChar(c);
  return r;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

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

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool containsNoCase(std::string_view s, std::string_view part) {
  if (part.size() > s.size()) return false;
  for (size_t i = 0; i + part.size() <= s.size(); ++i)
    if (equalsNoCase(s.substr(i, part.size()), part)) return true;
  return false;
}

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

bool parseHex(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseReal(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

}  // namespace tavro
