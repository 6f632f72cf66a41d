#pragma once
// Freedesktop desktop entries: the launcher's autostart entry and the installer's
// shortcuts are written and read by these, so both quote a command line the same way.
#include <filesystem>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro::platform {

struct DesktopEntry {
  std::string name;     // Name=
  std::string comment;  // Comment=, left out when empty
  std::filesystem::path exe;
  std::string args;     // already in Exec form, after the quoted program
  std::string workDir;  // Path=, left out when empty
  std::string icon;     // Icon=, left out when empty
  std::vector<std::string> extra;  // further "Key=value" lines, as they are
};

// The Exec= value that starts exe with args.
std::string desktopExec(const std::filesystem::path& exe, const std::string& args);
// The whole file text of an application entry.
std::string desktopEntryText(const DesktopEntry& e);
// Writes it through a temporary file (parents made) with the given mode.
Error writeDesktopEntry(const std::filesystem::path& file, const DesktopEntry& e, unsigned mode = 0644);
// The value of Key= in the entry's [Desktop Entry] group as written, empty when missing.
std::string desktopEntryValue(const std::filesystem::path& file, const std::string& key);
// The program an Exec= value starts (its first word, unquoted), empty when unreadable.
std::string desktopExecProgram(const std::string& exec);

}  // namespace tavro::platform
