// The state document the web application polls, and the queue route beside it.
#include <algorithm>
#include <memory>
#include <mutex>

#include "chat/chatstart.hpp"
#include "core/update_handover.hpp"
#include "core/version.hpp"
#include "core/catalog.hpp"
#include "hardware/hardware.hpp"
#include "hardware/tune.hpp"
#include "chat/records.hpp"
#include "models/files.hpp"
#include "panel/applied.hpp"
#include "panel/panel.hpp"
#include "services/chatadmin.hpp"
#include "services/cmdlines.hpp"
#include "services/service.hpp"
#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

const char* phaseName(Phase p) {
  switch (p) {
    case phaseBusy: return "busy";
    case phaseRunning: return "running";
    case phaseError: return "error";
    default: return "stopped";
  }
}

// Whose words a caller may read: every user's for administrators and the local user, else her own only (by the
// chat's user id; a job or an item without one is nobody's).
struct viewer {
  bool all = false;
  std::string uid;
  bool sees(const std::string& owner) const { return all || (!uid.empty() && owner == uid); }
};

ojson queueJSON(const std::vector<QueueJob>& jobs, const viewer& v) {
  if (jobs.empty()) return nullptr;
  ojson out = ojson::array();
  for (const QueueJob& j : jobs) {
    bool whole = v.sees(j.Uid);
    // another user's job keeps its id (a place to move one's own job to), never its words or owner
    ojson row{{"id", j.ID}};
    if (whole) row["who"] = j.Who;
    row["what"] = whole ? j.What : T("задание другого пользователя");
    row["running"] = j.Running;
    row["waited_s"] = j.WaitedS;
    row["running_s"] = j.RunningS;
    row["eta_s"] = j.EtaS;
    row["left_s"] = j.LeftS;
    row["starts_in_s"] = j.StartsInS;
    if (whole && !j.Uid.empty()) row["uid"] = j.Uid;  // for the page's cancel button
    out.push_back(std::move(row));
  }
  return out;
}

ojson activityJSON(const std::vector<Activity>& items, const viewer& v) {
  if (items.empty()) return nullptr;
  ojson out = ojson::array();
  for (const Activity& a : items) {
    bool whole = v.sees(a.Uid);
    ojson row{{"kind", a.Kind}, {"what", a.What}};
    if (whole) row["who"] = a.Who;
    if (whole && !a.Said.empty()) row["said"] = a.Said;
    row["since"] = a.Since;
    out.push_back(std::move(row));
  }
  return out;
}

// The catalog for the tuning, read again only when one of its two files or the interface language
// changes: its names are read in that language.
Catalog stateCatalog(App& app, const std::function<Catalog()>& source) {
  static std::mutex mu;
  static std::pair<FileStamp, FileStamp> lastStamps;
  static const App* lastApp = nullptr;
  static fs::path lastFile;
  static std::string lastLang;
  static std::shared_ptr<const Catalog> last;
  auto stamps = std::pair{fileStamp(app.p.Catalog), fileStamp(app.p.Catalog.parent_path() / "custom_models.json")};
  std::string lang = uiLang();
  {
    std::lock_guard l(mu);
    if (last && lastApp == &app && lastFile == app.p.Catalog && lastStamps == stamps && lastLang == lang) return *last;
  }
  auto cat = std::make_shared<const Catalog>(source ? source() : loadCatalog(app.p, app.log));
  std::lock_guard l(mu);
  lastApp = &app, lastFile = app.p.Catalog, lastStamps = stamps, lastLang = lang, last = cat;
  return *cat;
}

}  // namespace

