/*
 * Builds the environment the chat server is started with. webuiEnv gets the secret key, fills in
 * fixed settings, asks cloud which remote models can be used, and turns them into a connection
 * list before merging the result with toolEnv. cloud also picks the default preset and collects
 * notes on what was left out. A secret key that cannot be made or stored fails the whole call,
 * while an unusable cloud service only costs its models and adds a note.
 */
#include "core/webui_env.hpp"

#include <sys/random.h>

#include <map>

#include "core/app.hpp"
#include "core/seams.hpp"
#include "core/toolenv.hpp"
#include "hardware/hardware.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"

namespace tavro {

const char* const xaiAPIBase = "https://api.x.ai/v1";
const char* const openRouterAPIBase = "https://openrouter.ai/api/v1";

static std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

static std::string base64(const unsigned char* data, size_t n) {
  static const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes give four characters, with = filling a short last group: the 32 key bytes are ten
  // full groups and two bytes, so 40 + 4 = 44 characters ending in one =.
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += tab[(v >> 18) & 63];
    out += tab[(v >> 12) & 63];
    out += i + 1 < n ? tab[(v >> 6) & 63] : '=';
    out += i + 2 < n ? tab[v & 63] : '=';
  }
  return out;
}

Result<std::string> webuiSecretKey(const fs::path& file) {
  auto r = readFile(file);
  // an empty file (left by an interrupted write elsewhere) is no key
  if (!r.err && !trim(r.value).empty()) return {trim(r.value), {}};
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from got until all 32 are filled.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, osError("getrandom", file, errno)};
    }
    got += static_cast<size_t>(n);
  }
  std::string key = base64(raw, sizeof raw);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // through a temporary file: an interrupted write never leaves an empty key
  if (Error e = writeAtomic(file, key, 0600)) return {{}, e};
  return {key, {}};
}

cloudModels cloud(App& app) {
  auto cfg = app.config();
  cloudModels m;
  std::vector<std::string> notes;
  if (std::string key = cfg->Get("XAI_API_KEY"); !key.empty()) {
    xaiState x = xaiResolve(key, cfg->Get("XAI_MODEL"));
    if (x.OK) m.Grok = x.Model;
    else notes.push_back(T("xAI недоступен (") + x.Err + ")");
  }
  if (std::string key = cfg->Get("OPENROUTER_API_KEY"); !key.empty()) {
    m.Free = cfg->Get("FREE_MODEL");
    xaiState o = orResolve(key);
    std::string cm = cfg->Get("CLOUD_MODEL");
    // The size test keeps size - 5 from wrapping on a short name. A free model stays available
    // even when orResolve does not report OK.
    bool freeCloud = cm == "openrouter/free" || (cm.size() >= 5 && cm.compare(cm.size() - 5, 5, ":free") == 0);
    if (o.OK || freeCloud) m.Cloud = cm;
    else notes.push_back(T("платный OpenRouter пропущен (") + o.Err + ")");
    // One model under both names would be listed twice. With the preset free, the default then
    // falls to tavro-cloud, the same model, and a note says so.
    if (!m.Cloud.empty() && m.Cloud == m.Free) m.Free.clear();
  }
  std::string preset = cfg->Get("DEFAULT_PRESET");
  if (preset.empty()) preset = "local";
  static const std::map<std::string, std::vector<std::string>> orders{
      {"local", {"local", "grok", "cloud", "free"}},
      {"grok", {"grok", "cloud", "free", "local"}},
      {"cloud", {"cloud", "free", "grok", "local"}},
      {"free", {"free", "cloud", "grok", "local"}},
  };
  // Each order names all four presets, so any usable model is found. With grok chosen but no xAI
  // key and a usable CLOUD_MODEL, grok is skipped and tavro-cloud becomes the default. An unknown
  // preset follows the local order.
  auto it = orders.find(preset);
  const auto& order = it != orders.end() ? it->second : orders.at("local");
  std::string local = localModel(app);
  auto available = [&](const std::string& p) {
    if (p == "local") return !local.empty();
    if (p == "grok") return !m.Grok.empty();
    if (p == "cloud") return !m.Cloud.empty();
    return !m.Free.empty();
  };
  m.Default = "tavro-local";
  for (const auto& p : order) {
    if (available(p)) {
      m.Default = "tavro-" + p;
      break;
    }
  }
  if (m.Default != "tavro-" + preset)
    notes.push_back(T("по умолчанию ") + m.Default + T(" вместо tavro-") + preset);
  for (size_t i = 0; i < notes.size(); ++i) m.Note += (i ? "; " : "") + notes[i];
  return m;
}

