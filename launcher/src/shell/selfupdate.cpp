#include "shell/selfupdate.hpp"

#include <cctype>

#include "core/gui_interface.hpp"
#include "core/version.hpp"
#include "shell/shell.hpp"
#include "tavro/archive.hpp"
#include "tavro/digest.hpp"
#include "tavro/download.hpp"
#include "tavro/needed_libraries.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/http.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/strings.hpp"

#ifndef TAVRO_UPDATE_URL
#define TAVRO_UPDATE_URL ""
#endif

namespace tavro {

namespace {

constexpr int64_t maxReleaseDocument = 1 << 20;

// Texts alone: one item of another kind makes the entry unreadable.
bool textsOf(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (auto& e : v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// A count of bytes: a whole number, 0 or more.
bool byteCount(const json& v, int64_t& out) {
  if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
  out = v.get<int64_t>();
  return true;
}

}  // namespace

static auto fieldsOf(JsonOf<releaseChanges>) {
  using C = releaseChanges;
  return std::tuple{jfield("version", &C::version), jfield("date", &C::date), jfield("items", &C::items, textsOf)};
}

// All entries or none: one of the wrong shape leaves the list empty, which is never an
// error of the document (so the reader always says it fits).
static bool changesOf(const json& v, std::vector<releaseChanges>& out) {
  if (!v.is_array()) return true;
  std::vector<releaseChanges> list;
  for (auto& e : v) {
    if (!e.is_object() || !jwrongKind<releaseChanges>(e, Keys::anyCase).empty()) return true;
    list.push_back(jrecord<releaseChanges>(e, Keys::anyCase));
  }
  out = std::move(list);
  return true;
}

static auto fieldsOf(JsonOf<Release>) {
  using R = Release;
  return std::tuple{jfield("version", &R::version), jfield("url", &R::url),
                    jfield("sha256", &R::sha256),   jfield("notes", &R::notes),
                    jfield("size", &R::size, byteCount), jfield("changes", &R::changes, changesOf)};
}

std::string builtInUpdateURL() { return TAVRO_UPDATE_URL; }

Result<Release> parseRelease(const std::string& body) {
  auto parsed = parseJSON(body, peerJSONValues);  // bounded: the document comes from the network
  json j = parsed.ok() ? std::move(parsed.value) : json();
  if (!j.is_object()) return {{}, Error::make(T("latest.json не читается как JSON-объект"))};
  if (std::string bad(jwrongKind<Release>(j, Keys::anyCase)); !bad.empty())
    return {{}, bad == "size" ? Error::make(T("latest.json: поле \"size\" не целое число"))
                              : errorf(T("latest.json: поле %q не текст"), bad)};
  Release r = jrecord<Release>(j, Keys::anyCase);  // its keys read in any case, as they always were
  // the version names the archive's file in data/updates: anything else could lead it out
  if (!r.version.empty() && !isReleaseVersion(r.version))
    return {{}, errorf(T("latest.json: версия %q — не номер версии (числа через точку, в начале может стоять v)"), r.version)};
  return {std::move(r), {}};
}

ojson Release::info(const std::string& running) const {
  ojson list = ojson::array();
  for (auto& c : changes)
    if (versionLess(running, c.version)) list.push_back(ojson{{"version", c.version}, {"date", c.date}, {"items", c.items}});
  return ojson{{"version", version}, {"notes", notes}, {"changes", list}};
}

SelfUpdate::SelfUpdate(App& app, DownloadTracker& progress, SelfUpdateOptions opt)
    : app_(app), progress_(progress), opt_(std::move(opt)) {}

Result<std::optional<Release>> SelfUpdate::checkUpdate() {
  std::string url = app_.config()->text(settings::UpdateUrl);
  if (url.empty()) url = opt_.builtInURL;
  if (url.empty()) return {std::nullopt, Error::make(T("адрес обновлений не задан: укажите UPDATE_URL или соберите программу с TAVRO_UPDATE_URL"))};
  HttpRequest rq;
  rq.url = url;
  rq.headers["Cache-Control"] = "no-cache";
  rq.timeout = opt_.checkTimeout;
  rq.followRedirects = true;
  rq.httpsOnly = true;
  rq.caFile = opt_.caFile;
  // a release document is a few kilobytes: a server that sends more is not kept in memory
  std::string body;
  bool tooLong = false;
  rq.onData = [&](std::string_view part) {
    tooLong = body.size() + part.size() > maxReleaseDocument;
    if (!tooLong) body.append(part);
    return !tooLong;
  };
  auto r = httpDo(rq);
  if (r.err) return {std::nullopt, r.err};
  if (r.value.status != 200) {
    const char* reason = httpReason(r.value.status);
    std::string status = std::to_string(r.value.status) + (*reason ? std::string(" ") + reason : "");
    return {std::nullopt, errorf("%s: %s", url, status)};
  }
  if (tooLong) return {std::nullopt, errorf(T("latest.json больше %d байт"), maxReleaseDocument)};
  auto rel = parseRelease(body);
  if (rel.err) return {std::nullopt, rel.err};
  if (rel.value.version.empty() || rel.value.url.empty() || !versionLess(app_.version(), rel.value.version))
    return {std::nullopt, {}};
  return {rel.value, {}};
}

Result<std::optional<Release>> SelfUpdate::refresh() {
  auto r = checkUpdate();
  if (r.err) {
    app_.log.printf("update check: %v", r.err);
    return r;
  }
  bool changed;
  {
    std::lock_guard l(mu_);
    changed = pending_.has_value() != r.value.has_value() ||
              (pending_ && r.value && pending_->version != r.value->version);
    pending_ = r.value;
  }
  if (changed) {
    if (r.value) {
      app_.log.printf("update available: %s -> %s", app_.version(), r.value->version);
      std::string title = format(T("Доступна версия %s"), r.value->version), text = T("Нажмите, чтобы узнать, что нового");
      App* app = &app_;
      app_.post([app, title, text] {
        if (app->gui && !app->gui->windowVisible()) app->gui->balloon(title, text);
      });
    }
    app_.post();
  }
  return r;
}

std::optional<Release> SelfUpdate::pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

std::optional<ojson> SelfUpdate::pendingUpdate(const std::string& running) {
  auto p = pending();
  if (!p) return std::nullopt;
  return p->info(running);
}

Result<std::optional<ojson>> SelfUpdate::refreshUpdate(const std::string& running) {
  auto r = refresh();
  if (r.err) return {std::nullopt, r.err};
  if (!r.value) return {std::nullopt, {}};
  return {r.value->info(running), {}};
}

void SelfUpdate::updateFromTray() {
  const std::string title = T("Обновление");
  auto r = refresh();
  if (r.err) return showError(app_, title, T("не удалось проверить обновления: ") + r.err.message());
  if (!r.value) return showInfo(app_, title, format(T("Tavro Studio %s — последняя версия"), app_.version()));
  std::string text = format(
      T("Скачать и установить Tavro Studio %s? Программа закроется, обновится и запустится снова. Чаты, модели и настройки сохранятся."),
      r.value->version);
  if (!r.value->notes.empty()) text += "\n\n" + r.value->notes;
  if (confirm(app_, format(T("Доступна версия %s"), r.value->version), text))
    if (Error e = startUpdate()) app_.log.printf("update: %v", e);
}

Error SelfUpdate::startUpdate() {
  auto rel = pending();
  if (!rel) return Error::make(T("Обновлений нет"));
  const std::string title = T("Обновление");
  std::unique_lock busy(app_.busy, std::try_to_lock);
  if (!busy.owns_lock()) {
    std::string text = T("Идёт установка или запуск служб. Обновите студию, когда они закончатся");
    showError(app_, title, text);
    return Error::make(text);
  }
  fs::path dir = app_.p.Root / install_names::updatesDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path archive = dir / ("tavro-studio-" + rel->version + ".zip");
  clearUpdateFailure(app_.p);  // this try is the one the page speaks of now
  app_.setStep(T("скачиваю обновление ") + rel->version);

  auto dropArchive = [&] {
    std::error_code rm;
    fs::remove(archive, rm);
    for (auto& f : partialFiles(archive)) fs::remove(f, rm);
  };
  // a document without a digest is refused before anything is fetched: the bytes could not be trusted
  Error err = rel->sha256.empty() ? checkSHA256(archive, "") : Error{};
  if (!err) {
    dropArchive();  // what an earlier try left is not what this release names
    DownloadOptions o;
    o.clock = app_.clock;
    o.httpsOnly = true;
    o.caFile = opt_.caFile;
    std::string name = "Tavro Studio " + rel->version;
    // the user cannot cancel it; a body longer than the release says is not the release, and is not
    // let fill the disk
    CancelToken pastSize;
    int64_t longer = 0;
    err = downloadCtx(pastSize, rel->url, archive, "",
                      [&](int64_t done, int64_t total) {
                        progress_.dlUpdate(name, done, total);
                        if (rel->size > 0 && std::max(done, total) > rel->size && !longer) {
                          longer = std::max(done, total);
                          pastSize.cancel();
                        }
                      },
                      o);
    progress_.dlEnd();
    if (longer) err = errorf(T("размер архива не совпал: %d байт вместо %d"), longer, rel->size);
  }
  if (!err && rel->size > 0) {
    std::error_code sz;
    auto got = fs::file_size(archive, sz);
    if (sz || static_cast<int64_t>(got) != rel->size)
      err = errorf(T("размер архива не совпал: %d байт вместо %d"), sz ? int64_t(-1) : static_cast<int64_t>(got), rel->size);
  }
  if (!err) err = checkSHA256(archive, rel->sha256);
  bool downloaded = !err;
  // as the installer does: the system packages the new release names are on this machine, or
  // nothing is handed over (a release before the list names none)
  if (!err) {
    auto list = readZipEntry(archive, "config/needed-libraries.txt", 1 << 20);
    if (list.err) err = list.err;
    else if (list.value)
      if (std::string missing = missingLibraries(parseNeededLibraries(*list.value), libraryPresent); !missing.empty())
        err = Error::make(missing);
  }
  if (err) {
    dropArchive();
    app_.log.printf("update %s: %v", rel->version, err);
    // said on the Status page too: without the desktop a box reaches only the log
    if (Error w = noteUpdateFailure(app_.p, {rel->version, err.message()})) app_.log.printf("update failure record: %v", w);
    showError(app_, downloaded ? T("Обновление не установлено") : T("Не удалось скачать обновление"), err.message());
    app_.setStep("");
    return err;
  }

  std::string program = opt_.program.empty() ? platform::selfExe() : opt_.program;
  // written before the updater starts: a start that finds it finishes the update
  if (Error e = writeUpdateMarker(app_.p, {archive.string(), lower(rel->sha256), 1, rel->version})) app_.log.printf("update marker: %v", e);
  DetachedStart start = opt_.start ? opt_.start : DetachedStart([](const std::vector<std::string>& argv, const std::string& wd) {
    return platform::startDetached(argv, wd);
  });
  auto pid = startUpdater(app_.p, program, archive, app_.selfPid, start);
  if (pid.err) {
    std::error_code rm;
    fs::remove(updateMarkerPath(app_.p), rm);
    (void)noteUpdateFailure(app_.p, {rel->version, pid.err.message()});
    app_.setStep("");
    showError(app_, title, pid.err.message());
    return pid.err;
  }
  app_.log.printf("update %s: handing over to the updater (pid %d)", rel->version, pid.value);
  app_.setPhase(phaseBusy, T("обновляюсь до ") + rel->version);
  App* app = &app_;
  app_.post([app] {
    if (app->gui) app->gui->exit();
  });
  return {};
}

std::unique_ptr<Updates> newUpdates(App& app, DownloadTracker& progress) {
  SelfUpdateOptions o;
  o.builtInURL = builtInUpdateURL();
  o.program = platform::selfExe();
  return std::make_unique<SelfUpdate>(app, progress, std::move(o));
}

void updateLoop(App& app, Updates& updates) {
  do {
    (void)updates.refreshUpdate(app.version());
  } while (app.pause(std::chrono::hours(1)));
}

}  // namespace tavro