ojson Panel::stateDocument(const access& a, const std::string& uid) {
  App& app = env.app;
  const StudioParts& parts = env.parts;
  Snapshot snap = app.snapshot();
  Live live = parts.live ? parts.live->snapshot() : Live{};
  auto cfg = app.config();
  CardInfo card = parts.card ? parts.card->snapshot() : CardInfo{};
  ServiceStates states = serviceStates(app);
  Endpoints at = app.endpoints();  // a port the check moved is where the service answers
  bool seen = a.local || !a.role.empty();

  // the sampler read nothing (nvidia-smi failing): the card is still the detected one, its memory
  // in use unknown (null), never shown as 0
  bool unread = live.GPU.empty() && live.VramTotal == 0 && !card.vendor.empty();
  std::string shown = card.name.rfind("NVIDIA ", 0) == 0 ? card.name.substr(7) : card.name;
  ojson gpu{{"name", unread ? shown : live.GPU},
            {"util", live.GPUUtil},
            {"vram_used", unread ? ojson(nullptr) : ojson(live.VramUsed)},
            {"vram_total", unread ? card.vram : live.VramTotal},
            {"temp", live.GPUTemp},
            {"power", live.GPUPower},
            {"driver", live.Driver},
            {"vendor", card.vendor == "amd" ? "amd" : "nvidia"}};

  bool chatUp = false;
  ojson services = ojson::array();
  for (auto& [name, running] : states) {
    ojson s{{"name", name}, {"running", running}};
    if (name == "ollama") {
      s["url"] = at.ollama.base();
      s["loaded"] = live.Loaded.empty() ? ojson(nullptr) : ojson(live.Loaded);
      s["tps"] = live.LLMGen;
      s["prompt_tps"] = live.LLMPrompt;
      s["generating"] = live.LLMActive;
    } else if (name == "comfyui") {
      s["url"] = at.comfyui.base();
      s["running_jobs"] = live.QueueRunning;
      s["pending_jobs"] = live.QueuePending;
    } else if (name == "openwebui") {
      s["url"] = at.openwebui.base();
      chatUp = running;
    }
    services.push_back(std::move(s));
  }

  Catalog cat = stateCatalog(app, env.settings.catalog);
  Tuning tune = tuning(*cfg, card, live.RAMTotal, cat);
  Verdict verdict = hardwareVerdict(card.vram, live.RAMTotal);
  // no card is not a card that meets the minimum
  if (card.vendor.empty() && !card.missing.empty()) verdict = {card.missing, false};
  std::string local = parts.localModel ? parts.localModel(*cfg) : "";
  std::vector<appliedGroup> summary = applied({cfg.get(), tune, card, app.p.Catalog, local, lastChatStart().preset});
  // what the last provisioning run left alone: the owner's own edits and records of other accounts,
  // told to those who may read every account's records
  if (auto notes = a.local || a.admin() ? chatRecordNotes(app.p) : decltype(chatRecordNotes(app.p)){}; !notes.empty()) {
    appliedGroup held{T("Чат: что студия не перезаписывает"), {}};
    for (auto& [what, which] : notes) held.items.push_back({what, which, ""});
    summary.push_back(std::move(held));
  }
  if (auto notes = a.local || a.admin() ? chatReplacedNotes(app.p) : decltype(chatReplacedNotes(app.p)){}; !notes.empty()) {
    appliedGroup replaced{T("Чат: значения владельца, заменённые настройками студии"), {}};
    for (auto& [what, which] : notes) replaced.items.push_back({what, which, T("её значение сохранено в data/chat_records.json")});
    summary.push_back(std::move(replaced));
  }

  ojson doc{{"name", "Tavro Studio"},
            {"version", app.version()},
            {"lang", uiLang()},
            {"phase", phaseName(snap.phase)},
            {"step", snap.step},
            {"error", snap.phase == phaseError ? validUtf8(errorLine(snap.errMsg)) : ""},
            {"gpu", std::move(gpu)},
            {"cpu", live.CPU},
            {"ram_used", live.RAMUsed},
            {"ram_total", live.RAMTotal},
            {"services", std::move(services)}};
  viewer v{a.local || a.admin(), uid};
  doc["queue"] = seen ? queueJSON(live.Jobs, v) : ojson(nullptr);
  doc["activity"] = seen ? activityJSON(readActivity(app.p.Data, unixNow(*app.clock), chatUp), v) : ojson(nullptr);
  doc["applied"] = appliedJSON(summary);
  doc["role"] = a.role;
  doc["admin"] = a.admin();
  doc["local"] = a.local;
  // a folder's path names its owner and her disks: for those who may act on it, as the notes below
  if (a.local || a.admin())
    if (std::string gone = modelsDiskAbsent(app.p, *cfg); !gone.empty()) doc["models_disk_absent"] = gone;
  doc["chat_password_kept"] = a.admin() && chatPasswordKept(app.p, *cfg);
  // the chat runs without its Redis then; turning sign-in on would end the start there
  if (!cfg->get(settings::WebuiAuth) && !redisInstalled()) doc["signin_needs_redis"] = true;
  doc["tuning"] = tune.Description;
  doc["hardware"] = verdict.text;
  doc["hardware_ok"] = verdict.ok;
  if (std::string gone = bindFallback(); !gone.empty()) doc["bind_fallback"] = gone;
  doc["lan"] = cfg->get(settings::BindHost) == "0.0.0.0";
  doc["lan_url"] = lanURL(*cfg);
  doc["panel_url"] = panelURL(*cfg);
  webJob job = jobs.currentJob();
  doc["job"] = ojson{{"name", job.name}, {"text", job.text}, {"running", job.running}};
  doc["welcome"] = a.admin() && cfg->get(settings::Welcome) == "pending";
  Updates& up = env.updates ? *env.updates : noUpdates();
  if (auto rel = up.pendingUpdate(app.version())) doc["update"] = *rel;
  // an update not installed, while the version it was to bring is still ahead of this one
  if (a.local || a.admin())
    if (auto failed = readUpdateFailure(app.p); failed && versionLess(app.version(), failed->version))
      doc["update_failed"] = ojson{{"version", failed->version}, {"error", validUtf8(failed->error)}};
  if (parts.downloads) {
    DLState dl = parts.downloads->dlInfo();
    if (dl.Active) {
      ojson d{{"name", dl.Name}, {"done", dl.Done}, {"total", std::max<int64_t>(dl.Total, 0)},
              {"install", dl.Install}, {"eta", dl.ETA()}};
      auto [finished, planned] = parts.downloads->dlFiles();
      if (planned > 1) {
        d["file"] = std::min(planned, finished + 1);
        d["files"] = planned;
      }
      size_t queued = parts.queuedCount ? parts.queuedCount() : 0;
      if (queued > 0) d["queued"] = queued;
      doc["download"] = std::move(d);
    }
  }
  if (parts.gamePause)
    if (gpuPauseState p = parts.gamePause->snapshot(); p.Paused) doc["pause"] = p.App;
  doc["gpu_pause_on"] = cfg->get(settings::GpuPause);
  if (cfg->get(settings::Learning)) {
    learnStats l = parts.learning ? parts.learning->info() : learnStats{};
    doc["learn"] = ojson{{"memories", l.Memories},
                         {"results", l.Results},
                         {"files", l.KBFiles},
                         {"bytes", l.MemBytes + l.JournalBytes + l.KBBytes}};
  }
  return doc;
}

