// The model file index, the folders it covers, and the unused files in them.
#include <algorithm>
#include <set>
#include <thread>

#include "models/files.hpp"


#include <charconv>
#include <optional>

#include "core/install_state.hpp"
#include "models/records.hpp"
#include "tavro/platform/volumes.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/platform/trash.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"

namespace tavro {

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
    Result<std::vector<platform::FolderEntry>> list(
        const fs::path& dir, const std::function<bool(const std::string&, platform::EntryType)>& wantFacts) override {
      return platform::listFolder(dir, wantFacts);
    }
  };
  static Disk disk;
  return disk;
}

namespace {

constexpr const char* kModelsDisk = "models_disk";

// Each chosen folder has its own record, so a move to another folder and back keeps the first's;
// the one record of before is still read for the folder it names.
std::string diskKey(const fs::path& dir) { return std::string(kModelsDisk) + ":" + dir.string(); }

// The chosen models folder's record: its device, its path, a file placed there with that file's
// inode and size (a copy of the same name elsewhere is not it), its file system's own id, and the
// mount point that showed the folder (a bind mount shows a folder of the same file system).
struct DiskRecord {
  uint64_t dev = 0;
  std::string dir, witness;
  uint64_t ino = 0;  // 0: recorded before the witness had one
  int64_t size = 0;
  uint64_t fsid = 0;  // 0: none known
  std::string mount;  // empty: not recorded
  int64_t mtimeNs = 0;  // the witness's modification time where inodes change at every mount; 0: the inode serves
};

// FAT and exFAT give the device number as their id and new inode numbers at every mount: such a
// disk plugged in again as another device is known by its witness's name, size and time alone.
bool lastingId(uint64_t fsid, uint64_t dev) { return fsid != 0 && fsid != dev; }

// The record's fields are parted by tabs: a tab (or backslash) in a folder's or file's name is
// written escaped.
std::string escapeField(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\t' ? "\\t" : c == '\\' ? "\\\\" : std::string(1, c);
  return out;
}

std::string unescapeField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 't' || s[i + 1] == '\\')) {
      out += s[++i] == 't' ? '\t' : '\\';
      continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<DiskRecord> readDiskRecord(const std::string& v) {
  auto f = split(v, '\t');
  if (f.size() < 3 || f.size() > 7) return std::nullopt;
  DiskRecord r{0, unescapeField(f[1]), unescapeField(f[2])};
  auto num = [](const std::string& t, auto& out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!num(f[0], r.dev)) return std::nullopt;
  if (f.size() >= 4) {
    auto colon = f[3].find(':');
    if (colon == std::string::npos || !num(f[3].substr(0, colon), r.ino) || !num(f[3].substr(colon + 1), r.size))
      return std::nullopt;
  }
  if (f.size() >= 5 && !num(f[4], r.fsid)) return std::nullopt;
  if (f.size() >= 6) r.mount = unescapeField(f[5]);
  if (f.size() == 7 && !num(f[6], r.mtimeNs)) return std::nullopt;
  return r;
}

// The mount point the folder is shown through, by its real path ("" when it is not there).
std::string mountOf(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  return ec ? "" : platform::mountPointOf(platform::mounts(), real);
}

}  // namespace

