/*
 * Turns the settings into runnable commands for three services that listen on 127.0.0.1.
 * buildServices takes one settings snapshot and makes each Service with a health URL and a build
 * function; the command itself is put together only when that function is called. Ports come from
 * the snapshot, while paths, the GPU and the LLM placement are asked of the App at that later
 * moment. The ComfyUI command names a model paths file, so its builder writes that file first and
 * gives no command if the write fails.
 */
#include "core/cmdlines.hpp"

#include <sys/stat.h>

#include "core/app.hpp"
#include "core/toolenv.hpp"
#include "core/webui_env.hpp"
#include "hardware/tune.hpp"
#include "tavro/files.hpp"

namespace tavro {

using namespace std::chrono_literals;

// Leaves early on a text of blanks alone, because substr would throw on a start of npos. " RAM\r"
// becomes "ram". The cast to unsigned char keeps tolower defined for bytes above 0x7f.
static std::string lowerTrim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string llmPlacement(App& app) {
  std::string v = lowerTrim(app.config()->Get("LLM_PLACEMENT"));
  // An empty or unknown word falls back to "gpu", so callers compare against three values only.
  return v == "ram" || v == "split" ? v : "gpu";
}

std::map<std::string, std::string> llmPlacementEnv(const std::string& placement) {
  // Device index -1 matches no card, and each GPU backend reads its own variable, so all four are
  // set to keep the model in system memory.
  if (placement == "ram")
    return {{"CUDA_VISIBLE_DEVICES", "-1"},
            {"HIP_VISIBLE_DEVICES", "-1"},
            {"ROCR_VISIBLE_DEVICES", "-1"},
            {"GGML_VK_VISIBLE_DEVICES", "-1"}};
  if (placement == "split") return {{"LLAMA_ARG_FIT_TARGET", "13312"}};
  return {};
}

bool pcAccess(App& app) {
  std::string v = app.config()->Get("PC_ACCESS");
  // Only the letter case is evened out, not blanks: "YES" is on, while " yes", an empty text and
  // any other word are off.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1" || v == "yes";
}

// A YAML double-quoted scalar: reads back as exactly the text written.
static std::string yamlQuote(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, bytes from 0x80 up are not mistaken for control characters, so UTF-8 folder
  // names pass through unchanged.
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // The escape is four characters plus the terminator, so it fits: a tab becomes \x09.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string modelPathsText(const fs::path& defaultDir, const fs::path& modelsDir, const std::vector<fs::path>& extra) {
  // Each ComfyUI model kind maps to the folder names it may have under a base path. A folder may
  // serve two kinds: Stable-Diffusion is listed for checkpoints and for diffusion_models.
  static const std::vector<std::pair<const char*, std::vector<const char*>>> kinds{
      {"checkpoints", {"Stable-Diffusion", "checkpoints"}},
      {"diffusion_models", {"diffusion_models", "unet", "Stable-Diffusion"}},
      {"loras", {"Lora", "loras", "LyCORIS"}},
      {"vae", {"VAE", "vae"}},
      {"text_encoders", {"text_encoders", "clip"}},
      {"clip_vision", {"clip_vision"}},
      {"upscale_models", {"upscale_models", "ESRGAN", "RealESRGAN"}},
      {"embeddings", {"Embeddings", "embeddings"}},
      {"controlnet", {"controlnet", "model_patches"}},
      {"model_patches", {"model_patches"}},
      {"latent_upscale_models", {"latent_upscale_models"}},
      {"background_removal", {"background_removal"}},
  };
  std::string out =
      "# Written by Tavro Studio on every start from MODELS_DIR and EXTRA_MODELS_DIRS (config/settings.env). Edits "
      "here are overwritten.\n";
  // Appends one top-level YAML entry to out. The "|" opens a literal block, so the folder names
  // below it must stay indented deeper than their kind, one to a line.
  auto section = [&](const std::string& name, const fs::path& base, bool isDefault) {
    out += name + ":\n    base_path: " + yamlQuote(base.string()) + "\n";
    if (isDefault) out += "    is_default: true\n";
    for (auto& [kind, folders] : kinds) {
      out += std::string("    ") + kind + ": |\n";
      for (const char* f : folders) out += std::string("        ") + f + "\n";
    }
  };
  // Exactly one section is marked default. If the models folder is the built-in one, "tavro" gets
  // the mark; otherwise "downloads" does, and "tavro" is still listed so its models stay visible.
  // Extra folders are numbered from 1 and are never the default.
  bool same = modelsDir.string() == defaultDir.string();
  section("tavro", defaultDir, same);
  if (!same) section("downloads", modelsDir, true);
  for (size_t i = 0; i < extra.size(); ++i) section("extra" + std::to_string(i + 1), extra[i], false);
  return out;
}

Error writeModelPaths(App& app) {
  fs::path models = app.modelsDir();
  std::error_code ec;
  if (models.string() != app.p.DefaultModel.string()) fs::create_directories(models, ec);  // failure ignored
  std::string text = modelPathsText(app.p.DefaultModel, models, app.extraModelDirs());
  // This call sets ec afresh, so the check below sees only its own result and not that of the
  // models folder above.
  fs::create_directories(app.p.ExtraPaths.parent_path(), ec);
  if (ec) return Error::make("mkdir " + app.p.ExtraPaths.parent_path().string() + ": " + ec.message());
  return writeFile(app.p.ExtraPaths, text, 0644);
}

Command ollamaCommand(App& app, const Config& cfg) {
  Command c;
  c.program = app.p.OllamaExe.string();
  c.args = {"serve"};
  c.dir = app.p.Runtime.string();
  Tuning t = tuning(app, app.gpu()->vram);
  std::map<std::string, std::string> over{
      {"OLLAMA_FLASH_ATTENTION", "1"},
      {"OLLAMA_KV_CACHE_TYPE", "q8_0"},
      {"OLLAMA_MAX_LOADED_MODELS", "1"},
      {"OLLAMA_HOST", "127.0.0.1:" + cfg.Get("OLLAMA_PORT")},
      {"OLLAMA_MODELS", app.p.OllamaModels.string()},
      {"OLLAMA_CONTEXT_LENGTH", std::to_string(t.CtxLen)},
      {"OLLAMA_KEEP_ALIVE", t.KeepAlive},
  };
  // Placement variables go in last and would replace an entry of the same name; for "gpu" there
  // are none.
  for (auto& [k, v] : llmPlacementEnv(llmPlacement(app))) over[k] = v;
  c.env = mergeEnv(toolEnv(app), over);
  return c;
}

// An entry directly in the site-packages folder of a virtual environment.
static bool inSitePackages(const fs::path& venv, const std::string& name) {
  std::error_code ec;
  // With an error code given, a missing lib folder yields an empty iteration instead of an
  // exception, and the answer is false.
  for (auto& e : fs::directory_iterator(venv / "lib", ec)) {
    // The folder carries the Python version, as in lib/python3.12, so it is found by its prefix.
    if (e.path().filename().string().rfind("python", 0) != 0) continue;
    if (pathExists(e.path() / "site-packages" / name)) return true;
  }
  return false;
}

Result<Command> comfyCommand(App& app, const Config& cfg) {
  if (Error e = writeModelPaths(app)) return {{}, e};
  Command c;
  c.program = app.p.ComfyPy.string();
  c.dir = app.p.ComfyDir.string();
  // The -s switch keeps packages from the user's own site-packages out of the environment. The
  // fixed switches come first and the user's words last.
  c.args = {"-s", "main.py", "--listen", "127.0.0.1", "--port", cfg.Get("COMFYUI_PORT"), "--base-directory",
            app.p.ComfyData.string(), "--extra-model-paths-config", app.p.ExtraPaths.string(),
            "--disable-auto-launch", "--preview-method", "none"};
  // An empty setting leaves the switch out, so ComfyUI applies its own reserve.
  if (std::string r = cfg.Get("COMFYUI_RESERVE_VRAM_GB"); !r.empty()) {
    c.args.push_back("--reserve-vram");
    c.args.push_back(r);
  }
  std::string extra = cfg.Get("COMFYUI_ARGS");
  bool amd = app.gpu()->vendor == "amd";
  // A user's text that mentions attention at all, such as --use-flash-attention, suppresses this
  // default, so two attention choices are not passed together.
  if (amd && extra.find("attention") == std::string::npos) c.args.push_back("--use-pytorch-cross-attention");
  std::string word;
  // The added space flushes the last word, and runs of blanks yield no empty arguments. Quotes
  // have no meaning here, so a value cannot contain a blank. As argparse keeps the last value of a
  // repeated switch, a user's "--preview-method auto" wins over the "none" above.
  for (char ch : extra + " ") {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!word.empty()) c.args.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  c.env = toolEnv(app);
  if (amd) {
    std::map<std::string, std::string> over{{"MIOPEN_FIND_MODE", "FAST"}};
    // the folder two levels above the interpreter is the environment
    if (inSitePackages(app.p.ComfyPy.parent_path().parent_path(), "rocm_sdk_libraries_custom"))
      over["ROCM_SDK_TARGET_FAMILY"] = "custom";
    c.env = mergeEnv(c.env, over);
  }
  return {std::move(c), {}};
}

Result<Command> webuiCommand(App& app, const Config& cfg) {
  auto env = webuiEnv(app);
  if (env.err) return {{}, env.err};
  Command c;
  c.program = app.p.WebuiPy.string();
  // Python hands everything after the -c code to the program as its arguments, so app() sees
  // "serve" and the host and port switches.
  c.args = {"-c", "from open_webui import app; app()", "serve", "--host", "127.0.0.1", "--port",
            cfg.Get("OPENWEBUI_PORT")};
  c.dir = app.p.WebuiData.string();
  c.env = std::move(env.value);
  return {std::move(c), {}};
}

std::vector<std::shared_ptr<Service>> buildServices(App& app) {
  auto cfg = app.config();  // the builders keep the settings in force now
  // The health URL and the command take the port from the same snapshot, so the check asks the
  // port the service was told to use.
  auto make = [&](const char* name, const std::string& port, const char* path, std::chrono::milliseconds timeout) {
    auto s = std::make_shared<Service>();
    s->Name = name;
    s->Health = "http://127.0.0.1:" + port + path;
    s->Timeout = timeout;
    s->clock = app.clock;
    return s;
  };
  auto ollama = make("ollama", cfg->Get("OLLAMA_PORT"), "/api/version", 60s);
  // Copying the shared pointer keeps the snapshot alive as long as the service. The App is held by
  // reference and must outlive it.
  ollama->build = [&app, cfg]() -> Result<Command> { return {ollamaCommand(app, *cfg), {}}; };
  auto comfy = make("comfyui", cfg->Get("COMFYUI_PORT"), "/system_stats", 180s);
  comfy->build = [&app, cfg] { return comfyCommand(app, *cfg); };
  auto webui = make("openwebui", cfg->Get("OPENWEBUI_PORT"), "/health", 300s);
  webui->build = [&app, cfg] { return webuiCommand(app, *cfg); };
  return {ollama, comfy, webui};
}

}  // namespace tavro
