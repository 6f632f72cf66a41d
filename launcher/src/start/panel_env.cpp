/*
 * Wires the panel to the launcher through callbacks that read the launcher when called, so a page
 * shows the settings, card and catalog of that moment. PanelParts is built first, since the
 * environment keeps pointers into it. Both it and the Launcher must outlive the PanelEnv.
 */
#include "start/panel_env.hpp"

#include "chat/printers.hpp"
#include "services/clients.hpp"

namespace tavro {

PanelParts::PanelParts(Launcher& l)
    : prompts(l.app.p,
              [&l] {
                // Held in a local so the settings stay alive for the whole call, even if a reload
                // replaces them meanwhile.
                auto cfg = l.app.config();
                return modelsPrompt(l.models.catalogs.catalog(), [&l](const CatalogFile& f) { return l.models.files.hasFile(f); },
                                    *cfg);
              }),
      models({l.app, l.models, l.downloads, [&l] { return l.card.snapshot(); }}) {}

PanelEnv panelEnv(Launcher& l, PanelParts& parts) {
  App& app = l.app;
  PanelEnv env{app, &parts.prompts,
               [&l] { return l.models.queue.refreshChatModels(); },
               [&l] {
                 // One snapshot, so memory used, total and load come from the same reading.
                 Live s = l.live.snapshot();
                 return gpuHealth(l.health,
                                  {*l.app.gpuSys, *l.app.clock, l.card.snapshot(), s.VramUsed, s.VramTotal, s.GPUUtil});
               }};
  env.settings.reload = [&l] { return reloadConfig(l); };
  env.settings.restart = [&l] { restart(l); };
  env.settings.applyModels = [&l] { l.models.queue.applyModels(); };
  env.settings.card = [&l] { return l.card.snapshot(); };
  env.settings.catalog = [&l] { return l.models.catalogs.catalog(); };
  env.models = &parts.models;
  // Filled by position: the order must follow the fields' declaration.
  env.parts = {&l.card, &l.live, &l.gamePause, &l.downloads, &l.learning,
               [&l] { return l.models.queue.queuedCount(); },
               [&l](const Config& c) { return currentLocalModel(l, c); }};
  // These run on the caller's thread. startAll returns at once if busy is held; the other three
  // wait for it.
  env.actions.startAll = [&l] { startAll(l); };
  env.actions.stopAll = [&l] { stopAll(l); };
  env.actions.restart = [&l] { restart(l); };
  env.actions.repair = [&l] { repair(l); };
  env.actions.updateLLM = [&l](const JobBoard::Progress& p, const CancelToken& quit) {
    return l.models.updates.UpdateOllama(p, &quit);
  };
  env.actions.updateModels = [&l](const JobBoard::Progress& p, const CancelToken& quit) {
    return l.models.updates.UpdateComfyModels(p, &quit);
  };
  env.actions.addFromHF = [&l](const std::string& link) { return l.models.custom.AddFromHF(link); };
  env.actions.sendPrinterValves = [&app] {
    auto cfg = app.config();
    auto c = webuiClient(app.endpoints().openwebui, *cfg);
    Error unread;
    json valves = toolPrinterValves(app.p, *cfg, slicers(false), &unread);
    // the printers page shows the file's own error; the log says the chat kept its printers
    if (unread) app.log.printf("printer valves: %v (the chat keeps the printers it has)", unread);
    // The client's error is checked before c.value is used, and only after an unreadable printers
    // file has been logged.
    Error e = c.err ? c.err : pushPrinterValves(c.value, app.p, valves);
    if (e) app.log.printf("printer valves: %v", e);
  };
  return env;
}

}  // namespace tavro
