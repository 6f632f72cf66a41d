/*
 * Compares the programs on disk and the recorded component versions with the configured ones,
 * loading the state anew on each call.
 */
#include "services/install_check.hpp"

#include "core/install_state.hpp"
#include "tavro/files.hpp"

namespace tavro {

bool installed(const Paths& p, const Config& cfg) {
  if (!pathExists(p.ComfyPy) || !pathExists(p.WebuiExe) || !pathExists(p.OllamaExe)) return false;
  InstallState st = loadInstallState(p);
  if (st.get("comfyui") != cfg.Get("COMFYUI_REF")) return false;
  std::string ol = st.get("ollama");
  if (ol.size() >= 5 && ol.compare(ol.size() - 5, 5, "+rocm") == 0) ol.resize(ol.size() - 5);
  if (ol != cfg.Get("OLLAMA_VERSION")) return false;
  // The record reads "version|extras"; with the bar in the prefix, 0.6.1 does not match 0.6.10.
  return st.get("openwebui").rfind(cfg.Get("OPENWEBUI_VERSION") + "|", 0) == 0;
}

}  // namespace tavro
