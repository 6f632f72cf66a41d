/*
 * Runs the launcher process from its arguments to its exit code. launcherMain first branches off
 * to the updater, then sets up signals, finds the root, takes the instance lock, loads and
 * migrates the settings, builds services and window, and starts the background loops before it
 * blocks in the GUI loop. The order matters: the log needs the root, fatal writes to the log only
 * once it is open, and a quit signal leads to an orderly exit only after the GUI exists. When the
 * loop returns, services are stopped and the process ends without running destructors.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/app.hpp"
#include "core/entry.hpp"
#include "core/service.hpp"
#include "shell/gui.hpp"
#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/instance.hpp"

namespace tavro {

namespace {

// The launcher log is also the process's standard log.
Logger* processLog = nullptr;

// The thread is detached and holds app by reference, so app must outlive it: launcherMain passes a
// static App and leaves through _Exit.
void startLoop(App& app, void (*loopFn)(App&)) { std::thread([&app, loopFn] { loopFn(app); }).detach(); }

}  // namespace

[[noreturn]] void fatal(const std::string& text) {
  // Null until launcherMain has opened the log, so an earlier failure, such as no root found,
  // reaches only the dialog.
  if (processLog) processLog->printf("FATAL: %s", text);
  platform::HeadlessDialogs([](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); })
      .showErrorWait("Tavro Studio", text);
  std::_Exit(1);
}

Result<std::string> findRoot() {
  // Candidates in order of preference: TAVRO_ROOT, the program's own folder, the working
  // directory, its parent. Started in /opt/t/bin with the config in /opt/t, the last one matches.
  std::vector<fs::path> cands;
  if (const char* r = std::getenv("TAVRO_ROOT"); r && *r) cands.emplace_back(r);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) cands.push_back(exe.parent_path());
  fs::path wd = fs::current_path(ec);
  if (!ec) {
    cands.push_back(wd);
    cands.push_back(wd.parent_path());
  }
  for (auto& c : cands) {
    if (!pathExists(c / "config" / "settings.example.env")) continue;
    fs::path abs = fs::absolute(c, ec);
    if (ec) return {{}, Error::make(ec.message())};
    return {abs.string(), {}};
  }
  return {{}, Error::make(T("не найдена папка config рядом с программой. Запускайте Tavro-Studio.exe из папки проекта"))};
}

int launcherMain(const std::vector<std::string>& args) {
  // 1. updater mode
  if (args.size() >= 2 && args[0] == "--apply-update") {
    runUpdater(args);
    return 0;
  }
  // Quit requests arrive as signals; a thread of ours turns them into onExit.
  sigset_t quitSigs;
  sigemptyset(&quitSigs);
  sigaddset(&quitSigs, SIGINT);
  sigaddset(&quitSigs, SIGTERM);
  sigaddset(&quitSigs, SIGHUP);
  // Blocked before the first thread starts, because threads inherit the mask; one left unblocked
  // could take the signal's default action and end the process without stopping services.
  pthread_sigmask(SIG_BLOCK, &quitSigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Until the message loop exists a quit request ends the process at once.
  static std::atomic<App*> running{nullptr};
  std::thread([quitSigs] {
    int sig = 0;
    while (sigwait(&quitSigs, &sig) == 0) {
      App* a = running.load();
      if (!a) {
        if (processLog) processLog->printf("signal %d: quitting", sig);
        std::_Exit(0);
      }
      a->log.printf("signal %d: quitting", sig);
      a->onExit();
    }
  }).detach();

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
    platform::InstanceLock::sendOpen(root.value);
    return 0;
  }

  // 6-9
  static App app(newPaths(root.value));
  std::error_code ec;
  fs::create_directories(app.p.Logs, ec);
  app.log.open(app.p.Logs / "launcher.log");
  if (::isatty(2)) app.log.alsoStderr(true);
  processLog = &app.log;
  installCrashLog(app.p.Logs / "crash.log");
  app.dialogs = std::make_unique<platform::HeadlessDialogs>([](const std::string& l) { app.log.line(l); });
  app.log.printf("start, root=%s", root.value);

  // 10-11
  auto cfg = loadConfig(app.p);
  if (cfg.err) fatal(cfg.err.message());
  app.setConfig(cfg.value);
  setLang(app.config()->Get("LANGUAGE"));
  app.log.printf("version %s", app.version());

  // 12-14
  removeUpdateLeftovers(app);
  // A failed migration is shown but does not end the start; the settings are loaded again either
  // way, since migrate may have changed them.
  if (Error e = migrate(app)) {
    app.log.printf("migrate: %v", e);
    showError(app, T("Tavro Studio: миграция настроек"), e.message());
  }
  cfg = loadConfig(app.p);
  if (cfg.err) fatal(cfg.err.message());
  app.setConfig(cfg.value);
  setLang(app.config()->Get("LANGUAGE"));

  // 15-17
  initWelcome(app);
  app.setServices(buildServices(app));
  auto g = newGUI(app);
  if (g.err) fatal(g.err.message());
  app.gui = std::move(g.value);
  app.onExit = [] { app.post([] { app.gui->exit(); }); };
  if (lock) lock->serve([] { app.post([] { app.gui->openWindow(""); }); });
  // Published only after gui and onExit are set: from here the signal thread calls onExit instead
  // of ending the process.
  running.store(&app);

  // 18
  startLoop(app, monitor);
  startLoop(app, liveLoop);
  startLoop(app, learnLoop);
  startLoop(app, gpuWatch);
  startLoop(app, servePanel);
  startLoop(app, updateLoop);

  // 19
  if (app.config()->Bool("START_ON_LAUNCH") || !installed(app)) startLoop(app, startAll);
  // 20
  if (!tray) app.post([] { app.gui->openWindow("/"); });
  // 21
  app.gui->loop();
  // 22
  app.log.line("exit");
  app.wakeAll();
  auto svcs = app.services();
  // Reverse of the start order, so a service stops before the ones started ahead of it.
  for (auto it = svcs->rbegin(); it != svcs->rend(); ++it) (*it)->Stop();
  if (lock) lock->stop();
  // other threads end with the process; skip static destructors they might still use
  std::_Exit(0);
}

void showError(App& app, const std::string& title, const std::string& text) {
  if (app.dialogs) app.dialogs->showError(title, text);
}

}  // namespace tavro
