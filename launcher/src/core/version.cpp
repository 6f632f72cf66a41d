/*
 * Decides which version the program reports and compares dotted versions; a "dev" build takes its
 * number from the root's VERSION file.
 */
#include "core/version.hpp"

#include <algorithm>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/install_names.hpp"
#include "tavro/strings.hpp"

#ifndef TAVRO_VERSION
#define TAVRO_VERSION "dev"
#endif

namespace tavro {

std::string programVersion(const fs::path& root) {
  std::string v = TAVRO_VERSION;
  if (v != "dev") return v;
  std::string s = installedVersion(root);
  return s.empty() ? "0.0.0" : s;
}

std::string installedVersion(const fs::path& root) {
  auto r = readFile(root / install_names::versionFile);
  return r.err ? "" : trim(r.value, " \t\r\n");
}

bool versionLess(const std::string& a, const std::string& b) {
  auto parts = [](std::string s) {
    if (!s.empty() && s[0] == 'v') s.erase(0, 1);
    std::vector<long> out;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('.', i);
      if (j == std::string::npos) j = s.size();
      out.push_back(toInt(s.substr(i, j - i)));  // a part that is no number counts as 0
      i = j + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  // Padding makes 1.2 equal 1.2.0. For 1.10 and 1.9.2 the lists become 1,10,0 and 1,9,2, and 10
  // against 9 decides: not less, where text order would say less.
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb;
}

bool isReleaseVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // True only right after a digit, so an empty text, "v", "1..2" and "1." all fail.
  bool digitBefore = false;
  for (char c : v) {
    if (c == '.' && digitBefore) digitBefore = false;
    else if (c >= '0' && c <= '9') digitBefore = true;
    else return false;
  }
  return digitBefore;
}

}  // namespace tavro
