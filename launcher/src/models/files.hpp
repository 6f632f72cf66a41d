#pragma once
// The model files on disk: the folders searched, the index of their files by name
// (with sizes, for the disk total and the unused list), safe paths below the models
// folder, a lock per target path, and the unused files.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/basics.hpp"

namespace tavro {

// A file or folder by what it is on its disk, whatever path leads there.
struct FileId {
  uint64_t dev = 0, ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// One scan of the model folders; never changed once published (the located catalog files
// are remembered beside it, for as long as it is the scan in force).
struct ModelScan {
  // File name, exactly as on disk -> full path; earlier folders win over later ones.
  std::unordered_map<std::string, std::string> byName;
  // Every model file found, each with its size, the folder it was found below and its real place.
  struct Entry {
    std::string path;
    int64_t size = 0;
    size_t folder = 0;
    std::string real;  // links resolved
    FileId id;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> all;
  std::set<FileId> ids;  // the files found, each once
  int64_t usedBytes = 0;  // each file once, however many paths reach it
  std::vector<fs::path> folders;  // what was scanned, in order

  // Where a catalog file is, as its first lookup in this scan found it.
  mutable std::mutex locatedMu;
  mutable std::unordered_map<std::string, std::pair<std::string, int64_t>> located;
};

// The key an unused file's row asks for it by: its path's bytes, each one that is not printable
// ASCII, and "%", written as %XX. A name that is not UTF-8 reaches the page altered; its key does not.
std::string unusedKey(const std::string& path);

// The models folder the user chose (MODELS_DIR) when its disk is not the one the studio last
// placed files on (unplugged, not mounted yet: an empty mount point or another disk); empty when
// it is, or when nothing has been placed there yet or no folder was chosen.
std::string modelsDiskAbsent(const Paths& p, const Config& cfg);
// What the studio says of such a folder.
std::string modelsDiskText(const std::string& dir);
// Remembers the disk of the chosen models folder, a studio's file there (placed by it, or found by
// a start in her own copy) as its witness; false when placed is no file below the folder.
bool noteModelsDisk(const Paths& p, const Config& cfg, const fs::path& placed);
// Remembers the chosen folder's disk as it is now, with no witness yet (a save of MODELS_DIR keeps
// a record the folder has; "use this disk from now on" replaces it).
void noteModelsFolder(const Paths& p, const Config& cfg, bool replace);

// The bytes removing the entry at p frees, measured before: none for a link (the file it leads
// to stays) nor for one of several hard links to a file, else its size.
int64_t bytesFreedByRemoving(const fs::path& p, int64_t size);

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
  // Where the catalog file is and its size: the file at its destination (or an accepted name
  // beside it) below the first model folder that holds it, as ComfyUI's loaders find it. A
  // file of the same name elsewhere is another file. Empty and 0 when none is there.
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
  // Moves one of them, named by its unusedKey, into the Trash; a file not in a fresh list is refused.
  Result<int64_t> deleteUnused(const std::string& key, const StrSet& known);

  // Holds the target path until the returned function is called (downloads and their clean-up).
  std::function<void()> lockFile(const fs::path& target);
  ModelFileOps& ops() { return ops_; }

 private:
  // The model folders' places, taken once for a list of many files.
  struct Places {
    std::vector<fs::path> extras, extrasReal;
    fs::path own, ownReal, dl, dlReal;
  };
  Places places() const;
  static bool writableAt(const Places& pl, const fs::path& p, const fs::path& real);

  App& app_;
  ModelFileOps& ops_;

  std::mutex mu_;  // the published scan and the unused list made from it
  std::shared_ptr<const ModelScan> scan_;
  std::shared_ptr<const ModelScan> unusedScan_;
  StrSet unusedKnown_;
  std::shared_ptr<const std::vector<unusedFile>> unused_;
  std::chrono::steady_clock::time_point scanAt_{};
  std::string scanKey_;
  uint64_t gen_ = 0;  // counts the launcher's own changes

  // What each folder held when it was last listed: a folder whose times have not moved since is
  // not listed again, so a walk costs one look per folder plus what changed.
  struct Child {
    std::string name;
    enum Kind { File, Folder, Other } kind = Other;
    bool link = false;
    int64_t size = -1;
    int64_t changedNs = 0, statusNs = 0;  // modification and status change times
    int64_t lookedNs = 0;  // when these facts were read: a file not yet settled then is looked at again
    FileId id;
    bool operator==(const Child&) const = default;
  };
  struct Listing {
    // the folder's modification and status change times when listed: a tool may set the first
    // back (tar x, cp -a), never the second
    int64_t changedNs = 0, statusNs = 0;
    int64_t takenNs = 0;    // the wall-clock time of the listing
    std::vector<Child> children;  // by name
  };
  using Listings = std::map<FileId, std::shared_ptr<const Listing>>;
  struct WalkState;
  void walkFolder(WalkState& w, const fs::path& dir, const std::string& real, int depth);
  std::mutex walkMu_;  // one walk at a time; the others wait for its result
  Listings listings_;   // under walkMu_
  std::shared_ptr<const ModelScan> walked_;  // the last walk's result, under walkMu_

  std::mutex locksMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> pathLocks_;
};

}  // namespace tavro
