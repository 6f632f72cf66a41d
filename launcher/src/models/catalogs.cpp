// The model lists, read again when a file of theirs changed, and the card's fit.
#include <algorithm>

#include "core/install_state.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "models/catalogs.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// A file changed within this of its reading may change again within the same tick of the
// file system's clock, keeping its stamp: such a read is not kept.
constexpr auto racyMargin = std::chrono::seconds(2);

// Walks the whole document without knowing its layout, so it serves lists of different shapes. A
// string member ending as a model file gives its last path element:
// "Stable-Diffusion/a.safetensors" adds "a.safetensors". Strings directly inside an array count
// only under the key "names".
void collectNames(const json& v, StrSet& out) {
  if (v.is_object()) {
    for (auto& [k, m] : v.items()) {
      if (m.is_string() && isModelFile(m.get<std::string>())) {
        std::string s = m.get<std::string>();
        auto i = s.find_last_of("/\\");
        out.insert(i == std::string::npos ? s : s.substr(i + 1));
      } else if (k == "names") {
        // These strings are taken whole, with no extension test and no folder part cut off.
        if (m.is_array())
          for (auto& e : m)
            if (e.is_string()) out.insert(e.get<std::string>());
      } else
        collectNames(m, out);
    }
  } else if (v.is_array())
    for (auto& e : v) collectNames(e, out);
}

// The regular files of the workflows folder, in name order.
std::vector<fs::path> workflowFiles(const fs::path& dir) {
  // A folder that cannot be opened gives an empty list, not an error.
  std::vector<fs::path> out;
  std::error_code ec;
  auto it = fs::directory_iterator(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    if (it->is_regular_file(fe)) out.push_back(it->path());
  }
  // Directory order is unspecified, and the cache key compares names and stamps in sequence;
  // unsorted, the same files could look like a change.
  std::sort(out.begin(), out.end());
  return out;
}

fs::path catalog3DPath(const Paths& p) { return p.Root / "config" / "catalog_3d.json"; }

}  // namespace

// Scans plain text, so a workflow need not be valid JSON. "sub/x.pt.bak" splits into "sub" and
// "x.pt.bak"; ".bak" is no match, the search steps back to ".pt", which a "." follows, and "x.pt"
// is returned. Extensions match in lower case only, and duplicates are kept.
std::vector<std::string> modelFileNames(std::string_view text) {
  static constexpr std::string_view exts[] = {"safetensors", "gguf", "ckpt", "pth", "pt"};
  auto wordByte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::vector<std::string> out;
  for (size_t b = 0; b < text.size();) {
    size_t e = text.find_first_of("\"/\\", b);
    if (e == std::string_view::npos) e = text.size();
    std::string_view run = text.substr(b, e - b);
    b = e + 1;
    // the last ".ext" of the run that no letter, digit or "_" follows, with a name before it
    for (size_t dot = run.rfind('.'); dot != std::string_view::npos && dot > 0; dot = run.rfind('.', dot - 1)) {
      size_t end = 0;
      // The byte after the match decides between "pt" and "pth": in "x.pth" the "h" rules out
      // "pt", so the name is not cut short.
      for (std::string_view x : exts)
        if (run.substr(dot + 1, x.size()) == x && (dot + 1 + x.size() == run.size() || !wordByte(run[dot + 1 + x.size()])))
          end = dot + 1 + x.size();
      if (end) {
        out.emplace_back(run.substr(0, end));
        break;
      }
    }
  }
  return out;
}

// config/catalog_3d.json: {"image": [...], "threed": [...]}.
struct Catalog3DFile {
  std::vector<Image3D> image;
  std::vector<CatalogThreeD> threed;
};
static auto fieldsOf(JsonOf<File3D>) { return std::tuple{jfield("url", &File3D::URL), jfield("dest", &File3D::Dest)}; }
static auto fieldsOf(JsonOf<Image3D>) {
  return std::tuple{jfield("id", &Image3D::ID),         jfield("name", &Image3D::Name),
                    jfield("family", &Image3D::Family), jfield("size_gb", &Image3D::SizeGB),
                    jfield("desc", &Image3D::Desc),     jfield("source", &Image3D::Source),
                    jfield("files", &Image3D::Files),   jfield("loras", &Image3D::Loras)};
}
static auto fieldsOf(JsonOf<CatalogThreeD>) {
  return std::tuple{jfield("id", &CatalogThreeD::ID), jfield("name", &CatalogThreeD::Name),
                    jfield("desc", &CatalogThreeD::Desc), jfield("source", &CatalogThreeD::Source)};
}
// Ties the two top-level lists to their members, so that load3D can decode the whole document in
// one jrecord call.
static auto fieldsOf(JsonOf<Catalog3DFile>) {
  return std::tuple{jfield("image", &Catalog3DFile::image), jfield("threed", &Catalog3DFile::threed)};
}

std::vector<File3D> Image3D::allFiles() const {
  std::vector<File3D> out = Files;
  out.insert(out.end(), Loras.begin(), Loras.end());
  return out;
}

// The paths are part of the key beside the stamps, so a workflow added, removed or renamed changes
// it. The language is there because cached values may hold translated text.
ModelCatalogs::Key ModelCatalogs::keyOf(const std::vector<fs::path>& files) const {
  Key k;
  for (auto& f : files) {
    k.stamps.push_back(fileStamp(f));
    k.names += f.string() + '\n';
  }
  k.lang = uiLang();
  return k;
}

