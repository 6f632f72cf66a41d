#pragma once
// The desktop form of the shell lives in a module beside the program, so a start without
// a display never maps GTK, WebKit or the tray's libraries. This opens it when a display
// may exist, and falls back to the headless form when it cannot be had.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/gui_interface.hpp"
#include "tavro/error.hpp"

namespace tavro {

// The module's one entry point: initialises GTK, makes the desktop form and puts its message
// boxes in front of the App's. False, with why, when no display opens or the form cannot be made.
inline constexpr const char* desktopEntryName = "tavro_desktop_open";
using DesktopEntry = bool(App& app, TrayHooks& hooks, std::unique_ptr<Gui>& gui, std::string& why);

// The updater's entry: GTK message boxes in front of the given ones. False when no display opens.
inline constexpr const char* desktopBoxesEntryName = "tavro_desktop_boxes";
using DesktopBoxesEntry = bool(std::unique_ptr<platform::Dialogs>& boxes);

struct DesktopModule {
  std::filesystem::path file;
  std::string stamp;  // the build stamp of the module this program was built with
};

// DISPLAY or WAYLAND_DISPLAY is set: a desktop session, where the panel opens in a window or browser.
bool displayMayExist();

// The desktop form from the module when a display answers; else the headless form, with one
// log line saying why when a display was named.
Result<std::unique_ptr<Gui>> newGUI(App& app, TrayHooks hooks, const DesktopModule& module);

// Message boxes before a GUI exists (the updater's, a failed start's): on a desktop whose display
// answers, the GTK boxes of the first module of this build among modules in front of logged (so
// the box is seen and a box that waits is waited on), else logged itself.
std::unique_ptr<platform::Dialogs> desktopBoxes(std::unique_ptr<platform::Dialogs> logged,
                                                const std::vector<DesktopModule>& modules);
// The modules an updater working on root may take its boxes from: the installation's, then the
// previous one it keeps during an update (the updater runs as a copy elsewhere, with none beside it).
std::vector<DesktopModule> installationModules(const std::filesystem::path& root, const std::string& stamp);

}  // namespace tavro
