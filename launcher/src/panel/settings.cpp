#include "panel/settings.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include "chat/system_prompt.hpp"
#include "core/autostart.hpp"
#include "hardware/tune.hpp"
#include "models/files.hpp"
#include "panel/panel.hpp"
#include "panel/schema.hpp"
#include "services/chatadmin.hpp"
#include "services/cmdlines.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/netif.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

namespace S = settings;

// Loopback names and addresses; an empty host listens everywhere and so is not one.
bool loopbackHost(const std::string& host) {
  std::string h = lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  beast::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  return !ec && a.is_loopback();
}

const Error& errNotLocal() {
  static const Error e = Error::sentinel("not local");
  return e;
}

// The checks of a save, in the order users meet them; the first failure is the answer. The
// ports are checked on the merged values, so a bad stored port is mended before anything else
// is saved (the start would refuse it); a number or the reserve only when the save changes it,
// so a value set by hand on no page never blocks the pages' saves.
Error checkSave(const EnvMap& merged, const EnvMap& changes) {
  std::vector<int64_t> ports;
  for (const SettingRow& row : settingRows()) {
    if (row.kind != SettingKind::Port) continue;
    std::string v = textIn(merged, row.key);
    if (!settingValueReads(row, v))
      return Error::make(format(T("Порт %s должен быть числом %d–%d"), row.key, row.min, row.max));
    ports.push_back(v.empty() ? *readWholeNumber(row.def) : *readWholeNumber(v));
  }
  if (std::set<int64_t>(ports.begin(), ports.end()).size() != ports.size())
    return Error::make(T("Порты должны быть разными"));
  for (const SettingRow& row : settingRows()) {
    if (row.kind != SettingKind::Number || !changes.count(std::string(row.key))) continue;
    if (!settingValueReads(row, textIn(merged, row.key)))
      return Error::make(format(T("%s: нужно целое число больше нуля"), row.key));
  }
  if (changes.count(std::string(S::ComfyuiReserveVramGb.key)) &&
      !settingValueReads(*settingRow(S::ComfyuiReserveVramGb.key), textIn(merged, S::ComfyuiReserveVramGb)))
    return Error::make(T("Запас видеопамяти: число в ГБ или пусто"));
  return {};
}

// The checks of each changed value that the start and the readers make: one rule per kind.
Error checkChanges(const EnvMap& changes) {
  for (auto& [k, v] : changes)
    if (Error e = checkSetting(k, v)) return e;
  return {};
}

void runDetached(const std::function<void()>& fn) {
  if (fn) platform::guardedThread(fn).detach();
}

}  // namespace

EnvMap settingsValues(const Paths& p) {
  EnvMap out;
  for (const fs::path* f : {&p.SettingsExample, &p.Settings})
    for (auto& [k, v] : readEnvFile(*f).value) out[k] = v;  // a failed read keeps what it read
  return out;
}

bool liveKey(const std::string& key) {
  static const std::set<std::string_view> keys{
      S::EditQuality.key,  S::VideoModel.key,  S::VideoRes.key,       S::GpuPause.key,      S::HfToken.key,
      S::CivitaiToken.key, S::PromptEnhancer.key, S::Thinking.key,    S::AutoOpenSlicer.key, S::StartOnLaunch.key,
      S::PcConfirm.key,    S::StlMaxFaces.key, S::ImageSteps.key,     S::MeshNumChunks.key, S::ImageModel.key,
      S::LocalModel.key,   S::StyleTags.key,   S::ModelsAdded.key,    S::ModelsRemoved.key, S::CloudMemory.key};
  return keys.count(key) > 0;
}

// What only the PC's own user may change: what the PC runs and from where (the update address,
// ComfyUI's command line, the model folders) and the keys that open the chat as its first administrator.
const std::array<std::string_view, 6> localOnlyKeys{S::ModelsDir.key,         S::ExtraModelsDirs.key,
                                                    S::ComfyuiArgs.key,       S::UpdateUrl.key,
                                                    S::ChatAdminPassword.key, S::TavroAdminToken.key};

