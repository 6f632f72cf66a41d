#pragma once
// Owner-only rights on the installation folder, set by the installer and again by the
// launcher before each installation run.
#include <filesystem>
#include <functional>

#include "tavro/error.hpp"
#include "tavro/platform/rights.hpp"

namespace tavro {

// The root and every folder below it: owner-only, owned by the current user
// where allowed; links are never followed.
Error grantInstallDir(const std::filesystem::path& root);
// Applies op to every folder below dir in name order, each before its contents;
// the first error stops the walk.
Error walkInstallSubdirs(const platform::Dir& dir, const std::function<Error(const platform::Dir&)>& op);

}  // namespace tavro