void Panel::panelState(const PanelRequest& r, Response& w) {
  access a = who(r);
  // a chat user's own rows are told by her id; administrators and the local user see all without asking
  std::string uid;
  if (!a.local && !a.admin() && !a.role.empty())
    if (auto user = chatUser(r)) uid = user->first;
  panelJSON(w, stateDocument(a, uid));
}

// A change of the generation queue; a member missing or of another kind is the empty text.
struct queueEdit {
  std::string op, id, before;
};

static auto fieldsOf(JsonOf<queueEdit>) {
  return std::tuple{jfield("op", &queueEdit::op), jfield("id", &queueEdit::id), jfield("before", &queueEdit::before)};
}

void Panel::panelQueue(const PanelRequest& r, Response& w) {
  if (r.msg.method() != http::verb::post) {
    panelErr(w, 405, "POST");
    return;
  }
  access a = who(r);
  if (a.role.empty()) {
    refuseCaller(w, a, 401, T("войдите в чат"));
    return;
  }
  json body;
  queueEdit in;
  if (!readJSON(r, body)) in = jrecord<queueEdit>(body, Keys::anyCase);
  const std::string &op = in.op, &id = in.id, &before = in.before;
  if ((op != "cancel" && op != "move") || id.empty()) {
    panelErr(w, 400, "op, id");
    return;
  }
  if (!a.admin() && !a.local) {  // cancelling or moving a job that is not one's own is for administrators
    // rights go by the chat's user id; a job from a list without ids falls back to the name
    auto user = chatUser(r);
    bool mine = false;
    if (user) {
      std::string name = user->second.empty() || user->second == "User" ? T("гость") : user->second;
      bool chatUp = false;
      for (auto& [n, running] : serviceStates(env.app))
        if (n == "openwebui") chatUp = running;
      std::vector<QueueJob> jobs = readQueue(env.app.p.Data, unixNow(*env.app.clock), chatUp);
      auto hers = [&](const QueueJob& j) {
        return j.Uid.empty() ? j.Who == name : !user->first.empty() && j.Uid == user->first;
      };
      for (const QueueJob& j : jobs)
        if (j.ID == id) mine = hers(j);
      // moving her own job ahead pushes back every job it passes: she may pass only her own
      if (mine && op == "move" && !before.empty()) {
        auto from = std::find_if(jobs.begin(), jobs.end(), [&](const QueueJob& j) { return j.ID == id; });
        auto to = std::find_if(jobs.begin(), jobs.end(), [&](const QueueJob& j) { return j.ID == before; });
        if (to < from && std::any_of(to, from, [&](const QueueJob& j) { return !hers(j); })) mine = false;
      }
    }
    if (!mine) {
      panelErr(w, 403, T("нужны права администратора"));
      return;
    }
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(env.app.clock->now().time_since_epoch()).count();
  if (Error e = queueCommand(env.app.p.Data, ns, op, id, before)) {
    env.app.log.printf("queue: %v", e);
    panelErr(w, 500, e.message());
    return;
  }
  env.app.log.printf("queue: %s %s %s", op, id, before);
  panelJSON(w, json{{"ok", true}});
}

}  // namespace tavro
