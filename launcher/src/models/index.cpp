// The model file index, the folders it covers, and the unused files in them.
#include <algorithm>
#include <set>
#include <thread>

#include "models/files.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/trash.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// Every entry at any depth, each folder's entries in name order. Links to folders are
// followed (a user may keep diffusion_models on another disk), each real folder once, so a
// link back up the tree ends there.
void walkSorted(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& visit,
                std::set<fs::path>& seen) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec || !seen.insert(real).second) return;
  // sorted by the name's text, taken once: a one-part path compares as its text does, and
  // taking filename() inside the comparison made two paths per comparison
  std::vector<std::pair<std::string, fs::directory_entry>> named;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    named.emplace_back(it->path().filename().string(), *it);
  std::sort(named.begin(), named.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [name, e] : named) {
    std::error_code sec;
    if (e.is_directory(sec)) walkSorted(e.path(), visit, seen);
    else if (!sec) visit(e);
  }
}

void walkSorted(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& visit) {
  std::set<fs::path> seen;
  walkSorted(dir, visit, seen);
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

ModelFileOps& diskFileOps() {
  struct Disk final : ModelFileOps {
    std::error_code remove(const fs::path& p) override {
      std::error_code ec;
      fs::remove(p, ec);
      return ec;
    }
    Error recycle(const fs::path& p) override { return platform::moveToTrash(p); }
  };
  static Disk disk;
  return disk;
}

fs::path ModelFiles::modelsDir() const { return resolveModelsDir(app_.p, app_.config()->get(settings::ModelsDir)); }

std::vector<fs::path> ModelFiles::extraModelDirs() const {
  auto c = app_.config();
  return resolveExtraModelDirs(app_.p, c->get(settings::ModelsDir), c->get(settings::ExtraModelsDirs));
}

std::vector<fs::path> ModelFiles::modelFolders() const {
  std::vector<fs::path> out{app_.p.DefaultModel};
  fs::path md = modelsDir();
  if (md.string() != app_.p.DefaultModel.string()) out.push_back(md);
  for (auto& d : extraModelDirs()) out.push_back(d);
  return out;
}

std::shared_ptr<const ModelScan> ModelFiles::scan() {
  auto folders = modelFolders();
  std::string key;
  for (size_t i = 0; i < folders.size(); ++i) key += (i ? ";" : "") + folders[i].string();
  auto now = app_.clock->steady();
  {
    std::lock_guard l(mu_);
    if (scan_ && now - scanAt_ < std::chrono::seconds(5) && scanKey_ == key) return scan_;
  }
  auto m = std::make_shared<ModelScan>();
  std::unordered_map<std::string, int64_t> sizeByName;
  for (size_t i = folders.size(); i-- > 0;) {
    std::unordered_map<std::string, size_t> here;  // name -> entry
    walkSorted(folders[i], [&](const fs::directory_entry& e) {
      std::string n = e.path().filename().string();
      if (!isModelFile(n)) return;
      std::error_code ec;
      auto size = e.file_size(ec);
      m->all.push_back({e.path().string(), ec ? -1 : static_cast<int64_t>(size), i});
      here[n] = m->all.size() - 1;
    });
    for (auto& [k, v] : here) {  // earlier folders win over later ones
      m->byName[k] = m->all[v].path;
      sizeByName[k] = m->all[v].size;
    }
  }
  for (auto& [k, size] : sizeByName)
    if (size >= 0) m->usedBytes += size;
  std::lock_guard l(mu_);
  scan_ = m;
  scanAt_ = now;
  scanKey_ = key;
  return m;
}

std::shared_ptr<const std::unordered_map<std::string, std::string>> ModelFiles::modelIndex() {
  auto s = scan();
  return {s, &s->byName};  // shares the scan's lifetime
}

bool ModelFiles::hasFile(const CatalogFile& f) {
  auto idx = modelIndex();
  for (auto& n : f.Names)
    if (idx->count(n)) return true;
  return false;
}

void ModelFiles::invalidateIndex() {
  std::lock_guard l(mu_);
  scan_.reset();
}

Result<fs::path> modelTarget(const fs::path& root, const std::string& dest) {
  // only the name is checked: a folder link the user made below the root (a folder kept on
  // another disk) is theirs to follow, while a name that climbs out is refused
  auto r = safeJoin(root, dest);
  if (r.err) return {{}, errorf("%s: %w", dest, r.err)};
  return r;
}

Result<fs::path> ModelFiles::comfyTarget(const std::string& dest) const { return modelTarget(app_.p.DefaultModel, dest); }

fs::path ModelFiles::comfyModelPath(const std::string& dest) const {
  // a dest from a data file is joined under the models folder by the one safe rule;
  // an unsafe one names a file that is never there (lookups find nothing, writers use comfyTarget)
  auto r = comfyTarget(dest);
  return r.err ? app_.p.DefaultModel / ".unsafe-path" / ".none" : r.value;
}

std::pair<fs::path, int64_t> ModelFiles::filePath(const CatalogFile& f) {
  auto idx = modelIndex();
  for (auto& n : f.Names) {
    auto it = idx->find(n);
    if (it == idx->end()) continue;
    std::error_code ec;
    auto size = fs::file_size(it->second, ec);
    if (!ec) return {it->second, static_cast<int64_t>(size)};
  }
  return {{}, 0};
}

namespace {

// Whether the real path lies below dir's real place.
bool realBelow(const fs::path& real, const fs::path& dir) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  fs::path rel = ec ? fs::path() : real.lexically_relative(root);
  return !rel.empty() && rel.begin()->string() != ".." && rel != ".";
}

// Whether p is spelled as an entry below root: root's parts, then at least one more, none
// of them "." or "..". Folder links below root are the user's and followed as they lead;
// a ".." is refused even where it would fold away, since after a link it climbs from
// wherever the link leads.
bool namedBelow(const fs::path& p, const fs::path& root) {
  auto at = p.begin();
  for (auto& part : root.lexically_normal()) {
    if (part.empty()) continue;  // a trailing separator
    if (at == p.end() || *at != part) return false;
    ++at;
  }
  bool more = false;
  for (; at != p.end(); ++at) {
    if (*at == "." || *at == "..") return false;
    more = more || !at->empty();
  }
  return more;
}

}  // namespace

