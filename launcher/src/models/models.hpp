#pragma once
// The model manager: which catalog models the settings want, the index of the
// model files on disk, the one download queue and its worker, model groups with
// their sizes and deletion, tracking and pruning of what the studio placed, the
// Ollama pulls and the update checks. One object per launcher, state under its
// own locks: `mu_` (index, install hold, remote sizes) and the queue's `qmu_`,
// never held together.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/app.hpp"
#include "core/catalog.hpp"
#include "core/state.hpp"
#include "hardware/card.hpp"
#include "services/progress.hpp"
#include "tavro/download.hpp"
#include "tavro/http.hpp"

namespace tavro {

// A catalog model as a set of files: "image", "edit" or "video".
struct modelGroup {
  std::string ID, Name, Kind;
  std::vector<CatalogFile> Files;
  std::vector<std::string> Tags;
};

struct modelJob {
  std::string ID, Name;
  std::vector<CatalogFile> Files;
  std::string Tag;  // the Ollama tag for the local chat model; empty for a file job
};

// The 3D workshop's picture generators (config/catalog_3d.json).
struct File3D {
  std::string URL, Dest;
};
struct Image3D {
  std::string ID, Name, Family;
  double SizeGB = 0;
  std::string Desc, Source;
  std::vector<File3D> Files, Loras;
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
  std::vector<File3D> allFiles() const;
};
struct CatalogThreeD {
  std::string ID, Name, Desc, Source;
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
};

struct unusedFile {
  std::string Path, Name;
  int64_t Size = 0;
};

using StrSet = std::set<std::string>;

// Comma lists of ids: split on ",", trimmed, empty pieces skipped.
StrSet csvSet(const std::string& text);
// Sorted and joined with bare commas.
std::string setCSV(const StrSet& s);
// "%.0f МБ" below 1 GiB, else "%.1f ГБ".
std::string gb(int64_t bytes);
// A dest from a data file joined below a model folder: refused when it would leave the
// folder by "..", an absolute path or a link that leads elsewhere.
Result<fs::path> modelTarget(const fs::path& root, const std::string& dest);
// The part after the last "/" or "\".
std::string lastPathElement(const std::string& p);
// A model file name by its extension.
bool isModelFile(const std::string& name);
// The one-line summary of what pruning removed; empty when nothing.
std::string syncSummary(const std::vector<std::string>& files, const std::vector<std::string>& tags);
// Why a decoded catalog document has the wrong shape (a list that is not one, an entry that is not an
// object), or "" when it is sound.
std::string catalogShapeFault(const json& doc);
// The lower-case id fragment of a custom entry.
std::string slug(const std::string& s);
// Each "/"-separated segment percent-encoded as a URL path segment.
std::string escapePath(const std::string& path);

// One streamed Ollama pull, summed over its layers; transferred tells whether any layer had data to fetch.
struct PullResult {
  bool transferred = false;
  Error err;
};
// A pull that receives nothing for this long fails (Ollama streams its progress every few moments).
inline constexpr std::chrono::seconds pullIdleLimit{300};
PullResult pullProgress(const CancelToken& cancel, const std::string& base, const std::string& tag,
                        const std::function<void(int64_t, int64_t)>& progress, HttpClient& http = curlClient(),
                        Clock& clock = systemClock());

// A URL's version tag and size from one HEAD answer, redirects not followed.
struct RemoteTag {
  std::string etag;
  int64_t size = 0;
  Error err;
};
RemoteTag remoteETag(const std::string& url, const std::string& token, HttpClient& http = curlClient());

class Models {
 public:
  Models(App& app, DownloadTracker& progress, const Card& card);
  ~Models();

  // Seams the launcher fills: the chat refresh and, for tests, the card's tuning profile and local model.
  std::function<Error()> bootstrap;
  std::function<std::string(const Config&)> profileHook;
  std::function<std::string(const Config&)> localModelHook;
  // The error the installation keeps to hold downloads back; none: this object's own is used.
  std::function<std::optional<std::string>()> heldHook;
  // The chat's embedding model, fetched at the end of the model step (it checks the learning setting itself).
  std::function<void()> ensureEmbedding;
  DownloadOptions dl;               // the downloader's limits (clock: the App's)
  HttpClient* http = &curlClient();  // size and version probes, pulls, Ollama calls
  // Deletes one model file; a file another program holds open fails on Windows but not
  // here, so tests put that failure in through this.
  std::function<std::error_code(const fs::path&)> removeFile;
  // Moves a file into the Trash (tests give a trash of their own).
  std::function<Error(const fs::path&)> recycle;

  // Catalog and folders
  Catalog catalog() const;
  std::vector<fs::path> modelFolders() const;
  fs::path modelsDir() const;
  std::vector<fs::path> extraModelDirs() const;
  // Lower-case file name -> full path, shared for up to 5 s; never changed once published.
  std::shared_ptr<const std::unordered_map<std::string, std::string>> modelIndex();
  bool hasFile(const CatalogFile& f);
  void invalidateIndex();
  fs::path comfyModelPath(const std::string& dest) const;
  // The same path, refused when the dest would leave the models folder.
  Result<fs::path> comfyTarget(const std::string& dest) const;
  // The profile in force (the tuning's Manifest) and the local chat model's tag.
  std::string profile(const Config& cfg) const;
  std::string localModel(const Config& cfg) const;
  std::string ollamaBase() const;
  bool ollamaRunning() const;

