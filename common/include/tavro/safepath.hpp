#pragma once
// The one way to join a path taken from a data file, a chat, a setting or a
// download under its root: absolute paths, drive or root names, ".." and
// control characters are refused.
#include <filesystem>
#include <string_view>

#include "tavro/error.hpp"

namespace tavro {

Result<std::filesystem::path> safeJoin(const std::filesystem::path& root, std::string_view rel);
const Error& errUnsafePath();

}  // namespace tavro
