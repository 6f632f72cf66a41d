#pragma once
// The installation sequence: the card, driver and disk checks, then the steps that
// bring each component to its pinned version, each skipped when it is current.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "core/steps.hpp"
#include "services/runtimes.hpp"
#include "start/start.hpp"

namespace tavro {

struct setupStep {
  std::string name;  // the step text, and the prefix of its error
  std::function<Error(State&)> op;
};

// Runs a step table on one state map: after each step that succeeds, the keys it changed
// are saved into the file as it is then, and the map takes up what others wrote meanwhile.
Error setupSteps(App& app, State& st, const std::vector<setupStep>& steps);

class StudioInstallation final : public Installation {
 public:
  explicit StudioInstallation(Launcher& l) : l_(l) {}
  Error setup() override;
  Error setupRest() override;
  bool installed() override;
  void blockDownloads(const Error& err) override;
  // The installation error that holds model downloads back; empty when none.
  std::string heldError() const;

  // Free GiB on the volume of a path, -1 unknown.
  std::function<double(const fs::path&)> freeSpace;
  // The step "модели ComfyUI": the model manager's; without it the step has nothing to fetch.
  std::function<Error(InstallContext&, State&)> setupModels;
  DownloadOptions dl;                 // the downloader's limits (its clock is the App's)
  HttpClient* http = &curlClient();  // for the published checksum files

 private:
  InstallContext context();
  // Stops the named services that run, before their files are replaced.
  void stopFor(const std::vector<std::string>& names);
  Launcher& l_;
  mutable std::mutex mu_;
  std::string held_;
};

}  // namespace tavro
