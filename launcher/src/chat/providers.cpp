/*
 * Asks xAI and OpenRouter about keys, models and balances, and chooses the cloud models and
 * default preset the chat gets. Answers are read through field tables into small records, where a
 * missing member keeps its default. Availability is remembered per key until xaiForget; the model
 * lists for the panel are fetched by background threads, and callers get what is there so far.
 * cloud() brings it together: it resolves each key, notes what is unavailable and walks the
 * preset's order of preference. Each store has its own mutex, which is never held during a
 * request.
 */
#include "chat/providers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tavro/fmt.hpp"
#include "tavro/http.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/strings.hpp"

namespace tavro {

// One instance for the process. Background threads read it without a lock, so addresses, client
// and clock must be set before the first request.
CloudAPI& cloudAPI() {
  static CloudAPI api;
  return api;
}

namespace {

using namespace std::chrono_literals;

// One GET with the key; the transport's error, or the answer as it came.
Result<HttpResponse> keyGet(const std::string& url, const std::string& key, std::chrono::milliseconds limit) {
  HttpRequest rq;
  rq.url = url;
  rq.timeout = limit;
  rq.headers["Authorization"] = "Bearer " + key;
  CloudAPI& api = cloudAPI();
  // A client set in CloudAPI takes the place of the plain httpDo. Any status comes back as an
  // answer, so callers must check it themselves.
  return api.http ? api.http->send(rq) : httpDo(rq);
}

// "429 Too Many Requests", or the bare code when it has no phrase.
std::string statusLine(long code) {
  std::string reason = httpReason(code);
  return std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

bool holds(const std::vector<std::string>& list, const std::string& want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

// Every element of a list counted, one that is no text as an empty name: a list of
// modalities that names none the launcher knows still says the model has some.
bool namesOf(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return true;
}

// The answers' records, as far as the launcher reads them.
struct apiError {
  std::string error, code;
};
// Used for both model lists; from the plain "/models" list only the id is read.
struct xaiEntry {
  std::string id;
  std::vector<std::string> input_modalities, output_modalities;
};
// A flag missing from the answer reads as not blocked.
struct xaiKey {
  bool api_key_blocked = false, api_key_disabled = false, team_blocked = false;
};
// Prices arrive as texts, per single token.
struct orPricing {
  std::string prompt, completion;
};
struct orArchitecture {
  std::vector<std::string> input_modalities;
};
// The optional architecture tells an entry without one from an entry that lists no inputs; the
// catalogue drops both.
struct orEntry {
  std::string id;
  orPricing pricing;
  std::vector<std::string> supported_parameters;
  std::optional<orArchitecture> architecture;
};
// No limit here means the answer gave none, and the key line then leaves it out.
struct orKey {
  double usage = 0;
  std::optional<double> limit;
};
// Optional, so that a missing figure is not mistaken for a balance of zero in orResolve.
struct orCredits {
  std::optional<double> total_credits, total_usage;
};

auto fieldsOf(JsonOf<apiError>) { return std::tuple{jfield("error", &apiError::error), jfield("code", &apiError::code)}; }
auto fieldsOf(JsonOf<xaiEntry>) {
  using E = xaiEntry;
  // The outputs use namesOf because xaiModels treats an empty list differently from one without
  // "text"; for the inputs only the presence of "image" matters.
  return std::tuple{jfield("id", &E::id), jfield("input_modalities", &E::input_modalities),
                    jfield("output_modalities", &E::output_modalities, namesOf)};
}
auto fieldsOf(JsonOf<xaiKey>) {
  using K = xaiKey;
  return std::tuple{jfield("api_key_blocked", &K::api_key_blocked), jfield("api_key_disabled", &K::api_key_disabled),
                    jfield("team_blocked", &K::team_blocked)};
}
auto fieldsOf(JsonOf<orPricing>) {
  return std::tuple{jfield("prompt", &orPricing::prompt), jfield("completion", &orPricing::completion)};
}
auto fieldsOf(JsonOf<orArchitecture>) { return std::tuple{jfield("input_modalities", &orArchitecture::input_modalities)}; }
auto fieldsOf(JsonOf<orEntry>) {
  using E = orEntry;
  return std::tuple{jfield("id", &E::id), jfield("pricing", &E::pricing),
                    jfield("supported_parameters", &E::supported_parameters), jfield("architecture", &E::architecture)};
}
auto fieldsOf(JsonOf<orKey>) { return std::tuple{jfield("usage", &orKey::usage), jfield("limit", &orKey::limit)}; }
auto fieldsOf(JsonOf<orCredits>) {
  return std::tuple{jfield("total_credits", &orCredits::total_credits), jfield("total_usage", &orCredits::total_usage)};
}

// Availability answers until the next start of the services.
std::mutex xaiMu, orMu, listMu, catMu;
// xaiMu guards xaiCache, whose keys are the key and model joined by "|"; orMu guards orCache,
// keyed by the key alone. listMu and catMu guard the two structs below.
std::map<std::string, xaiState> xaiCache, orCache;

// The list of the last key asked for. A failed fetch is marked apart, since an empty list can also
// be a true answer.
struct {
  std::string key;
  std::vector<xaiModel> list;
  bool loading = false, failed = false;
} xaiList;

// The list is none until a first fetch succeeds, and at is the time of the last good one. The
// steady clock keeps changes of the system time from aging it.
struct {
  std::optional<std::vector<orModel>> list;
  std::chrono::steady_clock::time_point at;
  bool loading = false;
} orCatalog;

}  // namespace

// xAI

Result<json> xaiGet(const std::string& key, const std::string& path, std::chrono::milliseconds limit) {
  auto r = keyGet(cloudAPI().xai + path, key, limit);
  if (r.err) return {json(), r.err};
  if (r.value.status == 200) {
    auto j = parseJSON(r.value.body, peerJSONValues);
    return {j.value, j.err};
  }
  auto j = parseJSON(r.value.body, peerJSONValues);
  std::string msg;
  // Either text may be missing, and trim removes the blank left over. With neither, the status
  // line stands in: "HTTP 429: 429 Too Many Requests".
  if (apiError e; !j.err && jtake(j.value, e)) msg = trim(e.error + " " + e.code, " \t\r\n");
  if (msg.empty()) msg = statusLine(r.value.status);
  return {json(), errorf("HTTP %d: %s", r.value.status, msg)};
}

// The first list tells what a model takes in and puts out. When it fails, is missing or is empty,
// the plain list is asked, and only that second error is reported, so a dead connection can take
// two timeouts of 15 s.
Result<std::vector<xaiModel>> xaiModels(const std::string& key) {
  std::vector<xaiModel> out;
  auto lm = xaiGet(key, "/language-models", 15s);
  const json* models = lm.err ? nullptr : jfind(lm.value, "models");
  if (models && models->is_array() && !models->empty()) {
    for (auto& m : *models) {
      xaiEntry e;
      if (!jtake(m, e)) continue;
      // A model that states no outputs is kept; one that states some without "text" is dropped.
      if (!e.output_modalities.empty() && !holds(e.output_modalities, "text")) continue;
      out.push_back({e.id, holds(e.input_modalities, "image")});
    }
  } else {
    auto all = xaiGet(key, "/models", 15s);
    if (all.err) return {{}, all.err};
    const json* data = jfind(all.value, "data");
    if (data && data->is_array())
      for (auto& m : *data) {
        std::string id = jrecord<xaiEntry>(m).id;
        // This path does not look at modalities, so image and video models are told by their
        // names.
        if (contains(id, "image") || contains(id, "imagine") || contains(id, "video")) continue;
        // Vision is assumed here; without it pickGrok would pass over the entry in its second
        // step.
        out.push_back({id, true});
      }
  }
  // Falling order puts "grok-4.3" before "grok-4", so the first match in pickGrok is the greatest
  // id.
  std::sort(out.begin(), out.end(), [](const xaiModel& a, const xaiModel& b) { return a.ID > b.ID; });
  return {out, {}};
}

// Takes the preferred id if it is there, then the first grok-4 model that sees images, then the
// first of the list. From grok-code, grok-4-mini and grok-4 with vision, the second step gives
// grok-4. An empty list gives an empty name.
std::string pickGrok(const std::vector<xaiModel>& list) {
  for (auto& m : list)
    if (m.ID == "grok-4.3") return m.ID;
  for (auto& m : list)
    if (m.Vision && m.ID.rfind("grok-4", 0) == 0 && !contains(m.ID, "code") && !contains(m.ID, "mini")) return m.ID;
  return list.empty() ? "" : list.front().ID;
}

std::string xaiKeyInfo(const std::string& key) {
  auto r = xaiGet(key, "/api-key", 15s);
  if (r.err) return T("Ключ не принят: ") + r.err.message();
  auto state = jrecord<xaiKey>(r.value);
  // The request can succeed for a key that is blocked, so the flags are read even after a good
  // answer.
  if (state.api_key_blocked || state.api_key_disabled)
    return T("Ключ заблокирован или отключён в ") + cloudAPI().xaiConsole;
  if (state.team_blocked)
    return T("Команда заблокирована в xAI — чаще всего закончился баланс. Пополните в ") + cloudAPI().xaiConsole;
  auto models = xaiModels(key);
  // The key has already answered by now, so a failed model list is reported as a lesser fault.
  if (models.err) return T("Ключ работает, но список моделей получить не удалось: ") + models.err.message();
  return format(T("Ключ работает · доступно моделей: %d · по умолчанию %s"), models.value.size(), pickGrok(models.value));
}

// Never waits for the network: a new key gets an empty list now and the models on a later call.
std::vector<xaiModel> xaiModelList(const std::string& key) {
  if (key.empty()) return {};
  std::lock_guard l(listMu);
  // a failed fetch is no empty list of the key: the next call asks again, one fetch at a time
  bool retry = key == xaiList.key && xaiList.failed && !xaiList.loading;
  if (key != xaiList.key || retry) {
    xaiList.key = key;
    xaiList.list.clear();
    // Set under the lock before the thread starts, so a call in the meantime does not start a
    // second fetch for this key.
    xaiList.loading = true;
    xaiList.failed = false;
    platform::guardedThread([key] {
      auto r = xaiModels(key);
      // The thread takes the lock itself, so it can store its answer only after the call that
      // started it has let go.
      std::lock_guard l(listMu);
      if (xaiList.key != key) return;  // a key replaced meanwhile drops the answer
      xaiList.loading = false;
      xaiList.failed = bool(r.err);
      if (!r.err) xaiList.list = r.value;
    }).detach();
  }
  return xaiList.list;
}

xaiState xaiResolve(const std::string& key, const std::string& model) {
  if (key.empty()) return {false, "", T("ключ не задан")};
  // The model is part of the cache key because the stored answer contains it; another model
  // setting asks again.
  std::string at = key + "|" + model;
  {
    std::lock_guard l(xaiMu);
    // Refusals are remembered too, so a key that failed once stays unavailable until xaiForget.
    if (auto it = xaiCache.find(at); it != xaiCache.end()) return it->second;
  }
  xaiState s;
  auto r = xaiModels(key);
  if (r.err) {
    s = {false, "", r.err.message()};
  } else {
    // A model set by the user is taken as it is, without looking it up in the list; the request
    // then only shows that the key works.
    s = {true, model.empty() ? pickGrok(r.value) : model, ""};
    if (s.Model.empty()) s = {false, "", T("нет доступных моделей")};
  }
  std::lock_guard l(xaiMu);
  xaiCache[at] = s;
  return s;
}

// Clears the answers of both services, one lock after the other and never both at once. The model
// lists are kept.
void xaiForget() {
  {
    std::lock_guard l(xaiMu);
    xaiCache.clear();
  }
  std::lock_guard l(orMu);
  orCache.clear();
}

// OpenRouter

std::optional<std::vector<orModel>> fetchOpenRouterModels() {
  HttpRequest rq;
  rq.url = cloudAPI().openRouter + "/models";
  rq.timeout = 20s;
  CloudAPI& api = cloudAPI();
  auto r = api.http ? api.http->send(rq) : httpDo(rq);
  // an error answer is no catalogue: it must not be kept for hours as an empty one
  if (r.err || r.value.status != 200) return std::nullopt;
  auto j = parseJSON(r.value.body, peerJSONValues);
  if (j.err || !j.value.is_object()) return std::nullopt;
  // These ids only set a mark on a model; one that is missing from the catalogue has no effect.
  static const std::set<std::string> recommended{"x-ai/grok-4.3", "google/gemini-3.8-flash",
                                                 "mistralai/mistral-medium-3.1", "qwen/qwen3.8-flash",
                                                 "deepseek/deepseek-v4.1-flash"};
  auto price = [](const std::string& t) {
    // the C locale's point, whatever the desktop's locale; a missing or unreadable price is
    // not known (never free)
    double v = 0;
    // Not a number stands for an unknown price, which priceText shows in words.
    if (!parseReal(t, v) || !std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
    // Turns a price per token into one per million: "0.000002" becomes 2. Any negative price
    // becomes -1, the sign for a changing price.
    return v < 0 ? -1.0 : v * 1e6;
  };
  std::vector<orModel> out;
  const json* data = jfind(j.value, "data");
  if (data && data->is_array())
    for (auto& m : *data) {
      orEntry e;
      if (!jtake(m, e)) continue;
      const std::string& id = e.id;
      // The length is checked first, as compare throws when its start would lie beyond the end of
      // the text.
      if (id.size() >= 6 && id.compare(id.size() - 6, 6, ":batch") == 0) continue;
      // Kept are models that can call tools and take images.
      if (!holds(e.supported_parameters, "tools") || !e.architecture || !holds(e.architecture->input_modalities, "image"))
        continue;
      // The part before the slash is the vendor: "qwen" from "qwen/qwen3.8-flash". Without a
      // slash, find returns npos and the whole id is used.
      out.push_back({id, price(e.pricing.prompt), price(e.pricing.completion), id.substr(0, id.find('/')),
                     recommended.count(id) > 0});
    }
  std::sort(out.begin(), out.end(), [](const orModel& a, const orModel& b) { return a.ID < b.ID; });
  return out;
}

std::string priceText(double perMillion) {
  // Comes before the sign test: comparing NaN with 0 is false, and it would be printed as an
  // amount.
  if (!std::isfinite(perMillion)) return T("цена неизвестна");
  if (perMillion < 0) return T("цена меняется");
  return format("$%.2f", perMillion);
}

// Returns at once with what is held and whether a fetch is running: the first call gives none and
// true. A list older than 21600 s, six hours, is still handed out while the new one loads.
std::pair<std::optional<std::vector<orModel>>, bool> openRouterModels() {
  std::lock_guard l(catMu);
  auto now = cloudAPI().clock->steady();
  if (!orCatalog.loading && (!orCatalog.list || now - orCatalog.at > std::chrono::seconds(21600))) {
    orCatalog.loading = true;
    platform::guardedThread([] {
      auto got = fetchOpenRouterModels();
      std::lock_guard l(catMu);
      // A failed fetch keeps the old list and its old time, so the next call tries again.
      if (got) {
        orCatalog.list = std::move(got);
        orCatalog.at = cloudAPI().clock->steady();
      }
      // Cleared after a failure as well, or no later call would start a fetch.
      orCatalog.loading = false;
    }).detach();
  }
  return {orCatalog.list, orCatalog.loading};
}

namespace {

// One key request of the key check: the decoded answer, or why not.
Result<json> orKeyGet(const std::string& key, const std::string& path) {
  auto r = keyGet(cloudAPI().openRouter + path, key, 15s);
  if (r.err) return {json(), r.err};
  if (r.value.status != 200) return {json(), errorf("HTTP %d", r.value.status)};
  auto j = parseJSON(r.value.body, peerJSONValues);
  if (j.err) return {json(), j.err};
  const json* d = j.value.is_object() ? jfind(j.value, "data") : nullptr;
  // An answer without a data object becomes an empty one, from which the records read their
  // defaults.
  return {d && d->is_object() ? *d : json::object(), {}};
}

}  // namespace

std::string openRouterKeyInfo(const std::string& key) {
  auto k = orKeyGet(key, "/key");
  if (k.err) return T("Ключ не принят: ") + k.err.message();
  auto told = jrecord<orKey>(k.value);
  std::string text = format(T("Ключ работает · потрачено $%.4f"), told.usage);
  if (told.limit) text += format(T(" · лимит ключа $%.0f"), *told.limit);
  auto c = orKeyGet(key, "/credits");
  // The key has already proved good, so without the credits the line just ends before the balance.
  if (c.err) return text;
  auto credits = jrecord<orCredits>(c.value);
  // Credits of 10 with a usage of 7.5 leave $2.50.
  double balance = credits.total_credits.value_or(0) - credits.total_usage.value_or(0);
  text += format(T(" · баланс $%.2f"), balance);
  if (balance <= 0)
    text += T(" — пополните на ") + cloudAPI().openRouterSite + T(", иначе запросы скоро перестанут проходить");
  return text;
}

xaiState orResolve(const std::string& key) {
  {
    std::lock_guard l(orMu);
    if (auto it = orCache.find(key); it != orCache.end()) return it->second;
  }
  // Starts as usable and is refused only on clear evidence, so a timeout or a server error does
  // not take the paid model away.
  xaiState s{true, "", ""};
  auto r = keyGet(cloudAPI().openRouter + "/credits", key, 10s);
  if (!r.err) {
    auto j = parseJSON(r.value.body, peerJSONValues);
    const json* d = !j.err ? jfind(j.value, "data") : nullptr;
    // Stays without figures when the body is not JSON, which leaves the status alone to decide.
    auto credits = d ? jrecord<orCredits>(*d) : orCredits{};
    // an answer without both figures tells nothing of the balance: the key stays usable
    bool figures = credits.total_credits && credits.total_usage;
    if (r.value.status == 401 || r.value.status == 403) s = {false, "", T("ключ не принят")};
    else if (r.value.status == 200 && figures && *credits.total_credits - *credits.total_usage <= 0)
      s = {false, "", T("баланс $0")};
  }
  std::lock_guard l(orMu);
  // The benefit of the doubt is remembered as well: after a timeout the key counts as usable until
  // xaiForget.
  orCache[key] = s;
  return s;
}

cloudModels cloud(const Config& cfg, const std::string& local, const std::set<std::string>& foreign) {
  cloudModels m;
  std::vector<std::string> notes;
  // Without a key the service is skipped silently, with no note and no entry in Unchecked.
  if (std::string key = cfg.get(settings::XaiApiKey); !key.empty()) {
    xaiState x = xaiResolve(key, cfg.get(settings::XaiModel));
    if (x.OK) {
      m.Grok = x.Model;
    } else {
      notes.push_back(T("xAI недоступен (") + x.Err + ")");
      // Keyed by preset id, with the reason its model could not be confirmed.
      m.Unchecked["tavro-grok"] = "xAI: " + x.Err;
    }
  }
  if (std::string key = cfg.get(settings::OpenrouterApiKey); !key.empty()) {
    // Set before the balance is known, since a free model needs none.
    m.Free = cfg.get(settings::FreeModel);
    xaiState o = orResolve(key);
    std::string cm = cfg.get(settings::CloudModel);
    // A name ending in ":free", five characters, or the free router itself costs nothing, so an
    // empty balance does not rule it out.
    bool freeCloud = cm == "openrouter/free" || (cm.size() >= 5 && cm.compare(cm.size() - 5, 5, ":free") == 0);
    if (o.OK || freeCloud) m.Cloud = cm;
    else notes.push_back(T("платный OpenRouter пропущен (") + o.Err + ")");
    // Marked only when a model is configured and was left out; an empty setting is no failure.
    if (!cm.empty() && m.Cloud.empty()) m.Unchecked["tavro-cloud"] = "OpenRouter: " + o.Err;
    // One model is not offered under two presets; the cloud one keeps it.
    if (!m.Cloud.empty() && m.Cloud == m.Free) m.Free.clear();
  }
  std::string preset = cfg.getOr(settings::DefaultPreset);
  static const std::map<std::string, std::vector<std::string>> orders{
      {"local", {"local", "grok", "cloud", "free"}},
      {"grok", {"grok", "cloud", "free", "local"}},
      {"cloud", {"cloud", "free", "grok", "local"}},
      {"free", {"free", "cloud", "grok", "local"}},
  };
  auto it = orders.find(preset);
  // A preset name that is not in the table is treated with the order of "local".
  const auto& order = it != orders.end() ? it->second : orders.at("local");
  auto available = [&](const std::string& p) {
    // A preset id listed as foreign is never chosen, even when its model is available.
    if (foreign.count("tavro-" + p)) return false;
    if (p == "local") return !local.empty();
    if (p == "grok") return !m.Grok.empty();
    if (p == "cloud") return !m.Cloud.empty();
    return !m.Free.empty();
  };
  // Stays the default when nothing is available, even without a local model.
  m.Default = "tavro-local";
  for (const auto& p : order) {
    if (available(p)) {
      m.Default = "tavro-" + p;
      break;
    }
  }
  // With "grok" set, xAI down and a cloud model present, the walk stops at "cloud" and the note
  // names tavro-cloud in place of tavro-grok.
  if (m.Default != "tavro-" + preset)
    notes.push_back(T("по умолчанию ") + m.Default + T(" вместо tavro-") + preset);
  for (size_t i = 0; i < notes.size(); ++i) m.Note += (i ? "; " : "") + notes[i];
  return m;
}

}  // namespace tavro
