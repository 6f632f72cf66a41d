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

}  // namespace

const CatalogLLM* Catalog::LLMByTag(const std::string& tag) const {
  for (auto& m : LLM)
    if (m.Tag == tag) return &m;
  return nullptr;
}

Error decodeCatalog(std::string_view text, Catalog& out) {
  auto doc = parseJSON(text);
  if (!doc.ok()) return doc.err;
  for (auto& t : listOf(doc.value, "tags"))
    if (t.is_object()) out.Tags.push_back({jstr(t, "id"), jstr(t, "label")});
  for (auto& m : listOf(doc.value, "llm"))
    if (m.is_object()) out.LLM.push_back(llmOf(m));
  if (!doc.value.is_object()) return Error::make("catalog is not a JSON object");
  return {};
}

fs::path customPath(const Paths& p) { return p.Root / "config" / "custom_models.json"; }

Catalog loadCatalog(const Paths& p, Logger& log) {
  Catalog c;
  if (auto text = readFile(p.Catalog); text.ok())
    if (auto err = decodeCatalog(text.value, c)) log.printf("catalog.json: %v", err);
  Catalog custom;
  if (auto text = readFile(customPath(p)); text.ok()) decodeCatalog(text.value, custom);
  for (auto& t : c.Tags) translateAll(t);
  for (auto& m : c.LLM) translateAll(m);
  for (auto& m : custom.LLM) {
    m.Custom = true;
    c.LLM.push_back(std::move(m));
  }
  return c;
}

}  // namespace tavro
