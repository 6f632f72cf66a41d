#include "core/settings.hpp"

#include <algorithm>

#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isDecimal(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return isDigits(s);
  return isDigits(s.substr(0, dot)) && isDigits(s.substr(dot + 1));
}

using K = SettingKind;

}  // namespace

const std::vector<SettingRow>& settingRows() {
  static const std::vector<SettingRow> rows{
      {"XAI_API_KEY", "", K::Secret},
      {"XAI_MODEL", "", K::Text},
      {"OPENROUTER_API_KEY", "", K::Secret},
      {"CLOUD_MODEL", "x-ai/grok-4.3", K::Text},
      {"LOCAL_MODEL", "auto", K::Text},
      {"LLM_PLACEMENT", "gpu", K::Choice, {"gpu", "split", "ram"}},
      {"THINKING", "True", K::Switch},
      {"PC_ACCESS", "True", K::Switch},
      {"PC_CONFIRM", "True", K::Switch},
      {"FREE_MODEL", "openrouter/free", K::Text},
      {"DEFAULT_PRESET", "local", K::Choice, {"local", "grok", "cloud", "free"}},
      {"IMAGE_MODEL", "zimage", K::Text},
      {"STYLE_TAGS", "", K::List},
      {"WELCOME", "", K::Choice, {"", "pending", "done"}},
      {"MODELS_ADDED", "", K::List},
      {"MODELS_REMOVED", "", K::List},
      {"EDIT_QUALITY", "fast", K::Choice, {"fast", "best"}},
      {"VIDEO_MODEL", "rapid", K::Choice, {"rapid", "remix", "wan"}},
      {"VIDEO_RES", "auto", K::Choice, {"auto", "360p", "480p", "540p"}},
      {"PROMPT_ENHANCER", "True", K::Switch},
      {"IMAGE_STEPS", "8", K::Number},
      {"STL_MAX_FACES", "1000000", K::Number},
      {"MESH_NUM_CHUNKS", "", K::Number},
      {"MODELS_DIR", "", K::Folder},
      {"EXTRA_MODELS_DIRS", "", K::Folders},
      {"GPU_PROFILE", "auto", K::Choice, {"auto", "8gb", "12gb", "16gb", "24gb", "4090"}},
      {"COMFYUI_RESERVE_VRAM_GB", "", K::Decimal},
      {"COMFYUI_ARGS", "", K::Text},
      {"JOB_TIMEOUT_S", "1800", K::Number},
      {"AUTO_OPEN_SLICER", "False", K::Switch},
      {"LEARNING", "True", K::SwitchOnUnlessFalse},
      {"LANGUAGE", "", K::Choice, {"", "ru", "en"}},
      {"GPU_PAUSE", "True", K::SwitchOnUnlessFalse},
      {"START_ON_LAUNCH", "True", K::Switch},
      {"WEBUI_AUTH", "False", K::Switch},
      {"TAVRO_ADMIN_TOKEN", "", K::Secret},
      {"BIND_HOST", "127.0.0.1", K::Address},
      {"OPENWEBUI_PORT", "8080", K::Port},
      {"COMFYUI_PORT", "8188", K::Port},
      {"OLLAMA_PORT", "11434", K::Port},
      {"PANEL_PORT", "8081", K::Port},
      {"HF_TOKEN", "", K::Secret},
      {"CIVITAI_TOKEN", "", K::Secret},
      {"UPDATE_URL", "", K::Text},
  };
  return rows;
}

const SettingRow* settingRow(std::string_view key) {
  for (const SettingRow& r : settingRows())
    if (r.key == key) return &r;
  return nullptr;
}

const Error& errBadSetting() {
  static const Error e = Error::sentinel("bad setting");
  return e;
}

bool switchTrue(std::string_view value) {
  // no trimming: the rule has always compared the text as written
  std::string v = lower(value);
  return v == "true" || v == "1" || v == "yes";
}

bool onUnlessFalse(std::string_view value) { return lower(trim(value)) != "false"; }

bool parsePort(std::string_view v, int& port) {
  size_t i = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i == v.size()) return false;
  long n = 0;
  for (size_t k = i; k < v.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(v[k]))) return false;
    n = std::min(n * 10 + (v[k] - '0'), 1000000L);  // anything past the range stays past it
  }
  if (v[0] == '-' || n < 1 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

Error checkSettingText(std::string_view k, std::string_view v) {
  bool keyOK = !k.empty() && !(k[0] >= '0' && k[0] <= '9') && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!keyOK) return Error::wrapped(format(T("недопустимое имя настройки %q"), std::string(k)), errBadSetting());
  if (v.find('\0') != std::string_view::npos)
    return Error::wrapped(format(T("настройка %s: в значении нулевой символ"), std::string(k)), errBadSetting());
  if (v.find_first_of("\r\n") != std::string_view::npos)
    return Error::wrapped(format(T("настройка %s: в значении перевод строки"), std::string(k)), errBadSetting());
  return {};
}

Error checkSetting(std::string_view key, std::string_view value) {
  if (Error e = checkSettingText(key, value)) return e;
  const SettingRow* row = settingRow(key);
  if (!row) return {};
  bool ok = true;
  int port = 0;
  std::string_view trimmed = value;
  switch (row->kind) {
    case K::Port: ok = parsePort(value, port); break;
    case K::Number: ok = (value.empty() && row->def.empty()) || isDigits(trimmed); break;
    case K::Decimal: ok = value.empty() || isDecimal(trimmed); break;
    // as the readers compare them: exactly
    case K::Choice: ok = std::find(row->choices.begin(), row->choices.end(), value) != row->choices.end(); break;
    case K::Address: ok = value.find_first_of(" \t") == std::string_view::npos; break;
    default: break;
  }
  if (!ok)
    return Error::wrapped(format(T("настройка %s: недопустимое значение %q"), std::string(key), std::string(value)),
                          errBadSetting());
  return {};
}

}  // namespace tavro
