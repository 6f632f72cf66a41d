// Model files that nothing refers to any more, listed for the models page and moved to the Trash.
#include <algorithm>
#include <regex>

#include "hardware/strutil.hpp"
#include "models/models.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro {

using hw::lower;

namespace {

// Finds model files on disk whose lower-cased base name turns up in no catalog, model config or
// workflow, and recycles one of them on request. Names are gathered from parsed JSON and from raw
// workflow text into one set, which the walk of the model folders is then checked against.
// Deleting repeats the whole scan and accepts only a path found in it, so a file that has come
// into use since it was listed is refused.
void collectNames(const json& v, StrSet& out) {
  if (v.is_object()) {
    for (auto& [k, m] : v.items()) {
      if (m.is_string() && isModelFile(m.get<std::string>())) {
        std::string s = m.get<std::string>();
        auto i = s.find_last_of("/\\");
        out.insert(lower(i == std::string::npos ? s : s.substr(i + 1)));
      } else if (k == "names") {
        // Entries here are taken whole, with no isModelFile test and no folder cut off.
        if (m.is_array())
          for (auto& e : m)
            if (e.is_string()) out.insert(lower(e.get<std::string>()));
      } else
        collectNames(m, out);
    }
  } else if (v.is_array())
    for (auto& e : v) collectNames(e, out);
}

}  // namespace

StrSet Models::knownModelNames() const {
  StrSet out;
  const Paths& p = app_.p;
  for (const fs::path& f : {p.Catalog, customPath(p), p.Models, p.Root / "config" / "catalog_3d.json"}) {
    auto t = readFile(f);
    if (t.err) continue;
    auto j = parseJSON(t.value);
    if (j.ok()) collectNames(j.value, out);
  }
  std::error_code ec;
  auto it = fs::directory_iterator(p.Workflows, ec);
  if (ec) return out;
  // Slashes and quotes cannot match, so "sub/Foo.gguf" in the text yields just "Foo.gguf",
  // comparable with a bare file name.
  static const std::regex name(R"([^"/\\]+\.(safetensors|gguf|ckpt|pth|pt)\b)");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    auto t = readFile(it->path());
    if (t.err) continue;
    for (auto m = std::sregex_iterator(t.value.begin(), t.value.end(), name); m != std::sregex_iterator(); ++m)
      out.insert(lower(m->str()));
  }
  return out;
}

std::vector<unusedFile> Models::unusedModels() const {
  StrSet known = knownModelNames();
  std::vector<fs::path> dirs{app_.p.DefaultModel};
  // The same folder walked twice would list each file twice.
  if (fs::path md = modelsDir(); md.string() != app_.p.DefaultModel.string()) dirs.push_back(md);
  std::vector<unusedFile> out;
  for (auto& d : dirs) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Kept apart from ec: a failure on one entry skips that entry, while ec ends the folder's
      // walk.
      std::error_code fe;
      if (it->is_directory(fe) || fe) continue;
      std::string n = it->path().filename().string();
      if (!isModelFile(n) || known.count(lower(n))) continue;
      auto size = it->file_size(fe);
      if (fe) continue;
      out.push_back({it->path().string(), it->path().lexically_relative(d).generic_string(), static_cast<int64_t>(size)});
    }
  }
  // Largest first; equal sizes stay in walk order.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Size > b.Size; });
  return out;
}

Result<int64_t> Models::deleteUnused(const std::string& path) {
  for (auto& f : unusedModels()) {
    if (lower(f.Path) != lower(path)) continue;
    if (Error e = recycle(f.Path))
      return {0, errorf(T("не удалось удалить %s: %v (возможно, файл занят ComfyUI)"), f.Name, e)};
    // A recycle that reports no error still counts as failed while the file is there, and the
    // index is then left alone.
    if (pathExists(f.Path))
      return {0, errorf(T("не удалось удалить %s: %v (возможно, файл занят ComfyUI)"), f.Name, std::string("still there"))};
    invalidateIndex();
    return {f.Size, {}};
  }
  return {0, Error::make(T("этот файл не из списка неиспользуемых"))};
}

}  // namespace tavro
