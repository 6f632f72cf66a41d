#include "services/webui_env.hpp"

#include "services/cmdlines.hpp"

#include <algorithm>
#include <set>

#include "services/chatadmin.hpp"
#include "services/clients.hpp"
#include "services/toolenv.hpp"
#include "services/webui_config.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

const char* const xaiAPIBase = "https://api.x.ai/v1";
const char* const openRouterAPIBase = "https://openrouter.ai/api/v1";

ChatConnections& chatConnections() {
  static ChatConnections bases{xaiAPIBase, openRouterAPIBase};
  return bases;
}

static std::string base64(const unsigned char* data, size_t n) {
  static const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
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
  if (Error e = platform::randomBytes(raw, sizeof raw)) return {{}, Error::wrap(file.string(), e)};
  std::string key = base64(raw, sizeof raw);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // through a temporary file: an interrupted write never leaves an empty key
  if (Error e = writeAtomic(file, key, 0600)) return {{}, e};
  return {key, {}};
}

static bool loopbackName(std::string h) {
  h = lower(h);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

std::vector<std::string> panelOrigins(const Config& cfg, const std::vector<platform::NetInterface>& interfaces,
                                      const std::string& hostName) {
  std::string port = ":" + std::to_string(cfg.getOr(settings::PanelPort));
  std::vector<std::string> out{"http://127.0.0.1" + port, "http://localhost" + port, "http://[::1]" + port};
  auto add = [&](std::string host) {
    std::string o = "http://" + host + port;
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  };
  if (loopbackName(cfg.get(settings::BindHost))) return out;
  for (const auto& itf : interfaces)
    for (const auto& a : itf.addrs)
      // a zone (fe80::1%eth0) is in no origin a browser sends
      if (!itf.loopback && !a.empty() && a.find('%') == std::string::npos)
        add(a.find(':') == std::string::npos ? a : "[" + a + "]");
  if (std::string n = lower(hostName); !n.empty()) {
    add(n);
    add(n + ".local");
  }
  return out;
}

// The chat server's stored settings that are the studio's: who gets in and what an administrator's
// account shows and keeps (the studio signs in with its key and its password), how long a token
// lasts (the panel's record of ended sign-ins does not outlive a restart), the connections to the
// local and the cloud models with their keys, the task models (a local chat's words stay local),
// and what the studio's own settings page sets (the default preset, the language, memory and its
// embedding model). Everything else the owner sets in the chat's pages is hers.
static const char* const chatDefaultConnection = "https://api.openai.com/v1";

json ownedConfig(const std::map<std::string, std::string>& env) {
  auto at = [&](const char* k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  auto envTrue = [&](const char* k) { return at(k) == "True"; };
  auto list = [&](const char* k, const std::string& otherwise) {
    json out = json::array();
    for (const std::string& v : split(at(k).empty() ? otherwise : at(k), ';')) out.push_back(v);
    return out;
  };
  json c{{"ui.enable_signup", envTrue("ENABLE_SIGNUP")},
         {"ui.default_user_role", at("DEFAULT_USER_ROLE")},
         {"auth.admin.show", envTrue("SHOW_ADMIN_DETAILS")},
         {"auth.enable_api_keys", envTrue("ENABLE_API_KEYS")},
         {"auth.jwt_expiry", at("JWT_EXPIRES_IN")},
         {"ollama.enable", envTrue("ENABLE_OLLAMA_API")},
         {"ollama.base_urls", list("OLLAMA_BASE_URL", "")},
         {"openai.enable", envTrue("ENABLE_OPENAI_API")},
         // without a connection of the studio's, the chat server's own empty one: no old key stays
         {"openai.api_base_urls", list("OPENAI_API_BASE_URLS", chatDefaultConnection)},
         {"openai.api_keys", list("OPENAI_API_KEYS", "")},
         {"openai.api_configs", json::object()},
         {"task.model.default", at("TASK_MODEL")},
         {"task.model.external", at("TASK_MODEL_EXTERNAL")},
         {"ui.default_models", at("DEFAULT_MODELS")},
         {"ui.default_locale", at("DEFAULT_LOCALE")},
         {"memories.enable", envTrue("ENABLE_MEMORIES")},
         {"memories.system_context.enable", envTrue("ENABLE_MEMORY_SYSTEM_CONTEXT")},
         {"memories.background_review.enable", envTrue("ENABLE_MEMORY_BACKGROUND_REVIEW")}};
  if (auto configs = parseJSON(at("OPENAI_API_CONFIGS")); !configs.err && configs.value.is_object())
    c["openai.api_configs"] = configs.value;
  if (std::string emb = at("RAG_EMBEDDING_MODEL"); !emb.empty()) c["rag.embedding_model"] = emb;
  return c;
}

// Her Ollama connections after the studio's, which is the first (whatever port it had then), with the
// settings she gave each; the chat numbers a connection's settings by its place in the list.
static void keepOwnersOllama(json& owned, const json& stored) {
  const json urls = stored.value("ollama.base_urls", json());
  if (!urls.is_array() || urls.size() < 2) return;
  const json configs = stored.value("ollama.api_configs", json());
  json& bases = owned["ollama.base_urls"];
  json kept = json::object();
  auto configOf = [&](size_t i) {
    const json* c = configs.is_object() ? jfind(configs, std::to_string(i)) : nullptr;
    return c ? *c : json();
  };
  if (json c = configOf(0); !c.is_null()) kept["0"] = c;
  for (size_t i = 1; i < urls.size(); ++i) {
    if (!urls[i].is_string() || urls[i].get<std::string>().empty()) continue;
    if (std::find(bases.begin(), bases.end(), urls[i]) != bases.end()) continue;
    if (json c = configOf(i); !c.is_null()) kept[std::to_string(bases.size())] = c;
    bases.push_back(urls[i]);
  }
  owned["ollama.api_configs"] = kept;
}

void keepOwnersConnections(json& owned, const json& stored) {
  if (!stored.is_object()) return;
  keepOwnersOllama(owned, stored);
  const json urls = stored.value("openai.api_base_urls", json());
  if (!urls.is_array()) return;
  const json keys = stored.value("openai.api_keys", json());
  const json configs = stored.value("openai.api_configs", json());
  // the studio's: the providers it connects to and the chat server's own empty default
  std::set<std::string> studios{chatConnections().xai, chatConnections().openRouter};
  for (const json& u : owned["openai.api_base_urls"])
    if (u.is_string()) studios.insert(u.get<std::string>());
  bool none = !owned.value("openai.enable", false);
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string url = urls[i].is_string() ? urls[i].get<std::string>() : "";
    std::string key = keys.is_array() && i < keys.size() && keys[i].is_string() ? keys[i].get<std::string>() : "";
    // the chat server's empty default (no key) that a start without a cloud connection left
    if (url.empty() || studios.count(url) || (url == chatDefaultConnection && key.empty())) continue;
    if (none) {  // the owner's connection alone: the empty default goes, the connections stay on
      owned["openai.api_base_urls"] = json::array();
      owned["openai.api_keys"] = json::array();
      owned["openai.api_configs"] = json::object();
      owned["openai.enable"] = true;
      none = false;
    }
    std::string at = std::to_string(owned["openai.api_base_urls"].size());
    owned["openai.api_base_urls"].push_back(url);
    owned["openai.api_keys"].push_back(key);
    if (configs.is_object() && configs.contains(std::to_string(i))) owned["openai.api_configs"][at] = configs[std::to_string(i)];
  }
}

// Open WebUI takes a config.json in its data folder over its stored settings as it starts, then renames
// it old_config.json. That one goes first: the rename does not replace a file on Windows, and it
// holds the keys.
Error writeOwnedConfig(const fs::path& dataDir, const json& owned) {
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  fs::remove(dataDir / "old_config.json", ec);
  if (ec) return Error::wrap((dataDir / "old_config.json").string(), Error::make(ec.message()));
  return writeAtomic(dataDir / "config.json", dumpJSON(owned, 2), 0600);
}

std::vector<fs::path> keyFiles(const Paths& p) {
  return {p.Settings,
          p.WebuiData / ".webui_secret_key",
          p.WebuiData / "webui.db",
          p.Versions,
          p.WebuiData / "config.json",
          p.WebuiData / "old_config.json",
          p.Runtime / kChatPasswordRecord};
}

Error dropChatConfig(const fs::path& dataDir) {
  for (const char* name : {"config.json", "old_config.json"}) {
    std::error_code ec;
    fs::remove(dataDir / name, ec);
    if (ec) return Error::wrap((dataDir / name).string(), Error::make(ec.message()));
  }
  return {};
}

Result<std::vector<std::string>> webuiEnv(const Paths& p, const Config& cfg, const Endpoints& at,
                                          const WebuiInputs& in) {
  auto key = webuiSecretKey(p.WebuiData / ".webui_secret_key");
  if (key.err) return {{}, key.err};
  std::map<std::string, std::string> env{
      {"WEBUI_NAME", "Tavro Studio"},
      // what the owner saves in the chat's own pages stays; the studio's own values go in through
      // config.json below, which the chat server takes over its stored ones at every start
      {"ENABLE_PERSISTENT_CONFIG", "True"},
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
      {"DATA_DIR", p.WebuiData.string()},
      {"WEBUI_SECRET_KEY", key.value},
      // the door of webuiCommand opens only with it
      {"TAVRO_CHAT_KEY", chatKey()},
      // else its default, "*" with credentials, grants every page that asks
      // the switch as the launcher reads it: Open WebUI itself takes only "true" for on
      {"WEBUI_AUTH", cfg.get(settings::WebuiAuth) ? "True" : "False"},
      // who gets in is the studio's to say (its settings page, kept in line by the save-back)
      {"ENABLE_SIGNUP", cfg.get(settings::EnableSignup) ? "True" : "False"},
      {"DEFAULT_USER_ROLE", [&] {
         std::string role = cfg.get(settings::DefaultUserRole);
         return role == "user" || role == "admin" ? role : std::string("pending");
       }()},
      // an account waiting for approval learns nobody's name and e-mail
      {"SHOW_ADMIN_DETAILS", "False"},
      // administrators' API keys are the studio's lasting credential (services/chatadmin.hpp)
      {"ENABLE_API_KEYS", "True"},
      // a token ends at a sign-out or a password change only when it has an end of its own
      // (its revocation is kept that long); a week bounds a sign-in nobody ends
      {"JWT_EXPIRES_IN", "7d"},
      // the studio's Redis, where the chat server keeps the sign-ins it ended; one process needs
      // no Redis between its sockets, so WEBSOCKET_MANAGER stays unset
      {"REDIS_URL", redisUrl(p.RedisSocket)},
      {"OLLAMA_BASE_URL", at.ollama.base()},
      {"DEFAULT_LOCALE", uiLang() == "en" ? "en-US" : "ru-RU"},
      {"ENABLE_WEB_SEARCH", "True"},
      {"WEB_SEARCH_ENGINE", "duckduckgo"},
      {"DDGS_BACKEND", "auto"},
      {"WEB_SEARCH_RESULT_COUNT", "8"},
      {"WEB_FETCH_MAX_CONTENT_LENGTH", "20000"},
  };
  if (!in.redis) env.erase("REDIS_URL");
  // else its default, "*" with credentials, grants every page that asks
  for (const auto& o : panelOrigins(cfg, platform::netInterfaces(), platform::hostName()))
    env["CORS_ALLOW_ORIGIN"] += (env["CORS_ALLOW_ORIGIN"].empty() ? "" : ";") + o;
  for (auto& [k, v] : in.memory) env[k] = v;
  const cloudModels& m = in.cloud;
  struct Conn {
    std::string base, key;
    std::vector<std::string> models;
  };
  std::vector<Conn> conns;
  if (!m.Grok.empty()) conns.push_back({chatConnections().xai, cfg.get(settings::XaiApiKey), {m.Grok}});
  if (!m.Cloud.empty() || !m.Free.empty()) {
    Conn c{chatConnections().openRouter, cfg.get(settings::OpenrouterApiKey), {}};
    for (const auto& id : {m.Cloud, m.Free})
      if (!id.empty()) c.models.push_back(id);
    conns.push_back(c);
  }
  if (!conns.empty()) {
    std::string bases, keys;
    json configs = json::object();
    for (size_t i = 0; i < conns.size(); ++i) {
      bases += (i ? ";" : "") + conns[i].base;
      keys += (i ? ";" : "") + conns[i].key;
      configs[std::to_string(i)] = {{"enable", true}, {"model_ids", conns[i].models}};
    }
    env["ENABLE_OPENAI_API"] = "True";
    env["OPENAI_API_BASE_URLS"] = bases;
    env["OPENAI_API_KEYS"] = keys;
    env["OPENAI_API_CONFIGS"] = dumpJSON(configs, -1);
  } else {
    env["ENABLE_OPENAI_API"] = "False";
  }
  // a local chat's titles, tags and queries run on the local model, or on the chat's own model.
  // No external task model: Open WebUI gives it every chat it does not know as local, a preset
  // whose base model the list lacks for a moment included, so a cloud chat's tasks run on itself.
  env["TASK_MODEL"] = in.localModel;
  env["TASK_MODEL_EXTERNAL"] = "";
  env["DEFAULT_MODELS"] = m.Default;
  json owned = ownedConfig(env);
  keepOwnersConnections(owned, in.stored);
  if (Error e = writeOwnedConfig(p.WebuiData, owned)) return {{}, e};
  // of the launcher's environment only the system's own variables: another program's setting for
  // the chat (a webhook, who signs in, an engine elsewhere) would be kept in its stored config for good
  return {mergeEnv(toolEnv(p, cfg), env), {}};
}

}  // namespace tavro
