// The model download queue: the wanted models, the one worker and its jobs.
#include <algorithm>
#include <thread>

#include "models/queue.hpp"
#include "models/records.hpp"
#include "services/service.hpp"
#include "tavro/download_place.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// The host part of an address, lower-cased.
std::string urlHost(const std::string& url) {
  // Cuts the scheme, the path, the user part and the port in that order: "u@Host:443/x" has no
  // scheme, so it starts at 0, becomes "u@Host:443", then "Host:443", then "host".
  size_t s = url.find("://");
  size_t b = s == std::string::npos ? 0 : s + 3;
  size_t e = url.find_first_of("/?#", b);
  std::string auth = url.substr(b, e == std::string::npos ? std::string::npos : e - b);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  // A closing bracket means an IPv6 literal, whose own colons must not be taken for a port; such a
  // host is left whole.
  if (auto c = auth.rfind(':'); c != std::string::npos && auth.find(']') == std::string::npos) auth = auth.substr(0, c);
  return lower(auth);
}

bool isCivitai(const std::string& url) {
  std::string h = urlHost(url);
  // 12 is the length of ".civitai.com". The leading dot is part of the match, so a subdomain
  // passes while "notcivitai.com" does not.
  return h == "civitai.com" || (h.size() > 12 && h.compare(h.size() - 12, 12, ".civitai.com") == 0);
}

}  // namespace

Result<std::vector<std::string>> ollamaTags(HttpClient& http, const std::string& base) {
  HttpRequest r;
  r.url = base + "/api/tags";
  r.timeout = std::chrono::seconds(60);
  auto resp = http.send(r);
  if (resp.err) return {{}, resp.err};
  if (resp.value.status >= 300)
    return {{}, errorf("GET /api/tags: %d %s", resp.value.status, resp.value.body.substr(0, 300))};
  auto j = parseJSON(resp.value.body, peerJSONValues);
  if (j.err) return {{}, j.err};
  std::vector<std::string> out;
  // An answer that is valid JSON but has no "models" array gives an empty list without an error,
  // so callers take it as Ollama having no models.
  if (const json* l = j.value.is_object() ? jfind(j.value, "models") : nullptr; l && l->is_array())
    for (auto& m : *l)
      if (m.is_object()) out.push_back(jstr(m, "name"));
  return {out, {}};
}

bool ollamaListed(const std::vector<std::string>& names, const std::string& tag) {
  // Both sides go through ollamaNormal, so two spellings it maps to one form count as the same
  // tag.
  std::string want = ollamaNormal(tag);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ollamaNormal(n) == want; });
}

bool ModelQueue::ollamaHas(const std::string& tag) {
  auto names = ollamaTags(http_, app_.endpoints().ollama.base());
  if (names.err) return true;  // Ollama cannot be asked: assume it has the model
  return ollamaListed(names.value, tag);
}

ModelQueue::ModelQueue(App& app, DownloadTracker& progress, ModelCatalogs& catalogs, ModelFiles& files,
                       ModelGroups& groups, HttpClient& http, const DownloadOptions& dl, Links links)
    : app_(app),
      progress_(progress),
      catalogs_(catalogs),
      files_(files),
      groups_(groups),
      http_(http),
      dl_(dl),
      links_(std::move(links)) {}

