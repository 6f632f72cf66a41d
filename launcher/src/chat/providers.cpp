#include "chat/providers.hpp"

#include <map>
#include <vector>

#include "tavro/i18n.hpp"

namespace tavro {

xaiState xaiResolve(const std::string& key, const std::string&) {
  if (key.empty()) return {false, "", T("ключ не задан")};
  return {false, "", T("проверка ключа xAI в этой сборке ещё недоступна")};
}

xaiState orResolve(const std::string&) { return {true, "", ""}; }

void xaiForget() {}

cloudModels cloud(const Config& cfg, const std::string& local) {
  cloudModels m;
  std::vector<std::string> notes;
  if (std::string key = cfg.Get("XAI_API_KEY"); !key.empty()) {
    xaiState x = xaiResolve(key, cfg.Get("XAI_MODEL"));
    if (x.OK) m.Grok = x.Model;
    else notes.push_back(T("xAI недоступен (") + x.Err + ")");
  }
  if (std::string key = cfg.Get("OPENROUTER_API_KEY"); !key.empty()) {
    m.Free = cfg.Get("FREE_MODEL");
    xaiState o = orResolve(key);
    std::string cm = cfg.Get("CLOUD_MODEL");
    bool freeCloud = cm == "openrouter/free" || (cm.size() >= 5 && cm.compare(cm.size() - 5, 5, ":free") == 0);
    if (o.OK || freeCloud) m.Cloud = cm;
    else notes.push_back(T("платный OpenRouter пропущен (") + o.Err + ")");
    if (!m.Cloud.empty() && m.Cloud == m.Free) m.Free.clear();
  }
  std::string preset = cfg.Get("DEFAULT_PRESET");
  if (preset.empty()) preset = "local";
  static const std::map<std::string, std::vector<std::string>> orders{
      {"local", {"local", "grok", "cloud", "free"}},
      {"grok", {"grok", "cloud", "free", "local"}},
      {"cloud", {"cloud", "free", "grok", "local"}},
      {"free", {"free", "cloud", "grok", "local"}},
  };
  auto it = orders.find(preset);
  const auto& order = it != orders.end() ? it->second : orders.at("local");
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

}  // namespace tavro
