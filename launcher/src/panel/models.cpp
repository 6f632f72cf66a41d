/*
 * Builds the models page and carries out its operations. A read goes from apiModels to
 * documentText, which gathers the language models, generators, tags, download rows, components and
 * disk figures, then appends the cached list of unused files. A write goes to modelOp, which
 * changes the settings' lists under the settings lock, saves them and starts the queue, so that
 * the next read shows the new state. Rows are computed afresh from the catalog, the files on disk,
 * the queue and the current download; what the page itself keeps is the one-time size fetch and
 * the unused list's text.
 */
#include "panel/models.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "core/install_state.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "panel/panel.hpp"
#include "services/clients.hpp"
#include "services/runtimes.hpp"
#include "services/service.hpp"
#include "services/toolrun.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// Ids end up in comma lists and KEY=value lines: a comma or a control character there
// would add or corrupt entries.
bool badId(const std::string& id) {
  // The cast comes first because bytes of non-ASCII text may be negative as char and would then
  // count as below 0x20.
  return std::any_of(id.begin(), id.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == ',' || c < 0x20 || c == 0x7f;
  });
}

std::string defaultImage(const Config& cfg) {
  return cfg.getOr(settings::ImageModel);
}

// A progress name shows this group's download: the group's own name, or "name (i/n)" for one of its files.
bool progressOf(const DLState& d, const std::string& groupName) {
  // The " (" after the name keeps a group called "Foo" from claiming the download of "Foo XL",
  // while "Foo (2/3)" is still its own.
  return d.Active && (d.Name == groupName || d.Name.starts_with(groupName + " ("));
}

}  // namespace

// Progress, size, default and note are left out when they are zero, false or empty, so the reader
// has to take a missing key as that value. The note's link goes out only along with its note.
ojson webRowJSON(const webRow& r) {
  ojson o{{"id", r.id},       {"name", r.name},   {"kind", r.kind},     {"styles", r.styles},
          {"state", r.state}, {"color", r.color}, {"action", r.action}};
  if (r.progress != 0) o["progress"] = r.progress;
  if (r.size != 0) o["size"] = r.size;
  o["installed"] = r.installed;
  if (r.isDefault) o["default"] = true;
  if (!r.note.empty()) {
    o["note"] = r.note;
    o["note_url"] = r.note_url;
  }
  return o;
}

ojson webComponentJSON(const webComponent& c) {
  ojson o{{"name", c.name}, {"desc", c.desc}, {"state", c.state}, {"color", c.color}};
  if (c.progress != 0) o["progress"] = c.progress;
  return o;
}

// Without a known total the percentage is skipped, which also avoids dividing by zero; what
// remains is the time left, or an empty text when there is none.
std::string dlText(const DLState& d) {
  std::string out;
  if (d.Total > 0)
    out = format(T("%.0f%% · %s из %s"), 100.0 * static_cast<double>(d.Done) / static_cast<double>(d.Total),
                 gb(d.Done), gb(d.Total));
  if (std::string eta = d.ETA(); !eta.empty()) out += T(" · осталось ") + eta;
  return out;
}

bool filesNeedCivitai(const std::vector<CatalogFile>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const CatalogFile& f) { return f.URL.find("civitai.com") != std::string::npos; });
}

// Finds the torch version in a blank-separated package list, written either as a pin or as a
// wheel's address. "torch==2.5.1+cu124" gives "2.5.1+cu124", and so does a path ending in
// "/torch-2.5.1%2Bcu124-cp312-cp312-linux_x86_64.whl": the part from "-cp" on is cut and "%2B" is
// read as "+". The "==" and the "-" right after the name keep torchvision and torchaudio out. No
// match gives "".
std::string torchVersion(const std::string& packages) {
  size_t i = 0;
  const char* ws = " \t\r\n\v\f";
  while ((i = packages.find_first_not_of(ws, i)) != std::string::npos) {
    size_t end = packages.find_first_of(ws, i);
    std::string field = packages.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end;
    if (field.starts_with("torch==")) return field.substr(7);
    size_t at = field.find("/torch-");
    if (at == std::string::npos) continue;
    std::string v = field.substr(at + 7);
    if (size_t cp = v.find("-cp"); cp != std::string::npos) v.resize(cp);
    for (size_t p; (p = v.find("%2B")) != std::string::npos;) v.replace(p, 3, "+");
    return v;
  }
  return "";
}

