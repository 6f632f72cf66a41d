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

}  // namespace tavro
