// The installation's model step: staged updates, the profile's files, the 3D
// workshop's generators, the wanted catalog models, tracking and pruning.
#include <algorithm>

#include "hardware/strutil.hpp"
#include "models/models.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

using hw::lower;

// Fetches the model files that the manifest, the 3D catalog and the settings ask for, then prunes
// what st records but no list names. Manifest files come first, one at a time under a lock on each
// target. A returned error ends the run before pruning; only errNoCivitai from a wanted group is
// logged and passed over.
Error Models::setupModels(State& st) {
  auto m = loadManifest(app_.p);
  if (m.err) return m.err;
  applyPendingModels(st);
  auto conf = cfg();
  std::string prof = profile(*conf);
  CancelToken never;
  for (auto& e : m.value.ComfyUI) {
    if (std::find(e.Profiles.begin(), e.Profiles.end(), prof) == e.Profiles.end()) continue;
    auto target = comfyTarget(e.Dest);
    if (target.err) return target.err;
    std::error_code ec;
    fs::create_directories(target.value.parent_path(), ec);
    auto unlock = lockFile(target.value);
    Error err = downloadCtx(
        never, e.URL, target.value, dlToken(e.URL, conf->Get("CIVITAI_TOKEN"), conf->Get("HF_TOKEN")),
        [&](int64_t done, int64_t total) {
          progress_.dlInstall(e.Name, done, total);
          // An unknown total would divide by zero; 50 of 200 bytes shows 25%.
          if (total > 0) app_.setStep(format("%s %d%%", e.Name, done * 100 / total));
        },
        dl);
    // Unlocking and ending the progress come before the error check, so a failed download leaves
    // neither behind.
    unlock();
    progress_.dlEnd();
    if (err) return err;
  }
  applyPendingDeletes(st);

  Catalog cat = catalog();
  auto images3D = load3D().first;
  // Lower-case file names in a set: a file shared by two groups counts once.
  std::set<std::string> plan;
  for (auto& g : images3D)
    for (auto& f : g.allFiles())
      if (!pathExists(comfyModelPath(f.Dest))) plan.insert(lower(lastPathElement(f.Dest)));
  std::string image = conf->Get("IMAGE_MODEL");
  if (image.empty()) image = "zimage";
  auto groups = wantedModels(cat);
  // Other image groups go last, the order otherwise kept: with "zimage" chosen, image a, video v,
  // zimage becomes v, zimage, a.
  std::stable_partition(groups.begin(), groups.end(),
                        [&](const modelGroup& g) { return g.Kind != "image" || g.ID == image; });
  for (auto& g : groups)
    for (auto& f : g.Files)
      if (!f.URL.empty() && !f.Names.empty() && !hasFile(f)) plan.insert(lower(f.Names.front()));
  progress_.setDLPlan(static_cast<int>(plan.size()));
  // Resets the plan on every return below, errors included.
  struct EndPlan {
    DownloadTracker& p;
    ~EndPlan() { p.setDLPlan(0); }
  } endPlan{progress_};

  for (auto& g : images3D) {
    if (image3DDownloaded(g)) continue;
    app_.setStep(T("скачиваю ") + g.Name);
    if (Error e = ensureImage3D(g)) return e;
  }
  std::vector<std::string> noURL;
  for (auto& g : groups) {
    app_.setStep(T("модель ") + g.Name);
    Ensured r = ensureFiles(g.Name, g.Files);
    noURL.insert(noURL.end(), r.noURL.begin(), r.noURL.end());
    if (r.err && r.err.is(errNoCivitai())) {
      app_.log.printf("model %s: %v", g.Name, r.err);
      continue;
    }
    if (r.err) return r.err;
  }
  // A missing address is no error: the names are logged and the setup goes on.
  if (!noURL.empty()) {
    std::string list;
    for (auto& n : noURL) list += (list.empty() ? "" : ", ") + n;
    app_.log.printf("models without a download link, put them into %s: %s", modelsDir().string(), list);
  }
  trackComfyModels(st);
  if (std::string s = syncSummary(pruneComfyModels(st), {}); !s.empty()) app_.setStep(s);
  if (ensureEmbedding) ensureEmbedding();
  return {};
}

}  // namespace tavro
