#include <algorithm>
#include <cctype>

#include "chat/printers.hpp"
#include "core/catalog.hpp"
#include "core/version.hpp"
#include "models/models.hpp"
#include "start/start.hpp"
#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/platform/file_lock.hpp"
#include "tavro/strings.hpp"

namespace tavro {

// Why the cut-short update of m is not taken up, "" when it is: a release the installation
// already has, or an older one (left from before a reinstall), would put older files back.
static std::string staleUpdate(const Paths& p, const UpdateMarker& m) {
  if (!isReleaseVersion(m.version)) return format("the release it installs is not known (%q)", m.version);
  std::string installed = installedVersion(p.Root);
  if (!installed.empty() && !versionLess(installed, m.version))
    return format("version %s is installed, not older than the update's %s", installed, m.version);
  return "";
}

std::optional<UpdateMarker> removeUpdateLeftovers(const Paths& p, Logger* log) {
  // an updater at work (a start while it replaces the files) is left to finish: its archive,
  // its marker and the previous program are its way forward and back
  platform::FileLock::Outcome taken;
  auto lock = platform::FileLock::tryTake(updaterLockPath(p), false, taken);  // held while this clears
  if (taken == platform::FileLock::Outcome::Held) return std::nullopt;
  // an update cut short (the machine went down, the updater was killed) goes on, with the
  // archive it began on, unless it has been tried too often. Each hand-back counts as a try,
  // so an updater that dies before it changes anything cannot hand the studio back for ever.
  if (auto m = readUpdateMarker(p); m && m->tries < maxUpdateTries) {
    if (std::string stale = staleUpdate(p, *m); !stale.empty()) {
      if (log) log->printf("update: the update cut short is cleared, not taken up: %s", stale);
    } else if (auto d = fileSHA256(m->archive); !d.err && !m->sha256.empty() && d.value == m->sha256) {
      ++m->tries;
      if (!writeUpdateMarker(p, *m)) return m;  // a count that cannot be kept gives the update up
    }
  }
  std::error_code ec;
  // only the studio's own folder is emptied: through a link it would be another folder's files
  auto kind = platform::entryAt(p.Data / "updates");
  if (!kind.err && kind.value.type == platform::EntryType::Folder)
    for (auto it = fs::directory_iterator(p.Data / "updates", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code rm;
      fs::remove(it->path(), rm);  // a folder that still holds files stays
    }
  std::error_code rm;
  fs::remove(p.Root / install_names::oldProgram, rm);
  fs::remove(p.Root / install_names::oldDesktopModule, rm);
  return std::nullopt;
}

namespace {

// Local-model tags of Hugging Face GGUF builds that later releases no longer offer.
const char* const retiredCydonia = "hf.co/TheDrummer/Cydonia-24B-v4.1-GGUF:Q4_K_M";
const char* const retiredQwen36 = "hf.co/huihui-ai/Huihui-Qwen3.6-35B-A3B-MTP-abliterated-GGUF:Q4_K";
const char* const retiredQwen38 = "hf.co/huihui-ai/Huihui-Qwen3.8-27B-abliterated-GGUF:Q4_K_M";

std::string catalogTag(App& app, const std::string& id) {
  for (auto& m : loadCatalog(app.p, app.log).LLM)
    if (m.ID == id) return m.Tag;
  return "";
}

// The printer profiles: empty nozzle and material lists get the known ones. Other
// members of the file pass through as they are. A file the printers reader refuses (a
// list that is not a list, say) is the user's to mend on the printers page: it stays as
// it stands rather than lose what was written in place of a list.
Error migratePrinters(App& app) {
  fs::path file = app.p.Root / "config" / "printers.json";
  auto text = readFile(file);
  if (text.err) return {};
  if (auto held = loadPrinters(app.p); held.err) {
    app.log.printf("printer profiles: %v (left as it is)", held.err);
    return {};
  }
  ojson doc;
  try {
    doc = ojson::parse(text.value);
  } catch (const std::exception&) {
    return {};
  }
  if (!doc.is_object() || !doc.contains("printers") || !doc["printers"].is_array()) return {};
  struct Known {
    std::vector<double> nozzles;
    std::vector<std::string> materials;
  };
  const std::map<std::string, Known> known{
      {"bambu-p1s", {{0.2, 0.4, 0.6, 0.8}, {"PLA", "PLA Matte", "PETG", "ABS", "ASA", "TPU"}}},
      {"prusa-core-one-plus-g2", {{0.25, 0.4, 0.6, 0.8}, {"PLA", "PLA Matte", "PETG", "ASA", "PC", "TPU"}}}};
  bool changed = false;
  for (auto& pr : doc["printers"]) {
    if (!pr.is_object()) continue;
    std::string id = pr.contains("id") && pr["id"].is_string() ? pr["id"].get<std::string>() : "";
    auto k = known.find(id);
    // absent, null or []: the reader above took every other value as a list
    auto empty = [&](const char* key) { return !pr.contains(key) || pr[key].is_null() || pr[key].empty(); };
    bool noNozzles = empty("nozzles"), noMaterials = empty("materials");
    if (noNozzles) {
      double cur = pr.contains("nozzle") && pr["nozzle"].is_number() ? pr["nozzle"].get<double>() : 0;
      if (k != known.end()) pr["nozzles"] = k->second.nozzles;
      else if (cur > 0) pr["nozzles"] = std::vector<double>{cur};
      else pr.erase("nozzles");  // left out of the file when empty
    }
    if (noMaterials) pr["materials"] = k != known.end() ? k->second.materials : std::vector<std::string>{"PLA", "PETG"};
    changed = changed || noNozzles || noMaterials;
  }
  if (!changed) return {};
  fs::path to = linkedTarget(file);
  return writeViaTemp(to, to.string() + ".tmp", dumpJSON(doc, 2) + "\n", 0644);
}

// Settings that settings.env lacks, appended commented out with their descriptions. A key
// the file holds commented out (this migration's own earlier block, say) counts as present,
// so a second run adds nothing twice.
Error migrateNewKeys(App& app) {
  std::lock_guard lock(settingsLock());
  auto cur = readFile(app.p.Settings);
  auto ex = readFile(app.p.SettingsExample);
  if (cur.err || ex.err) return {};
  std::set<std::string> present;
  for (auto& line : split(cur.value, '\n')) {
    std::string t = trim(line);
    if (t.rfind("#", 0) == 0) {
      std::string name, value;
      if (matchSettingLine(trim(t, "# \t\r"), name, value)) present.insert(name);
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    present.insert(trim(t.substr(0, eq)));
  }
  std::string example = ex.value;
  for (size_t i; (i = example.find("\r\n")) != std::string::npos;) example.replace(i, 2, "\n");
  std::vector<std::string> pendingComments, out;
  for (auto& line : split(example, '\n')) {
    std::string t = trim(line);
    if (t.rfind("#", 0) == 0) {
      pendingComments.push_back(line);
      continue;
    }
    auto eq = line.find('=');
    if (eq != std::string::npos && !present.count(trim(line.substr(0, eq)))) {
      out.insert(out.end(), pendingComments.begin(), pendingComments.end());
      out.push_back("# " + line);
    }
    pendingComments.clear();
  }
  if (out.empty()) return {};
  std::string text = cur.value, eol = lineEndOf(cur.value);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text += eol + eol + T("# Добавлено при обновлении Tavro Studio") + eol;
  for (size_t i = 0; i < out.size(); ++i) text += (i ? eol : "") + out[i];
  text += eol;
  return writeAtomic(linkedTarget(app.p.Settings), text, 0600);  // as the settings writer does: the link kept
}

Error migrateAutoLLM(App& app) {
  auto text = readFile(app.p.Settings);
  if (text.err) return {};
  std::string old = catalogTag(app, "gemma4-12b");
  for (auto& line : split(text.value, '\n')) {
    std::string t = trim(line);
    if (t.rfind("LOCAL_MODEL=", 0) != 0) continue;
    if (!old.empty() && trim(t.substr(12)) == old) return writeSettings(app.p.Settings, {settingWrite(settings::LocalModel, "auto")});
  }
  return {};
}

Error migrateModels(App& app) {
  auto env = readEnvFile(app.p.Settings);
  if (env.err) return {};
  namespace S = settings;
  EnvMap updates;
  std::string image = trim(textIn(env.value, S::ImageModel));
  if (image == "flux1-krea") updates.insert(settingWrite(S::ImageModel, "krea2"));
  else if (image == "sdxl-base" || image == "dreamshaper" || image == "animagine")
    updates.insert(settingWrite(S::ImageModel, "zimage"));
  std::string local = trim(textIn(env.value, S::LocalModel));
  if (local == retiredCydonia || local == retiredQwen36) updates.insert(settingWrite(S::LocalModel, "auto"));
  for (Setting<IdList> list : {S::ModelsAdded, S::ModelsRemoved}) {
    auto it = env.value.find(std::string(list.key));
    if (it == env.value.end()) continue;
    StrSet s = csvSet(it->second), before = s;
    if (s.erase("flux1-krea")) s.insert("krea2");
    for (const char* gone : {"sdxl-base", "dreamshaper", "animagine"}) s.erase(gone);
    if (s != before) updates.insert(settingWrite(list, s));
  }
  if (updates.empty()) return {};
  return writeSettings(app.p.Settings, updates);
}

Error migrateStaleFiles(App& app) {
  for (const fs::path& f : {app.p.Root / "comfyui" / "workflows" / "flux1.json",
                            app.p.Root / "openwebui" / "suggestions.json",
                            app.p.Root / "openwebui" / "suggestions.en.json"}) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return osError("remove", f, ec.value());
  }
  return {};
}

Error migrateSTL(App& app) {
  auto env = readEnvFile(app.p.Settings);
  if (env.err) return {};
  auto it = env.value.find(std::string(settings::StlMaxFaces.key));
  if (it == env.value.end() || trim(it->second) != "400000") return {};
  return writeSettings(app.p.Settings, {settingWrite(settings::StlMaxFaces, 1000000)});
}

Error migrateQwenVision(App& app) {
  auto env = readEnvFile(app.p.Settings);
  if (env.err) return {};
  if (trim(textIn(env.value, settings::LocalModel)) != retiredQwen38) return {};
  std::string tag = catalogTag(app, "qwen38-27b");
  if (tag.empty()) return {};
  return writeSettings(app.p.Settings, {settingWrite(settings::LocalModel, tag)});
}

}  // namespace

const std::vector<migration>& migrations() {
  static const std::vector<migration> table{
      {"1.0.0", "профили принтеров: форсунки и пластики", migratePrinters},
      {"1.0.0", "settings.env: новые ключи с описаниями", migrateNewKeys},
      {"1.0.5", "локальная LLM: автовыбор под видеокарту и память", migrateAutoLLM, true},
      {"1.0.27", "модели: FLUX.1 Krea → Krea 2, убранные генераторы и LLM", migrateModels},
      {"1.0.28", "старые файлы программы, которых нет в новой версии", migrateStaleFiles},
      {"1.0.28", "STL: 1 млн треугольников вместо прежних 400 тыс.", migrateSTL, true},
      {"1.0.45", "Qwen 3.8 27B: модель со зрением из Ollama вместо GGUF без него", migrateQwenVision},
  };
  return table;
}

namespace {

// The version a damaged state file recorded, read as plain text ("" when it names none).
std::string versionInDamagedState(const Paths& p) {
  // the newest copy is the record lost now: an older one names a version from before migrations that ran since
  auto copies = damagedStateCopies(p);
  if (copies.empty()) return "";
  auto text = readFile(copies.front());
  if (text.err) return "";
  std::string_view t = text.value;
  size_t at = t.find("\"app_version\"");
  if (at == std::string_view::npos) return "";
  t.remove_prefix(at + 13);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == ':' || t.front() == '\r' || t.front() == '\n'))
    t.remove_prefix(1);
  if (t.empty() || t.front() != '"') return "";
  t.remove_prefix(1);
  size_t end = t.find('"');
  std::string v(t.substr(0, end == std::string_view::npos ? 0 : std::min<size_t>(end, 40)));
  bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
  });
  return plain ? v : "";
}

}  // namespace

