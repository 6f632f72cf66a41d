#pragma once
// The settings route: the pages with the stored values, and saving changed values
// into settings.env with their effect (live keys, the language, or a restart).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/providers.hpp"
#include "core/app.hpp"
#include "core/catalog.hpp"
#include "hardware/card.hpp"
#include "panel/http.hpp"
#include "tavro/error.hpp"

namespace tavro {

// What the settings route takes from the launcher around the panel; an empty
// function falls back to the plain form named beside it.
struct SettingsHooks {
  std::function<Error()> reload;           // reloadConfig (else: the files loaded and swapped in)
  std::function<void()> restart;           // stopAll, then startAll; run on a thread of its own
  std::function<void()> applyModels;       // run on a thread of its own
  std::function<bool()> autostartEnabled;  // (else: the system's entry)
  std::function<Error(bool)> setAutostart;
  std::function<CardInfo()> card;  // (else: no card detected)
  std::function<Catalog()> catalog;
  std::function<std::pair<std::string, std::string>()> job;  // the background job's name and text
  std::function<std::string()> pendingUpdate;                 // its version, "" for none
  std::function<int64_t()> totalRAM;
  std::function<std::pair<std::optional<std::vector<orModel>>, bool>()> openRouter;
  std::function<std::vector<xaiModel>(const std::string& key)> xai;
};

// settings.example.env overlaid key by key by settings.env (versions.env takes no part).
EnvMap settingsValues(const Paths& p);

// The keys whose change needs no restart of the services.
bool liveKey(const std::string& key);

struct SaveOutcome {
  bool restart = false;
  Error err;
  int status = 200;  // of the refusal: 400, or 403 for a right the caller lacks
};
// Checks, writes and applies the posted values; local: the caller sits at the studio's PC.
SaveOutcome saveSettings(App& app, const SettingsHooks& hooks, const std::map<std::string, std::string>& values,
                         bool local);

class Panel;
// GET and POST /_tavro/api/settings, for administrators.
void apiSettings(Panel& panel, const PanelRequest& r, Response& w);

}  // namespace tavro
