#pragma once
// The first installation step: uv and the two standalone Python runtimes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/install_state.hpp"
#include "services/progress.hpp"
#include "tavro/download.hpp"
#include "tavro/http.hpp"
#include "tavro/log.hpp"

namespace tavro {

// What the installation steps take from the launcher.
struct InstallContext {
  const Paths& p;
  std::shared_ptr<const Config> cfg;
  DownloadTracker& progress;
  DownloadOptions dl{};               // the downloader's clock and limits
  HttpClient* http = &curlClient();  // for the published checksum files
  std::string vendor{};               // the detected card's ("amd" adds ROCm builds)
  std::function<void(const std::string&)> step{};  // shows a step text; may be empty
  Logger* log = nullptr;
  // Told before a step replaces files that the named services ("ollama", "comfyui",
  // "openwebui") run from, so none of them runs meanwhile; may be empty.
  std::function<void(const std::vector<std::string>&)> replacing{};
  // GitHub's API, asked which commit and tree a ComfyUI tag names; https only
  // (plain http for loopback hosts, for tests).
  std::string githubApi = "https://api.github.com";
  std::chrono::milliseconds apiTimeout{20000};
};

// PyTorch for the card's vendor.
struct TorchSpec {
  std::string packages, index;
  int64_t expectedMiB = 0;
  std::vector<std::string> cachePattern;
  std::string label, depKey;  // depKey: what "comfyui_deps" records
};
TorchSpec torchSpec(const Config& cfg, const std::string& vendor);
// Whether a dependency key is of a ROCm installation.
bool isROCmDeps(const std::string& key);
// The package index a dependency key names ("" for none).
std::string depIndex(const std::string& key);
// The package a requirement line installs: "torch" of "torch==2.14.1" and of a wheel's address;
// "" when it names none.
std::string packageName(const std::string& requirement);
// The progress name of the installation of ComfyUI's requirements, in the user's language; the
// components table finds its row by the same name.
std::string comfyDepsProgress();
// The step "ComfyUI": its source, its environment on Python 3.12, PyTorch and its requirements.
// The source is checked by its pinned SHA-256, or by the tree id of its git commit (pinned, or
// asked of GitHub's API), and replaces the installed one only when it passes.
Error setupComfy(InstallContext& c, InstallState& st);

// The step "uv и Python": uv when it is not current, then the runtimes.
Error setupUv(InstallContext& c, InstallState& st);
Error installPythons(InstallContext& c, InstallState& st);
// One runtime ("3.11" or "3.12") from its archive; an empty digest is read from the release.
// beforeReplacing runs once the archive is checked, before the installed runtime goes; its
// error ends the install with the runtime untouched.
Error installPython(InstallContext& c, const std::string& minor, const std::string& url, const std::string& sha256,
                    const std::function<Error()>& beforeReplacing = nullptr);
// The interpreter of an installed runtime.
Result<fs::path> pythonForVenv(const Paths& p, const std::string& minor);
// The step "Ollama": the release for Linux x86-64, with its ROCm build laid over it on AMD cards.
Error setupOllama(InstallContext& c, InstallState& st);
// The step "Open WebUI": the chat server's environment on Python 3.11 with the pinned
// package and the 3D tool's geometry packages.
Error setupWebui(InstallContext& c, InstallState& st);
// The extra packages of the chat server's environment, as the state records them.
extern const char* const webuiExtraPackages;
// Their pins, below the installation's root: the file ships with the tools.
extern const char* const webuiPinsFile;
// The 3D tool's face detector, laid by the step "Open WebUI" and checked by its pinned digest.
fs::path faceModelPath(const Paths& p);
Error layFaceModel(InstallContext& c);
// The install arguments of the extra packages: each pinned as the shipped pins file pins it
// (the tools' tests run on the same pins), else by name alone.
std::vector<std::string> webuiExtraArgs(const Paths& p);
// Whether an environment's interpreter starts.
bool venvHealthy(const fs::path& python);

// A release address from a versions.env pattern: "{version}" becomes the value of versionKey.
std::string releaseURL(const Config& cfg, const std::string& urlKey, const std::string& versionKey);
// The digest a release publishes for url: in "<url>.sha256" (sumsFile empty) or in the
// named list of digests beside it; over https only (plain http for loopback hosts).
Result<std::string> publishedDigest(HttpClient& http, const std::string& url, const std::string& sumsFile);

}  // namespace tavro
