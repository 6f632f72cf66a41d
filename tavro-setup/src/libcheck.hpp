#pragma once
// Before anything changes: the libraries the studio's program needs are on this machine.
#include <vector>

#include "tavro/needed_libraries.hpp"

namespace tavro::setup {

using tavro::libraryPresent;
using tavro::missingLibraries;
using tavro::NeededLibrary;
using tavro::parseNeededLibraries;
using tavro::programOnPath;

// The list carried in this installer.
std::vector<NeededLibrary> neededLibraries();

}  // namespace tavro::setup
