#pragma once
// Whether the installation is complete and current.
#include "core/config.hpp"
#include "core/paths.hpp"

namespace tavro {

// Complete and current: the service programs exist and the state holds the pinned versions.
bool installed(const Paths& p, const Config& cfg);

}  // namespace tavro