bool ModelFiles::writableModelPath(const fs::path& p) const {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return false;
  // a read-only folder counts by its real place too, whatever spelling or link leads there
  if (readOnlyModel(p)) return false;
  for (auto& d : extraModelDirs())
    if (realBelow(real, d) || real == fs::weakly_canonical(d, ec)) return false;
  return namedBelow(p, app_.p.DefaultModel) || namedBelow(p, modelsDir());
}

bool ModelFiles::readOnlyModel(const fs::path& p) const {
  for (auto& d : extraModelDirs()) {
    fs::path rel = p.lexically_normal().lexically_relative(d.lexically_normal());
    if (rel.empty()) continue;
    auto first = rel.begin();
    if (first != rel.end() && first->string() == "..") continue;
    return true;
  }
  return false;
}

bool ModelFiles::image3DDownloaded(const Image3D& m) const {
  for (auto& f : m.allFiles())
    if (!pathExists(comfyModelPath(f.Dest))) return false;
  return true;
}

std::shared_ptr<const std::vector<unusedFile>> ModelFiles::unusedList(const StrSet& known) {
  auto s = scan();
  {
    // the page asks every two seconds: the same scan and names give the same list
    std::lock_guard l(mu_);
    if (unused_ && unusedScan_ == s && unusedKnown_ == known) return unused_;
  }
  auto folders = modelFolders();
  // the studio's own folders come first in the scan; the extra ones are only read
  size_t own = folders.size() > 1 && folders[1].string() == modelsDir().string() ? 2 : 1;
  auto out = std::make_shared<std::vector<unusedFile>>();
  std::set<fs::path> listed;  // by the real path
  for (auto& e : s->all) {
    if (e.folder >= own || e.folder >= folders.size() || e.size < 0) continue;
    fs::path p = e.path;
    if (known.count(p.filename().string())) continue;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    // MODELS_DIR inside ComfyUI's folder, or a link to it there, reaches a file twice; a
    // read-only folder inside either, or a link out of both, holds another program's files
    if (ec || listed.count(real) || !writableModelPath(p)) continue;
    if (!realBelow(real, app_.p.DefaultModel) && !realBelow(real, modelsDir())) continue;
    listed.insert(real);
    out->push_back({e.path, p.lexically_relative(folders[e.folder]).generic_string(), e.size});
  }
  std::stable_sort(out->begin(), out->end(), [](auto& a, auto& b) { return a.Size > b.Size; });
  std::lock_guard l(mu_);
  unusedScan_ = s;
  unusedKnown_ = known;
  unused_ = out;
  return out;
}

Result<int64_t> ModelFiles::deleteUnused(const std::string& path, const StrSet& known) {
  invalidateIndex();  // matched against what is on disk now
  for (auto& f : unusedModels(known)) {
    if (f.Path != path) continue;
    if (Error e = ops_.recycle(f.Path))
      return {0, errorf(T("не удалось удалить %s: %v (возможно, файл занят ComfyUI)"), f.Name, e)};
    if (pathExists(f.Path))
      return {0, errorf(T("не удалось удалить %s: %v (возможно, файл занят ComfyUI)"), f.Name, std::string("still there"))};
    invalidateIndex();
    return {f.Size, {}};
  }
  return {0, Error::make(T("этот файл не из списка неиспользуемых"))};
}

std::function<void()> ModelFiles::lockFile(const fs::path& target) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(locksMu_);
    auto& slot = pathLocks_[target.string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}


}  // namespace tavro
