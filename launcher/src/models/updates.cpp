// Ollama pulls, the start's pull of local models, and the update checks of model files.
#include <algorithm>
#include <optional>

#include "models/updates.hpp"
#include "models/records.hpp"
#include "services/service.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

using namespace std::chrono_literals;

PullResult pullProgress(const CancelToken& cancel, const std::string& base, const std::string& tag,
                        const std::function<void(int64_t, int64_t)>& progress, HttpClient& http, Clock& clock) {
  constexpr size_t maxLine = 1 << 20;
  HttpRequest r;
  r.method = "POST";
  r.url = base + "/api/pull";
  r.headers["Content-Type"] = "application/json";
  r.body = dumpJSON(json{{"model", tag}, {"stream", true}}, -1);
  r.timeout = 0ms;  // as long as Ollama streams
  // a cancel must end the pull even while Ollama says nothing, and a silent Ollama must not hold the queue forever
  r.keepGoing = [&] { return !cancel.cancelled(); };
  r.idleLimit = pullIdleLimit;
  PullResult out;
  std::string pending, failure, raw;
  std::map<std::string, std::pair<int64_t, int64_t>> layers;
  bool reported = false, tooLong = false;
  auto last = clock.steady();
  auto handle = [&](const std::string& line) {
    if (raw.size() < 300) raw += line;
    auto j = parseJSON(line);
    if (j.err || !j.value.is_object()) return true;
    if (std::string e = jstr(j.value, "error"); !e.empty()) {
      failure = e;
      return false;
    }
    int64_t total = jint(j.value, "total"), completed = jint(j.value, "completed");
    if (total <= 0) return true;
    if (completed < total) out.transferred = true;
    layers[jstr(j.value, "digest")] = {completed, total};
    auto now = clock.steady();
    if (progress && (!reported || now - last > 1s)) {
      // the totals are Ollama's numbers: a sum near the limit holds there instead of wrapping
      int64_t d = 0, t = 0;
      for (auto& [k, v] : layers) d = saturatingAdd(d, v.first), t = saturatingAdd(t, v.second);
      progress(d, t);
      reported = true;
      last = now;
    }
    return true;
  };
  r.onData = [&](std::string_view chunk) {
    if (cancel.cancelled()) return false;
    pending.append(chunk);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!handle(line)) return false;
    }
    if (pending.size() > maxLine) {
      tooLong = true;
      return false;
    }
    return true;
  };
  auto resp = http.send(r);
  if (!failure.empty()) out.err = Error::make(failure);
  else if (cancel.cancelled()) out.err = errCancelled();
  else if (tooLong) out.err = Error::make("ollama pull: a progress line longer than 1 MiB");
  else if (resp.err) out.err = resp.err;
  else {
    if (!pending.empty() && !handle(pending)) out.err = Error::make(failure);
    // an answer of 400 or more is a failure even when its body held no error line
    if (!out.err && resp.value.status >= 400) {
      std::string text = raw;
      out.err = errorf("POST /api/pull: %d %s", resp.value.status, text.substr(0, 300));
    }
  }
  if (out.err) out.transferred = false;
  return out;
}

RemoteTag remoteETag(const std::string& url, const std::string& token, HttpClient& http) {
  HttpRequest r;
  r.method = "HEAD";
  r.url = url;
  r.timeout = 30s;
  r.followRedirects = false;
  r.headers["User-Agent"] = "Tavro-Studio";
  if (!token.empty()) r.headers["Authorization"] = "Bearer " + token;
  RemoteTag out;
  auto resp = http.send(r);
  if (resp.err) {
    out.err = resp.err;
    return out;
  }
  auto header = [&](const std::string& k) {
    for (auto& [name, v] : resp.value.headers)
      if (equalsNoCase(name, k)) return v;
    return std::string();
  };
  if (resp.value.status >= 400) {
    out.err = errorf("%d %s", resp.value.status, httpReason(resp.value.status));
    return out;
  }
  std::string tag = header("x-linked-etag");
  if (tag.empty()) tag = header("etag");
  while (!tag.empty() && tag.front() == '"') tag.erase(0, 1);
  while (!tag.empty() && tag.back() == '"') tag.pop_back();
  out.etag = tag;
  out.size = sizeHeader(header("x-linked-size"));
  if (out.size <= 0) out.size = sizeHeader(header("content-length"));
  return out;
}

