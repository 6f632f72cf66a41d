#pragma once
// The program's version and the comparison of versions.
#include <string>

#include "core/paths.hpp"

namespace tavro {

// The build's own version, or VERSION in the root for a "dev" build.
std::string programVersion(const fs::path& root);
// a < b for dotted versions, numerically part by part.
bool versionLess(const std::string& a, const std::string& b);

}  // namespace tavro
