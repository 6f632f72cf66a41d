// The action route behind the panel's buttons.
#include <thread>

#include "chat/providers.hpp"
#include "models/files.hpp"
#include "panel/panel.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"

namespace tavro {

namespace {

// Runs a hook on a thread of its own, so the request that asked for it never waits for the result.
// An empty hook is skipped without a word, and the caller gets the same answer as if it had run.
void detached(const std::function<void()>& fn) {
  if (fn) platform::guardedThread(fn).detach();
}

// The folder with every missing parent, each made 0755 (whatever the umask would give).
void makeFolder(const fs::path& dir) {
  // The path grows part by part, so for /a/b/c it tries /, /a, /a/b and /a/b/c in turn. Folders
  // already there keep their mode. The first failure ends the walk and is not reported.
  std::error_code ec;
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (fs::exists(at, ec)) continue;
    if (!fs::create_directory(at, ec) || ec) return;
    // Creating a folder is subject to the umask: 077 would leave 0700. Replacing the mode
    // afterwards gives 0755 either way.
    fs::permissions(at, fs::perms(0755), fs::perm_options::replace, ec);
  }
}

}  // namespace

// What an action asks; a member missing or of another kind is the empty text.
struct actionBody {
  // op picks the branch. Only open, slicer and gpu-pause read arg, only the two key checks read
  // key, and only hf_add reads link.
  std::string op, arg, key, link;
};

static auto fieldsOf(JsonOf<actionBody>) {
  using B = actionBody;
  return std::tuple{jfield("op", &B::op), jfield("arg", &B::arg), jfield("key", &B::key), jfield("link", &B::link)};
}

