#pragma once
// The launcher's composition, its start-up, the start and stop sequences and the
// watchdog. Everything above the App that lives for the whole process is held here.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/gui_interface.hpp"
#include "chat/bootstrap.hpp"
#include "chat/learning.hpp"
#include "core/install_jobs.hpp"
#include "core/update_handover.hpp"
#include "panel/jobs.hpp"
#include "hardware/card.hpp"
#include "hardware/gamepause.hpp"
#include "hardware/gpuhealth.hpp"
#include "hardware/live.hpp"
#include "models/models.hpp"
#include "services/progress.hpp"
#include "services/service.hpp"
#include "services/webui_env.hpp"
#include "start/install_sequence.hpp"
#include "start/started.hpp"
#include "tavro/error.hpp"

namespace tavro {

// Forms of the two long jobs that a launcher is made with in place of its own parts (tests).
struct LongJobs {
  Installation* install = nullptr;
  Provisioning* provision = nullptr;
};

// The subsystems of one launcher, each with its own state, around the App; each is
// handed the parts it works with when it is made (so the order here matters).
struct Launcher {
  explicit Launcher(App& app, LongJobs jobs = {});
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  App& app;
  Card card;
  LiveFeed live;
  GamePause gamePause;
  GpuHealthCache health;
  DownloadTracker downloads;  // the one download or installation progress shown
  Models models;
  Learning learning;  // what the chat has learnt, for the panel and the suggestions
  StartedServices started;  // what the starts started, for the stops
  StudioInstallation installation;
  Bootstrap bootstrap;
  // The two long jobs as the start sequence, the panel and the model manager call
  // them: the parts above, unless the launcher was made with other forms.
  Installation* const install;
  Provisioning* const provision;
};

// The Ollama tag in force for this machine's card and memory.
std::string currentLocalModel(Launcher& l, const Config& cfg);
// What the chat server's environment takes from the card, the providers and the memory settings.
WebuiInputs webuiInputs(Launcher& l, const Config& cfg, bool redis = true);
// ollama, comfyui, redis, openwebui in start order (no redis while sign-in is off and the machine has
// none), for the endpoints and settings in force.
std::vector<std::shared_ptr<Service>> buildServices(Launcher& l);

// Rewrites the studio presets' suggestions from the administrators' journals (the learning loop's refresh).
void refreshLearnedSuggestions(Launcher& l);

// The start sequence up to the running phase; a start, stop or update under way makes it return at once.
void startAll(Launcher& l);
void stopAll(Launcher& l);
// stopAll, then startAll.
void restart(Launcher& l);
// stopAll, forget ComfyUI's dependencies and Open WebUI in the install state, startAll.
void repair(Launcher& l);
// Loads the settings afresh; running services keep the ports moved at their start.
Error reloadConfig(Launcher& l);

// The watchdog: one tick reports the first dead service while running; the loop ticks every 5 s.
void monitorTick(App& app);
// A watched service that gave no answer within its bound: it and what rests on it are stopped; what
// the user is told.
std::string loseSilent(App& app, Service& s);
void monitor(App& app);

// Versions and migrations: one row per change that a release brought to the user's files.
struct migration {
  std::string introducedIn;
  std::string caption;  // Russian; shown through T
  std::function<Error(App&)> perform;
  // Rewrites a value an earlier version wrote that is still a valid choice (its old default): it
  // runs only when the version that wrote settings.env is known, never over the user's own.
  bool rewritesChoice = false;
};
const std::vector<migration>& migrations();
Error migrate(App& app);
// Leftovers of a self-update: data/updates/* (folders that still hold files stay) and the old program.
// An update that was cut short is returned instead, with nothing removed, for the updater to finish,
// but only while its release is newer than the installed VERSION; log (when given) says why not.
std::optional<UpdateMarker> removeUpdateLeftovers(const Paths& p, Logger* log = nullptr);
// The welcome flag of the first start.
void initWelcome(App& app, bool installed);

// What the start-up takes from the shell above it.
struct ShellParts {
  std::function<Result<std::unique_ptr<Gui>>(App&, TrayHooks)> newGui;
  // updater mode (all arguments after the program name)
  std::function<void(const std::vector<std::string>&)> runUpdater;
  // The launcher's own update, made once the GUI exists, and its loop.
  std::function<std::unique_ptr<Updates>(App&, DownloadTracker&)> newUpdates;
  std::function<void(App&, Updates&)> updateLoop;
  // Message boxes before the GUI exists (a failed start, a failed migration): on a desktop the
  // desktop form in front of the logged boxes given, else those boxes themselves.
  std::function<std::unique_ptr<platform::Dialogs>(std::unique_ptr<platform::Dialogs>)> earlyBoxes;
};
// What the tray reads and runs of this launcher; updates gives the self-update once it is made.
TrayHooks trayHooks(Launcher& l, std::function<Updates*()> updates = nullptr);
// Runs the whole launcher; returns the exit code.
int launcherMain(const std::vector<std::string>& args, const ShellParts& shell);
Result<std::string> findRoot();
// The blocking error box (on a desktop, before the GUI exists, the desktop's), then the end of the process.
[[noreturn]] void fatal(const std::string& text);

}  // namespace tavro
