#pragma once
// Every folder and file path of an installation, derived once from the root.
#include <filesystem>
#include <string>
#include <vector>

namespace tavro {

namespace fs = std::filesystem;

// Per-platform names of the installed programs, in one place.
struct PlatformNames {
  const char* uv;          // below runtime/bin
  const char* venvBin;     // the scripts folder of a virtual environment
  const char* python;      // interpreter name inside it
  const char* openWebui;   // Open WebUI's program inside it
  const char* ollama;      // Ollama's program below runtime/ollama
  const char* launcher;    // the launcher's program file name
  const char* runtimePython;  // the interpreter inside a standalone Python runtime folder
  const char* redis;          // the Redis server's program, found on PATH (the system's package)
};
const PlatformNames& platformNames();

struct Paths {
  fs::path Root, Runtime, Data, Logs, Tmp, Uv, PythonDir, UvCache, HFCache, ComfyDir, ComfyPy, ComfyData,
      ExtraPaths, WebuiVenv, WebuiPy, WebuiExe, WebuiData, OllamaDir, OllamaExe, OllamaModels, Settings,
      SettingsExample, Versions, Models, Catalog, Workflows, SystemPrompt, SystemPromptLocal,
      SystemPromptOverride, ToolFile, ToolImages, GPUWaitFilter, FilesTool, Workspace, InstallState, WebView, History,
      Outputs, DefaultModel, RedisData, RedisSocket;
};

// Pure: no file access, no folders made.
Paths newPaths(const fs::path& root);

// Whether a folder setting in the home folder's form ("~/...") climbs out of it ("~/../x"):
// the settings page refuses that, as "~" promises a folder below home.
bool leavesHome(const std::string& setting);
// The folder model files go to (MODELS_DIR, or the default one).
fs::path resolveModelsDir(const Paths& p, const std::string& modelsDirSetting);
// The further read-only model folders (EXTRA_MODELS_DIRS), without the models folder itself.
std::vector<fs::path> resolveExtraModelDirs(const Paths& p, const std::string& modelsDirSetting,
                                            const std::string& extraSetting);

}  // namespace tavro
