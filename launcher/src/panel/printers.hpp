#pragma once
// The printers route: the user's printer profiles, the presets and the slicers found,
// for the printers tab of the settings page; administrators only.
#include "panel/panel.hpp"

namespace tavro {

// GET (any method but POST) answers the printers document; POST {"op", "id", "printer"}
// saves, deletes or makes a printer the default.
void apiPrinters(Panel& panel, const PanelRequest& r, Response& w);

}  // namespace tavro