Error ModelUpdates::PullOllamaModels() {
  auto m = loadManifest(app_.p);
  if (m.err) return m.err;
  auto conf = app_.config();
  std::string prof = catalogs_.profile(*conf), local = catalogs_.localModel(*conf);
  std::vector<std::string> tags;
  for (auto& e : m.value.Ollama)
    if (std::find(e.Profiles.begin(), e.Profiles.end(), prof) != e.Profiles.end()) tags.push_back(e.Tag);
  if (!local.empty()) tags.push_back(local);
  std::string base = app_.endpoints().ollama.base();
  auto have = ollamaTags(http_, base);
  Catalog cat = catalogs_.catalog();
  CancelToken never;
  std::string v = app_.version();
  // Only what this pull fetched is the studio's: a model Ollama already had may be the user's own
  // (made with "ollama create", or pulled by hand), which pruning must never reach.
  for (auto& tag : tags) {
    if (ollamaListed(have.value, tag)) continue;
    have.value.push_back(tag);  // a tag listed twice is pulled once
    const CatalogLLM* c = cat.LLMByTag(tag);
    std::string name = "LLM " + (c ? c->Name : tag);
    PullResult r = pullProgress(
        never, base, tag,
        [&](int64_t done, int64_t total) {
          progress_.dlUpdate(name, done, total);
          if (total > 0) app_.setStep(format("%s %d%%", name, wholePercent(done, total)));
        },
        http_, *app_.clock);
    progress_.dlEnd();
    if (r.err) return errorf("ollama pull %s: %w", tag, r.err);
    // without Ollama's list a pull that had nothing to fetch found the model there already
    if (have.err && !r.transferred) continue;
    // recorded as it completes: a later pull's failure must not leave it the user's for good
    if (Error e = updateState(app_.p, [&](InstallState& s) { recordOllama(s, tag, v); })) return e;
  }
  InstallState st = loadInstallState(app_.p);
  std::vector<std::string> gone = groups_.pruneOllamaModels(st);
  return updateState(app_.p, [&](InstallState& s) {
    for (auto& t : gone) s.m.erase("ollama:" + t);
  });
}

Result<std::string> ModelUpdates::UpdateOllama(const std::function<void(const std::string&)>& report,
                                         const CancelToken* cancel) {
  if (!serviceRunning(app_, 0)) return {{}, Error::make(T("Ollama не запущена — сначала «Запустить»"))};
  std::string base = app_.endpoints().ollama.base();
  auto listed = ollamaTags(http_, base);
  // without Ollama's list nothing was checked: that is no "up to date"
  if (listed.err) return {{}, errorf(T("не удалось получить список моделей Ollama: %w"), listed.err)};
  const std::vector<std::string> all = listed.value;
  std::vector<std::string> names = std::move(listed.value), theirs;
  // only what the studio pulled: a model made here under a registry's name (ollama create) would
  // be replaced by the registry's
  InstallState st = loadInstallState(app_.p);
  std::erase_if(names, [&](const std::string& n) {
    bool ours = recordedOllama(st, n);
    if (!ours) theirs.push_back(n);
    return !ours;
  });
  std::string local = catalogs_.localModel(*app_.config());
  // a local model Ollama lacks is fetched here, so it is the studio's as the start's pull would record it
  bool fetchLocal = !local.empty() && !ollamaListed(all, local);
  if (fetchLocal) names.push_back(local);
  std::vector<std::string> updated, failed;
  CancelToken never;
  const CancelToken& stop = cancel ? *cancel : never;
  for (auto& n : names) {
    PullResult r = pullProgress(
        stop, base, n,
        [&](int64_t done, int64_t total) {
          progress_.dlUpdate("LLM " + n, done, total);
          if (report && total > 0) report(format("%s: %d%%", n, wholePercent(done, total)));
        },
        http_, *app_.clock);
    progress_.dlEnd();
    if (r.err && stop.cancelled()) return {{}, errorf("%s: %w", n, r.err)};
    // a model that cannot be pulled (one the user made has no source) must not hold back the others
    if (r.err) failed.push_back(n + ": " + r.err.message());
    else if (r.transferred) updated.push_back(n);
    if (!r.err && fetchLocal && n == local) {
      std::string v = app_.version();
      if (Error e = updateState(app_.p, [&](InstallState& s) { recordOllama(s, n, v); }))
        app_.log.printf("update: %v", e);
    }
  }
  auto join = [](const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (auto& x : v) out += (out.empty() ? "" : sep) + x;
    return out;
  };
  if (!failed.empty() && failed.size() == names.size())
    return {{}, errorf(T("не удалось обновить ни одной модели: %s"), join(failed, "; "))};
  std::string msg;
  if (!updated.empty()) msg = T("Обновлено: ") + join(updated, ", ");
  else if (failed.empty()) msg = format(T("Всё актуально (проверено моделей: %d)"), names.size());
  else msg = format(T("Обновлений нет (проверено моделей: %d)"), names.size() - failed.size());
  if (!failed.empty()) msg += ". " + T("Не удалось обновить: ") + join(failed, "; ");
  if (!theirs.empty()) msg += ". " + T("Не тронуты модели, которые скачала не студия: ") + join(theirs, ", ");
  return {msg, {}};
}

