#pragma once
// SHA-256 digests of files, as lower-case hexadecimal.
#include <filesystem>
#include <string>

#include "tavro/error.hpp"

namespace tavro {

Result<std::string> fileSHA256(const std::filesystem::path& p);

}  // namespace tavro
