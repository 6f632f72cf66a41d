// Tracking of the model files and Ollama models the studio placed, and their pruning.
#include <algorithm>

#include "models/groups.hpp"
#include "models/records.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"

namespace tavro {

std::string lastPathElement(const std::string& p) {
  auto i = p.find_last_of("/\\");
  return i == std::string::npos ? p : p.substr(i + 1);
}

namespace {

bool holds(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Why a list of catalog entries has the wrong shape, or "" when it is absent, null or a list of objects.
std::string listFault(const json& doc, const std::string& key) {
  const json* l = jfind(doc, key, Keys::anyCase);
  if (!l || l->is_null()) return "";
  if (!l->is_array()) return "\"" + key + "\" is not a list";
  for (auto& e : *l) {
    if (!e.is_object()) return "\"" + key + "\" holds an entry that is not an object";
    for (const char* inner : {"files", "loras"})
      if (const json* f = jfind(e, inner, Keys::anyCase); f && !f->is_null() && key != "tags") {
        if (!f->is_array()) return "\"" + key + "\" holds an entry whose \"" + inner + "\" is not a list";
        for (auto& x : *f) {
          if (!x.is_object()) return "\"" + key + "\" holds an entry whose \"" + inner + "\" has a non-object";
          // a file's names and place are what keep it: read as nothing they would keep nothing
          const json* names = jfind(x, "names", Keys::anyCase);
          bool namesSound = !names || names->is_null() ||
                            (names->is_array() && std::all_of(names->begin(), names->end(), [](auto& n) { return n.is_string(); }));
          const json* dest = jfind(x, "dest", Keys::anyCase);
          if (!namesSound || (dest && !dest->is_null() && !dest->is_string()))
            return "\"" + key + "\" holds an entry whose \"" + inner + "\" has a file whose names or place are not text";
        }
      }
  }
  return "";
}

}  // namespace

std::string catalogShapeFault(const json& doc) {
  if (!doc.is_object()) return "not a JSON object";
  for (const char* key : {"tags", "llm", "image", "video", "threed"})
    if (std::string why = listFault(doc, key); !why.empty()) return why;
  if (const json* e = jfind(doc, "edit", Keys::anyCase); e && !e->is_null() && !e->is_object()) return "\"edit\" is not an object";
  return "";
}

bool ModelGroups::catalogsUnreadable(const std::string& pruner) {
  // a catalog that cannot be read would make every model it keeps look unwanted
  bool broken = false;
  for (const fs::path& p : {app_.p.Catalog, customPath(app_.p), app_.p.Root / "config" / "catalog_3d.json"}) {
    std::string why = broken ? "" : catalogFault(p);
    logOnce(pruner + p.string(),
            why.empty() ? "" : format("model sync: skipped, %s cannot be read: %s", p.filename().string(), why));
    broken = broken || !why.empty();
  }
  return broken;
}

void ModelGroups::logOnce(const std::string& key, const std::string& text) {
  {
    std::lock_guard l(mu_);
    auto& last = told_[key];
    if (last == text) return;
    last = text;
  }
  if (!text.empty()) app_.log.line(text);
}

std::string syncSummary(const std::vector<std::string>& files, const std::vector<std::string>& tags) {
  if (files.empty() && tags.empty()) return "";
  std::string list;
  for (auto* v : {&files, &tags})
    for (auto& x : *v) list += (list.empty() ? "" : ", ") + lastPathElement(x);
  return format(T("удалены модели, которых больше нет в списке: %s"), list);
}

StrSet ModelGroups::catalogFileNames() const {
  Catalog c = catalogs_.catalog();
  StrSet out;
  auto add = [&](const std::vector<CatalogFile>& fs) {
    for (auto& f : fs)
      for (auto& n : f.Names) out.insert(n);
  };
  for (auto& m : c.Image) add(m.allFiles());
  add(c.Edit.Files);
  for (auto& [k, f] : c.Edit.Loras) add({f});
  for (auto& v : c.Video) add(v.Files);
  return out;
}

void ModelGroups::recordPlaced(InstallState* st, const std::string& dest, const fs::path& placedAt,
                               const fs::path& whole) {
  if (placedAt.lexically_normal() != files_.comfyModelPath(dest).lexically_normal()) return;
  auto m = loadManifest(app_.p);
  bool listed = m.ok() && std::any_of(m.value.ComfyUI.begin(), m.value.ComfyUI.end(),
                                      [&](const ModelFile& e) { return e.Dest == dest; });
  for (auto& g : catalogs_.load3D().first)
    for (auto& f : g.allFiles()) listed = listed || f.Dest == dest;
  if (!listed) return;  // a catalog download alone stays the user's to delete
  // the file as it is now (or the whole download about to be renamed there, which keeps its
  // identity): one put there later in its place is another's
  std::optional<FileIdentity> id = identityAt(whole.empty() ? placedAt : whole);
  if (!id) return;
  std::string key = "model:" + dest, v = withIdentity(app_.version(), *id);
  if (st) st->m[key] = v;
  if (Error e = updateState(app_.p, [&](InstallState& s) { s.m[key] = v; }))
    app_.log.printf("model sync: cannot record %s: %v", dest, e);
}

ModelGroups::ComfySets ModelGroups::comfyModelSets() {
  ComfySets out;
  auto m = loadManifest(app_.p);
  if (m.err) {
    out.err = m.err;
    return out;
  }
  std::string prof = catalogs_.profile(*app_.config());
  for (auto& e : m.value.ComfyUI) {
    out.known.insert(e.Dest);
    if (holds(e.Profiles, prof)) out.wanted.insert(e.Dest);
  }
  for (auto& g : catalogs_.load3D().first)
    for (auto& f : g.allFiles()) out.wanted.insert(f.Dest);
  StrSet names = catalogFileNames();
  InstallState st = loadInstallState(app_.p);
  for (auto& [k, v] : st.m)
    if (k.rfind("model:", 0) == 0 && names.count(lastPathElement(k.substr(6)))) out.known.insert(k.substr(6));
  return out;
}

std::vector<std::string> ModelGroups::pruneComfyModels(InstallState& st) {
  if (catalogsUnreadable("prune:")) return {};
  ComfySets sets = comfyModelSets();
  if (sets.err) return {};
  // the sets read the saved state; the caller's map may hold entries not yet saved
  StrSet names = catalogFileNames();
  for (auto& [k, v] : st.m)
    if (k.rfind("model:", 0) == 0 && names.count(lastPathElement(k.substr(6)))) sets.known.insert(k.substr(6));
  std::vector<std::string> removed;
  std::vector<std::string> dests;
  for (auto& [k, v] : st.m)
    if (k.rfind("model:", 0) == 0) dests.push_back(k.substr(6));
  for (auto& d : dests) {
    if (sets.wanted.count(d) || sets.known.count(d)) continue;
    fs::path p = files_.comfyModelPath(d);
    if (pathExists(p) && !files_.writableModelPath(p)) {  // a name that climbs out, or a read-only folder: another's file
      app_.log.printf("model sync: cannot delete %s: %v", d, errUnsafePath());
      continue;
    }
    Placed at = placedState(st, d, p);
    if (at == Placed::Unreachable) {  // its disk unplugged, its share not mounted yet: it may come back
      app_.log.printf("model sync: %s cannot be reached (its folder is missing or on another disk now): kept", d);
      continue;
    }
    if (at == Placed::Changed || at == Placed::Unknown) {
      // not the file the studio put there (or nothing proves it is): the user's, and no longer tracked
      app_.log.printf(at == Placed::Changed ? "model sync: kept %s: the file there is not the one the studio placed"
                                            : "model sync: kept %s: placed before files were recorded by identity",
                      d);
      st.m.erase("model:" + d);
      st.m.erase("etag:" + d);
      continue;
    }
    std::error_code ec = files_.ops().remove(p);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      app_.log.printf("model sync: cannot delete %s: %v", d, ec.message());
      if (deletionMayPass(ec)) continue;
      // a lasting cause would fail at every start: told once, the file left as it is
      app_.log.printf("model sync: %s is no longer recorded: %v", d, ec.message());
      st.m.erase("model:" + d);
      st.m.erase("etag:" + d);
      continue;
    }
    std::error_code ig;
    fs::remove(p.string() + ".new", ig);
    fs::remove(p.string() + ".part", ig);
    st.m.erase("model:" + d);
    st.m.erase("etag:" + d);
    removed.push_back(d);
    app_.log.printf("model sync: deleted %s (no longer in the model list)", d);
  }
  return removed;
}

std::pair<StrSet, StrSet> ModelGroups::ollamaModelSets() const {
  StrSet wanted, known;
  auto conf = app_.config();
  if (auto m = loadManifest(app_.p); m.ok()) {
    std::string prof = catalogs_.profile(*conf);
    for (auto& e : m.value.Ollama)
      if (holds(e.Profiles, prof)) wanted.insert(ollamaNormal(e.Tag));
  }
  if (std::string l = catalogs_.localModel(*conf); !l.empty()) wanted.insert(ollamaNormal(l));
  for (auto& m : catalogs_.catalog().LLM) known.insert(ollamaNormal(m.Tag));
  return {wanted, known};
}

std::vector<std::string> ModelGroups::pruneOllamaModels(InstallState& st) {
  if (catalogsUnreadable("prune:llm:")) return {};
  // the profile's list unreadable would make every model it names look unwanted
  std::string why;
  if (pathExists(app_.p.Models))
    if (auto m = loadManifest(app_.p); m.err)
      why = format("model sync: skipped, %s cannot be read: %v", app_.p.Models.filename().string(), m.err);
  logOnce("prune:llm:" + app_.p.Models.string(), why);
  if (!why.empty()) return {};
  auto [wanted, known] = ollamaModelSets();
  std::vector<std::string> tags, removed;
  for (auto& [k, v] : st.m)
    if (k.rfind("ollama:", 0) == 0) tags.push_back(k.substr(7));
  for (auto& tag : tags) {
    if (wanted.count(ollamaNormal(tag)) || known.count(ollamaNormal(tag))) continue;
    HttpRequest r;
    r.method = "DELETE";
    r.url = app_.endpoints().ollama.base() + "/api/delete";
    r.headers["Content-Type"] = "application/json";
    r.body = dumpJSON(json{{"model", tag}}, -1);
    r.timeout = std::chrono::seconds(60);
    auto resp = http_.send(r);
    Error err = resp.err;
    // 404 is Ollama's answer for a model it does not have: already gone
    if (!err && resp.value.status >= 300 && resp.value.status != 404)
      err = errorf("DELETE /api/delete: %d %s", resp.value.status, resp.value.body.substr(0, 300));
    if (err) {
      app_.log.printf("model sync: cannot delete LLM %s: %v", tag, err);
      continue;
    }
    st.m.erase("ollama:" + tag);
    removed.push_back(tag);
    app_.log.printf("model sync: deleted LLM %s (no longer in the model list)", tag);
  }
  return removed;
}

}  // namespace tavro
