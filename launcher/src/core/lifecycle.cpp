/*
 * Runs the start, stop, restart and repair sequences of the services, reloads the settings, and
 * holds the small dialog and autostart helpers. A start and a stop both hold app.busy for their
 * whole length: startAll gives up when it is taken, while stopAll waits for it. A start goes from
 * settings through installation and port check to the services and the chat's set-up, and reaches
 * the running phase only if no fatal step fails. The service list is started front to back and
 * stopped back to front.
 */
#include <unistd.h>

#include "core/app.hpp"
#include "core/entry.hpp"
#include "core/ports.hpp"
#include "core/seams.hpp"
#include "core/service.hpp"
#include "core/state.hpp"
#include "core/watchdog.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/autostart.hpp"

namespace tavro {

namespace {

// The start sequence up to the running phase; a failure ends it in the error phase.
void startSteps(App& app) {
  if (Error e = reloadConfig(app)) {
    app.fail(e.message());
    return;
  }
  xaiForget();
  app.setPhase(phaseBusy, T("подготовка"));
  clearQueue(app);
  if (!installed(app)) app.setStep(T("первая установка — это надолго (~40 ГБ)"));
  if (Error e = Setup(app)) {
    blockDownloads(app, e);
    app.fail(e.message());
    return;
  }
  app.setStep(T("проверка портов"));
  if (Error e = checkPorts(app)) {
    app.fail(e.message());
    return;
  }
  // Built anew after the port check, since that may have moved ports and the list reloadConfig
  // made predates it.
  app.setServices(buildServices(app));
  auto svcs = app.services();
  auto start = [&](Service& s) {
    app.setStep(T("запуск ") + s.Name);
    Error e = s.Start(app.p.Logs);
    if (e) app.fail(e.message());
    return !e;
  };
  // The first service starts alone, ahead of the model pull that needs it; the others wait until
  // SetupRest has placed Open WebUI and the model files.
  if (svcs->empty() || !start(*svcs->front())) return;
  // The one step whose failure does not end the start: it is logged and shown, and the sequence
  // goes on without the local model.
  if (Error e = PullOllamaModels(app)) {
    app.log.printf("ollama pull: %v", e);
    showError(app, T("Локальная LLM не скачалась"),
              e.message() + T("\n\nОблачная модель и 3D работают. Повторите через «Проверить и обновить установку»."));
  }
  if (Error e = SetupRest(app)) {
    blockDownloads(app, e);
    app.fail(e.message());
    return;
  }
  // Begins at 1 because service 0 already runs. A failed start ends the sequence here without
  // stopping the services started before it.
  for (size_t i = 1; i < svcs->size(); ++i)
    if (!start(*(*svcs)[i])) return;
  app.setStep(T("настройка Open WebUI"));
  if (Error e = Bootstrap(app)) {
    app.fail(e.message());
    return;
  }
  app.setPhase(phaseRunning, "");
  app.log.line("running");
}

std::string programFile() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

const char* const autostartName = "Tavro Studio";

}  // namespace

void startAll(App& app) {
  std::unique_lock b(app.busy, std::try_to_lock);
  if (!b.owns_lock()) return;  // a start, stop or update is under way
  startSteps(app);
}

// Waits for a start under way to finish rather than interrupting it, then takes the service list,
// so it stops the list that start built.
void stopAll(App& app) {
  std::lock_guard b(app.busy);
  app.setPhase(phaseBusy, T("остановка"));
  auto svcs = app.services();
  for (auto it = svcs->rbegin(); it != svcs->rend(); ++it) (*it)->Stop();
  clearQueue(app);
  app.setPhase(phaseStopped, "");
}

// The lock is released between the two halves; if another caller takes it in that gap, startAll
// returns at once.
void restart(App& app) {
  stopAll(app);
  startAll(app);
}

void repair(App& app) {
  stopAll(app);
  // the next installation run reinstalls ComfyUI's dependencies and Open WebUI
  updateState(app.p, [](State& s) {
    s.m.erase("comfyui_deps");
    s.m.erase("openwebui");
  });
  startAll(app);
}

// On a load error the settings in force stay as they are.
Error reloadConfig(App& app) {
  auto cfg = loadConfig(app.p);
  if (cfg.err) return cfg.err;
  auto svcs = app.services();
  bool anyRunning = false;
  for (auto& s : *svcs) anyRunning = anyRunning || s->Running();
  auto next = std::make_shared<Config>(*cfg.value);
  // running services keep the ports moved at their start
  if (anyRunning)
    for (auto& [k, v] : *app.ports()) next->values[k] = v;
  // A new object is swapped in, not edited in place, so code still holding the previous settings
  // keeps a consistent copy.
  app.setConfig(std::move(next));
  // While a service runs its object must stay in the list, as stopAll reaches it only from there.
  if (!anyRunning) app.setServices(buildServices(app));
  app.post();
  return {};
}

std::string firstLine(const std::string& text) {
  auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

void showInfo(App& app, const std::string& title, const std::string& text) {
  if (app.dialogs) app.dialogs->showInfo(title, text);
}

void showErrorWait(App& app, const std::string& title, const std::string& text) {
  if (app.dialogs) app.dialogs->showErrorWait(title, text);
}

// Without dialogs the answer is No, so nothing that needs consent goes ahead unasked.
bool confirm(App& app, const std::string& title, const std::string& text) {
  return app.dialogs && app.dialogs->confirm(title, text);
}

// Compares the whole registered command, so an entry that starts a copy of the program at another
// path reads as off.
bool autostartEnabled() {
  std::string exe = programFile();
  return !exe.empty() &&
         platform::autostartCommand(autostartName) == platform::autostartExec(exe, "--tray");
}

Error setAutostart(bool on) {
  std::string exe = programFile();
  // Only switching on needs the program's path; an entry can be removed without it.
  if (on && exe.empty()) return Error::make("autostart: the program's own path cannot be read");
  return platform::setAutostart(autostartName, exe, "--tray", on);
}

}  // namespace tavro
