#pragma once
// The desktop's wastebasket (the Recycle Bin's stand-in): a file moved there can
// be restored by the file manager. A file that cannot go there stays where it is;
// nothing here ever deletes for good.
#include <filesystem>

#include "tavro/error.hpp"

namespace tavro::platform {

// Moves the file into the freedesktop Trash: the home trash when the file lies on
// its volume, else the volume's own ".Trash-<uid>" folder. trashHome empty means
// $XDG_DATA_HOME/Trash (or ~/.local/share/Trash).
Error moveToTrash(const std::filesystem::path& file, const std::filesystem::path& trashHome = {});
// The home trash folder of this user.
std::filesystem::path homeTrash();

}  // namespace tavro::platform