std::string modelsDiskAbsent(const Paths& p, const Config& cfg) {
  if (cfg.get(settings::ModelsDir).empty()) return "";  // the studio's own folder, on its own disk
  fs::path dir = resolveModelsDir(p, cfg.get(settings::ModelsDir));
  InstallState st = loadInstallState(p);
  std::string v = st.get(diskKey(dir));
  auto rec = readDiskRecord(v.empty() ? st.get(kModelsDisk) : v);
  if (!rec || rec->dir != dir.string()) return "";
  // a device number is handed to the next disk (or share) mounted once it is freed: where both
  // sides name their file system, that id tells it instead
  uint64_t fsid = platform::fileSystemId(dir);
  bool sameFS = rec->fsid != 0 && fsid != 0 ? fsid == rec->fsid : platform::deviceId(dir) == rec->dev;
  // a disk of no lasting id is told by the file placed there: a freed device number is no proof
  if (rec->mtimeNs != 0 && !rec->witness.empty()) sameFS = false;
  // the same file system, yet no longer through the mount that showed the folder: the bare
  // folder under a bind mount that is gone
  if (sameFS && (rec->mount.empty() || mountOf(dir) == rec->mount)) return "";
  // a disk plugged in again may get another device number: the very file placed there tells it
  if (!rec->witness.empty()) {
    auto id = identityAt(dir / rec->witness);
    if (id && rec->mtimeNs != 0) {
      if (id->size == rec->size && id->mtimeNs == rec->mtimeNs) return "";
    } else if (id && (rec->ino == 0 || (id->ino == rec->ino && id->size == rec->size))) {
      return "";
    }
  }
  return dir.string();
}

namespace {
// Records the chosen folder's disk as it is now, with placed (when given) as its witness; with
// keep, a record the folder has already stays.
bool recordModelsDisk(const Paths& p, const Config& cfg, const fs::path* placed, bool keep) {
  if (cfg.get(settings::ModelsDir).empty()) return false;
  fs::path dir = resolveModelsDir(p, cfg.get(settings::ModelsDir));
  uint64_t dev = platform::deviceId(dir), fsid = platform::fileSystemId(dir);
  std::string witness;
  std::optional<FileIdentity> id = FileIdentity{};
  if (placed) {
    fs::path rel = placed->lexically_relative(dir);
    id = identityAt(*placed);
    if (rel.empty() || *rel.begin() == ".." || !id) return false;
    witness = rel.generic_string();
  }
  if (dev == 0) return false;
  bool lasting = lastingId(fsid, dev);
  std::string v = format("%d\t%s\t%s\t%d:%d\t%d\t%s", dev, escapeField(dir.string()), escapeField(witness),
                         lasting ? id->ino : 0, id->size, lasting ? fsid : 0, escapeField(mountOf(dir)));
  if (!lasting && placed) v += format("\t%d", id->mtimeNs);
  InstallState st = loadInstallState(p);
  if (st.get(diskKey(dir)) == v || (keep && !st.get(diskKey(dir)).empty())) return true;
  return !updateState(p, [&](InstallState& s) {
    s.m[diskKey(dir)] = v;
    if (auto old = readDiskRecord(s.get(kModelsDisk)); old && old->dir == dir.string()) s.m.erase(kModelsDisk);
  });
}
}  // namespace

bool noteModelsDisk(const Paths& p, const Config& cfg, const fs::path& placed) {
  return recordModelsDisk(p, cfg, &placed, false);
}

void noteModelsFolder(const Paths& p, const Config& cfg, bool replace) { (void)recordModelsDisk(p, cfg, nullptr, !replace); }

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

