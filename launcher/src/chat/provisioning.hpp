#pragma once
// Provisioning of the chat server as far as this build goes: the start's pull of the
// local models is the model manager's; the rest says plainly that it is not built, so a
// start never claims a studio that is not ready.
#include "core/steps.hpp"
#include "models/models.hpp"

namespace tavro {

class StandInProvisioning final : public Provisioning {
 public:
  explicit StandInProvisioning(Models& models) : models_(models) {}
  Error pullOllamaModels() override;
  Error bootstrap() override;

 private:
  Models& models_;
};

// The system prompt files are not built yet either: every operation says so.
class StandInSystemPrompts final : public SystemPrompts {
 public:
  Result<std::string> load() override;
  std::string render(const std::string& text) override { return text; }
  std::string source() override { return ""; }
  Error check(const std::string& text) override;
  Error save(const std::string& text) override;
  Error reset() override;
};

}  // namespace tavro
