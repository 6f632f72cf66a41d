#pragma once
// The chat's system prompt: the shipped template, the local additions and the
// override the panel saves, and the placeholders filled at each provisioning run.
#include <functional>
#include <optional>
#include <string>

#include "core/catalog.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/install_jobs.hpp"
#include "tavro/error.hpp"

namespace tavro {

// Missing or blank gives none and no error; other read failures are errors.
Result<std::optional<std::string>> readPromptFile(const fs::path& path);
// The template in force, placeholders not filled.
Result<std::string> loadMergedSystemPrompt(const Paths& p);
// "override", "local" or "shipped"; an unreadable file counts as absent.
std::string systemPromptSource(const Paths& p);
Error checkPromptText(const std::string& text);
// The text as it is written: without a leading byte-order mark.
std::string promptBody(const std::string& text);
Error saveSystemPromptOverride(const std::string& text, const Paths& p);
Error resetSystemPromptOverride(const Paths& p);

// The installed image and video generators as the chat model reads them.
// onDisk tells whether a catalog file is present; the settings give the defaults.
std::string modelsPrompt(const Catalog& cat, const std::function<bool(const CatalogFile&)>& onDisk,
                         const std::string& imageModel, const std::string& videoModel);
// The same with the defaults the settings give, an emptied one read as the table's default (as the valves read it).
std::string modelsPrompt(const Catalog& cat, const std::function<bool(const CatalogFile&)>& onDisk, const Config& cfg);
// Fills {{REPLY_LANGUAGE}} and {{MODELS}} in one pass; the inserted texts are not searched again.
std::string renderSystemPrompt(const std::string& text, const std::string& modelsText);

// The prompt files as the panel's route uses them.
class StudioSystemPrompts final : public SystemPrompts {
 public:
  // models: the models text, built afresh on each render.
  StudioSystemPrompts(const Paths& p, std::function<std::string()> models) : p_(p), models_(std::move(models)) {}
  Result<std::string> load() override { return loadMergedSystemPrompt(p_); }
  std::string render(const std::string& text) override { return renderSystemPrompt(text, models_()); }
  std::string source() override { return systemPromptSource(p_); }
  Error check(const std::string& text) override { return checkPromptText(text); }
  Error save(const std::string& text) override { return saveSystemPromptOverride(text, p_); }
  Error reset() override { return resetSystemPromptOverride(p_); }

 private:
  const Paths& p_;
  std::function<std::string()> models_;
};

}  // namespace tavro
