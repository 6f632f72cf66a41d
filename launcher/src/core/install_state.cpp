#include "core/install_state.hpp"

#include <mutex>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/json.hpp"

namespace tavro {

static std::recursive_mutex& stateMu() {
  static std::recursive_mutex m;
  return m;
}

InstallState loadInstallState(const Paths& p) {
  std::lock_guard l(stateMu());
  InstallState s;
  auto r = readFile(p.InstallState);
  if (r.err) return s;
  json j = json::parse(r.value, nullptr, false);
  if (!j.is_object()) return s;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_string()) s.m[it.key()] = it->get<std::string>();
  s.base = s.m;
  return s;
}

std::string encodeInstallState(const InstallState& s) {
  json j = json::object();
  for (auto& [k, v] : s.m) j[k] = v;
  return dumpJSON(j, 2);
}

Error InstallState::save(const Paths& p) const {
  std::lock_guard l(stateMu());
  std::error_code ec;
  fs::create_directories(p.Runtime, ec);
  if (ec) return Error::make("mkdir " + p.Runtime.string() + ": " + ec.message());
  return writeAtomic(p.InstallState, encodeInstallState(*this), 0644);
}

Error InstallState::saveChanges(const Paths& p) {
  std::lock_guard l(stateMu());
  InstallState now = loadInstallState(p);
  for (auto& [k, v] : base)
    if (!m.count(k)) now.m.erase(k);
  for (auto& [k, v] : m)
    if (auto it = base.find(k); it == base.end() || it->second != v) now.m[k] = v;
  if (Error e = now.save(p)) return e;
  m = now.m;
  base = std::move(now.m);
  return {};
}

Error updateState(const Paths& p, const std::function<void(InstallState&)>& change) {
  std::lock_guard l(stateMu());
  InstallState s = loadInstallState(p);
  change(s);
  return s.save(p);
}

static auto fieldsOf(JsonOf<ModelFile>) {
  return std::tuple{jfield("name", &ModelFile::Name), jfield("url", &ModelFile::URL), jfield("dest", &ModelFile::Dest),
                    jfield("profiles", &ModelFile::Profiles)};
}

static auto fieldsOf(JsonOf<OllamaModel>) {
  return std::tuple{jfield("name", &OllamaModel::Name), jfield("tag", &OllamaModel::Tag),
                    jfield("profiles", &OllamaModel::Profiles)};
}

static auto fieldsOf(JsonOf<Manifest>) {
  return std::tuple{jfield("comfyui", &Manifest::ComfyUI), jfield("ollama", &Manifest::Ollama)};
}

// Why a list of the document holds what its record cannot take: such an entry would be dropped
// or emptied, and what it names would look unwanted. "" when absent, null or sound.
static std::string manifestListFault(const json& doc, const char* list, const char* name) {
  const json* l = jfind(doc, list, Keys::anyCase);
  if (!l || l->is_null()) return "";
  if (!l->is_array()) return format("\"%s\" is not a list", list);
  for (auto& e : *l) {
    if (!e.is_object()) return format("\"%s\" holds an entry that is not an object", list);
    if (const json* v = jfind(e, name, Keys::anyCase); v && !v->is_null() && !v->is_string())
      return format("\"%s\" holds an entry whose \"%s\" is not text", list, name);
    if (const json* v = jfind(e, "profiles", Keys::anyCase); v && !v->is_null()) {
      if (!v->is_array()) return format("\"%s\" holds an entry whose \"profiles\" is not a list", list);
      for (auto& x : *v)
        if (!x.is_string()) return format("\"%s\" holds an entry whose \"profiles\" holds other than text", list);
    }
  }
  return "";
}

Result<Manifest> parseManifest(std::string_view text) {
  auto r = parseJSON(text);
  if (r.err) return {{}, r.err};
  if (!r.value.is_object()) return {{}, Error::make("models.json: not an object")};
  for (auto [list, name] : {std::pair{"comfyui", "dest"}, std::pair{"ollama", "tag"}})
    if (std::string why = manifestListFault(r.value, list, name); !why.empty()) return {{}, Error::make(why)};
  return {jrecord<Manifest>(r.value, Keys::anyCase), {}};  // its keys read in any case, as they always were
}

Result<Manifest> loadManifest(const Paths& p) {
  auto r = readFile(p.Models);
  if (r.err) return {{}, r.err};
  auto m = parseManifest(r.value);
  if (m.err) return {{}, errorf("%s: %w", p.Models.string(), m.err)};
  return m;
}

}  // namespace tavro
