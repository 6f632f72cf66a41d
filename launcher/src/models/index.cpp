// The model file index and the folders it covers.
#include <algorithm>
#include <thread>

#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "hardware/strutil.hpp"
#include "models/models.hpp"
#include "services/service.hpp"
#include "tavro/fmt.hpp"
#include "tavro/platform/trash.hpp"
#include "tavro/safepath.hpp"

namespace tavro {

using hw::lower;

namespace {

// Every entry at any depth, each folder's entries in name order; links to folders are not followed.
void walkSorted(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
  for (auto& e : entries) {
    std::error_code sec;
    if (e.is_directory(sec) && !e.is_symlink(sec)) walkSorted(e.path(), visit);
    else if (!sec) visit(e);
  }
}

}  // namespace

bool isModelFile(const std::string& name) {
  std::string n = lower(name);
  for (const char* ext : {".safetensors", ".gguf", ".ckpt", ".pt", ".pth"}) {
    std::string e = ext;
    if (n.size() >= e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

Models::Models(App& app, DownloadTracker& progress, const Card& card) : app_(app), progress_(progress), card_(card) {
  recycle = [](const fs::path& p) { return platform::moveToTrash(p); };
  dl.clock = app.clock;
  removeFile = [](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    return ec;
  };
}

Models::~Models() {
  // background reconciliations and the worker hold this object: let them end
  while (threads_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Catalog Models::catalog() const { return loadCatalog(app_.p, app_.log); }

fs::path Models::modelsDir() const { return resolveModelsDir(app_.p, cfg()->Get("MODELS_DIR")); }

std::vector<fs::path> Models::extraModelDirs() const {
  auto c = cfg();
  return resolveExtraModelDirs(app_.p, c->Get("MODELS_DIR"), c->Get("EXTRA_MODELS_DIRS"));
}

std::vector<fs::path> Models::modelFolders() const {
  std::vector<fs::path> out{app_.p.DefaultModel};
  fs::path md = modelsDir();
  if (md.string() != app_.p.DefaultModel.string()) out.push_back(md);
  for (auto& d : extraModelDirs()) out.push_back(d);
  return out;
}

std::shared_ptr<const std::unordered_map<std::string, std::string>> Models::modelIndex() {
  auto folders = modelFolders();
  std::string key;
  for (size_t i = 0; i < folders.size(); ++i) key += (i ? ";" : "") + folders[i].string();
  auto now = app_.clock->steady();
  {
    std::lock_guard l(mu_);
    if (idx_ && now - idxAt_ < std::chrono::seconds(5) && idxDir_ == key) return idx_;
  }
  auto m = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::unordered_map<std::string, std::string> here;
    walkSorted(*it, [&](const fs::directory_entry& e) {
      std::string n = e.path().filename().string();
      if (isModelFile(n)) here[lower(n)] = e.path().string();
    });
    for (auto& [k, v] : here) (*m)[k] = v;  // earlier folders win over later ones
  }
  std::lock_guard l(mu_);
  idx_ = m;
  idxAt_ = now;
  idxDir_ = key;
  return m;
}

bool Models::hasFile(const CatalogFile& f) {
  auto idx = modelIndex();
  for (auto& n : f.Names)
    if (idx->count(lower(n))) return true;
  return false;
}

void Models::invalidateIndex() {
  std::lock_guard l(mu_);
  idx_.reset();
}

Result<fs::path> modelTarget(const fs::path& root, const std::string& dest) {
  auto r = safeJoin(root, dest);
  if (r.err) return {{}, errorf("%s: %w", dest, r.err)};
  // a link on the way may lead elsewhere: the resolved path must still lie below the resolved root
  std::error_code ec;
  fs::path realRoot = fs::weakly_canonical(root, ec);
  fs::path real = ec ? fs::path() : fs::weakly_canonical(r.value, ec);
  fs::path rel = ec ? fs::path("..") : real.lexically_relative(realRoot);
  if (rel.empty() || rel.begin()->string() == ".." || rel == ".")
    return {{}, Error::wrapped(format("unsafe path %q: leads outside %s", dest, root.string()), errUnsafePath())};
  return r;
}

Result<fs::path> Models::comfyTarget(const std::string& dest) const { return modelTarget(app_.p.DefaultModel, dest); }

fs::path Models::comfyModelPath(const std::string& dest) const {
  // a dest from a data file is joined under the models folder by the one safe rule;
  // an unsafe one names a file that is never there (lookups find nothing, writers use comfyTarget)
  auto r = comfyTarget(dest);
  return r.err ? app_.p.DefaultModel / ".unsafe-path" / ".none" : r.value;
}

std::string Models::profile(const Config& c) const {
  if (profileHook) return profileHook(c);
  return tuning(c, card_.snapshot(), totalRAMMB(*app_.gpuSys), catalog()).Manifest;
}

std::string Models::localModel(const Config& c) const {
  if (localModelHook) return localModelHook(c);
  return tavro::localModel(c, card_.snapshot().vram, totalRAMMB(*app_.gpuSys), catalog());
}

std::string Models::downloadsBlocked() const {
  if (heldHook)
    if (auto held = heldHook()) return firstLine(*held);
  std::lock_guard l(mu_);
  return installErr_;
}

std::string Models::ollamaBase() const { return app_.endpoints().ollama.base(); }

bool Models::ollamaRunning() const { return serviceRunning(app_, 0); }

void Models::logOnce(const std::string& key, const std::string& text) {
  {
    std::lock_guard l(mu_);
    auto& last = told_[key];
    if (last == text) return;
    last = text;
  }
  if (!text.empty()) app_.log.line(text);
}

}  // namespace tavro
