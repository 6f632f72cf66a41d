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
  // The folders of the top that this run made: the installation's even where the root shows no
  // installation yet.
  std::vector<std::string> made;
};
// Told of each entry the rights walk could not open, list or change, and passed over.
using PassedOver = std::function<void(const Error&)>;
// The launcher's own: every release's names and the ones the launcher and its update make.
InstallTop installTop();

// The installation's own folders below root (own.folders, links left out) and every folder below
// them: owner-only, owned by the current user where allowed; links are never followed, and the
// walk stays on root's file system (a disk mounted inside keeps its rights). Such a folder is the
// installation's when root shows an installation from before this run (its VERSION or
// runtime/state.json) or when this run made it (own.made); else it is the user's, as is any other
// entry of root, and keeps its mode; so does root itself unless it holds nothing but the
// installation's entries. A folder that cannot be opened for want of the right to read it is
// given its mode by name first. A folder that cannot be opened, listed or changed even so is
// told to passedOver and passed over; only a root that cannot be opened or listed is an error.
Error grantInstallDir(const std::filesystem::path& root, const InstallTop& own = installTop(),
                      const PassedOver& passedOver = {});
// Why dir may not be an installation's root, "" when it may: the file system's root, a mount
// point, the home folder or a folder that holds it (its own config, data or runtime folders would
// be taken for the installation's, by the rights walk and the removal alike). dir is absolute and clean; home is the user's home folder ($HOME): when it is
// empty or "/", the account's home folder from accountHome is taken instead.
std::string refusedRoot(const std::string& dir, const std::filesystem::path& home,
                        const std::function<bool(const std::filesystem::path&)>& isMountPoint,
                        const std::function<std::string()>& accountHome = platform::accountHome);
// Applies op to every folder below dir on dir's file system in name order, each before its
// contents. A folder the owner may not read is made owner-only first; an error of opening,
// listing or op is told to passedOver and the walk goes on.
void walkInstallSubdirs(const platform::Dir& dir, const std::function<Error(const platform::Dir&)>& op,
                        const PassedOver& passedOver = {});

}  // namespace tavro
