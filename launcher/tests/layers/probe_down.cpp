// Built by the layer test: services may include core.
#include "core/app.hpp"

int layerProbe() { return tavro::phaseRunning; }