ModelQueue::~ModelQueue() {
  // background reconciliations and the worker hold this object: let them end
  while (threads_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

template <class F>
void ModelQueue::detach(F f) {
  // Counted before the thread exists, so a destructor that runs at once still waits for it. The
  // decrement comes last in the thread, after its last use of this object.
  ++threads_;
  platform::guardedThread([this, f = std::move(f)] {
    f();
    --threads_;
  }).detach();
}

std::string modelsDiskText(const std::string& dir) {
  return format(T("диск папки моделей %s не подключён — скачивание в неё подождёт, пока он вернётся"), dir);
}

// Empty means downloads may go; otherwise the first reason found, in the order held, disk gone,
// installation error. It takes mu_ itself, so a caller must not hold that lock.
std::string ModelQueue::downloadsBlocked() const {
  if (links_.held)
    if (auto held = links_.held()) return firstLine(*held);
  // the empty mount point of an unplugged disk would take the files onto the system disk
  if (std::string gone = modelsDiskAbsent(app_.p, *app_.config()); !gone.empty()) return modelsDiskText(gone);
  std::lock_guard l(mu_);
  return installErr_;
}

// A job is either files with an empty Tag or an Ollama tag with no files; runModelJob picks its
// way by the Tag. The "llm:" prefix marks the ID of the second kind.
std::vector<modelJob> ModelQueue::wantedJobs() {
  Catalog c = catalogs_.catalog();
  std::vector<modelJob> out;
  for (auto& g : groups_.wantedModels(c))
    if (groups_.missingGroup(g)) out.push_back({g.ID, g.Name, g.Files, ""});
  std::string tag = catalogs_.localModel(*app_.config());
  // The conditions run from cheap to dear: ollamaHas sends a request, so it is asked last and not
  // at all unless the service runs.
  if (!tag.empty() && app_.currentPhase() != phaseBusy && serviceRunning(app_, 0) && !ollamaHas(tag)) {
    const CatalogLLM* m = c.LLMByTag(tag);
    out.push_back({"llm:" + tag, m ? m->Name : tag, {}, tag});
  }
  return out;
}

void ModelQueue::applyModels() {
  // The disk and Ollama are asked without mu_, so checks can overlap. Each takes a number, and one
  // that is no longer the newest writes nothing: if check 5 begins while 4 waits for Ollama, 4
  // finds checks_ at 5 and leaves.
  uint64_t check;
  {
    std::lock_guard l(mu_);
    check = ++checks_;  // even one that stops here is newer than any check still running
  }
  if (!downloadsBlocked().empty()) {
    app_.post();
    return;
  }
  std::vector<modelJob> wanted = wantedJobs();
  // a missing file without an address can never arrive: say so instead of showing nothing
  std::unordered_map<std::string, std::string> unavailable;
  for (auto& g : groups_.wantedModels(catalogs_.catalog())) {
    std::string names;
    for (auto& f : g.Files)
      if (f.URL.empty() && !files_.hasFile(f))
        names += (names.empty() ? "" : ", ") + (f.Names.empty() ? f.Dest : f.Names.front());
    if (!names.empty()) unavailable[g.ID] = format(T("у файла %s нет адреса для скачивания"), names);
  }
  std::set<std::string> ids;
  for (auto& j : wanted) ids.insert(j.ID);
  bool startWorker = false, idle = false;
  {
    std::lock_guard l(mu_);
    if (check != checks_) return;  // a later check, from newer settings, decides (and redraws)
    unavailable_ = std::move(unavailable);
    // Brings the queue in line with the wanted jobs by ID and keeps its order: with A running, B
    // and C queued, and A, C, D wanted, B is dropped and D goes behind C.
    std::erase_if(jobs_, [&](const modelJob& j) { return !ids.count(j.ID); });
    // The token lives on the worker's stack. The pointer is good under mu_, because the worker
    // clears it under the same lock before the token dies.
    if (cur_ && !ids.count(cur_->ID) && cancel_) cancel_->cancel();
    for (auto& j : wanted) {
      bool have = (cur_ && cur_->ID == j.ID) ||
                  std::any_of(jobs_.begin(), jobs_.end(), [&](const modelJob& q) { return q.ID == j.ID; });
      if (!have) jobs_.push_back(j);
    }
    // Set here under the lock, not by the new thread: a second check arriving before that thread
    // starts would otherwise start another worker.
    if (!running_ && !jobs_.empty()) running_ = startWorker = true;
    idle = !running_;
  }
  // A worker refreshes the chat models when it ends. With none running nothing else would do it
  // after this check, so it is done here.
  if (startWorker) detach([this] { modelWorker(); });
  else if (idle && app_.currentPhase() == phaseRunning) detach([this] { refreshChatModels(); });
  app_.post();
}

void ModelQueue::applyModelsAsync() {
  detach([this] { applyModels(); });
}

void ModelQueue::modelWorker() {
  std::unique_lock l(mu_, std::defer_lock);
  for (;;) {
    // Asked before locking, since downloadsBlocked locks mu_ too. A hold that blockDownloads sets
    // in between is still seen, as it empties jobs_.
    bool blocked = !downloadsBlocked().empty();
    l.lock();
    // Leaves the loop with the lock held until running_ is false. A check therefore either adds
    // its job while this worker will still look, or sees no worker and starts one.
    if (jobs_.empty() || blocked) break;
    modelJob job = jobs_.front();
    jobs_.erase(jobs_.begin());
    CancelToken cancel;
    // Set under the same lock that took the job off the queue, so modelJobState goes from "queued"
    // to "downloading" with no gap between.
    cur_ = job;
    cancel_ = &cancel;
    l.unlock();
    app_.post();
    Error err = runModelJob(cancel, job);
    l.lock();
    cur_.reset();
    cancel_ = nullptr;
    // A cancelled job is not a failure: it was dropped as no longer wanted, and any older failure
    // text for it goes as well.
    bool cancelled = err && err.is(errCancelled());
    if (!err || cancelled) failed_.erase(job.ID);
    else {
      failed_[job.ID] = err.message();
      app_.log.printf("model download %s: %v", job.Name, err);
    }
    l.unlock();
    // Outside mu_, because it works on the disk and may wait for a file lock.
    if (cancelled) dropParts(job);
  }
  // When downloads are blocked, jobs may still be waiting here. They are dropped; a later
  // applyModels builds them again from what is wanted.
  jobs_.clear();
  running_ = false;
  cur_.reset();
  cancel_ = nullptr;
  l.unlock();
  idle_.notify_all();
  app_.post();
  // Comes after the idle signal, so waitIdle can return before the refresh has ended.
  if (app_.currentPhase() == phaseRunning) refreshChatModels();
}

Error ModelQueue::runModelJob(const CancelToken& cancel, const modelJob& job) {
  if (job.Tag.empty()) return ensureFilesCtx(cancel, job.Name, job.Files).err;
  std::string name = "LLM " + job.Name;
  // a tag Ollama already has may be the user's own: asked first, as the start's pull does
  auto had = ollamaTags(http_, app_.endpoints().ollama.base());
  // If Ollama could not be asked, the tag counts as listed, so that a model of unknown origin is
  // not recorded on a guess.
  bool listed = had.err || ollamaListed(had.value, job.Tag);
  PullResult r = pullProgress(
      cancel, app_.endpoints().ollama.base(), job.Tag,
      [&](int64_t done, int64_t total) { progress_.dlUpdate(name, done, total); }, http_, *app_.clock);
  progress_.dlEnd();
  if (r.err) return r.err;
  // A listed tag is recorded if the pull transferred something; an unlisted one is recorded even
  // when nothing had to be transferred.
  if (listed && !r.transferred) return {};
  std::string v = app_.version();
  updateState(app_.p, [&](InstallState& st) { recordOllama(st, job.Tag, v); });
  return {};
}

ModelQueue::Ensured ModelQueue::ensureFilesCtx(const CancelToken& cancel, const std::string& name,
                                       const std::vector<CatalogFile>& files) {
  std::vector<CatalogFile> missing;
  for (auto& f : files)
    if (!files_.hasFile(f)) missing.push_back(f);
  Ensured out;
  auto conf = app_.config();
  // An absent disk is an error just when something is missing; a group already complete passes.
  if (std::string gone = modelsDiskAbsent(app_.p, *conf); !gone.empty() && !missing.empty()) {
    out.err = Error::make(modelsDiskText(gone));
    return out;
  }
  size_t n = missing.size();
  for (size_t j = 0; j < n; ++j) {
    const CatalogFile& f = missing[j];
    if (f.URL.empty()) {
      // A file without an address does not stop the rest: its name is handed back in noURL, while
      // the other troubles here end the loop through err.
      if (!f.Names.empty()) out.noURL.push_back(f.Names.front());
      continue;
    }
    // The count covers the missing files, not the whole group: with two of five missing it shows
    // (1/2) and (2/2).
    std::string shown = n == 1 ? name : format("%s (%d/%d)", name, j + 1, n);
    std::string civitai = conf->get(settings::CivitaiToken);
    if (isCivitai(f.URL) && civitai.empty()) {
      out.err = errNoCivitaiToken();
      return out;
    }
    auto target = modelTarget(files_.modelsDir(), f.Dest);
    if (target.err) {
      out.err = target.err;
      return out;
    }
    // Held for the whole download; dropParts takes the same lock before it removes partial files.
    auto unlock = files_.lockFile(target.value);
    std::error_code ec;
    fs::create_directories(target.value.parent_path(), ec);
    // recorded as this download places it (a file already here is not placed, so not recorded),
    // before the rename: one ended between the two still finds the file the studio's
    Error e = downloadPlacing(
        cancel, f.URL, target.value, dlToken(f.URL, civitai, conf->get(settings::HfToken)),
        [&](int64_t done, int64_t total) { progress_.dlUpdate(shown, done, total); }, dl_,
        [&](const fs::path& whole) { groups_.recordPlaced(nullptr, f.Dest, target.value, whole); });
    progress_.dlEnd();
    // Released before the error is looked at, so the failing path lets go of it too.
    unlock();
    if (e) {
      out.err = e;
      return out;
    }
    noteModelsDisk(app_.p, *conf, target.value);
    // The index was built without this file; dropping it lets later lookups find the new one.
    files_.invalidateIndex();
    progress_.fileDone();
  }
  return out;
}

ModelQueue::Ensured ModelQueue::ensureFiles(const std::string& name, const std::vector<CatalogFile>& files) {
  CancelToken never;
  return ensureFilesCtx(never, name, files);
}

void ModelQueue::dropParts(const modelJob& job) {
  std::set<std::string> keep;
  // Files that another wanted group shares keep their parts. If a cancelled job had x and y and a
  // wanted group needs y, just the parts of x go. An Ollama job has no files, so nothing happens
  // for it.
  for (auto& g : groups_.wantedModels(catalogs_.catalog()))
    if (g.ID != job.ID)
      for (auto& f : g.Files) keep.insert(f.Dest);
  fs::path dir = files_.modelsDir();
  for (auto& f : job.Files) {
    if (f.Dest.empty() || keep.count(f.Dest)) continue;
    auto target = modelTarget(dir, f.Dest);
    if (target.err) continue;
    // the download may still be closing its files: wait for its per-path lock
    auto unlock = files_.lockFile(target.value);
    for (const fs::path& side : partialFiles(target.value)) {
      // A side file that is not there is the normal case and stays silent; other failures are
      // logged and the loop goes on.
      std::error_code ec = files_.ops().remove(side);
      if (ec && ec != std::errc::no_such_file_or_directory)
        app_.log.printf("model download %s: cannot remove %s: %v", job.Name, side.filename().string(), ec.message());
    }
    unlock();
  }
}

// An empty error lifts the hold but queues nothing; applyModels has to run for that. A job already
// running is not cancelled here: the worker meets the hold when it looks for the next one.
void ModelQueue::blockDownloads(const Error& err) {
  {
    std::lock_guard l(mu_);
    installErr_ = err ? firstLine(err.message()) : "";
    if (err) {
      jobs_.clear();
      ++checks_;  // a check begun before the hold queues nothing after it
    }
  }
  app_.post();
}

Error ModelQueue::refreshChatModels() {
  if (!links_.refreshChat) return {};
  Error e = links_.refreshChat();
  if (e) app_.log.printf("models: chat refresh: %v", e);
  return e;
}

// The order decides what is shown: a job queued again after a failure reads as "queued", not
// "failed". Two empty strings mean there is nothing to tell.
std::pair<std::string, std::string> ModelQueue::modelJobState(const std::string& id) const {
  std::lock_guard l(mu_);
  if (cur_ && cur_->ID == id) return {"downloading", ""};
  for (auto& j : jobs_)
    if (j.ID == id) return {"queued", ""};
  if (auto it = failed_.find(id); it != failed_.end()) return {"failed", it->second};
  if (auto it = unavailable_.find(id); it != unavailable_.end()) return {"unavailable", it->second};
  return {"", ""};
}

void ModelQueue::clearFailed(const std::string& id) {
  std::lock_guard l(mu_);
  failed_.erase(id);
}

size_t ModelQueue::queuedCount() const {
  std::lock_guard l(mu_);
  // The job being downloaded has left jobs_ and is not counted.
  return jobs_.size();
}

bool ModelQueue::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // True at once when no worker runs, false when the limit passes first.
  return idle_.wait_for(l, limit, [this] { return !running_; });
}

Error ModelQueue::ensureImage3D(const Image3D& m, InstallState* st) {
  auto files = m.allFiles();
  size_t n = files.size();
  for (size_t i = 0; i < n; ++i) {
    auto safe = files_.comfyTarget(files[i].Dest);
    if (safe.err) return safe.err;
    fs::path target = safe.value;
    if (pathReached(target)) continue;  // a link that leads nowhere goes to the download, which says why
    // Unlike ensureFilesCtx, a missing address ends the step: the remaining files are not tried.
    if (files[i].URL.empty()) return errorf(T("у файла %s нет адреса для скачивания"), files[i].Dest);
    // Numbered over the whole set, files already present included: if just the second of three is
    // missing, it shows (2/3).
    std::string name = n == 1 ? m.Name : format("%s (%d/%d)", m.Name, i + 1, n);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    auto unlock = files_.lockFile(target);
    auto conf = app_.config();
    CancelToken never;
    Error e = downloadPlacing(
        never, files[i].URL, target, dlToken(files[i].URL, conf->get(settings::CivitaiToken), conf->get(settings::HfToken)),
        [&](int64_t done, int64_t total) { progress_.dlUpdate(name, done, total); }, dl_,
        [&](const fs::path& whole) { groups_.recordPlaced(st, files[i].Dest, target, whole); });
    progress_.dlEnd();
    unlock();
    if (e) return e;
    // Reached for fetched files alone, which matches the plan setupModels makes from the files not
    // yet there.
    progress_.fileDone();
  }
  return {};
}


}  // namespace tavro
