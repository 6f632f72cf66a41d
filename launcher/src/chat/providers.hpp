#pragma once
// The cloud providers the chat offers (xAI, OpenRouter) and the choice of the
// chat preset new chats get.
#include <string>

#include "core/config.hpp"
#include "services/webui_env.hpp"

namespace tavro {

// A cloud provider's check: usable, the model to use, or the reason why not.
struct xaiState {
  bool OK = false;
  std::string Model, Err;
};
// The key checks are not built yet: xAI answers that it cannot check, a check
// that cannot be made counts as usable for OpenRouter.
xaiState xaiResolve(const std::string& key, const std::string& wantedModel);
xaiState orResolve(const std::string& key);
// Forgets the checks made (a start checks afresh).
void xaiForget();

// Which cloud models are usable and which chat preset new chats get; localModel:
// the Ollama tag in force (empty: no local model).
cloudModels cloud(const Config& cfg, const std::string& localModel);

}  // namespace tavro
