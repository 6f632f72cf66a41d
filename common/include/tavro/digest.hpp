#pragma once
// SHA-256 digests of files, as lower-case hexadecimal.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavro/error.hpp"

namespace tavro {

Result<std::string> fileSHA256(const std::filesystem::path& p);
std::string textSHA256(std::string_view text);

// The file's digest against an expected hexadecimal one, either letter case. An empty
// expectation fails without reading the file; so do a file that cannot be read and a mismatch.
Error checkSHA256(const std::filesystem::path& p, const std::string& expected);

}  // namespace tavro
