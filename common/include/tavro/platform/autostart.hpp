#pragma once
// Start with the user's session: an XDG autostart entry.
#include <filesystem>
#include <string>

#include "tavro/error.hpp"

namespace tavro::platform {

// The entry's path for an application name ("Tavro Studio" -> tavro-studio.desktop).
std::filesystem::path autostartPath(const std::string& appName);
// Writes the entry that starts exe with args, or removes it when enabled is false.
Error setAutostart(const std::string& appName, const std::filesystem::path& exe, const std::string& args, bool enabled);
// The command line an entry for exe with args holds.
std::string autostartExec(const std::filesystem::path& exe, const std::string& args);
// The command line the entry holds, empty when there is none.
std::string autostartCommand(const std::string& appName);

}  // namespace tavro::platform