template <class V, class Read>
V ModelCatalogs::cached(std::pair<Key, std::shared_ptr<const V>>& slot, const std::vector<fs::path>& files,
                        Read read) const {
  // Taken before the read: if a file changes while it is being read, the kept key has the old
  // stamp and the next call reads again.
  Key k = keyOf(files);
  {
    // Held only to compare and copy. The read below runs unlocked, so two callers may both read,
    // and the last to finish sets the slot.
    std::lock_guard l(mu_);
    if (slot.second && slot.first == k) return *slot.second;
  }
  auto v = std::make_shared<const V>(read());
  // Measured after the read. A file written one second before this point is newer than the margin,
  // so its value is returned but not kept; once it is over two seconds old, a read is kept.
  auto recent = fs::file_time_type::clock::now() - racyMargin;
  // a missing file's empty stamp is no time at all (libstdc++'s file clock puts its zero in
  // the future): it cannot change within a tick unseen
  bool racy = std::any_of(k.stamps.begin(), k.stamps.end(),
                          [&](const FileStamp& s) { return s != FileStamp{} && s.time > recent; });
  std::lock_guard l(mu_);
  if (!racy) slot = {k, v};
  else slot = {};
  return *v;
}

// Both paths are in the key, so a change to the user's own entries also refreshes the merged
// result.
Catalog ModelCatalogs::catalog() const {
  return cached(catalog_, {app_.p.Catalog, customPath(app_.p)}, [&] { return loadCatalog(app_.p, app_.log); });
}

std::pair<std::vector<Image3D>, std::vector<CatalogThreeD>> ModelCatalogs::load3D() const {
  return cached(threeD_, {catalog3DPath(app_.p)}, [&] {
    Catalog3DFile f;
    auto text = readFile(catalog3DPath(app_.p));
    // A file that cannot be read or parsed leaves both lists empty, and that result is cached like
    // any other until the stamp changes.
    if (text.ok())
      if (auto j = parseJSON(text.value); j.ok()) f = jrecord<Catalog3DFile>(j.value, Keys::anyCase);
    auto& images = f.image;
    auto& threed = f.threed;
    translateAll(images);
    translateAll(threed);
    return std::pair{images, threed};
  });
}

// Not cached: each call reads the file. The text comes from the parsed entry itself, so names and
// descriptions stay untranslated.
std::map<std::string, std::string> ModelCatalogs::raw3DImages() const {
  std::map<std::string, std::string> out;
  auto text = readFile(catalog3DPath(app_.p));
  if (text.err) return out;
  auto j = parseJSON(text.value);
  if (j.err || !j.value.is_object()) return out;
  const json* l = jfind(j.value, "image", Keys::anyCase);
  if (!l || !l->is_array()) return out;
  for (auto& o : *l) {
    if (!o.is_object()) continue;
    const json* id = jfind(o, "id", Keys::anyCase);
    // A repeated id keeps the last entry.
    if (id && id->is_string() && !id->get<std::string>().empty()) out[id->get<std::string>()] = dumpJSON(o, -1);
  }
  return out;
}

StrSet ModelCatalogs::knownModelNames() const {
  const Paths& p = app_.p;
  std::vector<fs::path> lists{p.Catalog, customPath(p), p.Models, catalog3DPath(p)};
  // The folder is listed on every call, even when the cached set is then used, since only this
  // shows that a workflow came or went.
  std::vector<fs::path> flows = workflowFiles(p.Workflows);
  std::vector<fs::path> files = lists;
  files.insert(files.end(), flows.begin(), flows.end());
  return cached(known_, files, [&] {
    StrSet out;
    for (const fs::path& f : lists) {
      auto t = readFile(f);
      // An unreadable list adds no names here and raises no error; listsFault reports such a list.
      if (t.err) continue;
      auto j = parseJSON(t.value);
      if (j.ok()) collectNames(j.value, out);
    }
    for (auto& f : flows) {
      auto t = readFile(f);
      if (t.err) continue;
      for (const std::string& n : modelFileNames(t.value)) out.insert(n);
    }
    return out;
  });
}

std::string catalogFault(const fs::path& p) {
  // Absence is settled first, because reading a missing file would otherwise be reported as a
  // fault.
  if (!pathExists(p)) return "";
  auto t = readFile(p);
  if (t.err) return t.err.message();
  auto j = parseJSON(t.value);
  if (j.err) return j.err.message();
  return catalogShapeFault(j.value);
}

// The reason is cached as a string, where empty means no fault, and turned into an Error only on
// return. The first fault found ends the check, so later files may have faults of their own.
Error ModelCatalogs::listsFault() const {
  const Paths& p = app_.p;
  std::string why = cached(fault_, {p.Catalog, customPath(p), catalog3DPath(p), p.Models}, [&] {
    for (const fs::path& f : {p.Catalog, customPath(p), catalog3DPath(p)})
      if (std::string w = catalogFault(f); !w.empty()) return f.filename().string() + ": " + w;
    if (pathExists(p.Models)) {
      auto t = readFile(p.Models);
      // The manifest is parsed only when the read succeeded; otherwise the read's own error is
      // kept.
      Error e = t.err ? t.err : parseManifest(t.value).err;
      if (e) return p.Models.filename().string() + ": " + e.message();
    }
    return std::string();
  });
  return why.empty() ? Error{} : Error::make(why);
}

// The card and memory are asked anew on each call, so the answer is not tied to the list cache.
std::string CardFit::profile(const Config& cfg, const Catalog& c) const {
  return tuning(cfg, card_.snapshot(), totalRAMMB(*app_.gpuSys), c).Manifest;
}

std::string CardFit::localModel(const Config& cfg, const Catalog& c) const {
  // The qualifier is needed: inside this class the plain name finds the member, which hides the
  // free function.
  return tavro::localModel(cfg, card_.snapshot().vram, totalRAMMB(*app_.gpuSys), c);
}

}  // namespace tavro
