#pragma once
// The panel's wiring to the launcher: what its routes read and set in motion.
#include "chat/system_prompt.hpp"
#include "panel/models.hpp"
#include "panel/panel.hpp"
#include "start/start.hpp"

namespace tavro {

// The panel's own parts over the launcher's, kept as long as the panel.
struct PanelParts {
  explicit PanelParts(Launcher& l);
  StudioSystemPrompts prompts;  // the chat's system prompt, with the models text of the moment
  ModelsPage models;
};

// The panel's environment: the launcher's parts, its sequences as actions, the settings' hooks.
PanelEnv panelEnv(Launcher& l, PanelParts& parts);

}  // namespace tavro
