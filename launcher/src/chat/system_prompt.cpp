/*
 * Builds the system prompt text from files on disk and manages the override of it. A non-blank
 * override wins outright; otherwise the shipped prompt is used, with any local additions appended.
 * Saving checks the text and writes it through a temporary file, and resetting moves the override
 * to a .bak file. Apart from that, modelsPrompt describes the generators by whether their files
 * are on disk, and renderSystemPrompt puts such a text and the reply language in place of the
 * markers.
 */
#include "chat/system_prompt.hpp"

#include <map>
#include <system_error>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

constexpr size_t maxPromptBytes = 524288;

bool blank(const std::string& s) {
  return s.find_first_not_of(kBlanks) == std::string::npos;
}

// a NUL is no text either, though UTF-8 allows it
bool isText(const std::string& s) { return s.find('\0') == std::string::npos && isValidUtf8(s); }

}  // namespace

std::string promptBody(const std::string& text) { return text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text; }

Result<std::optional<std::string>> readPromptFile(const fs::path& path) {
  // Three outcomes: an error, text, or no value. A missing and a blank file both give no value
  // without an error, so callers pass on to the next source.
  auto r = readFile(path);
  if (r.err) {
    if (r.err.is(errNotExist())) return {std::nullopt, {}};
    return {std::nullopt, r.err};
  }
  if (blank(r.value)) return {std::nullopt, {}};
  return {std::move(r.value), {}};
}

Result<std::string> loadMergedSystemPrompt(const Paths& p) {
  auto over = readPromptFile(p.SystemPromptOverride);
  if (over.err) return {"", over.err};
  if (over.value) return {*over.value, {}};
  // Read with readFile, since this is the last source: a missing shipped prompt is an error here,
  // while an override returned above never needs it.
  auto shipped = readFile(p.SystemPrompt);
  if (shipped.err) return {"", shipped.err};
  auto local = readPromptFile(p.SystemPromptLocal);
  if (local.err) return {"", local.err};
  if (!local.value) return {shipped.value, {}};
  return {shipped.value + "\n\n---\n\n## Локальные дополнения (только на этом компьютере)\n\n" + *local.value, {}};
}

std::string systemPromptSource(const Paths& p) {
  auto present = [](const fs::path& f) {
    auto r = readPromptFile(f);
    return !r.err && r.value.has_value();
  };
  if (present(p.SystemPromptOverride)) return "override";
  if (present(p.SystemPromptLocal)) return "local";
  return "shipped";
}

// What will be written is checked: a mark and line ends alone would be saved as an empty
// override, which the chat then passes over for the shipped prompt without a word.
Error checkPromptText(const std::string& text) {
  std::string body = promptBody(text);
  if (blank(body)) return Error::make(T("Файл пустой"));
  // Counted in bytes without the mark: 524288 is 512 * 1024 and still passes.
  if (body.size() > maxPromptBytes) return Error::make(T("Файл больше 512 КБ — это не похоже на системный промпт"));
  if (!isText(body)) return Error::make(T("Это не текстовый файл в UTF-8"));
  return {};
}

Error saveSystemPromptOverride(const std::string& text, const Paths& p) {
  if (Error e = checkPromptText(text)) return e;
  std::string body = promptBody(text);
  std::error_code ec;
  fs::create_directories(p.SystemPromptOverride.parent_path(), ec);
  fs::path to = linkedTarget(p.SystemPromptOverride), tmp = to;  // a linked file stays linked
  tmp += ".tmp";
  return writeViaTemp(to, tmp, body, 0644);
}

Error resetSystemPromptOverride(const Paths& p) {
  fs::path bak = p.SystemPromptOverride;
  bak += ".bak";
  std::error_code ec;
  fs::rename(p.SystemPromptOverride, bak, ec);
  if (!ec) return {};
  // Nothing to reset is a success. symlink_status looks at the link itself, so an override that is
  // a link to a missing file still counts as there.
  if (!fs::exists(fs::symlink_status(p.SystemPromptOverride))) return {};
  // An older .bak may be what blocked the rename, so it goes first; the second rename then sets ec
  // anew, and only that result counts.
  fs::remove(bak, ec);
  fs::rename(p.SystemPromptOverride, bak, ec);
  if (ec) return errorf("rename %s: %v", p.SystemPromptOverride.string(), ec.message());
  return {};
}

