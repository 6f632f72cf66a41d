#pragma once
// The desktop form of the shell lives in a module beside the program, so a start without
// a display never maps GTK, WebKit or the tray's libraries. This opens it when a display
// may exist, and falls back to the headless form when it cannot be had.
#include <filesystem>
#include <memory>
#include <string>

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

// The desktop form from the module when a display may exist; else the headless form, with one
// log line saying why when there was a display to be had.
Result<std::unique_ptr<Gui>> newGUI(App& app, TrayHooks hooks, const DesktopModule& module);

// The updater's message boxes: on a desktop the module's GTK boxes in front of logged (so a failed
// update is seen and waited on), else logged itself.
std::unique_ptr<platform::Dialogs> desktopBoxes(std::unique_ptr<platform::Dialogs> logged, const DesktopModule& module);

}  // namespace tavro
