#pragma once
// The program's version and the comparison of versions.
#include <string>
#include <string_view>

#include "core/paths.hpp"

namespace tavro {

// The build's own version, or VERSION in the root for a "dev" build.
std::string programVersion(const fs::path& root);
// The release the root's VERSION file names, trimmed; "" when it cannot be read.
std::string installedVersion(const fs::path& root);
// a < b for dotted versions, numerically part by part.
bool versionLess(const std::string& a, const std::string& b);
// A release's version as a file name may carry it: an optional "v", then numbers separated by dots.
bool isReleaseVersion(std::string_view v);

}  // namespace tavro
