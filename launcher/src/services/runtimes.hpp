#pragma once
// The first installation step: uv and the two standalone Python runtimes.
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "services/progress.hpp"
#include "tavro/download.hpp"
#include "tavro/http.hpp"

namespace tavro {

// What the installation steps take from the launcher.
struct InstallContext {
  const Paths& p;
  std::shared_ptr<const Config> cfg;
  DownloadTracker& progress;
  DownloadOptions dl;                 // the downloader's clock and limits
  HttpClient* http = &curlClient();  // for the published checksum files
};

// The step "uv и Python": uv when it is not current, then the runtimes.
Error setupUv(InstallContext& c, State& st);
Error installPythons(InstallContext& c, State& st);
// One runtime ("3.11" or "3.12") from its archive; an empty digest is read from the release.
Error installPython(InstallContext& c, const std::string& minor, const std::string& url, const std::string& sha256);
// The interpreter of an installed runtime.
Result<fs::path> pythonForVenv(const Paths& p, const std::string& minor);
// Whether an environment's interpreter starts.
bool venvHealthy(const fs::path& python);

// uv's release archive for a version, from the UV_URL pattern ("{version}" is put in).
std::string uvURL(const Config& cfg);
// The digest a release publishes for url: in "<url>.sha256" (sumsInFolder false) or
// in the SHA256SUMS file beside it; over https only (plain http for loopback hosts).
Result<std::string> publishedDigest(HttpClient& http, const std::string& url, bool sumsInFolder);

}  // namespace tavro
