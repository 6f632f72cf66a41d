#pragma once
// The model manager: its owners, each with its own state and lock, wired to the few
// others it needs. The catalogs read the lists, the files know the disk, the groups
// decide what is wanted and what may go, the queue fetches, the updates pull and stage,
// the custom entries come from pasted links. The launcher holds one of these.
#include <functional>

#include "hardware/card.hpp"
#include "models/basics.hpp"
#include "models/catalogs.hpp"
#include "models/custom.hpp"
#include "models/files.hpp"
#include "models/groups.hpp"
#include "models/queue.hpp"
#include "models/updates.hpp"
#include "services/progress.hpp"

namespace tavro {

// What the owners stand on, for tests to put fakes in; null: the product's own.
struct ModelSeams {
  HttpClient* http = nullptr;     // size and version probes, pulls, Ollama calls (libcurl)
  MachineFit* fit = nullptr;      // profile and local model (the card's)
  ModelFileOps* files = nullptr;  // deletions and the Trash (the disk's)
  DownloadOptions dl;             // the downloader's limits; its clock is the App's
};

struct Models {
  Models(App& app, DownloadTracker& progress, const Card& card, ModelSeams seams = {}, ModelQueue::Links links = {},
         std::function<void()> ensureEmbedding = {});

  // The step "модели ComfyUI" of the installation: staged updates, the profile's files,
  // the 3D workshop's generators, the wanted catalog models, tracking and pruning.
  Error setupModels(InstallState& st);
  // The files no list or workflow names, and one of them moved into the Trash. While a list cannot
  // be read its models would look unused: the list is empty and a move fails with unusedFault.
  std::vector<unusedFile> unusedModels() { return *unusedList(); }
  std::shared_ptr<const std::vector<unusedFile>> unusedList();
  Result<int64_t> deleteUnused(const std::string& key);
  // Why no file can be called unused now (a list that cannot be read); none when one can.
  Error unusedFault() const;

  App& app;
  DownloadTracker& progress;

 private:
  CardFit cardFit_;
  DownloadOptions dl_;
  HttpClient& http_;
  std::function<void()> ensureEmbedding_;

 public:
  ModelCatalogs catalogs;
  ModelFiles files;
  ModelGroups groups;
  ModelQueue queue;
  ModelUpdates updates;
  CustomModels custom;
};

}  // namespace tavro