Result<std::string> ModelUpdates::UpdateComfyModels(const std::function<void(const std::string&)>& report,
                                              const CancelToken* cancel) {
  auto m = loadManifest(app_.p);
  if (m.err) return {{}, m.err};
  InstallState st = loadInstallState(app_.p);
  std::map<std::string, std::string> changes;
  auto conf = app_.config();
  std::string prof = catalogs_.profile(*conf);
  std::vector<std::string> updated, unchecked, users, absent;
  size_t checked = 0;  // entries compared with the hub's version
  for (auto& e : m.value.ComfyUI) {
    if (std::find(e.Profiles.begin(), e.Profiles.end(), prof) == e.Profiles.end()) continue;
    fs::path path = files_.comfyModelPath(e.Dest);
    std::optional<FileIdentity> now = identityAt(path);
    if (!now) {  // missing files are the setup step's to fetch; nothing of theirs was compared
      absent.push_back(e.Name);
      continue;
    }
    // only the very file the studio placed is its to replace, and only where it may write (a
    // folder link of the user's may lead into a read-only folder): any other is the user's
    Placed at = placedState(st, e.Dest, path);
    if (!files_.writableModelPath(path) || at == Placed::None || at == Placed::Changed) {
      users.push_back(e.Dest);
      continue;
    }
    if (report) report(T("проверяю ") + e.Name);
    std::string token = dlToken(e.URL, conf->get(settings::CivitaiToken), conf->get(settings::HfToken));
    RemoteTag r = remoteETag(e.URL, token, http_);
    if (r.err) {
      unchecked.push_back(e.Name + ": " + r.err.message());
      continue;
    }
    std::error_code ec;
    std::string recorded = st.get("etag:" + e.Dest);
    bool sameSize = r.size > 0 && r.size == now->size;
    if (at == Placed::Unknown) {
      // recorded before files had their identity: the studio's only while it is evidently the
      // hub's file, and from now on known by what it is
      if (!sameSize) {
        users.push_back(e.Dest);
        continue;
      }
      changes["model:" + e.Dest] = withIdentity(readRecord(st.get("model:" + e.Dest)).value, *now);
    }
    if (r.etag.empty()) {
      // without a version only the size compares; without either, nothing was
      if (sameSize) ++checked;
      else unchecked.push_back(e.Name + ": " + T("сервер не сообщил версию файла (ETag)"));
      continue;
    }
    if (recorded.empty() && (r.size <= 0 || sameSize)) {
      changes["etag:" + e.Dest] = r.etag;
      ++checked;
      continue;
    }
    if (r.etag == recorded) {
      ++checked;
      continue;
    }
    fs::path staged = path.string() + ".new";
    std::string waiting = readRecord(st.get("pending:" + e.Dest)).value;
    if (!waiting.empty() && waiting != r.etag) {
      // an older staged version would be taken for this one: fetch the newest afresh. A staged
      // file without an entry is kept: the download leaves it alone and this check records it.
      fs::remove(staged, ec);
      for (const fs::path& side : partialFiles(staged)) fs::remove(side, ec);
    }
    CancelToken never;
    const CancelToken& stop = cancel ? *cancel : never;
    Error err = downloadCtx(
        stop, e.URL, staged, token,
        [&](int64_t done, int64_t total) {
          progress_.dlUpdate(e.Name, done, total);
          if (report && total > 0) report(format("%s %d%%", e.Name, wholePercent(done, total)));
        },
        dl_);
    progress_.dlEnd();
    if (err) {
      unchecked.push_back(e.Name + ": " + err.message());
      continue;
    }
    changes["pending:" + e.Dest] = r.etag;
    updated.push_back(e.Name);
    ++checked;
  }
  Error saved;
  if (!changes.empty())
    saved = updateState(app_.p, [&](InstallState& s) {
      for (auto& [k, v] : changes) s.m[k] = v;
    });
  // unrecorded, the staged files would never be swapped in: say so instead of "will apply"
  if (saved && !updated.empty())
    return {{}, errorf(T("новые версии скачаны, но не записаны в состояние установки и не применятся: %w"), saved)};
  if (saved) return {{}, errorf(T("версии моделей не записаны в состояние установки: %w"), saved)};
  auto join = [](const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (auto& x : v) out += (out.empty() ? "" : sep) + x;
    return out;
  };
  // a check that reached no entry (the hub out of reach) checked nothing: no success
  if (!unchecked.empty() && checked == 0)
    return {{}, errorf(T("не удалось проверить ни одной модели: %s"), join(unchecked, "; "))};
  std::string msg;
  if (!updated.empty()) msg = T("Скачаны новые версии: ") + join(updated, ", ") + T(". Применятся при перезапуске");
  else if (checked > 0 && unchecked.empty() && users.empty() && absent.empty()) msg = T("Модели картинок и 3D актуальны");
  else msg = format(T("Проверено моделей: %d, новых версий нет"), checked);
  if (!unchecked.empty()) msg += ". " + T("Не проверено: ") + join(unchecked, "; ");
  if (!users.empty()) msg += ". " + T("Оставлены как файлы пользователя: ") + join(users, ", ");
  if (!absent.empty()) msg += ". " + T("Не установлены (скачаются при запуске): ") + join(absent, ", ");
  return {msg, {}};
}

