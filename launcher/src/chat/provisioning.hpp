#pragma once
// Provisioning of the chat server as far as this build goes: it says plainly that
// it is not built, so a start never claims a studio that is not ready.
#include "core/steps.hpp"

namespace tavro {

class StandInProvisioning final : public Provisioning {
 public:
  Error pullOllamaModels() override;
  Error bootstrap() override;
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
