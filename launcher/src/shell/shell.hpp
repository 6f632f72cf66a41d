#pragma once
// The desktop shell: the GUI forms, the autostart entry and the self-update.
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/autostart.hpp"
#include "core/gui_interface.hpp"
#include "tavro/error.hpp"

namespace tavro {

// The headless GUI (the program picks the desktop one when a display opens).
Result<std::unique_ptr<Gui>> newGUI(App& app, TrayHooks hooks);

// The release check loop (not built yet: it only waits).
void updateLoop(App& app);
// Updater mode (all arguments after the program name); not built yet: applies nothing.
void runUpdater(const std::vector<std::string>& args);

}  // namespace tavro
