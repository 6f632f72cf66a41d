/*
 * Derives the studio's folder layout from one root and turns the folder settings a user types into
 * absolute paths. All of it is text work on paths: nothing here creates a folder, checks that one
 * exists or resolves symbolic links. A setting is trimmed, has a leading "~" replaced by the home
 * folder, is taken relative to the root if still not absolute, and is then normalised, so that two
 * spellings of one folder compare equal.
 */
#include "core/paths.hpp"

#include <algorithm>
#include <optional>

#include "tavro/install_names.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

const PlatformNames& platformNames() {
  static const PlatformNames names{"bin/uv", "bin", "python", "open-webui", "bin/ollama", install_names::program,
                                         "bin/python3", "redis-server"};
  return names;
}

// A part may itself hold separators, such as "bin/uv". No part may begin with one, because joining
// an absolute path would replace the base.
static fs::path below(const fs::path& base, std::initializer_list<const char*> parts) {
  fs::path p = base;
  for (const char* s : parts) p /= s;
  return p.lexically_normal();
}

Paths newPaths(const fs::path& root) {
  const PlatformNames& n = platformNames();
  // The size check keeps a root of "/" from becoming empty; "/opt/studio//" becomes "/opt/studio".
  std::string rs = root.string();
  // derived paths go without a trailing separator
  while (rs.size() > 1 && rs.back() == '/') rs.pop_back();
  fs::path r = fs::path(rs).lexically_normal();
  Paths p;
  // Root keeps the caller's spelling, while the paths derived from it use the cleaned form.
  p.Root = root;
  p.Runtime = below(r, {"runtime"});
  p.Data = below(r, {"data"});
  p.Logs = below(r, {"data", "logs"});
  p.Tmp = below(r, {"runtime", "tmp"});
  p.Uv = below(p.Runtime, {n.uv});
  p.PythonDir = below(r, {"runtime", "python"});
  p.UvCache = below(r, {"runtime", "cache", "uv"});
  p.HFCache = below(r, {"runtime", "cache", "huggingface"});
  p.ComfyDir = below(r, {"runtime", "ComfyUI"});
  p.ComfyPy = below(r, {"runtime", "venv-comfyui", n.venvBin, n.python});
  p.ComfyData = below(r, {"data", "comfyui"});
  p.ExtraPaths = below(r, {"data", "comfyui", "extra_model_paths.yaml"});
  p.WebuiVenv = below(r, {"runtime", "venv-openwebui"});
  p.WebuiPy = below(p.WebuiVenv, {n.venvBin, n.python});
  p.WebuiExe = below(p.WebuiVenv, {n.venvBin, n.openWebui});
  p.WebuiData = below(r, {"data", "openwebui"});
  p.OllamaDir = below(r, {"runtime", "ollama"});
  p.OllamaExe = below(p.OllamaDir, {n.ollama});
  p.OllamaModels = below(r, {"data", "ollama", "models"});
  p.Settings = below(r, {"config", "settings.env"});
  p.SettingsExample = below(r, {"config", "settings.example.env"});
  p.Versions = below(r, {"config", "versions.env"});
  p.Models = below(r, {"config", "models.json"});
  p.Catalog = below(r, {"config", "catalog.json"});
  p.Workflows = below(r, {"comfyui", "workflows"});
  p.SystemPrompt = below(r, {"openwebui", "system_prompt.md"});
  p.SystemPromptLocal = below(r, {"config", "system_prompt.local.md"});
  p.SystemPromptOverride = below(r, {"config", "system_prompt.override.md"});
  p.ToolFile = below(r, {"openwebui", "tools", "tavro_3d.py"});
  p.ToolImages = below(r, {"openwebui", "tools", "tavro_images.py"});
  p.GPUWaitFilter = below(r, {"openwebui", "functions", "tavro_gpu_wait.py"});
  p.FilesTool = below(r, {"openwebui", "tools", "tavro_files.py"});
  p.Workspace = below(r, {"data", "workspace"});
  p.InstallState = below(r, {"runtime", "state.json"});
  p.WebView = below(r, {"data", "webview"});
  p.History = below(r, {"data", "studio", "history"});
  p.Outputs = below(r, {"data", "comfyui", "output"});
  p.DefaultModel = below(r, {"data", "comfyui", "models"});
  // the chat's ended sign-ins: the folder is the owner's alone, the socket its only door
  p.RedisData = below(r, {"data", "redis"});
  p.RedisSocket = below(r, {"data", "redis", "redis.sock"});
  return p;
}

// The home folder "~" names, as a shell takes it: $HOME, else the account's.
static fs::path homeFolder() {
  // An empty HOME counts as unset.
  std::string h = platform::getEnv("HOME");
  return h.empty() ? fs::path(platform::accountHome()) : fs::path(h);
}

// What a folder setting names below "~/", as a path relative to the home folder: the
// separators after "~" only separate (a path joined onto home never replaces it). nullopt
// when the value is not of that form.
static std::optional<fs::path> belowHome(const std::string& v) {
  // "~name/x" is not of this form and stays an ordinary relative path; "~" alone gives an empty
  // path, which means the home folder itself.
  if (v != "~" && v.rfind("~/", 0) != 0) return std::nullopt;
  // For "~//etc" this gives "etc". Keeping the slash would make the join yield "/etc" instead of a
  // folder below home.
  size_t rest = v.find_first_not_of('/', 1);
  return fs::path(rest == std::string::npos ? "" : v.substr(rest));
}

// Normalising first leaves ".." at the front only when the path climbs out: "~/a/../b" becomes "b"
// and stays inside, "~/a/../../b" becomes "../b" and leaves. Settings that do not start from "~"
// give false, wherever they point.
bool leavesHome(const std::string& setting) {
  auto rel = belowHome(trim(setting));
  if (!rel) return false;
  fs::path n = rel->lexically_normal();
  return !n.empty() && *n.begin() == "..";
}

static fs::path resolveDir(const Paths& p, const std::string& v) {
  fs::path f(v);
  // The home folder is looked up only for a "~" value; if none is known, the value goes on as
  // written.
  if (fs::path home; belowHome(v) && !(home = homeFolder()).empty()) f = home / *belowHome(v);
  // With the root /opt/studio, "models" becomes /opt/studio/models; an absolute value ignores the
  // root.
  if (!f.is_absolute()) f = p.Root / f;
  fs::path n = f.lexically_normal();
  // Normalising keeps a final separator, and "/mnt/a/" would not equal "/mnt/a" in the comparison
  // resolveExtraModelDirs makes.
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A blank setting means the default models folder, not the root.
fs::path resolveModelsDir(const Paths& p, const std::string& setting) {
  std::string v = trim(setting);
  if (v.empty()) return p.DefaultModel;
  return resolveDir(p, v);
}

std::vector<fs::path> resolveExtraModelDirs(const Paths& p, const std::string& modelsSetting,
                                            const std::string& extra) {
  // Linux folders differ by letter case, so the models folder is compared exactly.
  fs::path models = resolveModelsDir(p, modelsSetting);
  std::vector<fs::path> out;
  // The list is separated by semicolons, and blank pieces are skipped: " /mnt/a ; ;b" gives /mnt/a
  // and the folder b below the root, in that order.
  for (const auto& piece : split(extra, ';')) {
    std::string part = trim(piece);
    if (part.empty()) continue;
    fs::path d = resolveDir(p, part);
    // Leaves out the main models folder however it was spelled, since both sides went through the
    // same normalising. Repeats among the extra folders themselves are kept.
    if (d == models) continue;
    out.push_back(d);
  }
  return out;
}

}  // namespace tavro