std::string modelsPrompt(const Catalog& cat, const std::function<bool(const CatalogFile&)>& onDisk,
                         const std::string& imageModel, const std::string& videoModel) {
  std::map<std::string, std::string> labels;
  for (auto& t : cat.Tags) labels[t.ID] = t.Label;
  auto allOnDisk = [&](const std::vector<CatalogFile>& files) {
    for (auto& f : files)
      if (!onDisk(f)) return false;
    return true;
  };
  std::string out = T("Установленные генераторы картинок (generate_image, параметр model) — выбирай по стилю запроса:\n");
  std::vector<std::string> missing;
  for (auto& m : cat.Image) {
    // One file not on disk is enough to take a generator out of the choice; it is then named
    // without its id, so the list offers no value to pass for it.
    if (!allOnDisk(m.allFiles())) {
      missing.push_back(m.Name);
      continue;
    }
    std::string styles;
    for (size_t i = 0; i < m.Tags.size(); ++i) {
      auto it = labels.find(m.Tags[i]);
      styles += (i ? ", " : "") + (it == labels.end() ? std::string() : it->second);
    }
    out += format(T("- `%s` (%s; стили: %s): %s%s\n"), m.ID, m.Name, styles, m.LLMHint.empty() ? m.Desc : m.LLMHint,
                  m.ID == imageModel ? T(" — по умолчанию") : std::string());
  }
  if (!missing.empty()) {
    out += T("Не установлены (не выбирай; если просят такой стиль — предложи включить его в «Настройки → Генерация»): ");
    for (size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
    out += ".\n";
  }
  if (!allOnDisk(cat.Edit.Files))
    out += T("\nПравка (Qwen Image Edit 2511) НЕ УСТАНОВЛЕНА: edit_image, change_pose, change_view, change_outfit не "
             "работают — скажи об этом пользователю.\n");
  out += T("\nВидео (animate_image, параметр model):\n");
  for (auto& v : cat.Video) {
    std::string suffix;
    // Unlike the pictures, a video generator that is missing stays in the list and carries a mark,
    // which can stand beside the default one.
    if (!allOnDisk(v.Files)) suffix += T(" — НЕ УСТАНОВЛЕНА");
    if (v.ID == videoModel) suffix += T(" — по умолчанию");
    out += format("- `%s` (%s): %s%s\n", v.ID, v.Name, v.Desc, suffix);
  }
  return out;
}

std::string modelsPrompt(const Catalog& cat, const std::function<bool(const CatalogFile&)>& onDisk, const Config& cfg) {
  return modelsPrompt(cat, onDisk, cfg.getOr(settings::ImageModel), cfg.getOr(settings::VideoModel));
}

std::string renderSystemPrompt(const std::string& text, const std::string& modelsText) {
  static const std::string lang = "{{REPLY_LANGUAGE}}", models = "{{MODELS}}";
  std::string reply = uiLang() == "en" ? "Answer in the user's language (English by default)"
                                : "Отвечай на языке пользователя (по умолчанию — по-русски)";
  std::string out;
  out.reserve(text.size() + modelsText.size());
  size_t i = 0;
  // One pass over the source text only: what is put in is not scanned again, so a {{MODELS}}
  // inside modelsText stays as written. Both markers are ASCII, so copying byte by byte keeps
  // other UTF-8 characters whole.
  while (i < text.size()) {
    if (text.compare(i, lang.size(), lang) == 0) {
      out += reply;
      i += lang.size();
    } else if (text.compare(i, models.size(), models) == 0) {
      out += modelsText;
      i += models.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace tavro
