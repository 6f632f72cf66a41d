#pragma once
// Model groups: the catalog's models as sets of files, which of them the settings want,
// their size on disk and remotely, deletion, and the tracking and pruning of what the
// studio placed (model files and Ollama models no list keeps any more).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/install_state.hpp"
#include "models/catalogs.hpp"
#include "models/files.hpp"

namespace tavro {

// The catalog's groups: each image generator with its LoRAs, the edit model, each video model.
std::vector<modelGroup> modelGroups(const Catalog& c);

class ModelGroups {
 public:
  ModelGroups(App& app, ModelCatalogs& catalogs, ModelFiles& files, HttpClient& http)
      : app_(app), catalogs_(catalogs), files_(files), http_(http) {}

  std::vector<modelGroup> wantedModels(const Catalog& c) const;
  // Whether a file of the group that has an address is not on disk.
  bool missingGroup(const modelGroup& g);
  std::pair<int64_t, bool> groupDisk(const modelGroup& g);
  std::optional<int64_t> knownSize(const std::string& url) const;
  // Asks the size of every catalog file not yet known, then calls done.
  void fetchSizes(const std::function<void()>& done);
  struct Deleted {
    int64_t freed = 0;
    int left = 0;
    Error err;
  };
  Deleted deleteModel(const std::string& id);
  // Deletes put off earlier, each only of the very file it was put off for.
  void applyPendingDeletes(InstallState& st);
  // The groups the user takes back (Download, picked as generator): their put-off deletes are dropped.
  Error takeBack(const StrSet& ids);

  // Tracking and pruning
  struct ComfySets {
    StrSet wanted, known;
    Error err;
  };
  ComfySets comfyModelSets();
  StrSet catalogFileNames() const;
  // Records a file the studio has just downloaded to placedAt as its own ("model:" + dest), when
  // placedAt is the place pruning looks at and config/models.json or the 3D workshop names the dest.
  // A file found there is never recorded: it may be the user's. The record holds the file's
  // identity, so a file put in its place later is not taken for this one. The state file is
  // written at once (a later failure of the caller saves nothing); st, when given,
  // is the caller's copy, changed alike.
  void recordPlaced(InstallState* st, const std::string& dest, const fs::path& placedAt, const fs::path& whole = {});
  std::vector<std::string> pruneComfyModels(InstallState& st);
  // The wanted and known Ollama models, each in its normal form (ollamaNormal).
  std::pair<StrSet, StrSet> ollamaModelSets() const;
  std::vector<std::string> pruneOllamaModels(InstallState& st);
  // Whether a catalog file exists but cannot be read or has the wrong shape (logged once per change, per pruner).
  bool catalogsUnreadable(const std::string& pruner);

 private:
  // One log line per distinct text (a broken catalog is told once per change, not every pass).
  void logOnce(const std::string& key, const std::string& text);

  App& app_;
  ModelCatalogs& catalogs_;
  ModelFiles& files_;
  HttpClient& http_;
  mutable std::mutex mu_;  // remote sizes, the lines told
  std::unordered_map<std::string, int64_t> sizes_;
  std::map<std::string, std::string> told_;
};

}  // namespace tavro
