// The start and stop sequences.
#include "chat/bootstrap.hpp"
#include "chat/learning.hpp"
#include "chat/providers.hpp"
#include "chat/suggestions.hpp"
#include "core/install_state.hpp"
#include "services/chatfiles.hpp"
#include "start/install_sequence.hpp"
#include "services/ports.hpp"
#include "services/toolenv.hpp"
#include "start/start.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/memory.hpp"

namespace tavro {

namespace {

// Holds model downloads back with an installation error (the installation lifts it).
void holdDownloads(Launcher& l, const Error& e) {
  l.install->blockDownloads(e);
  l.models.queue.blockDownloads(e);
}

// Loads the settings; the holder of busy also rebuilds the records and endpoints while nothing
// the launcher started runs. Anyone else would swap them under a start or stop that is using
// them: the start would go on with records no stop or watchdog sees.
Error loadSettings(Launcher& l, bool holdsBusy) {
  App& app = l.app;
  auto cfg = loadConfig(app.p, &app.log);
  if (cfg.err) return cfg.err;
  app.setConfig(cfg.value);
  bool anyRunning = false;
  for (auto& s : l.started.launched(app)) anyRunning = anyRunning || s->Running();
  // running services keep the endpoints (and so the ports moved) of their start
  if (holdsBusy && !anyRunning) {
    app.setEndpoints(Endpoints::of(*cfg.value));
    app.setServices(buildServices(l));
  }
  app.post();
  return {};
}

// A service this start brought up that has ended or fallen silent since: what a later step's failure
// (the chat stopped with its Redis, a provisioning with no answer) comes from.
Error lostSince(App& app, const std::vector<std::shared_ptr<Service>>& started) {
  for (auto& s : started) {
    if (!s->Running())
      return errorf(T("%s завершился при запуске:\n%s"), s->Name, readLastLines(app.p.Logs / (s->Name + ".log"), 6));
    if (s->watchAnswers && !s->Answers()) return Error::make(loseSilent(app, *s));
  }
  return {};
}

// The start sequence up to the running phase; a failure ends it in the error phase.
void startSteps(Launcher& l) {
  App& app = l.app;
  if (Error e = loadSettings(l, true)) {
    app.fail(e.message());
    return;
  }
  xaiForget();
  app.chatSealed = false;  // checked again once the chat server is up
  app.setPhase(phaseBusy, T("подготовка"));
  clearQueue(app.p.Data);
  if (!l.install->installed()) app.setStep(T("первая установка — это надолго (~40 ГБ)"));
  if (Error e = l.install->setup()) {
    holdDownloads(l, e);
    app.fail(e.message());
    return;
  }
  app.setStep(T("проверка портов"));
  auto at = checkPorts(app.p, *app.config(), app.selfPid, app.log);
  if (at.err) {
    app.fail(at.err.message());
    return;
  }
  // the ports moved for this run live in the endpoints only; the settings keep what the user set
  app.setEndpoints(at.value);
  app.setServices(buildServices(l));
  auto svcs = app.services();
  std::vector<std::shared_ptr<Service>> up;
  // a failure said by what caused it: a service started before that has ended or gone silent
  auto failed = [&](const Error& e) {
    Error cause = lostSince(app, up);
    app.fail((cause ? cause : e).message());
  };
  auto start = [&](const std::shared_ptr<Service>& s) {
    app.setStep(T("запуск ") + s->Name);
    l.started.note(s);
    Error e = s->Start(app.p.Logs);
    if (e) failed(e);
    else up.push_back(s);
    return !e;
  };
  if (svcs->empty() || !start(svcs->front())) return;
  if (Error e = l.provision->pullOllamaModels()) {
    app.log.printf("ollama pull: %v", e);
    showError(app, T("Локальная LLM не скачалась"),
              e.message() + T("\n\nОблачная модель и 3D работают. Повторите через «Проверить и обновить установку»."));
  }
  if (Error e = l.install->setupRest()) {
    holdDownloads(l, e);
    app.fail(e.message());
    return;
  }
  for (size_t i = 1; i < svcs->size(); ++i)
    if (!start((*svcs)[i])) return;
  app.setStep(T("настройка Open WebUI"));
  if (Error e = l.provision->bootstrap()) {
    failed(e);
    return;
  }
  app.setPhase(phaseRunning, "");
  app.log.line("running");
}

}  // namespace

Launcher::Launcher(App& a, LongJobs jobs)
    : app(a),
      gamePause(a.p.Data / "gpu_pause.json", *a.clock, [&a] { a.post(); }),
      downloads(*a.clock, [&a] { a.post(); }),
      models(a, downloads, card, {},
             {// the installation lifts the hold once its checks pass; with a test's own form in
              // its place the model manager keeps the hold itself
              .held = [this]() -> std::optional<std::string> {
                if (install == &installation) return installation.heldError();
                return std::nullopt;
              },
              .refreshChat = [this] { return provision->bootstrap(); }},
             [this] { ensureEmbedding(app, downloads); }),
      installation(a, card, downloads, started, [this](InstallState& st) { return models.setupModels(st); }),
      bootstrap(a, models, card, &learning, [this] {
        return suggestionsJSON(learnedSuggestions(app.p, *app.config(), models.catalogs.catalog(), app.log));
      }),
      install(jobs.install ? jobs.install : &installation),
      provision(jobs.provision ? jobs.provision : &bootstrap) {}

void refreshLearnedSuggestions(Launcher& l) {
  App& app = l.app;
  refreshSuggestions(app.endpoints().openwebui, app.p, *app.config(), [&] {
    return learnedSuggestions(app.p, *app.config(), l.models.catalogs.catalog(), app.log);
  }, app.log);
}

void startAll(Launcher& l) {
  std::unique_lock b(l.app.busy, std::try_to_lock);
  if (!b.owns_lock()) return;  // a start, stop or update is under way
  platform::largeBlocksApart();
  startSteps(l);
  // what the start held for a while (answers, catalogs, logs read) goes back to the system, and
  // the program's code it ran through is unmapped: what runs at rest maps its own pages again
  platform::releaseFreeMemory();
  platform::largeBlocksKept();
  platform::dropProgramPages();
}

void stopAll(Launcher& l) {
  App& app = l.app;
  std::lock_guard b(app.busy);
  app.setPhase(phaseBusy, T("остановка"));
  l.started.stopAll(app);
  clearQueue(app.p.Data);
  app.setPhase(phaseStopped, "");
}

void restart(Launcher& l) {
  stopAll(l);
  startAll(l);
}

void repair(Launcher& l) {
  stopAll(l);
  // the next installation run reinstalls ComfyUI's dependencies and Open WebUI; unrecorded, the
  // start would reinstall nothing and look repaired
  if (Error e = updateState(l.app.p, [](InstallState& s) {
        s.m.erase("comfyui_deps");
        s.m.erase("openwebui");
      })) {
    l.app.fail(e.message());
    return;
  }
  startAll(l);
}

Error reloadConfig(Launcher& l) {
  // a start, stop or update under way keeps its records; the next start builds them anew
  std::unique_lock b(l.app.busy, std::try_to_lock);
  return loadSettings(l, b.owns_lock());
}

}  // namespace tavro