void ModelUpdates::applyPendingModels(InstallState& st) {
  std::map<std::string, std::optional<std::string>> done;  // key -> new value, none: removed
  std::vector<std::pair<std::string, std::string>> pending;
  for (auto& [k, v] : st.m)
    if (k.rfind("pending:", 0) == 0) pending.push_back({k.substr(8), v});
  std::string version = app_.version();
  for (auto& entry : pending) {
    const std::string &dest = entry.first, &value = entry.second;
    // the waiting version's ETag, and the staged file's identity once a swap has begun
    Recorded waiting = readRecord(value);
    const std::string& etag = waiting.value;
    fs::path path = files_.comfyModelPath(dest);
    fs::path staged = path.string() + ".new";
    auto swapped = [&](const FileIdentity& id) {
      app_.log.printf("model updated: %s", dest);
      done["etag:" + dest] = etag;
      done["pending:" + dest] = std::nullopt;
      done["model:" + dest] = withIdentity(version, id);  // the file there now, known by what it is
    };
    if (!pathExists(staged)) {
      // a swap cut short after its rename: the file there is the staged one, recorded before it moved
      std::optional<FileIdentity> there = identityAt(path);
      if (waiting.id && there && *there == *waiting.id) {
        swapped(*there);
        continue;
      }
      std::optional<FileIdentity> placed = readRecord(st.get("model:" + dest)).id;
      if (!folderReachable(staged, waiting.id ? waiting.id : placed)) {
        app_.log.printf("update %s: the staged file cannot be reached (its folder is missing or on another disk "
                        "now), tried again later",
                        dest);
        continue;
      }
      done["pending:" + dest] = std::nullopt;
      continue;
    }
    // only over the very file the studio placed, and where it may write: the staged download is
    // the studio's own, removed unless it lies where the studio may not write
    Placed at = placedState(st, dest, path);
    if (at == Placed::Unreachable) {
      app_.log.printf("update %s: the installed file cannot be reached, tried again later", dest);
      continue;
    }
    bool mayWrite = files_.writableModelPath(path) && files_.writableModelPath(staged);
    std::optional<FileIdentity> stagedId = identityAt(staged);
    if (!mayWrite || !stagedId || (at != Placed::Ours && at != Placed::Gone)) {
      app_.log.printf("update %s: left as the user's file", dest);
      std::error_code rm;
      if (mayWrite) fs::remove(staged, rm);
      done["pending:" + dest] = std::nullopt;
      continue;
    }
    // a rename keeps the file's identity: recorded first, a swap cut short after its rename
    // still finds the file there the studio's
    std::string begun = withIdentity(etag, *stagedId);
    if (begun != value) {
      if (Error e = updateState(app_.p, [&](InstallState& s) { s.m["pending:" + dest] = begun; })) {
        app_.log.printf("update %s: %v", dest, e);
        continue;
      }
      st.m["pending:" + dest] = begun;
    }
    std::error_code ec;
    fs::rename(staged, path, ec);
    if (ec) {
      std::error_code rm;
      fs::remove(path, rm);
      ec.clear();
      fs::rename(staged, path, ec);
    }
    if (ec) {
      app_.log.printf("update %s: %v", dest, ec.message());
      continue;
    }
    swapped(*stagedId);
  }
  if (done.empty()) return;
  auto apply = [&done](InstallState& s) {
    for (auto& [k, v] : done)
      if (v) s.m[k] = *v;
      else s.m.erase(k);
  };
  apply(st);
  // recorded at once: a later failure of the step saves nothing, and the next check would
  // fetch the swapped file again and call it new
  if (Error e = updateState(app_.p, apply)) app_.log.printf("update: %v", e);
}

}  // namespace tavro
