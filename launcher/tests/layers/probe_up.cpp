// Built by the layer test, which expects this to fail: services may not include
// the start layer above it. The rest is the downward probe, which builds.
#include "core/app.hpp"
#include "start/start.hpp"

int layerProbe() { return tavro::phaseRunning; }
