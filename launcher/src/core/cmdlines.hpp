#pragma once
// The command lines, environments and health URLs of the three services.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/service.hpp"

namespace tavro {

struct App;

// LLM_PLACEMENT as the services read it: "gpu", "ram" or "split".
std::string llmPlacement(App& app);
// The Ollama variables of a placement; empty for "gpu".
std::map<std::string, std::string> llmPlacementEnv(const std::string& placement);
// PC_ACCESS: the PC-files tool is offered.
bool pcAccess(App& app);

// data/comfyui/extra_model_paths.yaml from the models folder and the extra folders.
Error writeModelPaths(App& app);
// The text of that file (paths quoted so any folder name reads back as written).
std::string modelPathsText(const fs::path& defaultDir, const fs::path& modelsDir, const std::vector<fs::path>& extra);

// One command per service, from the settings captured at build time.
Command ollamaCommand(App& app, const Config& cfg);
Result<Command> comfyCommand(App& app, const Config& cfg);
Result<Command> webuiCommand(App& app, const Config& cfg);

}  // namespace tavro