namespace {

// ComfyUI's model folders nest a few levels; a tree deeper than this is no model library, and
// walking it would hold every caller of the index.
constexpr int maxModelDepth = 32;
// File times move in clock ticks: a listing taken within this of the folder's last change may
// have missed a second change of the same tick, so that folder is listed again next time.
constexpr int64_t racyNs = 2'000'000'000;
// A file changed this recently may still be being written in place (a copy): its size is read
// again at each walk until a walk finds it settled.
constexpr int64_t settleNs = 60'000'000'000;

// When an entry last changed: its status change time follows every change and is never set
// back, the modification time may be set ahead of it.
int64_t lastChangeNs(int64_t modifiedNs, int64_t statusNs) { return std::max(modifiedNs, statusNs); }

int64_t wallNs(Clock::time_point t) {  // file times are wall-clock times
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string realText(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? std::string() : r.string();
}

std::string childText(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

struct ModelFiles::WalkState {
  const Listings& old;
  Listings fresh;
  std::set<FileId> seen;  // the real folders met below this model folder
  std::vector<ModelScan::Entry>& out;
  size_t folder = 0;
  int64_t nowNs = 0;
};

void ModelFiles::walkFolder(WalkState& w, const fs::path& dir, const std::string& real, int depth) {
  if (depth > maxModelDepth) return;
  auto kindOf = [](platform::EntryType t) {
    return t == platform::EntryType::Folder ? Child::Folder : t == platform::EntryType::File ? Child::File : Child::Other;
  };
  platform::EntryFacts here = platform::factsAt(dir);
  if (here.type != platform::EntryType::Folder) return;
  FileId id{here.dev, here.ino};
  if (!w.seen.insert(id).second) return;  // each real folder once: a link back up ends here
  std::shared_ptr<const Listing> list;
  if (auto it = w.old.find(id); it != w.old.end() && it->second->changedNs == here.changedNs &&
                                it->second->statusNs == here.statusNs &&
                                it->second->takenNs - lastChangeNs(here.changedNs, here.statusNs) >= racyNs)
    list = it->second;
  bool listed = !list;
  if (listed) {
    // a model file's facts come with the listing, a folder's when it is walked
    auto entries = ops_.list(dir, [](const std::string& name, platform::EntryType t) {
      return t == platform::EntryType::Link || ((t == platform::EntryType::File || t == platform::EntryType::Other) && isModelFile(name));
    });
    if (entries.err) return;  // cannot be read: skipped without a message
    auto l = std::make_shared<Listing>();
    l->changedNs = here.changedNs;
    l->statusNs = here.statusNs;
    l->takenNs = w.nowNs;
    for (auto& e : entries.value) {
      Child c;
      c.name = std::move(e.name);
      c.link = e.type == platform::EntryType::Link;
      c.lookedNs = w.nowNs;
      c.kind = e.hasFacts ? kindOf(e.facts.type) : c.link ? Child::Other : kindOf(e.type);
      if (e.hasFacts) {
        c.size = e.facts.size;
        c.changedNs = e.facts.changedNs;
        c.statusNs = e.facts.statusNs;
        c.id = {e.facts.dev, e.facts.ino};
      }
      l->children.push_back(std::move(c));
    }
    std::sort(l->children.begin(), l->children.end(), [](auto& a, auto& b) { return a.name < b.name; });
    list = l;
  }
  w.fresh[id] = list;
  std::shared_ptr<Listing> updated;  // the listing with the facts read again, once one differs
  for (size_t i = 0; i < list->children.size(); ++i) {
    const Child& c = list->children[i];
    fs::path p = dir / c.name;
    Child now = c;
    // a link's target may change or appear while the folder holding the link stays as it was
    // a file not settled when last looked at is looked at again, however long ago that was
    bool settled = c.lookedNs - lastChangeNs(c.changedNs, c.statusNs) >= settleNs;
    bool look = !listed && (c.link || (c.kind == Child::File && isModelFile(c.name) && !settled));
    if (look) {
      platform::EntryFacts f = platform::factsAt(p);
      now.kind = kindOf(f.type);
      now.size = f.size;
      now.changedNs = f.changedNs;
      now.statusNs = f.statusNs;
      now.lookedNs = w.nowNs;
      now.id = {f.dev, f.ino};
      // kept, so a file still being written stays in the window and a settled one leaves it
      if (!(now == c)) {
        if (!updated) {
          updated = std::make_shared<Listing>(*list);
          w.fresh[id] = updated;
        }
        updated->children[i] = now;
      }
    }
    if (now.kind == Child::Folder) {
      std::string r = c.link ? realText(p) : childText(real, c.name);
      if (!r.empty()) walkFolder(w, p, r, depth + 1);
    } else if (now.kind == Child::File && isModelFile(c.name)) {
      std::string r = c.link ? realText(p) : childText(real, c.name);
      if (!r.empty()) w.out.push_back({p.string(), now.size, w.folder, r, now.id});
    }
  }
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
  std::lock_guard walking(walkMu_);
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    // another caller walked while this one waited
    if (scan_ && scanAt_ >= now && scanKey_ == key) return scan_;
    gen = gen_;
  }
  std::vector<ModelScan::Entry> all;
  WalkState w{listings_, {}, {}, all};
  w.nowNs = wallNs(app_.clock->now());
  for (size_t i = folders.size(); i-- > 0;) {
    w.seen.clear();
    w.folder = i;
    std::string real = realText(folders[i]);
    if (!real.empty()) walkFolder(w, folders[i], real, 0);
  }
  listings_ = std::move(w.fresh);
  std::shared_ptr<const ModelScan> out = walked_;
  // nothing changed: the same scan, and with it the unused list and the lookups made from it
  if (!out || out->folders != folders || out->all != all) {
    auto m = std::make_shared<ModelScan>();
    m->folders = folders;
    m->all = std::move(all);
    for (auto& e : m->all)
      if (m->ids.insert(e.id).second && e.size >= 0) m->usedBytes += e.size;
    size_t at = 0;
    for (size_t i = folders.size(); i-- > 0;) {
      std::unordered_map<std::string, size_t> here;  // name -> entry; within a folder the last met wins
      for (; at < m->all.size() && m->all[at].folder == i; ++at)
        here[fs::path(m->all[at].path).filename().string()] = at;
      for (auto& [k, v] : here) m->byName[k] = m->all[v].path;  // earlier folders win over later ones
    }
    out = m;
    walked_ = out;
  }
  auto end = app_.clock->steady();  // the walk may take a while: its result is as old as its end
  std::lock_guard l(mu_);
  if (gen == gen_) {  // a change the launcher made during the walk may be missing from it
    scan_ = out;
    scanAt_ = end;
    scanKey_ = key;
  }
  return out;
}

std::shared_ptr<const std::unordered_map<std::string, std::string>> ModelFiles::modelIndex() {
  auto s = scan();
  return {s, &s->byName};  // shares the scan's lifetime
}

bool ModelFiles::hasFile(const CatalogFile& f) { return !filePath(f).first.empty(); }

void ModelFiles::invalidateIndex() {
  std::lock_guard l(mu_);
  scan_.reset();
  ++gen_;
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
  auto s = scan();
  std::string key = f.Dest;
  for (auto& n : f.Names) key += '\0' + n;
  {
    std::lock_guard l(s->locatedMu);
    if (auto it = s->located.find(key); it != s->located.end()) return it->second;
  }
  // the destination first, then each accepted name in the destination's folder
  std::vector<std::string> rels;
  if (!f.Dest.empty()) rels.push_back(f.Dest);
  size_t slash = f.Dest.rfind('/');
  std::string dir = slash == std::string::npos ? "" : f.Dest.substr(0, slash + 1);
  for (auto& n : f.Names)
    if (std::find(rels.begin(), rels.end(), dir + n) == rels.end()) rels.push_back(dir + n);
  std::pair<std::string, int64_t> found{"", 0};
  for (size_t i = 0; i < s->folders.size() && found.first.empty(); ++i)
    for (auto& rel : rels) {
      auto p = safeJoin(s->folders[i], rel);
      if (p.err) continue;
      platform::EntryFacts at = platform::factsAt(p.value);
      if (at.type != platform::EntryType::File) continue;
      if (!s->ids.count({at.dev, at.ino})) continue;  // not yet in the index: shown once it is
      found = {p.value.string(), at.size};
      break;
    }
  std::lock_guard l(s->locatedMu);
  s->located.emplace(key, found);
  return found;
}

namespace {

fs::path realPlace(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::path() : r;
}

// Whether the real path lies below a folder's real place.
bool realBelow(const fs::path& real, const fs::path& rootReal) {
  if (real.empty() || rootReal.empty()) return false;
  fs::path rel = real.lexically_relative(rootReal);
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

// Whether p is spelled as the folder d or an entry below it.
bool spelledIn(const fs::path& p, const fs::path& d) {
  fs::path rel = p.lexically_normal().lexically_relative(d.lexically_normal());
  return !rel.empty() && rel.begin()->string() != "..";
}

}  // namespace

ModelFiles::Places ModelFiles::places() const {
  Places pl;
  pl.extras = extraModelDirs();
  for (auto& d : pl.extras) pl.extrasReal.push_back(realPlace(d));
  pl.own = app_.p.DefaultModel;
  pl.dl = modelsDir();
  pl.ownReal = realPlace(pl.own);
  pl.dlReal = realPlace(pl.dl);
  return pl;
}

bool ModelFiles::writableAt(const Places& pl, const fs::path& p, const fs::path& real) {
  if (real.empty()) return false;
  // a read-only folder counts by its real place too, whatever spelling or link leads there
  for (size_t i = 0; i < pl.extras.size(); ++i)
    if (spelledIn(p, pl.extras[i]) || realBelow(real, pl.extrasReal[i]) || (!real.empty() && real == pl.extrasReal[i]))
      return false;
  return namedBelow(p, pl.own) || namedBelow(p, pl.dl);
}

bool ModelFiles::writableModelPath(const fs::path& p) const { return writableAt(places(), p, realPlace(p)); }

bool ModelFiles::readOnlyModel(const fs::path& p) const {
  for (auto& d : extraModelDirs())
    if (spelledIn(p, d)) return true;
  return false;
}

bool ModelFiles::image3DDownloaded(const Image3D& m) const {
  for (auto& f : m.allFiles())
    if (!pathReached(comfyModelPath(f.Dest))) return false;  // a link that leads nowhere holds no file
  return true;
}

std::shared_ptr<const std::vector<unusedFile>> ModelFiles::unusedList(const StrSet& known) {
  auto s = scan();
  {
    // the page asks every two seconds: the same scan and names give the same list
    std::lock_guard l(mu_);
    if (unused_ && unusedScan_ == s && unusedKnown_ == known) return unused_;
  }
  const auto& folders = s->folders;
  Places pl = places();
  // the studio's own folders come first in the scan; the extra ones are only read
  size_t own = folders.size() > 1 && folders[1].string() == pl.dl.string() ? 2 : 1;
  auto out = std::make_shared<std::vector<unusedFile>>();
  std::set<std::string> listed;  // by the real path, which the walk read
  for (auto& e : s->all) {
    if (e.folder >= own || e.folder >= folders.size() || e.size < 0) continue;
    fs::path p = e.path;
    if (known.count(p.filename().string())) continue;
    fs::path real = e.real;
    // MODELS_DIR inside ComfyUI's folder, or a link to it there, reaches a file twice; a
    // read-only folder inside either, or a link out of both, holds another program's files
    if (listed.count(e.real) || !writableAt(pl, p, real)) continue;
    if (!realBelow(real, pl.ownReal) && !realBelow(real, pl.dlReal)) continue;
    listed.insert(e.real);
    out->push_back({e.path, p.lexically_relative(folders[e.folder]).generic_string(), e.size});
  }
  std::stable_sort(out->begin(), out->end(), [](auto& a, auto& b) { return a.Size > b.Size; });
  std::lock_guard l(mu_);
  unusedScan_ = s;
  unusedKnown_ = known;
  unused_ = out;
  return out;
}

std::string unusedKey(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '%') {
      out += ch;
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

int64_t bytesFreedByRemoving(const fs::path& p, int64_t size) {
  // a link, or a name beside others of the same file, frees nothing when it goes
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(st)) return 0;
  auto names = fs::hard_link_count(p, ec);
  if (ec || names > 1) return 0;
  return size;
}

Result<int64_t> ModelFiles::deleteUnused(const std::string& key, const StrSet& known) {
  invalidateIndex();  // matched against what is on disk now
  for (auto& f : unusedModels(known)) {
    if (unusedKey(f.Path) != key) continue;
    int64_t freed = bytesFreedByRemoving(f.Path, f.Size);
    if (Error e = ops_.recycle(f.Path))
      return {0, errorf(T("не удалось удалить %s: %v (возможно, файл занят ComfyUI)"), f.Name, e)};
    if (pathExists(f.Path))
      return {0, errorf(T("не удалось удалить %s: %v (возможно, файл занят ComfyUI)"), f.Name, std::string("still there"))};
    invalidateIndex();
    return {freed, {}};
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
