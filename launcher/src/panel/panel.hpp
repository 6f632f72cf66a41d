#pragma once
// The control panel's server.
#include "core/app.hpp"

namespace tavro {

// Serves the panel for the rest of the process (not built yet: it only waits).
void servePanel(App& app);

}  // namespace tavro