SaveOutcome saveSettings(App& app, const SettingsHooks& hooks, const std::map<std::string, std::string>& posted,
                         bool local) {
  auto refuse = [](Error e) {
    return SaveOutcome{false, e, e.is(errNotLocal()) ? 403 : 400};
  };
  std::map<std::string, std::string> values;
  // every key and value is checked before anything changes, the autostart entry included
  for (auto& [k, raw] : posted) {
    // keys beginning with "_" are never written: only their value is checked; the raw value, so a
    // line break at either end is refused rather than trimmed away
    if (Error e = checkSettingText(k.empty() || k[0] != '_' ? k : "_", raw)) return refuse(e);
    values[k] = trim(raw);
  }
  if (auto it = values.find("_autostart"); it != values.end() && local) {
    bool want = lower(it->second) == "true";
    bool now = hooks.autostartEnabled ? hooks.autostartEnabled() : autostartEnabled();
    if (want != now) {
      Error e = hooks.setAutostart ? hooks.setAutostart(want) : setAutostart(want);
      if (e) return refuse(Error::make(T("Автозапуск: ") + e.message()));
    }
  }

  // read, compare, write and swap under the one settings lock, so concurrent savers keep each other's changes
  std::lock_guard lock(settingsLock());
  EnvMap current = settingsValues(app.p), changes;
  for (auto& [k, v] : values)
    if (!k.empty() && k[0] != '_' && v != textIn(current, k)) changes[k] = v;
  auto changed = [&](std::string_view key) { return changes.count(std::string(key)) > 0; };
  if (!local && std::any_of(localOnlyKeys.begin(), localOnlyKeys.end(), changed))
    return refuse(Error::wrapped(T("Это можно сделать только на компьютере, где работает студия"), errNotLocal()));
  EnvMap merged = current;
  for (auto& [k, v] : changes) merged[k] = v;
  if (Error e = checkSave(merged, changes)) return refuse(e);
  if (Error e = checkChanges(changes)) return refuse(e);
  if (changed(S::ChatAdminPassword.key))
    if (Error e = checkChatAdminPassword(textIn(changes, S::ChatAdminPassword))) return refuse(e);
  // never open the studio to the network without sign-in
  if ((changed(S::BindHost.key) || changed(S::WebuiAuth.key)) && !loopbackHost(textIn(merged, S::BindHost)) &&
      !onUnlessOff(textIn(merged, S::WebuiAuth)))
    return refuse(Error::make(T("Студию можно открыть для сети только со входом по паролю: включите «Вход по паролю» "
                                "или выберите «Только этот компьютер»")));
  if (changes.empty()) return {};
  bool restart = std::any_of(changes.begin(), changes.end(),
                             [](auto& kv) { return !liveKey(kv.first) && kv.first != S::Language.key; });
  if (restart && app.currentPhase() == phaseBusy)
    return refuse(Error::make(T("Подождите, идёт установка или запуск")));
  if (Error e = writeSettings(app.p.Settings, changes)) return refuse(e);
  if (hooks.reload) {
    (void)hooks.reload();
  } else if (auto cfg = loadConfig(app.p); !cfg.err) {
    app.setConfig(cfg.value);
  }
  // the chosen folder's disk is known from now on, before any file is placed there
  if (changed(S::ModelsDir.key))
    if (auto saved = loadConfig(app.p); !saved.err) noteModelsFolder(app.p, *saved.value, false);
  if (changed(S::Language.key)) {
    setLang(textIn(changes, S::Language));
    app.log.printf("language: %s", uiLang());
    app.post();
  }
  Phase ph = app.currentPhase();
  if (restart && (ph == phaseRunning || ph == phaseError)) {
    runDetached(hooks.restart);
    return {true, {}, 200};
  }
  if (ph == phaseRunning) runDetached(hooks.applyModels);
  return {};
}

namespace {

SchemaInputs schemaInputs(Panel& panel, const EnvMap& values) {
  App& app = panel.env.app;
  const SettingsHooks& h = panel.env.settings;
  auto cfg = app.config();
  SchemaInputs in;
  in.values = values;
  in.effective = cfg->values();
  if (h.card) in.card = h.card();
  in.ramMB = h.totalRAM ? h.totalRAM() : totalRAMMB(*app.gpuSys);
  in.videos = (h.catalog ? h.catalog() : loadCatalog(app.p, app.log)).Video;
  std::tie(in.openRouter, in.openRouterLoading) = h.openRouter ? h.openRouter() : openRouterModels();
  in.xai = h.xai ? h.xai(textIn(values, S::XaiApiKey)) : xaiModelList(textIn(values, S::XaiApiKey));
  if (h.job) std::tie(in.jobName, in.jobText) = h.job();
  if (h.pendingUpdate) in.pendingUpdate = h.pendingUpdate();
  in.version = app.version();
  in.lanURL = lanURL(*cfg);
  in.promptSource = systemPromptSource(app.p);
  in.defaultModelDir = app.p.DefaultModel.string();
  in.chatPasswordKept = chatPasswordKept(app.p, *cfg);
  in.xaiConsole = cloudAPI().xaiConsole;
  in.openRouterSite = cloudAPI().openRouterSite;
  return in;
}

// The posted {"values": {key: text}}; a missing "values" is an empty save.
Error postedValues(const json& body, std::map<std::string, std::string>& out) {
  if (!body.is_object()) return Error::make(T("нужен объект JSON с ключом «values»"));
  const json* v = jfind(body, "values", Keys::anyCase);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Error::make(T("«values»: нужен объект из текстов"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return Error::make(T("«values»: нужен объект из текстов"));
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

}  // namespace

void apiSettings(Panel& panel, const PanelRequest& r, Response& w) {
  access a = panel.who(r);
  if (!a.admin()) {
    refuseCaller(w, a, 403, T("нужны права администратора"));
    return;
  }
  App& app = panel.env.app;
  const SettingsHooks& h = panel.env.settings;
  if (r.msg.method() == http::verb::get) {
    EnvMap values = settingsValues(app.p);
    values["_autostart"] = (h.autostartEnabled ? h.autostartEnabled() : autostartEnabled()) ? "True" : "False";
    ojson pages = pagesJSON(settingsPages(schemaInputs(panel, values)));
    bool pending = (h.openRouter ? h.openRouter() : openRouterModels()).second;
    ojson vals = ojson::object();
    for (auto& [k, v] : values) vals[k] = v;
    // the first administrator's password and key open more than any other account may: only the
    // PC's own user sees them
    if (!a.local)
      for (auto key : {S::ChatAdminPassword.key, S::TavroAdminToken.key})
        if (!textIn(values, key).empty()) vals[std::string(key)] = "";
    panelJSON(w, ojson{{"pages", std::move(pages)}, {"values", std::move(vals)}, {"local", a.local},
                       {"pending", pending}});
    return;
  }
  json body;
  if (Error e = readJSON(r, body)) {
    panelErr(w, 400, e.message());
    return;
  }
  std::map<std::string, std::string> values;
  if (Error e = postedValues(body, values)) {
    panelErr(w, 400, e.message());
    return;
  }
  SaveOutcome out = saveSettings(app, h, values, a.local);
  if (out.err) {
    panelErr(w, out.status, out.err.message());
    return;
  }
  panelJSON(w, json{{"ok", true}, {"restart", out.restart}});
}

}  // namespace tavro
