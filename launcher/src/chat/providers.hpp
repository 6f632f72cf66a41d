#pragma once
// The cloud providers the chat offers (xAI, OpenRouter): model lists, key checks,
// availability with its caches, and the choice of the chat preset new chats get.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "services/webui_env.hpp"
#include "tavro/clock.hpp"

namespace tavro {

class HttpClient;

// Where the providers answer and how they are reached: one place, so tests put loopback fakes in.
struct CloudAPI {
  std::string xai = xaiAPIBase;                // paths begin /v1 below it
  std::string openRouter = openRouterAPIBase;  // paths begin /api/v1 below it
  std::string xaiConsole = "console.x.ai";
  std::string openRouterSite = "openrouter.ai";
  HttpClient* http = nullptr;  // nullptr: the libcurl client
  Clock* clock = &systemClock();
};
CloudAPI& cloudAPI();

// A cloud provider's check: usable, the model to use, or the reason why not.
struct xaiState {
  bool OK = false;
  std::string Model, Err;
};

// xAI
struct xaiModel {
  std::string ID;
  bool Vision = false;
};
Result<std::vector<xaiModel>> xaiModels(const std::string& key);
std::string pickGrok(const std::vector<xaiModel>& list);
std::string xaiKeyInfo(const std::string& key);
// The cached list for the key; a new key starts loading it in the background, and so does
// the next call after a failed load (an error answer is never kept as an empty list).
std::vector<xaiModel> xaiModelList(const std::string& key);
xaiState xaiResolve(const std::string& key, const std::string& wantedModel);
// Forgets the availability checks of both providers (a start checks afresh).
void xaiForget();

// OpenRouter
struct orModel {
  std::string ID;
  double In = 0, Out = 0;  // dollars per million tokens
  std::string Provider;
  bool Recommended = false;
};
// The list (none until a fetch succeeded) and whether a fetch runs; starts one when due.
std::pair<std::optional<std::vector<orModel>>, bool> openRouterModels();
// A price per million tokens as the pages show it ("$0.15"); a negative one (OpenRouter lists its
// router at "-1": the price varies) or one that is no finite number is no price and says so.
std::string priceText(double perMillion);
std::optional<std::vector<orModel>> fetchOpenRouterModels();
std::string openRouterKeyInfo(const std::string& key);
xaiState orResolve(const std::string& key);

// Which cloud models are usable and which chat preset new chats get; localModel:
// the Ollama tag in force (empty: no local model).
// foreign: the presets another account holds under the studio's ids, which are no one's default
cloudModels cloud(const Config& cfg, const std::string& localModel, const std::set<std::string>& foreign = {});

}  // namespace tavro