// The job's state and its failure text, from the environment's own function when one is set, else
// from the queue; startApply chooses in the same way.
std::pair<std::string, std::string> ModelsPage::jobState(const std::string& id) const {
  return env.jobState ? env.jobState(id) : env.models.queue.modelJobState(id);
}

void ModelsPage::startApply() {
  if (env.applyModels) env.applyModels();
  else env.models.queue.applyModelsAsync();
}

// Starts the lookup of download sizes once per page object, however many requests arrive together.
// It runs in the background, so the first documents may lack sizes and count those files as
// unknown.
void ModelsPage::startSizeFetch() {
  std::call_once(sizesOnce_, [this] {
    ++sizeFetches_;
    if (env.fetchSizes) {
      platform::guardedThread(env.fetchSizes).detach();
      return;
    }
    // The thread is detached and may outlast this page object, so it takes the pointer to the
    // groups and not "this".
    ModelGroups* g = &env.models.groups;  // lives as long as the process
    platform::guardedThread([g] { g->fetchSizes([] {}); }).detach();
  });
}

// The models Ollama has now. A stopped service, a failed call and an answer of another shape all
// give an empty list, so the page is still drawn, with the models shown as not installed.
std::vector<std::string> ModelsPage::ollamaTagsNow() {
  if (!serviceRunning(env.app, 0)) return {};
  apiClient c{env.app.endpoints().ollama.base(), "", std::chrono::seconds(60), env.http};
  json out;
  if (c.Do("GET", "/api/tags", nullptr, &out).err || !out.is_object()) return {};
  std::vector<std::string> names;
  if (const json* ms = jfind(out, "models"); ms && ms->is_array())
    for (auto& m : *ms)
      if (m.is_object())
        if (std::string name = jstr(m, "name"); !name.empty()) names.push_back(name);  // a nameless entry is no model
  return names;
}

