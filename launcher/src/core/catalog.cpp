/*
 * Reads the shipped and the custom model catalogs and hands them on in two forms: loadCatalog
 * gives typed, translated records, and catalogJSON gives merged JSON text. The fieldsOf tables tie
 * JSON keys to members for decoding, and the encode functions write records back under the same
 * keys. Ollama names go through shortestName, which brings the spellings of one model to one form,
 * so lookups by tag compare those forms and not the raw text.
 */
#include "core/catalog.hpp"

#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"
#include "tavro/strings.hpp"

namespace tavro {

// Each record's keys, once; what a key lacks or holds of another kind keeps the member's default.
static auto fieldsOf(JsonOf<CatalogTag>) {
  return std::tuple{jfield("id", &CatalogTag::ID), jfield("label", &CatalogTag::Label)};
}

static auto fieldsOf(JsonOf<CatalogLLM>) {
  using M = CatalogLLM;
  // Custom has no key here: loadCatalog sets it from the file a record came from, so a document
  // cannot claim it.
  return std::tuple{jfield("id", &M::ID),         jfield("name", &M::Name),     jfield("tag", &M::Tag),
                    jfield("size_gb", &M::SizeGB), jfield("vram_gb", &M::VramGB), jfield("vision", &M::Vision),
                    jfield("desc", &M::Desc),      jfield("source", &M::Source)};
}

static auto fieldsOf(JsonOf<CatalogFile>) {
  using F = CatalogFile;
  return std::tuple{jfield("role", &F::Role), jfield("names", &F::Names), jfield("dest", &F::Dest),
                    jfield("url", &F::URL), jfield("weight", &F::Weight)};
}

static auto fieldsOf(JsonOf<CatalogImage>) {
  using M = CatalogImage;
  return std::tuple{jfield("id", &M::ID),           jfield("name", &M::Name),     jfield("family", &M::Family),
                    jfield("size_gb", &M::SizeGB),   jfield("style", &M::Style),   jfield("desc", &M::Desc),
                    jfield("llm_hint", &M::LLMHint), jfield("source", &M::Source), jfield("files", &M::Files),
                    jfield("loras", &M::Loras),      jfield("tags", &M::Tags)};
}

static auto fieldsOf(JsonOf<CatalogEdit>) {
  using M = CatalogEdit;
  return std::tuple{jfield("name", &M::Name), jfield("desc", &M::Desc), jfield("source", &M::Source),
                    jfield("files", &M::Files), jfield("loras", &M::Loras)};
}

static auto fieldsOf(JsonOf<CatalogVideo>) {
  using M = CatalogVideo;
  return std::tuple{jfield("id", &M::ID), jfield("name", &M::Name), jfield("desc", &M::Desc),
                    jfield("files", &M::Files)};
}

static auto fieldsOf(JsonOf<Catalog>) {
  return std::tuple{jfield("tags", &Catalog::Tags), jfield("llm", &Catalog::LLM), jfield("image", &Catalog::Image),
                    jfield("edit", &Catalog::Edit), jfield("video", &Catalog::Video)};
}

std::vector<CatalogFile> CatalogImage::allFiles() const {
  std::vector<CatalogFile> out = Files;
  out.insert(out.end(), Loras.begin(), Loras.end());
  return out;
}

namespace {

// Ollama's reading of a name: [host/][namespace/]model[:tag], the tag after the last ":" that
// follows the last "/", the parts it leaves out filled with its defaults; written back in its
// shortest spelling, letter case as given
std::string shortestName(const std::string& tag) {
  std::string s = tag, name;
  size_t colon = s.rfind(':'), slash = s.rfind('/');
  std::string version = "latest";
  // A colon before the last slash is a host's port, not a tag: "host:5000/a/b" keeps the version
  // "latest", while "host:5000/a/b:7b" gives "7b".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    version = s.substr(colon + 1);
    s.resize(colon);
  }
  std::string host = "registry.ollama.ai", space = "library";
  if (size_t m = s.rfind('/'); m != std::string::npos) {
    name = s.substr(m + 1);
    s.resize(m);
    if (size_t n = s.rfind('/'); n != std::string::npos) {
      space = s.substr(n + 1);
      host = s.substr(0, n);
      if (size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    } else {
      // With a single slash the part before it is the namespace, and the host keeps its default.
      space = s;
    }
  } else {
    name = s;
  }
  // the shortest spelling of that name
  std::string out = name;
  // Another host brings the namespace along even when it is "library", because "host/x" would read
  // back as namespace "host". The comparisons ignore case, so "Library/x" also shortens to "x".
  if (lower(host) != "registry.ollama.ai") out = host + "/" + space + "/" + name;
  else if (lower(space) != "library") out = space + "/" + name;
  if (lower(version) != "latest") out += ":" + version;
  return out;
}

}  // namespace

std::string ollamaNormal(const std::string& tag) { return shortestName(lower(tag)); }

std::string ollamaListed(const std::string& tag) {
  // Ollama keeps a name's letter case as it was first pulled and matches names regardless of it
  std::string n = shortestName(tag);
  // The shortest form drops only the tag "latest", so a name without a tag gets it back here. The
  // slash test again keeps a port from passing for a tag, and an empty name stays empty.
  size_t colon = n.rfind(':'), slash = n.rfind('/');
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  return n.empty() || tagged ? n : n + ":latest";
}

std::string ollamaListedAs(const std::string& tag, const std::vector<std::string>& listed) {
  // Both sides are normalized for the match, but the listed spelling is returned: the setting
  // "foo:7b" with "Foo:7B" listed gives "Foo:7B". An empty name matches nothing.
  std::string want = ollamaNormal(tag);
  for (auto& l : listed)
    if (!want.empty() && ollamaNormal(l) == want) return l;
  return ollamaListed(tag);
}

// The result points into LLM, so it holds only while this catalog lives and the vector is
// unchanged. As loadCatalog appends custom models, a shipped one wins over a custom one with the
// same tag.
const CatalogLLM* Catalog::LLMByTag(const std::string& tag) const {
  std::string want = ollamaNormal(tag);
  for (auto& m : LLM)
    if (ollamaNormal(m.Tag) == want) return &m;
  return nullptr;
}

// Ids are compared exactly, letter case included; the pointer has the same limits as the one from
// LLMByTag.
const CatalogImage* Catalog::FindImage(const std::string& id) const {
  for (auto& m : Image)
    if (m.ID == id) return &m;
  return nullptr;
}

Error decodeCatalog(std::string_view text, Catalog& out) {
  auto doc = parseJSON(text);
  if (!doc.ok()) return doc.err;
  if (!jtake(doc.value, out, Keys::anyCase)) return Error::make("catalog is not a JSON object");
  return {};
}

fs::path customPath(const Paths& p) { return p.Root / "config" / "custom_models.json"; }

Catalog loadCatalog(const Paths& p, Logger& log) {
  Catalog c;
  if (auto text = readFile(p.Catalog); text.ok())
    if (auto err = decodeCatalog(text.value, c)) log.printf("catalog.json: %v", err);
  Catalog custom;
  if (auto text = readFile(customPath(p)); text.ok()) decodeCatalog(text.value, custom);
  // Translation comes before the custom records are appended, so names and descriptions from the
  // custom file stay as written there.
  translateAll(c.Tags);
  translateAll(c.LLM);
  translateAll(c.Image);
  translateAll(c.Edit);
  translateAll(c.Video);
  // Only language models and image generators are taken from the custom file; its tags, edit and
  // video parts are ignored.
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
  // Unlike in loadCatalog, a missing or broken shipped file is an error here, while trouble with
  // the custom file just leaves the shipped catalog without additions.
  auto text = readFile(p.Catalog);
  if (text.err) return {{}, text.err};
  auto doc = parseJSON(text.value);
  if (doc.err) return {{}, Error::wrapped("config/catalog.json: " + doc.err.message(), doc.err)};
  if (!doc.value.is_object()) return {{}, Error::make("config/catalog.json: not a JSON object")};
  json& d = doc.value;
  if (auto custom = readFile(customPath(p)); custom.ok()) {
    auto cd = parseJSON(custom.value);
    const json* imgs = cd.ok() && cd.value.is_object() ? jfind(cd.value, "image", Keys::anyCase) : nullptr;
    bool objects = imgs && imgs->is_array();
    // The custom list is taken whole or not at all: a single entry that is not an object keeps
    // every custom generator out.
    if (objects)
      for (auto& o : *imgs) objects = objects && o.is_object();
    if (objects) {
      // Appending needs an array, so a missing "image" or one of another kind is replaced by an
      // empty array first.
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
  // An empty URL and a zero weight are left out; decoding gives a missing key the same default, so
  // nothing is lost on the way back.
  if (!f.URL.empty()) o["url"] = f.URL;
  if (f.Weight != 0) o["weight"] = f.Weight;
  return o;
}

static ojson encodeFiles(const std::vector<CatalogFile>& fs) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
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
  // Style, hint, loras and tags are left out when empty, as their defaults are empty too.
  if (!m.Style.empty()) o["style"] = m.Style;
  o["desc"] = m.Desc;
  if (!m.LLMHint.empty()) o["llm_hint"] = m.LLMHint;
  o["source"] = m.Source;
  o["files"] = encodeFiles(m.Files);
  if (!m.Loras.empty()) o["loras"] = encodeFiles(m.Loras);
  if (!m.Tags.empty()) o["tags"] = m.Tags;
  return o;
}

// Unlike the image form, this writes empty and zero values as well. Custom is left out because
// loadCatalog sets it again on reading.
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
