#pragma once
// Ollama pulls (the start's, of the models the profile and the card want) and the update
// checks: the local models pulled again, the profile's files staged as ".new" beside the
// old ones and swapped in at the next installation run.
#include <functional>
#include <string>

#include "core/install_state.hpp"
#include "models/groups.hpp"
#include "services/progress.hpp"

namespace tavro {

class ModelUpdates {
 public:
  ModelUpdates(App& app, DownloadTracker& progress, ModelCatalogs& catalogs, ModelFiles& files, ModelGroups& groups,
               HttpClient& http, const DownloadOptions& dl)
      : app_(app), progress_(progress), catalogs_(catalogs), files_(files), groups_(groups), http_(http), dl_(dl) {}

  Error PullOllamaModels();
  // cancel ends the pulls and downloads early (the panel's jobs pass the quit token)
  Result<std::string> UpdateOllama(const std::function<void(const std::string&)>& report,
                                   const CancelToken* cancel = nullptr);
  Result<std::string> UpdateComfyModels(const std::function<void(const std::string&)>& report,
                                        const CancelToken* cancel = nullptr);
  // Puts the staged files in place of the old ones; st and the state file both record them.
  void applyPendingModels(InstallState& st);

 private:
  App& app_;
  DownloadTracker& progress_;
  ModelCatalogs& catalogs_;
  ModelFiles& files_;
  ModelGroups& groups_;
  HttpClient& http_;
  const DownloadOptions& dl_;
};

}  // namespace tavro
