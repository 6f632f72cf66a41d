#pragma once
// The launcher's entry points and background loops, owned by their subsystems.
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro {

struct App;

// Start-up (runs the whole launcher; returns the exit code).
int launcherMain(const std::vector<std::string>& args);
Result<std::string> findRoot();

// Start and stop sequences.
void startAll(App& app);
void stopAll(App& app);
// stopAll, then startAll.
void restart(App& app);
// stopAll, forget ComfyUI's dependencies and Open WebUI in the install state, startAll.
void repair(App& app);
// Loads the settings afresh; running services keep the ports moved at their start.
Error reloadConfig(App& app);
// Complete and current: the service programs exist and the state holds the pinned versions.
bool installed(App& app);

// Versions and migrations.
Error migrate(App& app);
// Leftovers of a self-update: data/updates/* (folders that still hold files stay) and the old program.
void removeUpdateLeftovers(App& app);

// Saves one setting in settings.env and swaps a copy of the current settings with it.
Error saveSetting(App& app, const std::string& key, const std::string& value);
// The welcome flag of the first start.
void initWelcome(App& app);

// Background loops, each running for the rest of the process.
void monitor(App& app);
void liveLoop(App& app);
void learnLoop(App& app);
void gpuWatch(App& app);
void servePanel(App& app);
void updateLoop(App& app);

// Updater mode (all arguments after the program name).
void runUpdater(const std::vector<std::string>& args);

// Non-blocking error box; the blocking form for fatal errors.
void showError(App& app, const std::string& title, const std::string& text);
[[noreturn]] void fatal(const std::string& text);
void showInfo(App& app, const std::string& title, const std::string& text);  // does not block
void showErrorWait(App& app, const std::string& title, const std::string& text);
bool confirm(App& app, const std::string& title, const std::string& text);  // true for Yes
// The text before the first line feed.
std::string firstLine(const std::string& text);

// The autostart entry: starts this program with --tray at session start.
bool autostartEnabled();
Error setAutostart(bool on);

}  // namespace tavro
