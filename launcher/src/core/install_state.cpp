#include "core/install_state.hpp"

#include <algorithm>
#include <mutex>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"

namespace tavro {

static std::recursive_mutex& stateMu() {
  static std::recursive_mutex m;
  return m;
}

static std::function<void(const std::string&)>& stateNotice() {
  static std::function<void(const std::string&)> tell;
  return tell;
}

void setInstallStateNotice(std::function<void(const std::string& text)> tell) {
  std::lock_guard l(stateMu());
  stateNotice() = std::move(tell);
}

static const char* const damagedSuffix = ".damaged";

std::vector<fs::path> damagedStateCopies(const Paths& p) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::string prefix = p.InstallState.filename().string() + damagedSuffix;
  std::error_code ec;
  for (auto it = fs::directory_iterator(p.InstallState.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code t;
    found.push_back({fs::last_write_time(it->path(), t), it->path()});
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [t, path] : found) out.push_back(path);
  return out;
}

// Moves the damaged file to the first free name beside it; the text that says where, or why not.
static std::string keepAside(const Paths& p, const std::string& why) {
  std::string base = p.InstallState.string() + damagedSuffix;
  for (int n = 1; n < 1000; ++n) {
    fs::path to = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    std::error_code ec;
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
    fs::rename(p.InstallState, to, ec);
    if (ec) break;
    return format(T("Файл состояния установки %s повреждён (%s) и сохранён как %s. Записи об установке начаты заново: "
                    "компоненты будут проверены и при необходимости установлены снова."),
                  p.InstallState.string(), why, to.filename().string());
  }
  return format(T("Файл состояния установки %s повреждён (%s), и его не удалось отложить."), p.InstallState.string(), why);
}

// Why the state file there cannot be taken ("" when it is sound or absent), with what it decoded to.
static std::string stateFault(const Paths& p, json& j) {
  auto r = readFile(p.InstallState);
  if (r.err) return r.err.is(errNotExist()) || !pathExists(p.InstallState) ? "" : r.err.message();
  // counted before anything is built, as every reader of the studio's files
  auto parsed = parseJSON(r.value);
  if (parsed.err) return "not JSON: " + parsed.err.message();
  j = std::move(parsed.value);
  if (!j.is_object()) return "not a JSON object";
  return "";
}

InstallState loadInstallState(const Paths& p) {
  std::lock_guard l(stateMu());
  InstallState s;
  json j = json::object();
  if (std::string why = stateFault(p, j); !why.empty()) {
    // written over, every record of what the studio placed would be lost for good
    s.damaged = keepAside(p, why);
    if (auto& tell = stateNotice()) tell(s.damaged);
    return s;
  }
  std::string v;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (jtakeBytes(*it, v)) s.m[it.key()] = v;
  s.base = s.m;
  return s;
}

std::string encodeInstallState(const InstallState& s) {
  json j = json::object();
  // a value may be a peer's bytes (an ETag above 0x7F): kept exactly, as a string whenever it is UTF-8
  for (auto& [k, v] : s.m) j[k] = jsonBytes(v);
  return dumpJSON(j, 2);
}

Error InstallState::save(const Paths& p) const {
  std::lock_guard l(stateMu());
  std::error_code ec;
  fs::create_directories(p.Runtime, ec);
  if (ec) return Error::make("mkdir " + p.Runtime.string() + ": " + ec.message());
  // a damaged file that could not be moved aside is still the only copy of its records
  json j;
  if (std::string why = stateFault(p, j); !why.empty())
    return errorf("%s is damaged (%s) and is not written over", p.InstallState.string(), why);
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
