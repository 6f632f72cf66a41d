#pragma once
// Owner-only rights on the installation folder, set by the installer and again by the
// launcher before each installation run.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/rights.hpp"

namespace tavro {

// What an installation holds at the top of its folder: the folders it ships (those of the
// release's file list) or makes (data, runtime), and its files there.
struct InstallTop {
  std::vector<std::string> folders, files;
};
// The launcher's own: every release's names and the ones the launcher and its update make.
InstallTop installTop();

// The installation's own folders below root (own.folders, links left out) and every folder below
// them: owner-only, owned by the current user where allowed; links are never followed. Any other
// entry of root is the user's and keeps its mode; so does root itself unless it holds nothing but
// the installation's entries. A folder that cannot be opened for want of the right to read it is
// given its mode by name first.
Error grantInstallDir(const std::filesystem::path& root, const InstallTop& own = installTop());
// Why dir may not be an installation's root, "" when it may: the file system's root, a mount
// point, the home folder or a folder that holds it (its own config, data or runtime folders would
// be taken for the installation's, by the rights walk and the removal alike). dir is absolute and clean; home is the user's home folder ($HOME): when it is
// empty or "/", the account's home folder from accountHome is taken instead.
std::string refusedRoot(const std::string& dir, const std::filesystem::path& home,
                        const std::function<bool(const std::filesystem::path&)>& isMountPoint,
                        const std::function<std::string()>& accountHome = platform::accountHome);
// Applies op to every folder below dir in name order, each before its contents;
// the first error stops the walk. A folder the owner may not read is made owner-only first.
Error walkInstallSubdirs(const platform::Dir& dir, const std::function<Error(const platform::Dir&)>& op);

}  // namespace tavro
