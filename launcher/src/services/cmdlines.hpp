#pragma once
// The command lines and environments of the three services.
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/endpoints.hpp"
#include "core/paths.hpp"
#include "services/service.hpp"

namespace tavro {

// The Ollama variables of a placement ("gpu", "ram" or "split"); empty for "gpu".
std::map<std::string, std::string> llmPlacementEnv(const std::string& placement);
// PC_ACCESS: the PC-files tool is offered.
bool pcAccess(const Config& cfg);

// The folder model files go to, and the further read-only ones, from the settings.
fs::path modelsDir(const Paths& p, const Config& cfg);
std::vector<fs::path> extraModelDirs(const Paths& p, const Config& cfg);
// data/comfyui/extra_model_paths.yaml from the models folder and the extra folders.
Error writeModelPaths(const Paths& p, const Config& cfg);
// The text of that file (paths quoted so any folder name reads back as written).
std::string modelPathsText(const fs::path& defaultDir, const fs::path& modelsDir, const std::vector<fs::path>& extra);

// How the card's tuning sizes Ollama.
struct OllamaSizing {
  int64_t ctxLen = 0;
  std::string keepAlive;
};

// One command per service, from the settings captured at build time.
Command ollamaCommand(const Paths& p, const Config& cfg, const Endpoint& at, const OllamaSizing& size);
// vendor: the detected card's ("amd" adds ROCm's switches). COMFYUI_ARGS refused by
// checkComfyArgs is an error.
// ComfyUI's environment naming the NVIDIA card (its index in PCI bus order; -1: none to name)
// the tuning was chosen for.
std::map<std::string, std::string> comfyCardEnv(int nvidiaCard, const std::string& comfyArgs);
Result<Command> comfyCommand(const Paths& p, const Config& cfg, const Endpoint& at, const std::string& vendor,
                             int nvidiaCard = -1);
// The Redis server beside the chat server: no TCP port, one socket in data/redis (0700, made
// here), every write on disk before it is answered. No redis-server on PATH, or a folder whose
// socket path is too long, is an error that says what to do.
Result<Command> redisCommand(const Paths& p, const Config& cfg);
// How long the Redis server is given to answer PING before it counts as silent.
inline constexpr std::chrono::seconds redisAnswerBound{5};
// Whether redis-server is on PATH.
bool redisInstalled();
// Whether the Redis server answers PING on its socket within the bound.
bool redisAnswers(const fs::path& socket);
// REDIS_URL for that socket, the path percent-encoded (spaces and letters of any script).
std::string redisUrl(const fs::path& socket);
// env: the chat server's whole environment (webuiEnv).
Command webuiCommand(const Paths& p, const Endpoint& at, std::vector<std::string> env);

}  // namespace tavro
