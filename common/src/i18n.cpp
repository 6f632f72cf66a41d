#include "tavro/i18n.hpp"

#include <atomic>
#include <mutex>

#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

using Table = std::unordered_map<std::string, std::string>;

std::string& tableSource() {
  static std::string s;
  return s;
}
// Published only once complete, never changed or freed afterwards.
std::atomic<const Table*> enTable{nullptr};
std::atomic<bool> isEnglish{false};
std::atomic<int> builds{0};
std::mutex buildMu;

void buildTable() {
  std::lock_guard l(buildMu);
  if (enTable.load(std::memory_order_acquire)) return;
  auto* t = new Table();
  // several JSON objects may be registered, separated by a record separator
  const std::string& src = tableSource();
  size_t pos = 0;
  while (pos <= src.size()) {
    size_t end = src.find('\x1e', pos);
    if (end == std::string::npos) end = src.size();
    json j = json::parse(src.begin() + pos, src.begin() + end, nullptr, false);
    if (j.is_object())
      for (auto it = j.begin(); it != j.end(); ++it)
        if (it->is_string()) (*t)[it.key()] = it->get<std::string>();
    pos = end + 1;
  }
  builds.fetch_add(1);
  enTable.store(t, std::memory_order_release);
}

}  // namespace

void registerTextTable(std::string_view jsonObject) { tableSource() = std::string(jsonObject); }

bool i18n_detail::english() { return isEnglish.load(std::memory_order_acquire); }

std::string T(const std::string& ru) {
  if (!isEnglish.load(std::memory_order_acquire)) return ru;
  const Table* t = enTable.load(std::memory_order_acquire);
  if (!t) return ru;
  auto it = t->find(ru);
  if (it == t->end() || it->second.empty()) return ru;
  return it->second;
}

void setLang(std::string_view setting) {
  std::string v = lower(trim(setting));
  if (v != "ru" && v != "en") v = systemLang();
  if (v == "en") {
    // build completely before the language value tells readers to use it
    buildTable();
    isEnglish.store(true, std::memory_order_release);
  } else {
    isEnglish.store(false, std::memory_order_release);
  }
}

std::string uiLang() { return isEnglish.load() ? "en" : "ru"; }

int textTableBuilds() { return builds.load(); }

std::string systemLang() {
  // Every language the user's locale names counts (LANGUAGE may list several,
  // e.g. "en:uk"); one of Russian, Ukrainian, Belarusian or Kazakh gives Russian.
  for (const auto& lang : platform::userLanguages())
    if (lang == "ru" || lang == "uk" || lang == "be" || lang == "kk") return "ru";
  return "en";
}

}  // namespace tavro
