#pragma once
// The paths an installation's user owns: the installer writes them only when missing,
// the uninstaller keeps them when asked to, and the self-update never writes them.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// "/" separators; an entry ending in "/" covers everything below it.
inline constexpr std::array<std::string_view, 7> userOwned = {
    "config/settings.env",           "config/printers.json",         "config/custom_models.json",
    "config/system_prompt.local.md", "config/system_prompt.override.md", "data/",
    "runtime/"};

// Whether the relative path is the user's, compared exactly: names differing by case are other
// files. "\" counts as "/", and a folder entry covers the folder itself ("data") as well as
// what is below it.
bool isUserOwned(std::string_view rel);

// The one name below the installation of an archive entry stored as `stored`, which the
// user-owned test, the write and the removal all take: "\" read as "/", one leading "/"
// dropped, then "." and empty parts dropped ("./config//settings.env" is config/settings.env).
// None for a name that still begins with "/", holds ".." anywhere, or is empty afterwards.
std::optional<std::string> installEntryName(std::string_view stored);

}  // namespace tavro
