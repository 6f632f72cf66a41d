// The start-up: from the program's arguments to the message loop and the exit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "chat/learning.hpp"
#include "hardware/gpuwatch.hpp"
#include "panel/jobs.hpp"
#include "start/panel_env.hpp"
#include "start/start.hpp"
#include "core/gui_interface.hpp"
#include "core/install_state.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_rights.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/instance.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/platform/volumes.hpp"
#include "tavro/safepath.hpp"

namespace tavro {

namespace {

// The launcher log is also the process's standard log.
Logger* processLog = nullptr;
// The shell's boxes for a start that fails before its GUI exists; none once the GUI is made.
std::function<std::unique_ptr<platform::Dialogs>(std::unique_ptr<platform::Dialogs>)> earlyBoxes;

// Each loop on a thread of its own, named so a thread list tells which one wakes.
void startLoop(const char* name, std::function<void()> loopFn) {
  platform::guardedThread([name, fn = std::move(loopFn)] {
    platform::nameThread(name);
    fn();
  }).detach();
}

// What the user watching the terminal is told; nothing when no one watches one.
// Never the log: some of it (the sign-in address) must not be kept.
void tellTerminal(const std::string& text) {
  if (!platform::stderrIsTerminal()) return;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

[[noreturn]] void fatal(const std::string& text) {
  if (processLog) processLog->printf("FATAL: %s", text);
  // the whole box where someone watches; one line otherwise (a service manager's journal)
  std::unique_ptr<platform::Dialogs> boxes;
  if (platform::stderrIsTerminal())
    boxes = std::make_unique<platform::HeadlessDialogs>(nullptr, false, tellTerminal);
  else
    boxes = std::make_unique<platform::HeadlessDialogs>([](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  // on a desktop the user, who may have started it from a menu, sees it too before the end
  if (earlyBoxes) boxes = std::exchange(earlyBoxes, nullptr)(std::move(boxes));
  boxes->showErrorWait("Tavro Studio", text);
  std::_Exit(1);
}

Result<std::string> findRoot() {
  std::vector<fs::path> cands;
  if (std::string r = platform::getEnv("TAVRO_ROOT"); !r.empty()) cands.emplace_back(r);
  if (std::string exe = platform::selfExe(); !exe.empty()) cands.push_back(fs::path(exe).parent_path());
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  if (!ec) {
    cands.push_back(wd);
    cands.push_back(wd.parent_path());
  }
  for (auto& c : cands) {
    if (!pathExists(c / "config" / "settings.example.env")) continue;
    fs::path abs = fs::absolute(c, ec);
    if (ec) return {{}, Error::make(ec.message())};
    std::string dir = cleanFolderName(abs);
    // a whole home or disk is never the root: its own config and data folders would count as the installation's
    if (std::string why = refusedRoot(dir, platform::getEnv("HOME"), platform::isMountPoint); !why.empty())
      return {{}, errorf(T("Tavro Studio не работает прямо в этой папке: %s. Распакуйте выпуск в отдельную папку "
                           "(например, Tavro-Studio в домашней) и запустите его оттуда"),
                         why)};
    return {dir, {}};
  }
  return {{}, Error::make(T("не найдена папка config рядом с программой. Запускайте Tavro-Studio из папки проекта"))};
}

TrayHooks trayHooks(Launcher& l, std::function<Updates*()> updates) {
  TrayHooks h;
  h.startAll = [&l] { startAll(l); };
  h.stopAll = [&l] { stopAll(l); };
  h.restart = [&l] { restart(l); };
  h.gpuPauseOn = [&l] { return l.app.config()->get(settings::GpuPause); };
  h.setGpuPause = [&l](bool on) {
    return l.gamePause.switchOn(on, [&l](const std::string& k, const std::string& v) { return saveSetting(l.app, k, v); },
                                l.app.log);
  };
  h.gamePauseApp = [&l] {
    gpuPauseState s = l.gamePause.snapshot();
    return s.Paused ? s.App : std::string();
  };
  h.generationJobs = [&l] { return static_cast<int>(l.live.jobs()); };
  // the self-update is made after the GUI: until then nothing is pending and the command is refused
  h.pendingUpdate = [&l, updates] {
    Updates* u = updates ? updates() : nullptr;
    auto rel = u ? u->pendingUpdate(l.app.version()) : std::nullopt;
    return rel ? rel->value("version", std::string()) : std::string();
  };
  h.update = [&l, updates] {
    if (Updates* u = updates ? updates() : nullptr) u->updateFromTray();
    else if (Error e = noUpdates().startUpdate()) l.app.log.printf("update: %v", e);
  };
  return h;
}

int launcherMain(const std::vector<std::string>& args, const ShellParts& shell) {
  // 1. updater mode
  if (args.size() >= 2 && args[0] == "--apply-update") {
    shell.runUpdater(args);
    return 0;
  }
  // Quit requests arrive as signals; a thread of the platform layer turns them into
  // onExit. Until the message loop exists a quit request ends the process at once.
  static std::atomic<App*> running{nullptr};
  platform::limitAllocatorPools();  // before any thread allocates
  platform::raiseOpenFileLimit();   // the panel's connections, the services' pipes and logs
  platform::watchQuitSignals([](int sig) {
    App* a = running.load();
    if (!a) {
      if (processLog) processLog->printf("signal %d: quitting", sig);
      std::_Exit(0);
    }
    a->log.printf("signal %d: quitting", sig);
    a->onExit();
  });

  earlyBoxes = shell.earlyBoxes;
  setLang("");  // 2
  auto root = findRoot();
  if (root.err) fatal(root.err.message());
  bool tray = false;  // 4
  for (auto& a : args)
    if (a == "--tray" || a == "-tray") tray = true;

  // 5. one launcher per installation
  platform::InstanceLock::Outcome outcome;
  auto lock = platform::InstanceLock::acquire(root.value, outcome);
  if (outcome == platform::InstanceLock::Outcome::Secondary) {
    if (platform::InstanceLock::sendOpen(root.value))
      tellTerminal(format(T("Tavro Studio уже запущена в папке %s — её попросили открыть окно.\n"), root.value));
    else
      tellTerminal(format(T("Tavro Studio уже запущена в папке %s, но не ответила на просьбу открыть окно.\n"),
                          root.value));
    return 0;
  }

  // 6-9
  static App app(newPaths(root.value));
  std::error_code ec;
  fs::create_directories(app.p.Logs, ec);
  app.log.open(app.p.Logs / "launcher.log");
  if (platform::stderrIsTerminal()) app.log.alsoStderr(true);
  processLog = &app.log;
  installCrashLog(app.p.Logs / "crash.log");
  // a box goes to the log file; the terminal, when there is one, shows it whole instead of the log's one line
  auto loggedBoxes = [] {
    return std::make_unique<platform::HeadlessDialogs>(
        [](const std::string& l) { app.log.fileLine(l); }, false,
        platform::stderrIsTerminal() ? platform::HeadlessDialogs::Sink(tellTerminal) : nullptr);
  };
  app.dialogs = loggedBoxes();
  app.log.printf("start, root=%s", root.value);

  // 10-11
  auto cfg = loadConfig(app.p, &app.log);
  if (cfg.err) fatal(cfg.err.message());
  app.setConfig(cfg.value);
  setLang(app.config()->get(settings::Language));
  app.log.printf("version %s", app.version());

  // a damaged install state is moved aside: said in the log and in a box, at start or later
  setInstallStateNotice([&loggedBoxes](const std::string& text) {
    app.log.line(text);
    const std::string title = T("Tavro Studio: состояние установки");
    if (running.load()) return showError(app, title, text);  // the GUI's boxes from now on
    std::unique_ptr<platform::Dialogs> boxes = earlyBoxes ? earlyBoxes(loggedBoxes()) : loggedBoxes();
    boxes->showError(title, text);
  });

  // 12-14
  if (auto cut = removeUpdateLeftovers(app.p, &app.log)) {
    // an update was cut short: its updater finishes it once this process has ended
    auto pid = startUpdater(app.p, platform::selfExe(), cut->archive, app.selfPid,
                            [](const std::vector<std::string>& argv, const std::string& wd) {
                              return platform::startDetached(argv, wd);
                            });
    if (!pid.err) {
      app.log.printf("update: finishing the update that was cut short (updater pid %d)", pid.value);
      std::_Exit(0);
    }
    app.log.printf("update: %v", pid.err);
  }
  if (Error e = migrate(app)) {
    app.log.printf("migrate: %v", e);
    // the GUI does not exist yet: on a desktop the box is the desktop's, shown as the start goes on
    std::unique_ptr<platform::Dialogs> boxes = earlyBoxes ? earlyBoxes(loggedBoxes()) : loggedBoxes();
    boxes->showError(T("Tavro Studio: миграция настроек"), e.message());
  }
  cfg = loadConfig(app.p, &app.log);
  if (cfg.err) fatal(cfg.err.message());
  app.setConfig(cfg.value);
  app.setEndpoints(Endpoints::of(*cfg.value));
  setLang(app.config()->get(settings::Language));

  // 15-17
  static Launcher l(app);
  initWelcome(app, l.install->installed());
  app.setServices(buildServices(l));
  static std::unique_ptr<Updates> updates;
  auto g = shell.newGui(app, trayHooks(l, [] { return updates.get(); }));
  if (g.err) fatal(g.err.message());
  earlyBoxes = nullptr;
  app.gui = std::move(g.value);
  app.onExit = [] { app.post([] { app.gui->exit(); }); };
  running.store(&app);
  // the panel's per-run key is made here, before any of its threads
  static PanelParts panelParts(l);
  if (shell.newUpdates) updates = shell.newUpdates(app, l.downloads);
  static Panel panel([&] {
    PanelEnv env = panelEnv(l, panelParts);
    env.updates = updates.get();
    return env;
  }());
  app.signInURL = [](const std::string& path) { return panel.LocalAppURL(path); };
  // with no window to sign in, the administrator's way into the panel is this address
  if (app.gui->headless() && platform::stderrIsTerminal())
    tellTerminal(format(T("Панель на этом компьютере, со входом администратора: %s\n"), app.signInURL("/")));
  // a second start hands over only once the window can sign in
  if (lock) lock->serve([] { app.post([] { app.gui->openWindow(""); }); });

  // 18
  startLoop("watchdog", [] { monitor(app); });
  startLoop("sampler", [] { liveLoop(app, l.card, l.live); });
  startLoop("learning", [] { learnLoop(app, l.learning, [] { refreshLearnedSuggestions(l); }); });
  startLoop("game-watch", [] { gpuWatch(app, l.gamePause); });
  startLoop("panel", [] { servePanel(panel); });
  if (updates && shell.updateLoop) startLoop("update-check", [update = shell.updateLoop] { update(app, *updates); });

  // 19
  if (app.config()->get(settings::StartOnLaunch) || !l.install->installed()) startLoop("start", [] { startAll(l); });
  // 20
  if (!tray) app.post([] { app.gui->openWindow("/"); });
  // 21
  app.gui->loop();
  // 22
  app.log.line("exit");
  app.wakeAll();
  l.started.stopAll(app);
  if (lock) lock->stop();
  // other threads end with the process; skip static destructors they might still use
  std::_Exit(0);
}

}  // namespace tavro
