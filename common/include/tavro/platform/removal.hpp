#pragma once
// Removal that never follows a link: what a link points to belongs to someone else.
#include <filesystem>

#include "tavro/error.hpp"

namespace tavro::platform {

// Removes dir/rel and, when it is a real folder, everything below it. The way there goes
// through real folders only: a link or a missing entry on the way ends it with nothing
// removed and no error; a link at the end is removed as a link. The first failure is the error.
Error removeBelow(const std::filesystem::path& dir, const std::filesystem::path& rel);
// Removes the folder at p when it is empty; a folder with contents stays (an error).
Error removeEmptyFolder(const std::filesystem::path& p);

}  // namespace tavro::platform
