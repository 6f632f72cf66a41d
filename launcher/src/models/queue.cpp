// The model download queue: the wanted models, the one worker and its jobs.
#include <algorithm>
#include <thread>

#include "hardware/strutil.hpp"
#include "models/models.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/safepath.hpp"

namespace tavro {

using hw::lower;

namespace {

// The host part of an address, lower-cased.
std::string urlHost(const std::string& url) {
  size_t s = url.find("://");
  size_t b = s == std::string::npos ? 0 : s + 3;
  size_t e = url.find_first_of("/?#", b);
  std::string auth = url.substr(b, e == std::string::npos ? std::string::npos : e - b);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (auto c = auth.rfind(':'); c != std::string::npos && auth.find(']') == std::string::npos) auth = auth.substr(0, c);
  return lower(auth);
}

bool isCivitai(const std::string& url) {
  std::string h = urlHost(url);
  return h == "civitai.com" || (h.size() > 12 && h.compare(h.size() - 12, 12, ".civitai.com") == 0);
}

}  // namespace

// The names of Ollama's models (GET /api/tags).
Result<std::vector<std::string>> ollamaTags(HttpClient& http, const std::string& base) {
  HttpRequest r;
  r.url = base + "/api/tags";
  r.timeout = std::chrono::seconds(60);
  auto resp = http.send(r);
  if (resp.err) return {{}, resp.err};
  if (resp.value.status >= 300)
    return {{}, errorf("GET /api/tags: %d %s", resp.value.status, resp.value.body.substr(0, 300))};
  auto j = parseJSON(resp.value.body);
  if (j.err) return {{}, j.err};
  std::vector<std::string> out;
  if (const json* l = j.value.is_object() ? jfind(j.value, "models") : nullptr; l && l->is_array())
    for (auto& m : *l)
      if (m.is_object()) out.push_back(jstr(m, "name"));
  return {out, {}};
}

std::vector<modelGroup> Models::wantedModels(const Catalog& c) const {
  auto conf = cfg();
  StrSet removed = csvSet(conf->Get("MODELS_REMOVED")), added = csvSet(conf->Get("MODELS_ADDED")),
         styles = csvSet(conf->Get("STYLE_TAGS"));
  std::string image = conf->Get("IMAGE_MODEL"), video = conf->Get("VIDEO_MODEL");
  if (image.empty()) image = "zimage";
  if (video.empty()) video = "rapid";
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

bool Models::missingGroup(const modelGroup& g) {
  for (auto& f : g.Files)
    if (!f.URL.empty() && !hasFile(f)) return true;
  return false;
}

bool Models::ollamaHas(const std::string& tag) {
  auto names = ollamaTags(*http, ollamaBase());
  if (names.err) return true;  // Ollama cannot be asked: assume it has the model
  for (auto& n : names.value) {
    if (n == tag) return true;
    if (n.size() > 7 && n.compare(n.size() - 7, 7, ":latest") == 0 && n.substr(0, n.size() - 7) == tag) return true;
  }
  return false;
}

std::vector<modelJob> Models::wantedJobs() {
  Catalog c = catalog();
  std::vector<modelJob> out;
  for (auto& g : wantedModels(c))
    if (missingGroup(g)) out.push_back({g.ID, g.Name, g.Files, ""});
  std::string tag = localModel(*cfg());
  if (!tag.empty() && app_.currentPhase() != phaseBusy && ollamaRunning() && !ollamaHas(tag)) {
    const CatalogLLM* m = c.LLMByTag(tag);
    out.push_back({"llm:" + tag, m ? m->Name : tag, {}, tag});
  }
  return out;
}

void Models::applyModels() {
  if (!downloadsBlocked().empty()) {
    app_.post();
    return;
  }
  std::vector<modelJob> wanted = wantedJobs();
  // a missing file without an address can never arrive: say so instead of showing nothing
  std::unordered_map<std::string, std::string> unavailable;
  for (auto& g : wantedModels(catalog())) {
    std::string names;
    for (auto& f : g.Files)
      if (f.URL.empty() && !hasFile(f))
        names += (names.empty() ? "" : ", ") + (f.Names.empty() ? f.Dest : f.Names.front());
    if (!names.empty()) unavailable[g.ID] = format(T("у файла %s нет адреса для скачивания"), names);
  }
  std::set<std::string> ids;
  for (auto& j : wanted) ids.insert(j.ID);
  bool startWorker = false, idle = false;
  {
    std::lock_guard l(qmu_);
    unavailable_ = std::move(unavailable);
    std::erase_if(jobs_, [&](const modelJob& j) { return !ids.count(j.ID); });
    if (cur_ && !ids.count(cur_->ID) && cancel_) cancel_->cancel();
    for (auto& j : wanted) {
      bool have = (cur_ && cur_->ID == j.ID) ||
                  std::any_of(jobs_.begin(), jobs_.end(), [&](const modelJob& q) { return q.ID == j.ID; });
      if (!have) jobs_.push_back(j);
    }
    if (!running_ && !jobs_.empty()) running_ = startWorker = true;
    idle = !running_;
  }
  if (startWorker) {
    ++threads_;
    std::thread([this] {
      modelWorker();
      --threads_;
    }).detach();
  } else if (idle && app_.currentPhase() == phaseRunning) {
    ++threads_;
    std::thread([this] {
      refreshChatModels();
      --threads_;
    }).detach();
  }
  app_.post();
}

void Models::applyModelsAsync() {
  ++threads_;
  std::thread([this] {
    applyModels();
    --threads_;
  }).detach();
}

void Models::modelWorker() {
  std::unique_lock l(qmu_, std::defer_lock);
  for (;;) {
    bool blocked = !downloadsBlocked().empty();
    l.lock();
    if (jobs_.empty() || blocked) break;
    modelJob job = jobs_.front();
    jobs_.erase(jobs_.begin());
    CancelToken cancel;
    cur_ = job;
    cancel_ = &cancel;
    l.unlock();
    app_.post();
    Error err = runModelJob(cancel, job);
    l.lock();
    cur_.reset();
    cancel_ = nullptr;
    bool cancelled = err && err.is(errCancelled());
    if (!err || cancelled) failed_.erase(job.ID);
    else {
      failed_[job.ID] = err.message();
      app_.log.printf("model download %s: %v", job.Name, err);
    }
    l.unlock();
    if (cancelled) dropParts(job);
  }
  jobs_.clear();
  running_ = false;
  cur_.reset();
  cancel_ = nullptr;
  l.unlock();
  idle_.notify_all();
  app_.post();
  if (app_.currentPhase() == phaseRunning) refreshChatModels();
}

Error Models::runModelJob(const CancelToken& cancel, const modelJob& job) {
  if (job.Tag.empty()) return ensureFilesCtx(cancel, job.Name, job.Files).err;
  std::string name = "LLM " + job.Name;
  PullResult r = pullProgress(
      cancel, ollamaBase(), job.Tag, [&](int64_t done, int64_t total) { progress_.dlUpdate(name, done, total); },
      *http, *app_.clock);
  progress_.dlEnd();
  if (r.err) return r.err;
  std::string v = app_.version();
  updateState(app_.p, [&](State& st) { st.m["ollama:" + job.Tag] = v; });
  return {};
}

Models::Ensured Models::ensureFilesCtx(const CancelToken& cancel, const std::string& name,
                                       const std::vector<CatalogFile>& files) {
  std::vector<CatalogFile> missing;
  for (auto& f : files)
    if (!hasFile(f)) missing.push_back(f);
  Ensured out;
  auto conf = cfg();
  size_t n = missing.size();
  for (size_t j = 0; j < n; ++j) {
    const CatalogFile& f = missing[j];
    if (f.URL.empty()) {
      if (!f.Names.empty()) out.noURL.push_back(f.Names.front());
      continue;
    }
    std::string shown = n == 1 ? name : format("%s (%d/%d)", name, j + 1, n);
    std::string civitai = conf->Get("CIVITAI_TOKEN");
    if (isCivitai(f.URL) && civitai.empty()) {
      out.err = errNoCivitaiToken();
      return out;
    }
    auto target = modelTarget(modelsDir(), f.Dest);
    if (target.err) {
      out.err = target.err;
      return out;
    }
    auto unlock = lockFile(target.value);
    std::error_code ec;
    fs::create_directories(target.value.parent_path(), ec);
    Error e = downloadCtx(
        cancel, f.URL, target.value, dlToken(f.URL, civitai, conf->Get("HF_TOKEN")),
        [&](int64_t done, int64_t total) { progress_.dlUpdate(shown, done, total); }, dl);
    progress_.dlEnd();
    unlock();
    if (e) {
      out.err = e;
      return out;
    }
    invalidateIndex();
    progress_.fileDone();
  }
  return out;
}

Models::Ensured Models::ensureFiles(const std::string& name, const std::vector<CatalogFile>& files) {
  CancelToken never;
  return ensureFilesCtx(never, name, files);
}

std::function<void()> Models::lockFile(const fs::path& target) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(locksMu_);
    auto& slot = pathLocks_[lower(target.string())];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}

void Models::dropParts(const modelJob& job) {
  std::set<std::string> keep;
  for (auto& g : wantedModels(catalog()))
    if (g.ID != job.ID)
      for (auto& f : g.Files) keep.insert(lower(f.Dest));
  fs::path dir = modelsDir();
  for (auto& f : job.Files) {
    if (f.Dest.empty() || keep.count(lower(f.Dest))) continue;
    auto target = modelTarget(dir, f.Dest);
    if (target.err) continue;
    // the download may still be closing its files: wait for its per-path lock
    auto unlock = lockFile(target.value);
    for (const fs::path& side : partialFiles(target.value)) {
      std::error_code ec = removeFile(side);
      if (ec && ec != std::errc::no_such_file_or_directory)
        app_.log.printf("model download %s: cannot remove %s: %v", job.Name, side.filename().string(), ec.message());
    }
    unlock();
  }
}

void Models::blockDownloads(const Error& err) {
  {
    std::lock_guard l(mu_);
    installErr_ = err ? firstLine(err.message()) : "";
  }
  if (err) {
    std::lock_guard l(qmu_);
    jobs_.clear();
  }
  app_.post();
}

void Models::refreshChatModels() {
  if (!bootstrap) return;
  if (Error e = bootstrap()) app_.log.printf("models: chat refresh: %v", e);
}

std::pair<std::string, std::string> Models::modelJobState(const std::string& id) const {
  std::lock_guard l(qmu_);
  if (cur_ && cur_->ID == id) return {"downloading", ""};
  for (auto& j : jobs_)
    if (j.ID == id) return {"queued", ""};
  if (auto it = failed_.find(id); it != failed_.end()) return {"failed", it->second};
  if (auto it = unavailable_.find(id); it != unavailable_.end()) return {"unavailable", it->second};
  return {"", ""};
}

void Models::clearFailed(const std::string& id) {
  std::lock_guard l(qmu_);
  failed_.erase(id);
}

size_t Models::queuedCount() const {
  std::lock_guard l(qmu_);
  return jobs_.size();
}

bool Models::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock l(qmu_);
  return idle_.wait_for(l, limit, [this] { return !running_; });
}

}  // namespace tavro
