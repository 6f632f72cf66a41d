/*
 * Prepares the service folders, then decides from the program files and the recorded versions
 * whether a start may go on. setup() does the whole pass and clears the held download error when
 * it succeeds, while setupRest() only repeats the check. The held error is the state guarded by
 * the mutex.
 */
#include "services/installation.hpp"

#include "core/state.hpp"
#include "services/install_rights.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

bool installed(const Paths& p, const Config& cfg) {
  if (!pathExists(p.ComfyPy) || !pathExists(p.WebuiExe) || !pathExists(p.OllamaExe)) return false;
  State st = loadState(p);
  if (st.get("comfyui") != cfg.Get("COMFYUI_REF")) return false;
  std::string ol = st.get("ollama");
  // An AMD installation records "0.5.1+rocm"; without the suffix it compares equal to an
  // OLLAMA_VERSION of 0.5.1.
  if (ol.size() >= 5 && ol.compare(ol.size() - 5, 5, "+rocm") == 0) ol.resize(ol.size() - 5);
  if (ol != cfg.Get("OLLAMA_VERSION")) return false;
  return st.get("openwebui").rfind(cfg.Get("OPENWEBUI_VERSION") + "|", 0) == 0;
}

// The configuration is asked for at each check, and the temporary shared_ptr keeps it alive until
// the call returns.
bool StandInInstallation::installed() { return tavro::installed(p_, *config_()); }

// Installing the components is not part of this build: an installation that
// is complete and current passes, anything else says plainly that it is not.
Error StandInInstallation::setup() {
  for (const fs::path& d : {p_.Logs, p_.Tmp, p_.Uv.parent_path(), p_.OllamaModels, p_.WebuiData}) {
    std::error_code ec;
    // A folder that exists already is no error, so setup() can run again.
    fs::create_directories(d, ec);
    if (ec) return Error::make("mkdir " + d.string() + ": " + ec.message());
  }
  if (Error e = grantInstallDir(p_.Root))
    return errorf(T("не удалось выдать права на папку %s: %w"), p_.Root.string(), e);
  if (!installed()) return Error::make(T("службы не установлены: установка служб в этой сборке ещё недоступна"));
  blockDownloads({});
  return {};
}

Error StandInInstallation::setupRest() {
  if (!installed()) return Error::make(T("службы не установлены: установка служб в этой сборке ещё недоступна"));
  return {};
}

void StandInInstallation::blockDownloads(const Error& err) {
  std::lock_guard l(mu_);
  held_ = err ? err.message() : "";
}

std::string StandInInstallation::heldError() const {
  std::lock_guard l(mu_);
  return held_;
}

}  // namespace tavro
