// The installation's model step: staged updates, the profile's files, the 3D
// workshop's generators, the wanted catalog models, and pruning of what the studio placed.
#include <algorithm>

#include "models/models.hpp"
#include "tavro/download_place.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

Error Models::setupModels(InstallState& st) {
  auto m = loadManifest(app.p);
  if (m.err) return m.err;
  updates.applyPendingModels(st);
  auto conf = app.config();
  std::string prof = catalogs.profile(*conf);
  CancelToken never;
  for (auto& e : m.value.ComfyUI) {
    if (std::find(e.Profiles.begin(), e.Profiles.end(), prof) == e.Profiles.end()) continue;
    auto target = files.comfyTarget(e.Dest);
    if (target.err) return target.err;
    std::error_code ec;
    fs::create_directories(target.value.parent_path(), ec);
    auto unlock = files.lockFile(target.value);
    // recorded as the download places it, never after: a file already there (as the downloader
    // sees it: a link too) is not placed, so not recorded; it may be the user's own
    Error err = downloadPlacing(
        never, e.URL, target.value, dlToken(e.URL, conf->get(settings::CivitaiToken), conf->get(settings::HfToken)),
        [&](int64_t done, int64_t total) {
          progress.dlInstall(e.Name, done, total);
          if (total > 0) app.setStep(format("%s %d%%", e.Name, wholePercent(done, total)));
        },
        dl_, [&](const fs::path& whole) { groups.recordPlaced(&st, e.Dest, target.value, whole); });
    unlock();
    progress.dlEnd();
    if (err) return err;
  }
  groups.applyPendingDeletes(st);

  Catalog cat = catalogs.catalog();
  auto images3D = catalogs.load3D().first;
  std::set<std::string> plan;
  for (auto& g : images3D)
    for (auto& f : g.allFiles())
      if (!pathReached(files.comfyModelPath(f.Dest))) plan.insert(lastPathElement(f.Dest));
  std::string image = conf->getOr(settings::ImageModel);
  auto wanted = groups.wantedModels(cat);
  std::stable_partition(wanted.begin(), wanted.end(),
                        [&](const modelGroup& g) { return g.Kind != "image" || g.ID == image; });
  for (auto& g : wanted)
    for (auto& f : g.Files)
      if (!f.URL.empty() && !f.Names.empty() && !files.hasFile(f)) plan.insert(f.Names.front());
  progress.setDLPlan(static_cast<int>(plan.size()));
  struct EndPlan {
    DownloadTracker& p;
    ~EndPlan() { p.setDLPlan(0); }
  } endPlan{progress};

  for (auto& g : images3D) {
    if (files.image3DDownloaded(g)) continue;
    app.setStep(T("скачиваю ") + g.Name);
    if (Error e = queue.ensureImage3D(g, &st)) return e;
  }
  std::vector<std::string> noURL;
  if (std::string gone = modelsDiskAbsent(app.p, *conf); !gone.empty()) {
    // the start goes on with the models at hand; nothing goes under an empty mount point
    showError(app, T("Папка моделей недоступна"), modelsDiskText(gone));
    wanted.clear();
  } else {
    // her own copy of the library guards its disk as a download does: the first catalog file
    // found in the chosen folder is the witness
    [&] {
      for (auto& g : groups.wantedModels(cat))
        for (auto& f : g.Files)
          if (auto [path, size] = files.filePath(f); !path.empty() && noteModelsDisk(app.p, *conf, path)) return;
    }();
  }
  for (auto& g : wanted) {
    app.setStep(T("модель ") + g.Name);
    ModelQueue::Ensured r = queue.ensureFiles(g.Name, g.Files);
    noURL.insert(noURL.end(), r.noURL.begin(), r.noURL.end());
    if (r.err && r.err.is(errNoCivitai())) {
      app.log.printf("model %s: %v", g.Name, r.err);
      continue;
    }
    if (r.err) return r.err;
  }
  if (!noURL.empty()) {
    std::string list;
    for (auto& n : noURL) list += (list.empty() ? "" : ", ") + n;
    app.log.printf("models without a download link, put them into %s: %s", files.modelsDir().string(), list);
  }
  if (std::string s = syncSummary(groups.pruneComfyModels(st), {}); !s.empty()) app.setStep(s);
  if (ensureEmbedding_) ensureEmbedding_();
  return {};
}

}  // namespace tavro
