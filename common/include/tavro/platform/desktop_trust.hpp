#pragma once
// The desktop's trust in a launcher file: GNOME's desktop starts one only when it is executable
// and carries the metadata::trusted mark, which GIO keeps in the session's metadata store.
#include <filesystem>

namespace tavro::platform {

// Sets the mark; whether the desktop now trusts the file. Without a metadata store (no GVfs)
// this fails at once, and the user can still allow the launcher from its icon.
bool markLauncherTrusted(const std::filesystem::path& launcher);

}  // namespace tavro::platform
