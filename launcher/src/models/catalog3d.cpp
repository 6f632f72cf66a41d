// The 3D workshop's picture generators: config/catalog_3d.json.
#include "models/models.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

namespace {

// Reads the generator lists from the JSON file and uses an entry's file list to tell whether a
// generator is on disk and to fetch what is missing. load3D decodes and translates the entries,
// while raw3DImages reads the same file again and hands back image entries as JSON text by id.
// image3DDownloaded and ensureImage3D both walk allFiles, so a generator counts as present only
// with its loras too.
fs::path catalog3DPath(const Paths& p) { return p.Root / "config" / "catalog_3d.json"; }

}  // namespace

static auto fieldsOf(JsonOf<File3D>) { return std::tuple{jfield("url", &File3D::URL), jfield("dest", &File3D::Dest)}; }

static auto fieldsOf(JsonOf<Image3D>) {
  using M = Image3D;
  return std::tuple{jfield("id", &M::ID),           jfield("name", &M::Name),     jfield("family", &M::Family),
                    jfield("size_gb", &M::SizeGB),   jfield("desc", &M::Desc),     jfield("source", &M::Source),
                    jfield("files", &M::Files),      jfield("loras", &M::Loras)};
}

static auto fieldsOf(JsonOf<CatalogThreeD>) {
  using M = CatalogThreeD;
  return std::tuple{jfield("id", &M::ID), jfield("name", &M::Name), jfield("desc", &M::Desc),
                    jfield("source", &M::Source)};
}

std::vector<File3D> Image3D::allFiles() const {
  std::vector<File3D> out = Files;
  out.insert(out.end(), Loras.begin(), Loras.end());
  return out;
}

// A missing, undecodable or non-object file yields two empty lists, with no error to tell these
// cases apart.
std::pair<std::vector<Image3D>, std::vector<CatalogThreeD>> Models::load3D() const {
  std::vector<Image3D> images;
  std::vector<CatalogThreeD> threed;
  auto text = readFile(catalog3DPath(app_.p));
  if (text.ok())
    if (auto j = parseJSON(text.value); j.ok() && j.value.is_object()) {
      if (const json* l = jfind(j.value, "image")) jtake(*l, images);
      if (const json* l = jfind(j.value, "threed")) jtake(*l, threed);
    }
  translateAll(images);
  translateAll(threed);
  return {images, threed};
}

std::map<std::string, std::string> Models::raw3DImages() const {
  std::map<std::string, std::string> out;
  auto text = readFile(catalog3DPath(app_.p));
  if (text.err) return out;
  auto j = parseJSON(text.value);
  if (j.err || !j.value.is_object()) return out;
  const json* l = jfind(j.value, "image");
  if (!l || !l->is_array()) return out;
  for (auto& o : *l) {
    if (!o.is_object()) continue;
    const json* id = jfind(o, "id");
    // Of two entries with one id, the later replaces the earlier.
    if (id && id->is_string() && !id->get<std::string>().empty()) out[id->get<std::string>()] = dumpJSON(o, -1);
  }
  return out;
}

// Tests existence only, not size or content; an entry that lists no files counts as downloaded.
bool Models::image3DDownloaded(const Image3D& m) const {
  for (auto& f : m.allFiles())
    if (!pathExists(comfyModelPath(f.Dest))) return false;
  return true;
}

Error Models::ensureImage3D(const Image3D& m) {
  auto files = m.allFiles();
  size_t n = files.size();
  for (size_t i = 0; i < n; ++i) {
    auto safe = comfyTarget(files[i].Dest);
    if (safe.err) return safe.err;
    fs::path target = safe.value;
    // Skipping what exists lets a call after a failure go on from the missing files. It also comes
    // before the address test, so an empty URL matters only for a file not on disk.
    if (pathExists(target)) continue;
    if (files[i].URL.empty()) return errorf(T("у файла %s нет адреса для скачивания"), files[i].Dest);
    // The number is the place in the whole list: with three files and the first present, the next
    // shows as "(2/3)".
    std::string name = n == 1 ? m.Name : format("%s (%d/%d)", m.Name, i + 1, n);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    auto unlock = lockFile(target);
    Error e = trackedDownload(progress_, *cfg(), name, files[i].URL, target, dl);
    // Released before the error is looked at, so a failed download does not leave the target
    // locked.
    unlock();
    if (e) return e;
    progress_.fileDone();
  }
  return {};
}

}  // namespace tavro
