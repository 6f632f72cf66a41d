/*
 * Builds two values on first use, the panel key of this run and the table of option labels, and
 * keeps both for the life of the process. The lookups below the table scan it from the top and
 * compare setting keys and values exactly, so a label is added or changed in that table alone.
 * Translation happens last, in shownLabel; the other functions hand out the stored text.
 */
#include "core/init_values.hpp"

#include "core/settings.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

// A function-local static is initialised once even when several threads ask first, so all callers
// in one run get the same key and the next run draws a new one.
const std::string& localToken() {
  // no secure randomness aborts: never a guessable key
  static const std::string token = platform::randomHex(24);
  return token;
}

// The value must match what the setting holds, character for character, because lookups compare it
// as text.
const std::vector<OptionLabel>& optionLabels() {
  namespace S = settings;
  // a choice setting's labels in the order of its row's choices
  static const std::vector<OptionLabel> labels = {
      {S::Language.key, "", "Как в системе"},
      {S::Language.key, "ru", "Русский"},
      {S::Language.key, "en", "English"},
      {S::DefaultPreset.key, "local", "Локальная (Ollama)"},
      {S::DefaultPreset.key, "grok", "Grok напрямую (xAI)"},
      {S::DefaultPreset.key, "cloud", "OpenRouter платная"},
      {S::DefaultPreset.key, "free", "OpenRouter бесплатная"},
      {S::VideoRes.key, "360p", "360p — быстро, для 8 ГБ"},
      {S::VideoRes.key, "480p", "480p"},
      {S::VideoRes.key, "540p", "540p — для 16–24 ГБ"},
      {S::EditQuality.key, "fast", "Быстро (Lightning, 4 шага)"},
      {S::EditQuality.key, "best", "Качественно (20 шагов)"},
      {S::GpuProfile.key, "auto", "Автоматически"},
      {S::GpuProfile.key, "8gb", "До 10 ГБ"},
      {S::GpuProfile.key, "12gb", "12 ГБ — 3080 Ti, 4070 Ti"},
      {S::GpuProfile.key, "16gb", "16 ГБ — 4080, 4070 Ti Super"},
      {S::GpuProfile.key, "24gb", "24 ГБ и больше"},
      {S::GpuProfile.key, "4090", "RTX 4090 — максимум качества"},
      {S::LlmPlacement.key, "gpu", "Видеокарта"},
      {S::LlmPlacement.key, "split", "Видеокарта + оперативная память"},
      {S::LlmPlacement.key, "ram", "Только оперативная память (процессор)"},
      {S::BindHost.key, "127.0.0.1", "Только этот компьютер"},
      {S::BindHost.key, "0.0.0.0", "Вся локальная сеть"},
      {S::DefaultUserRole.key, "pending", "Ждёт одобрения администратора"},
      {S::DefaultUserRole.key, "user", "Сразу пользователь"},
      {S::DefaultUserRole.key, "admin", "Сразу администратор (управляет чатом и студией)"},
  };
  return labels;
}

// Returns copies in table order (local, grok, cloud, free), so a caller may change its list
// without touching the shared table.
std::vector<OptionLabel> presetLabels() {
  std::vector<OptionLabel> out;
  for (auto& l : optionLabels())
    if (l.setting == settings::DefaultPreset.key) out.push_back(l);
  return out;
}

// An empty value is a real key here: for the language setting it finds the "as in the system" row,
// while for a setting without such a row it gives an empty label.
std::string optionLabel(std::string_view setting, std::string_view value) {
  for (auto& l : optionLabels())
    if (l.setting == setting && l.value == value) return l.label;
  return {};
}

std::string shownLabel(const OptionLabel& l) {
  // a language is named in its own language, whichever the interface speaks
  return l.setting == settings::Language.key && !l.value.empty() ? l.label : T(l.label);
}

}  // namespace tavro
