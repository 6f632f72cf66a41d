#pragma once
// The model files on disk: the folders searched, the index of their files by name
// (with sizes, for the disk total and the unused list), safe paths below the models
// folder, a lock per target path, and the unused files.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/basics.hpp"

namespace tavro {

// One scan of the model folders; never changed once published.
struct ModelScan {
  // File name, exactly as on disk -> full path; earlier folders win over later ones.
  std::unordered_map<std::string, std::string> byName;
  // Every model file found, each with its size and the folder it was found below.
  struct Entry {
    std::string path;
    int64_t size = 0;
    size_t folder = 0;
  };
  std::vector<Entry> all;
  int64_t usedBytes = 0;  // the sizes of the files byName leads to
};

class ModelFiles {
 public:
  ModelFiles(App& app, ModelFileOps& ops) : app_(app), ops_(ops) {}

  std::vector<fs::path> modelFolders() const;
  fs::path modelsDir() const;
  std::vector<fs::path> extraModelDirs() const;
  // The scan is shared for up to 5 s; the launcher's own changes drop it at once.
  std::shared_ptr<const ModelScan> scan();
  // File name -> full path, from the scan.
  std::shared_ptr<const std::unordered_map<std::string, std::string>> modelIndex();
  bool hasFile(const CatalogFile& f);
  // Where the file is and its size; empty and 0 when none of its names is there.
  std::pair<fs::path, int64_t> filePath(const CatalogFile& f);
  void invalidateIndex();
  fs::path comfyModelPath(const std::string& dest) const;
  // The same path, refused when the dest would leave the models folder.
  Result<fs::path> comfyTarget(const std::string& dest) const;
  bool readOnlyModel(const fs::path& p) const;
  // Spelled below a model folder the studio writes to, with no "." or ".." (the user's folder
  // links there are followed), and really in no read-only extra folder: what it may delete
  // of what it placed.
  bool writableModelPath(const fs::path& p) const;
  bool image3DDownloaded(const Image3D& m) const;

  // Model files in the studio's own folders whose names known does not hold, largest first.
  // The list is shared until the scan or the names change: the same pointer means the same list.
  std::shared_ptr<const std::vector<unusedFile>> unusedList(const StrSet& known);
  std::vector<unusedFile> unusedModels(const StrSet& known) { return *unusedList(known); }
  // Moves one of them into the Trash; a path not in a fresh list is refused.
  Result<int64_t> deleteUnused(const std::string& path, const StrSet& known);

  // Holds the target path until the returned function is called (downloads and their clean-up).
  std::function<void()> lockFile(const fs::path& target);
  ModelFileOps& ops() { return ops_; }

 private:
  App& app_;
  ModelFileOps& ops_;

  std::mutex mu_;  // the published scan and the unused list made from it
  std::shared_ptr<const ModelScan> scan_;
  std::shared_ptr<const ModelScan> unusedScan_;
  StrSet unusedKnown_;
  std::shared_ptr<const std::vector<unusedFile>> unused_;
  std::chrono::steady_clock::time_point scanAt_{};
  std::string scanKey_;

  std::mutex locksMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> pathLocks_;
};

}  // namespace tavro
