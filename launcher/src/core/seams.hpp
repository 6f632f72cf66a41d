#pragma once
// Operations of other parts of the launcher that the start sequence and the
// service environments call. Each one here is a stand-in until the part that
// owns it is built; that part then replaces its stand-in in seams.cpp.
#include <map>
#include <string>

#include "tavro/error.hpp"

namespace tavro {

struct App;

// First installation half: folders, rights, card, disk, then uv/Python, ComfyUI, Ollama.
Error Setup(App& app);
// Second half: Open WebUI, then the model files.
Error SetupRest(App& app);
// The start's pull of the local language model and the profile's Ollama models.
Error PullOllamaModels(App& app);
// Provisions the running chat server.
Error Bootstrap(App& app);
// Holds model downloads back with an installation error; an empty error lifts the hold.
void blockDownloads(App& app, const Error& err);

// A cloud provider's check: usable, the model to use, or the reason why not.
struct xaiState {
  bool OK = false;
  std::string Model, Err;
};
xaiState xaiResolve(const std::string& key, const std::string& wantedModel);
xaiState orResolve(const std::string& key);
void xaiForget();

// The chat server's memory variables.
void learnEnv(App& app, std::map<std::string, std::string>& env);

}  // namespace tavro
