#pragma once
// The desktop shell: the GUI forms, the autostart entry and the self-update.
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/autostart.hpp"
#include "core/gui_interface.hpp"
#include "panel/jobs.hpp"
#include "services/progress.hpp"
#include "shell/selfupdate.hpp"
#include "shell/updater.hpp"
#include "tavro/error.hpp"

namespace tavro {

// The headless GUI: queue and loop without a display (newGUI picks it where none opens).
Result<std::unique_ptr<Gui>> newHeadlessGUI(App& app, TrayHooks hooks);

// The self-update of this program: the build's release address, this program as the updater.
std::unique_ptr<Updates> newUpdates(App& app, DownloadTracker& progress);

}  // namespace tavro
