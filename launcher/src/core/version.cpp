#include "core/version.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tavro/files.hpp"

#ifndef TAVRO_VERSION
#define TAVRO_VERSION "dev"
#endif

namespace tavro {

std::string programVersion(const fs::path& root) {
  std::string v = TAVRO_VERSION;
  if (v != "dev") return v;
  auto r = readFile(root / "VERSION");
  if (r.err) return "0.0.0";
  std::string s = r.value;
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "0.0.0";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool versionLess(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& s) {
    std::vector<long> out;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('.', i);
      if (j == std::string::npos) j = s.size();
      out.push_back(std::strtol(s.substr(i, j - i).c_str(), nullptr, 10));
      i = j + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb;
}

}  // namespace tavro
