#pragma once
// The installation sequence: the card, driver and disk checks, then the steps that
// bring each component to its pinned version, each skipped when it is current.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/install_state.hpp"
#include "core/install_jobs.hpp"
#include "hardware/card.hpp"
#include "services/progress.hpp"
#include "services/runtimes.hpp"
#include "services/toolrun.hpp"
#include "start/started.hpp"

namespace tavro {

struct setupStep {
  std::string name;  // the step text, and the prefix of its error
  std::function<Error(InstallState&)> op;
};

// Runs a step table on one state map: after each step that succeeds, the keys it changed
// are saved into the file as it is then, and the map takes up what others wrote meanwhile.
Error setupSteps(App& app, InstallState& st, const std::vector<setupStep>& steps);

class StudioInstallation final : public Installation {
 public:
  // modelStep: the step "модели ComfyUI", the model manager's; without it the step has nothing to fetch.
  // started: what the starts started, for the services whose files are replaced.
  StudioInstallation(App& app, Card& card, DownloadTracker& downloads, const StartedServices& started,
                     std::function<Error(InstallState&)> modelStep)
      : app_(app), card_(card), downloads_(downloads), started_(started), modelStep_(std::move(modelStep)) {}
  Error setup() override;
  Error setupRest() override;
  bool installed() override;
  void blockDownloads(const Error& err) override;
  // The installation error that holds model downloads back; empty when none.
  std::string heldError() const;

  const DiskSpace* disk = &systemDisk();  // for the free-space check
  DownloadOptions dl;                 // the downloader's limits (its clock is the App's)
  HttpClient* http = &curlClient();  // for the published checksum files

 private:
  InstallContext context();
  // Stops the named services that run, before their files are replaced.
  void stopFor(const std::vector<std::string>& names);
  App& app_;
  Card& card_;  // set from the card check
  DownloadTracker& downloads_;
  const StartedServices& started_;
  std::function<Error(InstallState&)> modelStep_;
  mutable std::mutex mu_;
  std::string held_;
};

}  // namespace tavro