  // Groups, sizes, deletion
  std::vector<modelGroup> modelGroups(const Catalog& c) const;
  std::pair<fs::path, int64_t> filePath(const CatalogFile& f);
  std::pair<int64_t, bool> groupDisk(const modelGroup& g);
  std::optional<int64_t> knownSize(const std::string& url) const;
  void fetchSizes(const std::function<void()>& done);
  struct Deleted {
    int64_t freed = 0;
    int left = 0;
    Error err;
  };
  Deleted deleteModel(const std::string& id);
  void applyPendingDeletes(State& st);
  bool readOnlyModel(const fs::path& p) const;
  // Inside the model folders the studio writes to (not a read-only extra one), links resolved.
  bool writableModelPath(const fs::path& p) const;

  // Queue
  std::vector<modelGroup> wantedModels(const Catalog& c) const;
  bool missingGroup(const modelGroup& g);
  std::vector<modelJob> wantedJobs();
  bool ollamaHas(const std::string& tag);
  // Reconciles the queue with the settings; each call is meant for a thread of its own.
  void applyModels();
  // applyModels on a new thread (detached; it holds nothing of the caller).
  void applyModelsAsync();
  struct Ensured {
    std::vector<std::string> noURL;
    Error err;
  };
  Ensured ensureFilesCtx(const CancelToken& cancel, const std::string& name, const std::vector<CatalogFile>& files);
  Ensured ensureFiles(const std::string& name, const std::vector<CatalogFile>& files);
  void blockDownloads(const Error& err);
  std::string downloadsBlocked() const;
  void refreshChatModels();
  // "downloading", "queued", "failed" with its error, "unavailable" when a wanted group lacks a file
  // that has no download address (with the reason), or empty.
  std::pair<std::string, std::string> modelJobState(const std::string& id) const;
  void clearFailed(const std::string& id);
  size_t queuedCount() const;
  // Waits until no worker runs (tests and shutdown).
  bool waitIdle(std::chrono::milliseconds limit);

  // Tracking and pruning
  struct ComfySets {
    StrSet wanted, known;
    Error err;
  };
  ComfySets comfyModelSets();
  StrSet catalogFileNames() const;
  void trackComfyModels(State& st);
  std::vector<std::string> pruneComfyModels(State& st);
  std::pair<StrSet, StrSet> ollamaModelSets() const;
  std::vector<std::string> pruneOllamaModels(State& st);
  // Whether a catalog file exists but cannot be read or has the wrong shape (logged once per change, per pruner).
  bool catalogsUnreadable(const std::string& pruner);

  // Pulls and updates
  Error PullOllamaModels();
  // cancel ends the pulls and downloads early (the panel's jobs pass the quit token)
  Result<std::string> UpdateOllama(const std::function<void(const std::string&)>& report,
                                   const CancelToken* cancel = nullptr);
  Result<std::string> UpdateComfyModels(const std::function<void(const std::string&)>& report,
                                        const CancelToken* cancel = nullptr);
  void applyPendingModels(State& st);

  // 3D catalog
  std::pair<std::vector<Image3D>, std::vector<CatalogThreeD>> load3D() const;
  std::map<std::string, std::string> raw3DImages() const;
  bool image3DDownloaded(const Image3D& m) const;
  Error ensureImage3D(const Image3D& m);

  // Unused files
  StrSet knownModelNames() const;
  std::vector<unusedFile> unusedModels() const;
  Result<int64_t> deleteUnused(const std::string& path);

  // Custom entries from Hugging Face links
  Result<std::string> AddFromHF(const std::string& link);
  Error saveCustom(const Catalog& custom, bool llmNull, bool imageNull);

  // The step "модели ComfyUI" of the installation.
  Error setupModels(State& st);

 private:
  std::function<void()> lockFile(const fs::path& target);
  void dropParts(const modelJob& job);
  Error runModelJob(const CancelToken& cancel, const modelJob& job);
  void modelWorker();
  std::shared_ptr<const Config> cfg() const { return app_.config(); }
  // One log line per distinct text (a broken catalog is told once per change, not every pass).
  void logOnce(const std::string& key, const std::string& text);

  App& app_;
  DownloadTracker& progress_;
  const Card& card_;

  mutable std::mutex mu_;  // index, install hold, remote sizes
  std::shared_ptr<const std::unordered_map<std::string, std::string>> idx_;
  std::chrono::steady_clock::time_point idxAt_{};
  std::string idxDir_;
  std::string installErr_;
  std::unordered_map<std::string, int64_t> sizes_;
  std::map<std::string, std::string> told_;

  mutable std::mutex qmu_;  // the queue
  std::vector<modelJob> jobs_;
  std::optional<modelJob> cur_;
  CancelToken* cancel_ = nullptr;
  std::unordered_map<std::string, std::string> failed_;
  std::unordered_map<std::string, std::string> unavailable_;  // wanted group id -> why it cannot be fetched
  bool running_ = false;
  std::condition_variable_any idle_;

  std::mutex locksMu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> pathLocks_;
  std::mutex customMu_;  // additions to custom_models.json, one at a time
  std::atomic<int> threads_{0};
};

}  // namespace tavro
