#include "core/init_values.hpp"

#include "tavro/platform/host.hpp"

namespace tavro {

const std::string& localToken() {
  // no secure randomness aborts: never a guessable key
  static const std::string token = platform::randomHex(24);
  return token;
}

const std::vector<OptionLabel>& optionLabels() {
  static const std::vector<OptionLabel> labels = {
      {"LANGUAGE", "", "Как в системе"},
      {"LANGUAGE", "ru", "Русский"},
      {"LANGUAGE", "en", "English"},
      {"DEFAULT_PRESET", "local", "Локальная (Ollama)"},
      {"DEFAULT_PRESET", "grok", "Grok напрямую (xAI)"},
      {"DEFAULT_PRESET", "cloud", "OpenRouter платная"},
      {"DEFAULT_PRESET", "free", "OpenRouter бесплатная"},
      {"VIDEO_RES", "360p", "360p — быстро, для 8 ГБ"},
      {"VIDEO_RES", "480p", "480p"},
      {"VIDEO_RES", "540p", "540p — для 16–24 ГБ"},
      {"EDIT_QUALITY", "fast", "Быстро (Lightning, 4 шага)"},
      {"EDIT_QUALITY", "best", "Качественно (20 шагов)"},
      {"GPU_PROFILE", "auto", "Автоматически"},
      {"GPU_PROFILE", "8gb", "До 10 ГБ"},
      {"GPU_PROFILE", "12gb", "12 ГБ — 3080 Ti, 4070 Ti"},
      {"GPU_PROFILE", "16gb", "16 ГБ — 4080, 4070 Ti Super"},
      {"GPU_PROFILE", "24gb", "24 ГБ и больше"},
      {"GPU_PROFILE", "4090", "RTX 4090 — максимум качества"},
      {"LLM_PLACEMENT", "gpu", "Видеокарта"},
      {"LLM_PLACEMENT", "split", "Видеокарта + оперативная память"},
      {"LLM_PLACEMENT", "ram", "Только оперативная память (процессор)"},
      {"BIND_HOST", "127.0.0.1", "Только этот компьютер"},
      {"BIND_HOST", "0.0.0.0", "Вся локальная сеть"},
  };
  return labels;
}

std::vector<OptionLabel> presetLabels() {
  std::vector<OptionLabel> out;
  for (auto& l : optionLabels())
    if (l.setting == "DEFAULT_PRESET") out.push_back(l);
  return out;
}

std::string optionLabel(const std::string& setting, const std::string& value) {
  for (auto& l : optionLabels())
    if (l.setting == setting && l.value == value) return l.label;
  return {};
}

}  // namespace tavro