// One row per catalog group, in three blocks: rows with a download under way, waiting or failed,
// then the installed ones, then the rest, each block in catalog order. The action put in a row is
// the operation the page may send back, and download_all picks its groups by that same field, so a
// changed action changes what is fetched there too.
std::vector<webRow> ModelsPage::modelRows(const Catalog& c) {
  Models& m = env.models;
  auto cfg = env.app.config();
  std::map<std::string, std::string> labels;
  for (auto& t : c.Tags) labels[t.ID] = t.Label;
  std::set<std::string> wanted;
  for (auto& g : m.groups.wantedModels(c)) wanted.insert(g.ID);
  std::string def = defaultImage(*cfg);
  DLState dl = env.downloads.dlInfo();
  // A token made of blanks counts as none.
  bool noToken = trim(cfg->get(settings::CivitaiToken)).empty();

  std::vector<webRow> active, installed, rest;
  for (auto& g : modelGroups(c)) {
    webRow r;
    r.id = g.ID, r.name = g.Name, r.kind = g.Kind;
    r.isDefault = g.ID == def;
    bool needsToken = noToken && filesNeedCivitai(g.Files);
    if (needsToken) {
      r.note = T("Токен Civitai — «Настройки → Каталог моделей». Где его взять:");
      r.note_url = civitaiTokenPage;
    }
    if (g.Kind == "edit") {
      r.styles = T("правка");
    } else if (g.Kind == "video") {
      r.styles = T("видео");
    } else {
      for (size_t i = 0; i < g.Tags.size(); ++i) {
        auto it = labels.find(g.Tags[i]);
        // A tag the catalog has no label for adds an empty text, yet its comma stays.
        r.styles += (i ? ", " : "") + (it == labels.end() ? std::string() : it->second);
      }
    }
    bool missing = false, noLink = false;
    int64_t remote = 0;
    // Only files not on disk add to the size, so a half-fetched group shows what is still to come.
    // An unknown size adds nothing, which makes the sum a lower bound.
    for (auto& f : g.Files) {
      if (m.files.hasFile(f)) continue;
      missing = true;
      if (f.URL.empty()) noLink = true;
      else if (auto s = m.groups.knownSize(f.URL)) remote += *s;
    }
    std::string sizeText = remote > 0 ? " · " + gb(remote) : "";
    if (remote > 0) r.size = remote;
    bool isWanted = wanted.count(g.ID) > 0;
    auto [job, failure] = jobState(g.ID);
    std::vector<webRow>* list = &rest;
    // Fills the row and chooses its block in one go, so that state, colour, action and place
    // cannot drift apart.
    auto set = [&](std::string state, const char* color, const char* action, std::vector<webRow>& where) {
      r.state = std::move(state);
      r.color = color;
      r.action = action;
      list = &where;
    };
    // The order of these cases decides. A missing token comes first because no download could
    // succeed without it; what the queue is doing comes before what is merely planned; the plain
    // "not downloaded" case is last among those with missing files. For example, a wanted group
    // that failed shows the failure and "retry", not "will download at start".
    if (needsToken && missing) {
      set(T("не скачается без токена Civitai"), "bad", "", rest);
    } else if (job == "downloading" || (missing && progressOf(dl, g.Name))) {
      set(T("скачивается ") + dlText(dl), "accent", job == "downloading" && !r.isDefault ? "cancel" : "", active);
      // A fraction from 0 to 1; with an unknown total it stays 0 and is left out of the JSON.
      if (dl.Total > 0) r.progress = static_cast<double>(dl.Done) / static_cast<double>(dl.Total);
    } else if (job == "queued") {
      set(T("в очереди") + sizeText, "warn", "cancel", active);
    } else if (job == "failed") {
      set(T("не скачалось: ") + firstLine(failure), "bad", "retry", active);
    } else if (missing && noLink && isWanted) {
      set(T("нет ссылки: положите файл в папку моделей"), "bad", "", rest);
    } else if (missing && isWanted) {
      set(T("скачается при запуске") + sizeText, "warn", "cancel", active);
    } else if (missing && noLink) {
      set(T("нет ссылки для скачивания"), "idle", "", rest);
    } else if (missing) {
      set(T("не скачана") + sizeText, "idle", "download", rest);
    } else {
      // From here on no file is missing: the size is what the group takes on disk and replaces the
      // remote sum.
      int64_t disk = m.groups.groupDisk(g).first;
      r.size = disk;
      r.installed = true;
      // The default model gets no delete action, since the settings still name it.
      if (r.isDefault) set(T("по умолчанию · установлена · ") + gb(disk), "ok", "", installed);
      else set(T("установлена · ") + gb(disk), "ok", "delete", installed);
    }
    list->push_back(std::move(r));
  }
  // Joined only now, because the blocks fill side by side while the loop runs. The row's strings
  // are moved, so the two source lists are not to be read afterwards.
  active.insert(active.end(), std::make_move_iterator(installed.begin()), std::make_move_iterator(installed.end()));
  active.insert(active.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return active;
}

// The state of the five installed parts. Each row compares what the install record says with what
// the settings ask for: "present" means its files exist, "current" that the recorded version or
// key is the wanted one. Both together give "installed"; present alone gives an update.
std::vector<webComponent> ModelsPage::components() {
  const Paths& p = env.app.p;
  auto cfg = env.app.config();
  auto v = [&](const char* k) { return cfg->Get(k); };
  InstallState st = loadInstallState(p);
  CardInfo card = env.card ? env.card() : CardInfo{};
  TorchSpec torch = torchSpec(*cfg, card.vendor);
  bool busy = env.app.snapshot().phase == phaseBusy;
  DLState dl = env.downloads.dlInfo();
  const char* py = platformNames().runtimePython;
  std::string ollama = st.get("ollama");
  // The record may carry a "+rocm" ending the configured version does not have; "0.5.1+rocm" is
  // compared as "0.5.1", else that card would be shown an update at each look.
  if (ollama.size() >= 5 && ollama.compare(ollama.size() - 5, 5, "+rocm") == 0) ollama.resize(ollama.size() - 5);

  struct Row {
    std::string name, desc, version;
    bool present, current;
    std::vector<std::string> prefixes;
    int64_t mb;
  } rows[] = {
      {"Python", T("среда для ComfyUI и Open WebUI (через uv)"), v("PYTHON_311") + ", " + v("PYTHON_312"),
       pathExists(p.Uv) && pathExists(p.PythonDir / "3.11" / py) && pathExists(p.PythonDir / "3.12" / py),
       st.get("uv") == v("UV_VERSION") && !st.get("python").empty() &&
           st.get("python").starts_with(v("PYTHON_311") + "|"),
       {"uv ", "Python "},
       70},
      {"ComfyUI", T("движок картинок, видео и 3D"), v("COMFYUI_REF"), pathExists(p.ComfyDir / "main.py"),
       st.get("comfyui") == v("COMFYUI_REF"), {"ComfyUI "}, 30},
      {torch.label, T("вычисления на видеокарте и зависимости ComfyUI"), torchVersion(torch.packages),
       pathExists(p.ComfyPy) && !st.get("comfyui_deps").empty(), st.get("comfyui_deps") == torch.depKey,
       {torch.label, comfyDepsProgress()}, torch.expectedMiB + 600},
      {"Ollama", T("запускает локальную LLM"), v("OLLAMA_VERSION"), pathExists(p.OllamaExe), ollama == v("OLLAMA_VERSION"),
       {"Ollama "}, 1500},
      {"Open WebUI", T("чат"), v("OPENWEBUI_VERSION"), pathExists(p.WebuiExe),
       st.get("openwebui").starts_with(v("OPENWEBUI_VERSION") + "|"), {"Open WebUI"}, 1750},
  };

  // "ComfyUI dependencies" begins with "ComfyUI " too: only the longest matching beginning counts
  size_t lit = std::size(rows), best = 0;
  // The row whose beginning fits the running download best is lit. The comparison is strict, so on
  // a tie the earlier row keeps it, and an empty prefix, which would fit any name, is passed over.
  if (dl.Active)
    for (size_t i = 0; i < std::size(rows); ++i)
      for (auto& pre : rows[i].prefixes)
        if (!pre.empty() && dl.Name.starts_with(pre) && pre.size() > best) best = pre.size(), lit = i;

  std::vector<webComponent> out;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    webComponent c;
    c.name = r.name, c.desc = r.desc;
    // The table holds MiB and gb takes bytes: 1500 << 20 is 1572864000.
    std::string sizeText = " · ~" + gb(r.mb << 20);
    // A running download goes before the other states, so a part that is present but being
    // replaced shows its progress. After that, "busy" decides between waiting in this run and
    // waiting for the next start.
    if (i == lit) {
      c.state = (dl.Install ? T("устанавливается ") : T("скачивается ")) + dlText(dl);
      c.color = "accent";
      if (dl.Total > 0) c.progress = static_cast<double>(dl.Done) / static_cast<double>(dl.Total);
    } else if (!r.present && busy) {
      c.state = T("в очереди на установку") + sizeText, c.color = "warn";
    } else if (!r.present) {
      c.state = T("установится при запуске") + sizeText, c.color = "idle";
    } else if (r.current) {
      c.state = T("установлен · ") + r.version, c.color = "ok";
    } else if (busy) {
      c.state = T("в очереди: обновление до ") + r.version, c.color = "warn";
    } else {
      c.state = format(T("обновится до %s при запуске"), r.version), c.color = "warn";
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The row asks for its file by "key" where the path is not plain ASCII (the page may see it
// altered), else by its path, which is then its key.
static ojson unusedFileJSON(const unusedFile& u) {
  ojson o{{"path", u.Path}, {"name", u.Name}, {"size", u.Size}};
  if (std::string key = unusedKey(u.Path); key != u.Path) o["key"] = key;
  return o;
}

// The whole document as one JSON value, with the unused list built anew. documentText gives the
// same keys as text and spares the rebuilding of that list.
ojson ModelsPage::document(bool local) {
  ojson d = documentHead(local);
  ojson unused = ojson::array();
  auto list = env.models.unusedList();  // held: a range over *temporary would outlive it
  for (auto& u : *list) unused.push_back(unusedFileJSON(u));
  d["unused"] = std::move(unused);
  if (Error e = env.models.unusedFault()) d["unused_error"] = e.message();
  return d;
}

// The unused list may be long and seldom changes, so its text is kept and pasted into the freshly
// made head instead of being written out for each request.
std::string ModelsPage::documentText(bool local) {
  ojson head = documentHead(local);
  if (Error e = env.models.unusedFault()) head["unused_error"] = e.message();
  std::string text = dumpJSON(head, -1);
  auto list = env.models.unusedList();
  std::shared_ptr<const std::string> unused;
  {
    std::lock_guard l(unusedMu_);
    // Compared by pointer: a new scan is a new list. unusedShown_ holds on to the list it shows,
    // so its address cannot be given to another one and pass for unchanged.
    if (list != unusedShown_) {
      ojson a = ojson::array();
      for (auto& u : *list) a.push_back(unusedFileJSON(u));
      unusedShown_ = list;
      unusedText_ = std::make_shared<const std::string>(dumpJSON(a, -1));
    }
    // The shared pointer is copied under the lock and the text used outside it; another request
    // may put in a new text meanwhile without touching this one.
    unused = unusedText_;
  }
  // the head ends with its closing brace; the list goes in as the last key, as document() has it
  text.pop_back();
  text.reserve(text.size() + unused->size() + 12);
  // The comma is right because the head always has keys before it.
  text += ",\"unused\":";
  text += *unused;
  text += '}';
  return text;
}

// Everything but the unused list. The catalog, the tags and the settings are read once near the
// top and most sections share them, so the parts of one answer agree with each other.
ojson ModelsPage::documentHead(bool local) {
  Models& m = env.models;
  Catalog c = m.catalogs.catalog();
  startSizeFetch();
  auto cfg = env.app.config();

  // the language model
  std::vector<std::string> tags = ollamaTagsNow();
  std::set<std::string> have;  // normal forms: "x" and Ollama's "x:latest" are one model
  for (auto& t : tags) have.insert(ollamaNormal(t));
  std::string chosen = cfg->get(settings::LocalModel);
  // the model the settings name is shown under their spelling, so it is the one selected and
  // picking it keeps the setting as it is
  auto spelled = [&](const std::string& tag) {
    return !isAutoLLM(chosen) && ollamaNormal(chosen) == ollamaNormal(tag) ? chosen : tag;
  };
  ojson options = ojson::array();
  for (auto& l : c.LLM)
    options.push_back({{"tag", spelled(l.Tag)},
                       {"name", l.Name},
                       {"size_gb", l.SizeGB},
                       {"vram_gb", l.VramGB},
                       {"vision", l.Vision},
                       {"desc", l.Desc},
                       {"source", l.Source},
                       {"installed", have.count(ollamaNormal(l.Tag)) > 0}});
  std::set<std::string> shown;
  for (auto& t : tags) {
    // Catalog models were listed above. The insert drops repeats by normal form, so "x" and
    // "x:latest" give one custom row.
    if (c.LLMByTag(t) || !shown.insert(ollamaNormal(t)).second) continue;
    std::string tag = spelled(t);
    options.push_back({{"tag", tag}, {"name", tag}, {"installed", true}, {"custom", true}});
  }
  CardInfo card = env.card ? env.card() : CardInfo{};
  // An override from the environment goes first; otherwise the memory is read from the system.
  int64_t ram = env.totalRAM ? env.totalRAM() : totalRAMMB(*env.app.gpuSys);
  AutoChoice choice = autoLLM(card.vram, ram, c, !card.vendor.empty());
  // The tag in force, which can differ from the chosen one when the setting is "auto". It may be
  // empty, and then the state text stays empty as well.
  std::string effective = m.catalogs.localModel(*cfg);
  std::string state;
  DLState dl = env.downloads.dlInfo();
  const CatalogLLM* eff = effective.empty() ? nullptr : c.LLMByTag(effective);
  // The download has to carry exactly this name; a tag outside the catalog has no entry to take a
  // name from, so its progress is not shown here.
  if (eff && dl.Active && dl.Name == "LLM " + eff->Name) state = T("скачивается ") + dlText(dl);
  else if (!effective.empty() && have.count(ollamaNormal(effective))) state = T("скачана");
  else if (!effective.empty()) state = T("не скачана — скачается сейчас, если Ollama запущена, иначе при запуске");
  ojson llm{{"current", chosen},
            {"auto", isAutoLLM(chosen)},
            {"auto_name", choice.entry ? choice.entry->Name : ""},
            {"why", choice.reason},
            {"effective", effective},
            {"state", state},
            {"options", std::move(options)}};

  // image generators and style tags
  auto complete = [&](const CatalogImage& g) {
    for (auto& f : g.allFiles())
      if (!m.files.hasFile(f)) return false;
    return true;
  };
  ojson images = ojson::array();
  for (auto& g : c.Image)
    images.push_back({{"id", g.ID},
                      {"name", g.Name},
                      {"size_gb", g.SizeGB},
                      {"installed", complete(g)},
                      {"source", g.Source},
                      {"desc", g.Desc}});
  StrSet on = cfg->get(settings::StyleTags);
  ojson tagList = ojson::array();
  for (auto& t : c.Tags) {
    ojson names = ojson::array();
    double size = 0;
    for (auto& g : c.Image) {
      if (std::find(g.Tags.begin(), g.Tags.end(), t.ID) == g.Tags.end()) continue;
      names.push_back(g.Name);
      // Sums the full size of generators not yet complete. One that bears two tags adds to both,
      // so the tags' sizes must not be added up for a total.
      if (!complete(g)) size += g.SizeGB;
    }
    tagList.push_back({{"id", t.ID},
                       {"label", t.Label},
                       {"on", on.count(t.ID) > 0},
                       {"models", names.empty() ? ojson(nullptr) : std::move(names)},
                       {"size_gb", size}});
  }

  // rows, and what "download_all" would fetch
  std::vector<webRow> rows = modelRows(c);
  ojson rowList = ojson::array();
  std::map<std::string, const modelGroup*> byId;
  auto groups = modelGroups(c);
  // The map points into "groups", which therefore has to stay alive and unchanged until the loop
  // below is done.
  for (auto& g : groups) byId.emplace(g.ID, &g);
  int64_t count = 0, allSize = 0, unknown = 0;
  std::set<std::string> seen;
  for (auto& r : rows) {
    rowList.push_back(webRowJSON(r));
    // The same test modelOp makes for download_all, so the number on the button matches what it
    // would queue.
    if (r.action != "download" && r.action != "retry") continue;
    ++count;
    auto it = byId.find(r.id);
    if (it == byId.end()) continue;
    for (auto& f : it->second->Files) {
      // Files shared by several groups are counted once, by destination: two groups of 4 GB that
      // share a 1 GB file come to 7 GB, not 8. A file without a known size raises "unknown"
      // instead, so the page can tell that the sum is incomplete.
      if (f.URL.empty() || m.files.hasFile(f) || !seen.insert(f.Dest).second) continue;
      if (auto s = m.groups.knownSize(f.URL)) allSize += *s;
      else ++unknown;
    }
  }

  // disk
  int64_t used = m.files.scan()->usedBytes;
  fs::path dir = m.files.modelsDir();
  // In GiB; the answer multiplies by 1073741824, so 1.5 goes out as 1610612736 bytes.
  double free = env.disk->freeGB(dir);

  ojson comps = ojson::array();
  for (auto& cmp : components()) comps.push_back(webComponentJSON(cmp));

  return ojson{{"llm", std::move(llm)},
               {"image", {{"current", defaultImage(*cfg)}, {"options", std::move(images)}}},
               {"tags", std::move(tagList)},
               {"rows", std::move(rowList)},
               {"components", std::move(comps)},
               {"disk",
                {{"used", used},
                 {"free", static_cast<int64_t>(free * 1073741824.0)},
                 {"dir", dir.string()},
                 {"absent", !modelsDiskAbsent(env.app.p, *cfg).empty()}}},
               {"all", {{"count", count}, {"size", allSize}, {"unknown", unknown}}},
               {"local", local}};
}

// Carries out one operation and returns the text to show, which may be empty. Unused files and
// retries are done at once and return early, as they change no setting. The others collect their
// changes in "writes", which are checked, then saved together, and then the queue is started.
Result<std::string> ModelsPage::modelOp(const std::string& op, const std::string& id) {
  static const std::set<std::string> known{"llm",    "image",   "style",   "download", "download_all", "cancel",
                                           "retry",  "delete",  "welcome", "unused",   "unused_all"};
  if (!known.count(op)) return {{}, errorf(T("операция %q"), op)};
  // a key of the unused list is matched against a fresh list, so any file name is fine there
  if (op != "unused" && op != "unused_all" && op != "download_all" && op != "welcome" && badId(id))
    return {{}, errorf(T("нет модели %s"), id)};
  Models& m = env.models;

  if (op == "unused" || op == "unused_all") {
    // With a fault in the scan the list cannot be relied on, so nothing is deleted from it.
    if (Error e = m.unusedFault()) return {{}, e};
    int64_t freed = 0;
    std::vector<std::string> paths;
    if (op == "unused") paths.push_back(id);  // the row's key
    else
      for (auto& u : m.unusedModels()) paths.push_back(unusedKey(u.Path));
    for (auto& p : paths) {
      auto r = m.deleteUnused(p);
      // The first failure ends the run with its error; files handled before it stay in the bin.
      if (r.err) return {{}, r.err};
      freed += r.value;
    }
    return {format(T("Перемещено в корзину, освобождено %s"), gb(freed)), {}};
  }
  if (op == "retry") {
    m.queue.clearFailed(id);
    startApply();
    return {"", {}};
  }

  // the comma lists are read and written under the settings lock, so two operations keep both changes
  std::lock_guard lock(settingsLock());
  Catalog c = m.catalogs.catalog();
  auto cfg = env.app.config();
  // Two lists hold the user's departures from the default choice: groups taken out and groups put
  // in. An operation that puts an id in one takes it out of the other, so an id does not stand in
  // both.
  StrSet removed = cfg->get(settings::ModelsRemoved), added = cfg->get(settings::ModelsAdded);
  std::vector<std::pair<std::string, std::string>> writes;
  StrSet back;  // the groups taken back: a delete put off for one of their files must not happen now
  std::string msg;
  auto both = [&] {
    writes.push_back(settingWrite(settings::ModelsRemoved, removed));
    writes.push_back(settingWrite(settings::ModelsAdded, added));
  };
  if (op == "llm") {
    // An empty id means the automatic choice.
    writes.push_back(settingWrite(settings::LocalModel, id.empty() ? "auto" : id));
  } else if (op == "image") {
    if (!c.FindImage(id)) return {{}, errorf(T("нет модели %s"), id)};
    writes.push_back(settingWrite(settings::ImageModel, id));
    // Choosing a generator makes its files wanted, so a postponed deletion of them has to be
    // called off.
    back.insert(id);
  } else if (op == "style") {
    StrSet tags = cfg->get(settings::StyleTags);
    // A switch: erase returns 0 when the tag was off, and then it is turned on. That also lifts an
    // earlier removal of the generators bearing the tag, else turning it on would not bring them.
    // Turning it off leaves the removed list alone.
    if (tags.erase(id) == 0) {
      tags.insert(id);
      for (auto& g : c.Image)
        if (std::find(g.Tags.begin(), g.Tags.end(), id) != g.Tags.end()) removed.erase(g.ID), back.insert(g.ID);
    }
    writes.push_back(settingWrite(settings::StyleTags, tags));
    writes.push_back(settingWrite(settings::ModelsRemoved, removed));
  } else if (op == "download") {
    removed.erase(id);
    added.insert(id);
    back.insert(id);
    // An old failure would otherwise still be shown as the group's state.
    m.queue.clearFailed(id);
    both();
  } else if (op == "download_all") {
    // Works from rows computed now, not from what the page last showed, so a group finished or
    // queued meanwhile is left out.
    for (auto& r : modelRows(c)) {
      if (r.action != "download" && r.action != "retry") continue;
      m.queue.clearFailed(r.id);
      removed.erase(r.id);
      added.insert(r.id);
      back.insert(r.id);
    }
    both();
  } else if (op == "cancel") {
    added.erase(id);
    // Taking it out of the added list is not enough: a style tag or the default choice could still
    // want the group.
    removed.insert(id);
    both();
  } else if (op == "delete") {
    ModelGroups::Deleted d = m.groups.deleteModel(id);
    if (d.err) return {{}, d.err};
    // The settings are read again after the deletion, so that this write starts from the list as
    // it now stands and not from the copy taken above.
    StrSet fresh = env.app.config()->get(settings::ModelsAdded);
    fresh.erase(id);
    writes.push_back(settingWrite(settings::ModelsAdded, fresh));
    msg = format(T("Удалено, освобождено %s"), gb(d.freed));
    if (d.left > 0) msg += format(T(" · %d файл(ов) система пока не дала удалить — попытка повторится при следующем запуске"), d.left);
  } else if (op == "welcome") {
    writes.push_back(settingWrite(settings::Welcome, "done"));
  }
  // all or nothing: a list the reader would refuse stops the operation before its first write
  for (auto& [k, v] : writes)
    if (Error e = checkSetting(k, v)) return {{}, e};
  // Comes after the checks and before the saves: if a postponed deletion cannot be called off, no
  // setting is changed.
  if (Error e = m.groups.takeBack(back)) return {{}, e};
  for (auto& [k, v] : writes)
    if (Error e = saveSetting(env.app, k, v)) return {{}, e};
  // Tells why nothing seems to happen when downloads wait for the installation. A message already
  // set, such as the space freed by a delete, is kept.
  if (std::string held = m.queue.downloadsBlocked(); !held.empty() && msg.empty() && op != "welcome")
    msg = T("Сохранено. Скачивание начнётся, когда установка пройдёт: ") + held;
  startApply();
  return {msg, {}};
}

// One operation of the models page.
struct modelEdit {
  std::string op, id;
};

static auto fieldsOf(JsonOf<modelEdit>) { return std::tuple{jfield("op", &modelEdit::op), jfield("id", &modelEdit::id)}; }

// Rights are checked before anything else, so a caller without them learns nothing about the page
// or its body. A method other than POST gets the document; a POST is one operation, answered with
// its message or with status 400 and the reason.
void apiModels(Panel& panel, const PanelRequest& r, Response& w) {
  access a = panel.who(r);
  if (!a.admin()) {
    refuseCaller(w, a, 403, T("нужны права администратора"));
    return;
  }
  ModelsPage* page = panel.env.models;
  if (!page) {
    panelErr(w, 500, T("страница моделей в этой сборке недоступна"));
    return;
  }
  if (r.msg.method() != http::verb::post) {
    panelJSONText(w, page->documentText(a.local));
    return;
  }
  json body;
  if (Error e = readJSON(r, body)) {
    panelErr(w, 400, e.message());
    return;
  }
  // a missing or null key decodes as the empty text, which modelOp then names in its answer
  if (!body.is_object() || !jwrongKind<modelEdit>(body, Keys::anyCase).empty()) {
    panelErr(w, 400, T("нужен объект JSON с текстами «op» и «id»"));
    return;
  }
  auto in = jrecord<modelEdit>(body, Keys::anyCase);
  auto res = page->modelOp(in.op, in.id);
  if (res.err) {
    panelErr(w, 400, res.err.message());
    return;
  }
  // "msg" may be empty, which means the operation went through with nothing to add.
  panelJSON(w, json{{"ok", true}, {"msg", res.value}});
}

}  // namespace tavro
