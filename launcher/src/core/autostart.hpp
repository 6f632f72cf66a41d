#pragma once
// The autostart entry: starts this program with --tray at session start.
#include "tavro/error.hpp"

namespace tavro {

// Whether the entry exists and starts this very program.
bool autostartEnabled();
Error setAutostart(bool on);

}  // namespace tavro
