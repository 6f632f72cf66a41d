// Model groups, their size on disk and remotely, deletion and the small helpers around them.
#include <algorithm>
#include <optional>

#include "models/groups.hpp"
#include "models/records.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"

namespace tavro {

StrSet csvSet(const std::string& text) { return readIdList(text); }

std::string setCSV(const StrSet& s) {
  std::string out;
  for (auto& m : s) out += (out.empty() ? "" : ",") + m;
  return out;
}

std::string gb(int64_t bytes) {
  if (bytes < 1073741824LL) return format(T("%.0f МБ"), static_cast<double>(bytes) / 1048576);
  return format(T("%.1f ГБ"), static_cast<double>(bytes) / 1073741824);
}

std::vector<modelGroup> modelGroups(const Catalog& c) {
  std::vector<modelGroup> out;
  auto asLoras = [](std::vector<CatalogFile> fs) {
    for (auto& f : fs) f.Role = "lora";
    return fs;
  };
  for (auto& m : c.Image) {
    modelGroup g{m.ID, m.Name, "image", m.Files, m.Tags};
    auto l = asLoras(m.Loras);
    g.Files.insert(g.Files.end(), l.begin(), l.end());
    out.push_back(std::move(g));
  }
  modelGroup edit{"qwen-edit", c.Edit.Name + T(" (правка, поза, ракурс, одежда)"), "edit", c.Edit.Files, {}};
  for (auto& [k, f] : c.Edit.Loras) {  // a std::map walks its keys in ascending order
    CatalogFile l = f;
    l.Role = "lora";
    edit.Files.push_back(l);
  }
  out.push_back(std::move(edit));
  for (auto& v : c.Video) out.push_back({v.ID, v.Name + T(" (видео)"), "video", v.Files, {}});
  return out;
}

std::pair<int64_t, bool> ModelGroups::groupDisk(const modelGroup& g) {
  int64_t total = 0;
  bool complete = true;
  for (auto& f : g.Files) {
    auto [path, size] = files_.filePath(f);
    if (size > 0) total += size;
    else complete = false;
  }
  return {total, complete};
}

std::optional<int64_t> ModelGroups::knownSize(const std::string& url) const {
  std::lock_guard l(mu_);
  auto it = sizes_.find(url);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void ModelGroups::fetchSizes(const std::function<void()>& done) {
  auto c = app_.config();
  for (auto& g : modelGroups(catalogs_.catalog()))
    for (auto& f : g.Files) {
      if (f.URL.empty() || knownSize(f.URL)) continue;
      RemoteTag r = remoteETag(f.URL, dlToken(f.URL, c->get(settings::CivitaiToken), c->get(settings::HfToken)), http_);
      if (r.err || r.size <= 0) continue;
      std::lock_guard l(mu_);
      sizes_[f.URL] = r.size;
    }
  if (done) done();
}

std::vector<modelGroup> ModelGroups::wantedModels(const Catalog& c) const {
  auto conf = app_.config();
  StrSet removed = conf->get(settings::ModelsRemoved), added = conf->get(settings::ModelsAdded),
         styles = conf->get(settings::StyleTags);
  std::string image = conf->getOr(settings::ImageModel), video = conf->getOr(settings::VideoModel);
  std::vector<modelGroup> out;
  for (auto& g : modelGroups(c)) {
    bool want = false;
    if (g.Kind == "edit") want = !removed.count(g.ID);
    else if (g.Kind == "image") {
      bool tagged = std::any_of(g.Tags.begin(), g.Tags.end(), [&](auto& t) { return styles.count(t) > 0; });
      want = g.ID == image || (!removed.count(g.ID) && (added.count(g.ID) || tagged));
    } else if (g.Kind == "video")
      want = !removed.count(g.ID) && (g.ID == video || added.count(g.ID));
    if (want) out.push_back(std::move(g));
  }
  return out;
}

bool ModelGroups::missingGroup(const modelGroup& g) {
  for (auto& f : g.Files)
    if (!f.URL.empty() && !files_.hasFile(f)) return true;
  return false;
}

ModelGroups::Deleted ModelGroups::deleteModel(const std::string& id) {
  // a list that cannot be read keeps nothing: the files its models share would go with this group
  if (Error e = catalogs_.listsFault())
    return {0, 0, errorf(T("не удалось прочитать список моделей, удаление отменено: %w"), e)};
  Catalog c = catalogs_.catalog();
  auto conf = app_.config();
  if (id == conf->getOr(settings::ImageModel))
    return {0, 0, Error::make(T("это генератор по умолчанию: сначала выберите другой в «Настройки → Генерация»"))};
  StrSet removed = conf->get(settings::ModelsRemoved);
  auto groups = modelGroups(c);
  std::optional<modelGroup> target;
  // files by what they are on disk: a folder link (clip -> text_encoders) or another model
  // folder spells the same file another way
  auto fileAt = [](const fs::path& p) -> std::optional<FileId> {
    platform::EntryFacts f = platform::factsAt(p);
    if (f.type != platform::EntryType::File) return std::nullopt;
    return FileId{f.dev, f.ino};
  };
  std::set<FileId> kept;
  for (auto& g : groups) {
    if (g.ID == id) {
      target = g;
      continue;
    }
    if (removed.count(g.ID) || !groupDisk(g).second) continue;
    for (auto& f : g.Files)
      if (auto [p, s] = files_.filePath(f); !p.empty())
        if (auto at = fileAt(p)) kept.insert(*at);
  }
  if (!target) return {0, 0, errorf(T("нет модели %s"), id)};
  // what the studio itself places (config/models.json and the 3D workshop) is kept too
  std::set<FileId> placed;
  auto place = [&](const std::string& dest) {
    if (auto at = fileAt(files_.comfyModelPath(dest))) placed.insert(*at);
  };
  if (auto m = loadManifest(app_.p); m.ok())
    for (auto& e : m.value.ComfyUI) place(e.Dest);
  for (auto& g3 : catalogs_.load3D().first)
    for (auto& f : g3.allFiles()) place(f.Dest);

  // a file the studio placed in a folder that cannot be reached now (its disk unplugged, its share not
  // mounted) is not known to be gone: the delete waits for it rather than being taken as done
  InstallState st = loadInstallState(app_.p);
  for (auto& f : target->Files) {
    if (!files_.filePath(f).first.empty()) continue;
    fs::path want = files_.comfyModelPath(f.Dest);
    if (placedState(st, f.Dest, want) == Placed::Unreachable)
      return {0, 0, errorf(T("папка файла %s сейчас недоступна (диск отключён или сетевая папка не подключена): "
                             "подключите её и удалите модель снова"), want.string())};
  }
  Deleted out;
  std::map<std::string, std::string> pending;
  std::vector<std::string> refused;  // "path: the system's reason"
  for (auto& f : target->Files) {
    auto [p, size] = files_.filePath(f);
    if (p.empty()) continue;
    // a read-only folder by its real place: a folder link of the user's may lead into one
    auto at = fileAt(p);
    if ((at && (kept.count(*at) || placed.count(*at))) || !files_.writableModelPath(p)) continue;
    std::optional<FileIdentity> was = identityAt(p);  // what a later try may remove: this file, no other
    int64_t frees = bytesFreedByRemoving(p, size);
    if (std::error_code ec = files_.ops().remove(p); !ec) {
      app_.log.printf("deleted model file %s (%s)", p.string(), id);
      out.freed += frees;
    } else if (deletionMayPass(ec) && was) {
      pending["delete:" + p.string()] = withIdentity(id, *was);
      ++out.left;
    } else if (ec != std::errc::no_such_file_or_directory) {
      refused.push_back(p.string() + ": " + ec.message());
    }
  }
  Error unrecorded;
  if (!pending.empty())
    unrecorded = updateState(app_.p, [&](InstallState& st) {
      for (auto& [k, v] : pending) st.m[k] = v;
    });
  removed.insert(id);
  files_.invalidateIndex();
  out.err = saveSetting(app_, settings::ModelsRemoved, removed);
  // a refused file is tried again at the next start only if the state holds it
  if (!out.err && unrecorded)
    out.err = errorf(T("%d файл(ов) система пока не дала удалить, и запомнить их для новой попытки при следующем запуске не удалось: %w"),
                     out.left, unrecorded);
  if (!refused.empty()) {
    std::string list;
    for (auto& r : refused) list += (list.empty() ? "" : "; ") + r;
    Error why = errorf(T("не удалось удалить %s"), list);
    out.err = out.err ? errorf("%s; %s", why.message(), out.err.message()) : why;
  }
  return out;
}

Error ModelGroups::takeBack(const StrSet& ids) {
  if (ids.empty()) return {};
  return updateState(app_.p, [&](InstallState& st) {
    for (auto it = st.m.lower_bound("delete:"); it != st.m.end() && it->first.rfind("delete:", 0) == 0;)
      if (ids.count(readRecord(it->second).value)) it = st.m.erase(it);
      else ++it;
  });
}

bool deletionMayPass(const std::error_code& ec) {
  return ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy ||
         ec == std::errc::interrupted || ec == std::errc::resource_unavailable_try_again;
}

void ModelGroups::applyPendingDeletes(InstallState& st) {
  auto first = st.m.lower_bound("delete:");
  if (first == st.m.end() || first->first.rfind("delete:", 0) != 0) return;
  // a list that cannot be read hides what its models keep: nothing is removed until it can be
  if (Error e = catalogs_.listsFault()) {
    logOnce("delete:", format("put-off deletes: skipped, %v", e));
    return;
  }
  logOnce("delete:", "");
  // the user may have taken a group back by any road since (Download, the settings page, another
  // group that shares a file): what a wanted group is or uses stays
  StrSet wantedIds;
  std::set<FileId> wantedFiles;
  for (auto& g : wantedModels(catalogs_.catalog())) {
    wantedIds.insert(g.ID);
    for (auto& f : g.Files)
      if (auto [p, s] = files_.filePath(f); !p.empty())
        if (auto id = identityAt(p)) wantedFiles.insert(FileId{id->dev, id->ino});
  }
  for (auto it = st.m.begin(); it != st.m.end();) {
    if (it->first.rfind("delete:", 0) != 0) {
      ++it;
      continue;
    }
    fs::path p = it->first.substr(7);
    if (!files_.writableModelPath(p)) {  // the state file names only files of our own model folders
      app_.log.printf("delete %s: %v", p.string(), errUnsafePath());
      it = st.m.erase(it);
      continue;
    }
    // only the file the delete was put off for: one that came to this path since is another's
    Recorded rec = readRecord(it->second);
    std::optional<FileIdentity> now = identityAt(p);
    if (wantedIds.count(rec.value) || (now && wantedFiles.count(FileId{now->dev, now->ino}))) {
      app_.log.printf("delete %s: left, a model that is wanted again uses it", p.string());
      it = st.m.erase(it);
      continue;
    }
    // by all of its identity: ext4 gives a freed inode number to the next file made, and a file
    // copied onto this one keeps its inode
    if (now && (!rec.id || *rec.id != *now)) {
      app_.log.printf(rec.id ? "delete %s: left, another file is there now"
                             : "delete %s: left, recorded before files were known by identity",
                      p.string());
      it = st.m.erase(it);
      continue;
    }
    if (!now && !folderReachable(p, rec.id)) {  // not gone: out of reach, and still the user's Delete
      app_.log.printf("delete %s: cannot be reached (its folder is missing or on another disk now), tried again later",
                      p.string());
      ++it;
      continue;
    }
    std::error_code ec = now ? files_.ops().remove(p) : std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      app_.log.printf("delete %s: %v", p.string(), ec.message());
      // a lasting cause would fail at every start: told once, then the file is the user's to see to
      if (deletionMayPass(ec)) ++it;
      else it = st.m.erase(it);
      continue;
    }
    app_.log.printf("deleted model file %s (pending)", p.string());
    it = st.m.erase(it);
  }
}

}  // namespace tavro
