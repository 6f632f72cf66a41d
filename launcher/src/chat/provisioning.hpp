#pragma once
// A stand-in for the system prompt files, for panels tested without them.
#include "core/install_jobs.hpp"

namespace tavro {

// Every operation says that the prompt files are not available.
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
