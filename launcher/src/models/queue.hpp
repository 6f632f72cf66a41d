#pragma once
// The one model download queue and its worker: the jobs the settings want (catalog
// groups with missing files, the local chat model), their states for the page, and the
// hold an installation error puts on them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/groups.hpp"
#include "services/progress.hpp"

namespace tavro {

class ModelQueue {
 public:
  // What the queue asks of the parts around it; empty functions: none.
  struct Links {
    // The error the installation keeps to hold downloads back; none: the queue's own is used.
    std::function<std::optional<std::string>()> held;
    // Refreshes the chat's model lists once the queue ran dry.
    std::function<Error()> refreshChat;
  };
  ModelQueue(App& app, DownloadTracker& progress, ModelCatalogs& catalogs, ModelFiles& files, ModelGroups& groups,
             HttpClient& http, const DownloadOptions& dl, Links links);
  ~ModelQueue();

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
  // The 3D workshop's generator, each missing file fetched and recorded as placed (in st too, when given).
  Error ensureImage3D(const Image3D& m, InstallState* st = nullptr);
  void blockDownloads(const Error& err);
  std::string downloadsBlocked() const;
  // The chat provisioned again; its error (logged too) for a caller that tells the user.
  Error refreshChatModels();
  // "downloading", "queued", "failed" with its error, "unavailable" when a wanted group lacks a file
  // that has no download address (with the reason), or empty.
  std::pair<std::string, std::string> modelJobState(const std::string& id) const;
  void clearFailed(const std::string& id);
  size_t queuedCount() const;
  // Waits until no worker runs (tests and shutdown).
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  void dropParts(const modelJob& job);
  Error runModelJob(const CancelToken& cancel, const modelJob& job);
  void modelWorker();
  // Runs f on a detached thread that this object waits for when it ends.
  template <class F>
  void detach(F f);

  App& app_;
  DownloadTracker& progress_;
  ModelCatalogs& catalogs_;
  ModelFiles& files_;
  ModelGroups& groups_;
  HttpClient& http_;
  const DownloadOptions& dl_;
  Links links_;

  mutable std::mutex mu_;  // the queue and the install hold
  std::string installErr_;
  std::vector<modelJob> jobs_;
  std::optional<modelJob> cur_;
  CancelToken* cancel_ = nullptr;
  std::unordered_map<std::string, std::string> failed_;
  std::unordered_map<std::string, std::string> unavailable_;  // wanted group id -> why it cannot be fetched
  // Checks of the wanted models begun so far: only the newest decides the queue, so one that read
  // the settings before a Cancel and ends after it cannot queue the group again.
  uint64_t checks_ = 0;
  bool running_ = false;
  std::condition_variable_any idle_;
  std::atomic<int> threads_{0};
};

}  // namespace tavro