Error migrate(App& app) {
  std::string prev = loadInstallState(app.p).get("app_version"), cur = app.version();
  // a record lost to damage is no fresh installation: the migrations ran up to the version the
  // damaged file names (its text is still beside it), or, when it names none, up to this one
  bool lost = prev.empty() && !damagedStateCopies(app.p).empty();
  if (lost) {
    prev = versionInDamagedState(app.p);
    if (prev.empty()) prev = cur;
    app.log.printf("migrate: the install state was damaged; migrations are taken as run up to %s", prev);
  }
  if (cur == prev && !lost) return {};
  // no record of the version, yet settings of an earlier run (state.json removed or lost; a first
  // start's are the example's copy): an old default in them may as well be the user's own choice,
  // so no such value is rewritten
  bool unknown = false;
  if (prev.empty()) {
    auto own = readFile(app.p.Settings), example = readFile(app.p.SettingsExample);
    unknown = own.ok() && (example.err || own.value != example.value);
  }
  for (const migration& m : migrations()) {
    bool due = (prev.empty() || versionLess(prev, m.introducedIn)) && !versionLess(cur, m.introducedIn);
    if (!due) continue;
    if (unknown && m.rewritesChoice) {
      app.log.printf("migration %s left out: the version that wrote settings.env is not known", m.introducedIn);
      continue;
    }
    if (Error e = m.perform(app)) return errorf(T("миграция до %s (%s): %w"), m.introducedIn, T(m.caption), e);
    // in the language of the system it runs on, as its error is
    app.log.printf("migration %s: %s", m.introducedIn, T(m.caption));
  }
  Error saved = updateState(app.p, [&](InstallState& st) { st.m["app_version"] = cur; });
  if (!saved && !prev.empty() && prev != cur) app.log.printf("updated %s -> %s", prev, cur);
  return saved;
}

}  // namespace tavro
