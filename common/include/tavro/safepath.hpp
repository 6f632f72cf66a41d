#pragma once
// The one way to join a path taken from a data file, a chat, a setting or a
// download under its root: absolute paths, drive or root names, ".." and
// control characters are refused.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavro/error.hpp"

namespace tavro {

Result<std::filesystem::path> safeJoin(const std::filesystem::path& root, std::string_view rel);
const Error& errUnsafePath();

// path is root itself or lies below it, by name alone ("/a/bc" is not below "/a/b"); both
// are taken as written, so clean or resolve them first.
bool isWithin(std::string_view path, std::string_view root);

// A folder's name in its one written form: lexically normal, without a trailing "/" ("/" stays).
std::string cleanFolderName(const std::filesystem::path& dir);

}  // namespace tavro
