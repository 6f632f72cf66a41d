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

}  // namespace tavro