// Checks the caller, reads the body, then runs the one branch that op names. Slow work is mostly
// handed to a thread or a job, so a good answer there means it was started, not that it succeeded.
void Panel::apiAction(const PanelRequest& r, Response& w) {
  App& app = env.app;
  access a = who(r);
  // the body is parsed only for a caller who may act
  if (!a.admin()) {
    refuseCaller(w, a, 403, T("нужны права администратора"));
    return;
  }
  json body;
  if (Error e = readJSON(r, body)) {
    panelErr(w, 400, e.message());
    return;
  }
  auto in = jrecord<actionBody>(body, Keys::anyCase);
  std::string op = in.op, arg = in.arg, key = in.key, link = in.link;
  // The short form carries its argument in op: "open:logs" becomes op "open" with arg "logs",
  // replacing any arg sent beside it. Position 0 makes rfind match at the start only.
  if (op.rfind("open:", 0) == 0) {
    arg = op.substr(5);
    op = "open";
  }
  const std::string notLocal = T("Это можно сделать только на компьютере, где работает студия");
  auto ok = [&](const std::string& msg) { panelJSON(w, json{{"ok", true}, {"msg", msg}}); };
  const ActionHooks& h = env.actions;
  platform::Desktop& desktop = env.desktop ? *env.desktop : platform::systemDesktop();
  Updates& updates = env.updates ? *env.updates : noUpdates();
  auto cfg = app.config();

  if (op == "start" || op == "stop" || op == "restart" || op == "repair") {
    detached(op == "start" ? h.startAll : op == "stop" ? h.stopAll : op == "restart" ? h.restart : h.repair);
    ok(op == "repair" ? T("Проверяю установку…") : "");
  } else if (op == "exit") {
    if (!a.local) return panelErr(w, 403, notLocal);
    ok("");
    // the answer goes out first; the hook hands the exit to the GUI thread
    r.afterAnswer = [&app] {
      if (app.onExit) app.onExit();
    };
  } else if (op == "open") {
    // The window appears on the machine running the studio, so a remote admin is refused.
    if (!a.local) return panelErr(w, 403, notLocal);
    fs::path folder;
    std::string target;
    // the chat opens through the panel (its own port lets in only what the panel passed)
    if (arg == "webui") target = app.signInURL ? app.signInURL("/") : panelURL(*cfg);
    else if (arg == "comfyui") target = app.endpoints().comfyui.base();
    else if (arg == "printers") target = (app.p.Root / "config" / "printers.json").string();
    else if (arg == "models") folder = resolveModelsDir(app.p, cfg->get(settings::ModelsDir));
    else if (arg == "outputs") folder = app.p.Outputs;
    else if (arg == "logs") folder = app.p.Logs;
    else if (arg == "root") folder = app.p.Root;
    else if (arg == "prints") folder = app.p.Data / "prints";
    else return panelErr(w, 400, "open");
    // Only the folder choices are created when missing; addresses and the printers file went
    // straight into target.
    if (!folder.empty()) {
      makeFolder(folder);
      target = folder.string();
    }
    if (Error e = desktop.open(target)) app.log.printf("open %s: %v", arg, e);  // not the caller's to see
    ok("");
  } else if (op == "models_disk") {
    // the disk at the chosen folder now is the one she means (a new disk at the same place)
    noteModelsFolder(app.p, *cfg, true);
    app.post();
    ok("");
  } else if (op == "slicer") {
    auto list = h.slicers ? h.slicers(false) : slicers(false);
    auto it = std::find_if(list.begin(), list.end(), [&](const Slicer& s) { return s.ID == arg; });
    if (it == list.end()) return panelErr(w, 400, "slicer");
    // A slicer without an executable is answered with its URL before the local check, so remote
    // callers get it too.
    if (it->Exe.empty()) return panelJSON(w, json{{"ok", true}, {"url", it->URL}});
    if (!a.local) return panelErr(w, 403, notLocal);
    if (Error e = desktop.launch(it->Exe)) app.log.printf("slicer %s: %v", it->ID, e);
    ok("");
  } else if (op == "update") {
    if (!updates.pendingUpdate(app.version())) return panelErr(w, 409, T("Обновлений нет"));
    if (!a.local) return panelErr(w, 403, notLocal);
    // The thread outlives this call, so it holds references to app and updates and nothing from
    // the request. A failed start reaches only the log.
    platform::guardedThread([&app, &updates] {
      if (Error e = updates.startUpdate()) app.log.printf("update: %v", e);
    }).detach();
    ok(T("Скачиваю обновление — программа перезапустится"));
  } else if (op == "app_update") {
    if (!a.local) return panelErr(w, 403, notLocal);
    // This check runs within the request and has three outcomes: an error gives 502, a found
    // release is returned, and neither means the version is current.
    auto rel = updates.refreshUpdate(app.version());
    if (rel.err) return panelErr(w, 502, T("не удалось проверить обновления: ") + rel.err.message());
    if (rel.value) return panelJSON(w, ojson{{"ok", true}, {"update", *rel.value}});
    ok(format(T("Tavro Studio %s — последняя версия"), app.version()));
  } else if (op == "check_or" || op == "check_xai") {
    bool orouter = op == "check_or";
    // A key sent with the request wins over the saved one, so it can be tried before it is stored.
    std::string k = !key.empty() ? key : cfg->get(orouter ? settings::OpenrouterApiKey : settings::XaiApiKey);
    if (k.empty()) return panelErr(w, 400, T("Сначала введите ключ"));
    const auto& check = orouter ? h.openRouterKeyInfo : h.xaiKeyInfo;
    ok(check ? check(k) : orouter ? openRouterKeyInfo(k) : xaiKeyInfo(k));
  } else if (op == "gpu-pause") {
    // Anything but exactly "on", an empty arg included, switches the pause off.
    bool on = arg == "on";
    // The hook comes first, then the game pause with a callback for saving settings, and with
    // neither the setting is simply saved.
    Error e = h.setGPUPause      ? h.setGPUPause(on)
              : env.parts.gamePause ? env.parts.gamePause->switchOn(
                                          on, [&app](const std::string& k, const std::string& v) { return saveSetting(app, k, v); },
                                          app.log)
                                    : saveSetting(app, settings::GpuPause, on);
    if (e) return panelErr(w, 500, e.message());
    ok(on ? T("Пауза во время игр включена") : T("Пауза во время игр выключена"));
  } else if (op == "update_llm" || op == "update_models") {
    const ActionHooks::JobWork& work = op == "update_llm" ? h.updateLLM : h.updateModels;
    CancelToken* quit = &app.quitToken;
    // The job takes its own copy of the hook and a pointer to the app's quit token. A missing hook
    // fails inside the job, while 409 reports an error from runJob itself.
    Error e = jobs.runJob(op == "update_llm" ? "llm" : "models", [work, quit](const JobBoard::Progress& p) {
      if (!work) return Result<std::string>{{}, Error::make(T("нет в этой сборке"))};
      return work(p, *quit);
    });
    if (e) return panelErr(w, 409, e.message());
    ok("");
  } else if (op == "hf_add") {
    if (!h.addFromHF) return panelErr(w, 400, T("Не добавлено: ") + T("нет в этой сборке"));
    auto res = h.addFromHF(link);
    if (res.err) return panelErr(w, 400, T("Не добавлено: ") + res.err.message());
    ok(res.value);
  } else if (op == "slicers_rescan") {
    // The rescan finishes before the valves hook is started.
    if (h.slicers) h.slicers(true);
    else slicers(true);
    detached(h.sendPrinterValves);
    ok("");
  } else {
    panelErr(w, 400, "op");
  }
}

}  // namespace tavro
