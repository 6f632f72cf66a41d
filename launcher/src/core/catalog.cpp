#include "core/catalog.hpp"

#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"

namespace tavro {

namespace {

const json& listOf(const json& doc, std::string_view key) {
  static const json empty = json::array();
  const json* v = doc.is_object() ? jfind(doc, key) : nullptr;
  return v && v->is_array() ? *v : empty;
}

std::vector<std::string> textsOf(const json& o, std::string_view key) {
  std::vector<std::string> out;
  for (auto& v : listOf(o, key))
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

CatalogLLM llmOf(const json& o) {
  CatalogLLM m;
  m.ID = jstr(o, "id");
  m.Name = jstr(o, "name");
  m.Tag = jstr(o, "tag");
  m.SizeGB = jnum(o, "size_gb");
  m.VramGB = jnum(o, "vram_gb");
  m.Vision = jbool(o, "vision");
  m.Desc = jstr(o, "desc");
  m.Source = jstr(o, "source");
  return m;
}

CatalogFile fileOf(const json& o) {
  CatalogFile f;
  f.Role = jstr(o, "role");
  f.Names = textsOf(o, "names");
  f.Dest = jstr(o, "dest");
  f.URL = jstr(o, "url");
  f.Weight = jnum(o, "weight");
  return f;
}

std::vector<CatalogFile> filesOf(const json& o, std::string_view key) {
  std::vector<CatalogFile> out;
  for (auto& f : listOf(o, key))
    if (f.is_object()) out.push_back(fileOf(f));
  return out;
}

CatalogImage imageOf(const json& o) {
  CatalogImage m;
  m.ID = jstr(o, "id");
  m.Name = jstr(o, "name");
  m.Family = jstr(o, "family");
  m.SizeGB = jnum(o, "size_gb");
  m.Style = jstr(o, "style");
  m.Desc = jstr(o, "desc");
  m.LLMHint = jstr(o, "llm_hint");
  m.Source = jstr(o, "source");
  m.Files = filesOf(o, "files");
  m.Loras = filesOf(o, "loras");
  m.Tags = textsOf(o, "tags");
  return m;
}

}  // namespace

std::vector<CatalogFile> CatalogImage::allFiles() const {
  std::vector<CatalogFile> out = Files;
  out.insert(out.end(), Loras.begin(), Loras.end());
  return out;
}

const CatalogLLM* Catalog::LLMByTag(const std::string& tag) const {
  for (auto& m : LLM)
    if (m.Tag == tag) return &m;
  return nullptr;
}

const CatalogImage* Catalog::FindImage(const std::string& id) const {
  for (auto& m : Image)
    if (m.ID == id) return &m;
  return nullptr;
}

Error decodeCatalog(std::string_view text, Catalog& out) {
  auto doc = parseJSON(text);
  if (!doc.ok()) return doc.err;
  const json& d = doc.value;
  for (auto& t : listOf(d, "tags"))
    if (t.is_object()) out.Tags.push_back({jstr(t, "id"), jstr(t, "label")});
  for (auto& m : listOf(d, "llm"))
    if (m.is_object()) out.LLM.push_back(llmOf(m));
  for (auto& m : listOf(d, "image"))
    if (m.is_object()) out.Image.push_back(imageOf(m));
  if (const json* e = d.is_object() ? jfind(d, "edit") : nullptr; e && e->is_object()) {
    out.Edit.Name = jstr(*e, "name");
    out.Edit.Desc = jstr(*e, "desc");
    out.Edit.Source = jstr(*e, "source");
    out.Edit.Files = filesOf(*e, "files");
    if (const json* l = jfind(*e, "loras"); l && l->is_object())
      for (auto& [k, v] : l->items())
        if (v.is_object()) out.Edit.Loras[k] = fileOf(v);
  }
  for (auto& v : listOf(d, "video"))
    if (v.is_object()) out.Video.push_back({jstr(v, "id"), jstr(v, "name"), jstr(v, "desc"), filesOf(v, "files")});
  if (!d.is_object()) return Error::make("catalog is not a JSON object");
  return {};
}

fs::path customPath(const Paths& p) { return p.Root / "config" / "custom_models.json"; }

Catalog loadCatalog(const Paths& p, Logger& log) {
  Catalog c;
  if (auto text = readFile(p.Catalog); text.ok())
    if (auto err = decodeCatalog(text.value, c)) log.printf("catalog.json: %v", err);
  Catalog custom;
  if (auto text = readFile(customPath(p)); text.ok()) decodeCatalog(text.value, custom);
  translateAll(c.Tags);
  translateAll(c.LLM);
  translateAll(c.Image);
  translateAll(c.Edit);
  translateAll(c.Video);
  for (auto& m : custom.LLM) {
    m.Custom = true;
    c.LLM.push_back(std::move(m));
  }
  for (auto& m : custom.Image) {
    m.Custom = true;
    c.Image.push_back(std::move(m));
  }
  return c;
}

Result<std::string> catalogJSON(const Paths& p) {
  auto text = readFile(p.Catalog);
  if (text.err) return {{}, text.err};
  auto doc = parseJSON(text.value);
  if (doc.err) return {{}, Error::wrapped("config/catalog.json: " + doc.err.message(), doc.err)};
  if (!doc.value.is_object()) return {{}, Error::make("config/catalog.json: not a JSON object")};
  json& d = doc.value;
  if (auto custom = readFile(customPath(p)); custom.ok()) {
    auto cd = parseJSON(custom.value);
    const json* imgs = cd.ok() && cd.value.is_object() ? jfind(cd.value, "image") : nullptr;
    bool objects = imgs && imgs->is_array();
    if (objects)
      for (auto& o : *imgs) objects = objects && o.is_object();
    if (objects) {
      if (!d.contains("image") || !d["image"].is_array()) d["image"] = json::array();
      for (auto& o : *imgs) d["image"].push_back(o);
    }
  }
  d.erase("llm");
  d.erase("_comment");
  return {dumpJSON(d, -1), {}};
}

ojson encodeCatalogFile(const CatalogFile& f) {
  ojson o;
  o["role"] = f.Role;
  o["names"] = f.Names;
  o["dest"] = f.Dest;
  if (!f.URL.empty()) o["url"] = f.URL;
  if (f.Weight != 0) o["weight"] = f.Weight;
  return o;
}

static ojson encodeFiles(const std::vector<CatalogFile>& fs) {
  ojson a = ojson::array();
  for (auto& f : fs) a.push_back(encodeCatalogFile(f));
  return a;
}

ojson encodeCatalogImage(const CatalogImage& m) {
  ojson o;
  o["id"] = m.ID;
  o["name"] = m.Name;
  o["family"] = m.Family;
  o["size_gb"] = m.SizeGB;
  if (!m.Style.empty()) o["style"] = m.Style;
  o["desc"] = m.Desc;
  if (!m.LLMHint.empty()) o["llm_hint"] = m.LLMHint;
  o["source"] = m.Source;
  o["files"] = encodeFiles(m.Files);
  if (!m.Loras.empty()) o["loras"] = encodeFiles(m.Loras);
  if (!m.Tags.empty()) o["tags"] = m.Tags;
  return o;
}

ojson encodeCatalogLLM(const CatalogLLM& m) {
  ojson o;
  o["id"] = m.ID;
  o["name"] = m.Name;
  o["tag"] = m.Tag;
  o["size_gb"] = m.SizeGB;
  o["vram_gb"] = m.VramGB;
  o["vision"] = m.Vision;
  o["desc"] = m.Desc;
  o["source"] = m.Source;
  return o;
}

}  // namespace tavro