Result<std::vector<std::string>> webuiEnv(App& app) {
  auto key = webuiSecretKey(app.p.WebuiData / ".webui_secret_key");
  if (key.err) return {{}, key.err};
  auto cfg = app.config();
  std::string auth = cfg->Get("WEBUI_AUTH");
  // With ENABLE_PERSISTENT_CONFIG off, Open WebUI takes its settings from the environment at every
  // start instead of from those saved in its database.
  std::map<std::string, std::string> env{
      {"WEBUI_NAME", "Tavro Studio"},
      {"ENABLE_PERSISTENT_CONFIG", "False"},
      {"ENABLE_OLLAMA_API", "True"},
      {"ENABLE_FOLLOW_UP_GENERATION", "False"},
      {"ENABLE_TAGS_GENERATION", "False"},
      {"ENABLE_AUTOCOMPLETE_GENERATION", "False"},
      {"ENABLE_VERSION_UPDATE_CHECK", "False"},
      {"ENABLE_EVALUATION_ARENA_MODELS", "False"},
      {"DEFAULT_INTERFACE_SETTINGS", R"({"showChangelog":false})"},
      {"ANONYMIZED_TELEMETRY", "False"},
      {"SCARF_NO_ANALYTICS", "true"},
      {"DO_NOT_TRACK", "true"},
      {"DATA_DIR", app.p.WebuiData.string()},
      {"WEBUI_SECRET_KEY", key.value},
      {"WEBUI_AUTH", auth.empty() ? "False" : auth},
      {"OLLAMA_BASE_URL", "http://127.0.0.1:" + cfg->Get("OLLAMA_PORT")},
      {"DEFAULT_LOCALE", uiLang() == "en" ? "en-US" : "ru-RU"},
      {"ENABLE_WEB_SEARCH", "True"},
      {"WEB_SEARCH_ENGINE", "duckduckgo"},
      {"DDGS_BACKEND", "auto"},
      {"WEB_SEARCH_RESULT_COUNT", "8"},
      {"WEB_FETCH_MAX_CONTENT_LENGTH", "20000"},
  };
  // Called before the connection, task and default model entries are assigned, so those win over
  // the same keys set here.
  learnEnv(app, env);
  cloudModels m = cloud(app);
  struct Conn {
    std::string base, key;
    std::vector<std::string> models;
  };
  std::vector<Conn> conns;
  if (!m.Grok.empty()) conns.push_back({xaiAPIBase, cfg->Get("XAI_API_KEY"), {m.Grok}});
  if (!m.Cloud.empty() || !m.Free.empty()) {
    Conn c{openRouterAPIBase, cfg->Get("OPENROUTER_API_KEY"), {}};
    for (const auto& id : {m.Cloud, m.Free})
      if (!id.empty()) c.models.push_back(id);
    conns.push_back(c);
  }
  if (!conns.empty()) {
    std::string bases, keys;
    json configs = json::object();
    for (size_t i = 0; i < conns.size(); ++i) {
      // The server pairs these by position, so address, key and config number must share one
      // index: xAI is 0 when present and OpenRouter follows, or is 0 when alone.
      bases += (i ? ";" : "") + conns[i].base;
      keys += (i ? ";" : "") + conns[i].key;
      configs[std::to_string(i)] = {{"enable", true}, {"model_ids", conns[i].models}};
    }
    env["ENABLE_OPENAI_API"] = "True";
    env["OPENAI_API_BASE_URLS"] = bases;
    env["OPENAI_API_KEYS"] = keys;
    env["OPENAI_API_CONFIGS"] = dumpJSON(configs, -1);
    // A connection exists only for a non-empty model name, so one of the three is set here.
    std::string task = !m.Grok.empty() ? m.Grok : !m.Cloud.empty() ? m.Cloud : m.Free;
    env["TASK_MODEL_EXTERNAL"] = task;
    env["TASK_MODEL"] = task;
  } else {
    env["ENABLE_OPENAI_API"] = "False";
    env["TASK_MODEL"] = localModel(app);
  }
  env["DEFAULT_MODELS"] = m.Default;
  return {mergeEnv(toolEnv(app), env), {}};
}

}  // namespace tavro
