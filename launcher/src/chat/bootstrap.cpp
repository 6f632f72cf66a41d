#include "chat/bootstrap.hpp"

#include <charconv>
#include <system_error>
#include <optional>

#include "chat/chatstart.hpp"
#include "chat/knowledge.hpp"
#include "chat/printers.hpp"
#include "chat/providers.hpp"
#include "chat/records.hpp"
#include "chat/system_prompt.hpp"
#include "chat/writes.hpp"
#include "services/clients.hpp"
#include "core/catalog.hpp"
#include "hardware/tune.hpp"
#include "services/chatadmin.hpp"
#include "services/cmdlines.hpp"
#include "services/webui_env.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

const char* const filterId = "tavro_gpu_wait";

// A tool this build does not ship yet is left out; any other read failure ends the run.
bool missingTool(const fs::path& file) {
  std::error_code ec;
  return !fs::exists(file, ec) && !ec;
}

std::string lang() { return uiLang() == "en" ? "en" : "ru"; }

json heldAt(const json& held, const json::json_pointer& at) { return held.contains(at) ? held.at(at) : json(); }

// Where the models text stands in the system prompt's studio form: the part the studio keeps apart from hers.
const std::string modelsMark = "\x01models\x01";

std::string replaceFirst(const std::string& text, const std::string& what, const std::string& with) {
  size_t at = what.empty() ? std::string::npos : text.find(what);
  return at == std::string::npos ? text : text.substr(0, at) + with + text.substr(at + what.size());
}

// Which change of the studio's value goes into a field the owner holds (records.hpp FieldRule): the base
// model, memory and thinking are settings of the studio's own; the lists take its elements one by one;
// the rest (names, texts, suggestions) moves with the language or the journal, and stays hers.
FieldRule presetRule(const std::string& path) {
  for (const char* p : {"/base_model_id", "/meta/capabilities/memory", "/params/think"})
    if (path == p) return FieldRule::setting;
  for (const char* p : {"/meta/toolIds", "/meta/filterIds", "/meta/knowledge", "/meta/defaultFeatureIds"})
    if (path == p) return FieldRule::elements;
  return FieldRule::kept;
}

json pluginRecord(const std::string& id, const std::string& name, const std::string& content, const std::string& desc) {
  return json{{"id", id},
              {"name", "Tavro Studio" + name},
              {"content", content},
              {"meta", json{{"description", desc}, {"manifest", json::object()}}}};
}

}  // namespace

Bootstrap::Bootstrap(App& app, Models& models, const Card& card, Learning* learning,
                     std::function<std::vector<json>()> suggestions, std::function<json()> printerValves)
    : app_(app),
      models_(models),
      card_(card),
      learning_(learning),
      suggestions_(std::move(suggestions)),
      printerValves_(std::move(printerValves)) {}

Error Bootstrap::bootstrap() {
  std::lock_guard l(chatServerWrites());
  rec_ = ChatRecords::load(app_.p);
  if (rec_.unreadable) {
    app_.log.printf("chat records: unreadable, what the chat holds otherwise than the studio's settings say stays");
    // the run writes the records anew: what the file held (her kept values among it) stays beside them
    auto aside = rec_.setAside(app_.p);
    if (aside.err) app_.log.printf("chat records: %v", aside.err);
    else app_.log.printf("chat records: the unreadable file is kept as %s", aside.value.string());
  }
  json earlier = rec_.doc["report"];
  rec_.doc["report"] = json::object();
  cloudJudged_ = false;
  Error err = run();
  // a run that ended early judged only some records: what the last one found of those it did not reach
  // stays told, and a preset another account holds stays no one's default
  if (err) {
    // what this run wrote it judged the studio's: an earlier run's word on it is stale
    std::set<std::string> presets, reached;
    for (auto& w : written_) {
      presets.insert(w.first);
      reached.insert("preset " + w.first);
    }
    for (auto& t : valvesPut_) reached.insert("tool " + t);
    for (const char* list : {"foreign", "unmade", "blocked"}) rec_.keep(earlier, list, reached);
    if (!cloudJudged_) rec_.keep(earlier, "unchecked", {});
    rec_.keepHeld(earlier, "owner", presets);
    rec_.keepHeld(earlier, "valves", valvesPut_);
    rec_.keepHeld(earlier, "tools", valvesPut_);
  }
  // what went out is recorded even when a later step failed: the next run tells the owner's edits from it
  if (Error e = rec_.save(app_.p)) app_.log.printf("chat records: %v", e);
  return err;
}

bool Bootstrap::studios(const json& held, const std::string& kind, const std::string& id) const {
  return rec_.holds(held, kind, id, me_);
}

void Bootstrap::leftAlone(const std::string& what, const json& held) {
  app_.log.printf("%s: %s, left alone", what, notStudios(held, me_));
  rec_.note(!me_.empty() && jstr(held, "user_id") == me_ ? "unmade" : "foreign", what);
}

void Bootstrap::keepReplaced(const std::string& what, const json& replaced, bool anew) {
  if (!replaced.is_object() || replaced.empty()) return;
  json paths = json::array();
  for (auto& [path, v] : replaced.items()) {
    rec_.keepHers(what, path, v);
    paths.push_back(path);
  }
  std::string named = paths.size() == 1 ? paths[0].get<std::string>() : dumpJSON(paths, -1);
  if (anew) app_.log.printf("%s: the studio's values replaced the %s the chat held (kept in chat_records.json)", what, named);
  else app_.log.printf("%s: the studio's settings replaced the owner's %s (hers is kept in chat_records.json)", what, named);
}

json Bootstrap::ownValves(const std::string& tool, json held, const json& want, json& digests) {
  json hers, replaced;
  bool anew = anew_.count(tool) > 0;
  held = rec_.valvesOut(tool, std::move(held), want, digests, hers, replaced, anew);
  keepReplaced("tool " + tool, replaced, anew);
  if (!hers.empty()) {
    app_.log.printf("tool %s: the owner holds the valves %s", tool, dumpJSON(hers, -1));
    rec_.section("report")["valves"][tool] = hers;
  }
  return held;
}

Error Bootstrap::putValves(const apiClient& c, const std::string& tool, const std::string& at, const json& held,
                           const json& want) {
  if (foreignTools_.count(tool)) return {};
  json digests;
  json out = ownValves(tool, held, want, digests);
  if (Error e = c.Do("POST", at + "/valves/update", &out).err) return e;
  rec_.section("valves")[tool] = std::move(digests);
  valvesPut_.insert(tool);
  bindPlugin(c, tool, at);
  return {};
}

void Bootstrap::bindPlugin(const apiClient& c, const std::string& id, const std::string& at) {
  json now;
  if (c.Do("GET", at, nullptr, &now).status == 200) rec_.bind("tool " + id, now);
}

json Bootstrap::pluginFields(const std::string& id, const json& held, json& rec, bool anew) {
  json digests = json::object(), hers = json::array(), replaced = json::object();
  const json* tools = jfind(rec_.doc, "tools");
  const json* recorded = anew || !tools || !tools->is_object() ? nullptr : jfind(*tools, id);
  for (const char* path : {"/name", "/meta/description"}) {
    json::json_pointer at(path);
    json was = heldAt(held, at), scratch;
    FieldWrite f = anew ? FieldWrite{rec.at(at), fieldDigest(rec.at(at))}
                        : writeField(was, rec.at(at), rec_.last(recorded, path, was, rec.at(at), scratch), FieldRule::kept);
    digests[path] = f.last;
    if (anew && !was.is_null() && was != f.value) replaced[path] = was;
    if (!f.hers) continue;
    hers.push_back(path);
    if (!was.is_null()) rec[at] = was;
  }
  keepReplaced("tool " + id, replaced, anew);
  if (!hers.empty()) {
    app_.log.printf("tool %s: the owner holds the fields %s", id, dumpJSON(hers, -1));
    rec_.section("report")["tools"][id] = hers;
  }
  return digests;
}

json Bootstrap::serviceValves(json v) const {
  Endpoints at = app_.endpoints();
  v["comfyui_url"] = at.comfyui.base();
  v["ollama_url"] = at.ollama.base();
  v["queue_file"] = (app_.p.Data / "queue.json").string();
  v["language"] = lang();
  return v;
}

json Bootstrap::commonValves(json v) const {
  auto cfg = app_.config();
  v = serviceValves(std::move(v));
  v["history_dir"] = app_.p.History.string();
  v["learning"] = cfg->get(settings::Learning);
  v["learning_dir"] = (app_.p.Data / "learning").string();
  if (auto t = cfg->get(settings::JobTimeoutS)) v["job_timeout_s"] = *t;
  return v;
}

json Bootstrap::filterValves(json v) const {
  v = serviceValves(std::move(v));
  v["llm_in_ram"] = app_.config()->llmPlacement() == "ram";
  return v;
}

Result<json> Bootstrap::putTool(const apiClient& c, const std::string& id, const fs::path& file,
                                const std::string& name, const std::string& desc) {
  auto content = readFile(file);
  if (content.err) return {json(), content.err};
  json rec = pluginRecord(id, name, content.value, desc);
  std::string at = "/api/v1/tools/id/" + id;
  json held;
  bool exists = c.Do("GET", at, nullptr, &held).status == 200;
  // a tool another account made under the studio's id is hers: neither its code nor its valves are
  // written, and no preset offers it
  if (exists && !me_.empty() && jstr(held, "user_id") != me_) {
    leftAlone("tool " + id, held);
    foreignTools_.insert(id);
    return {json::object(), {}};
  }
  // shared when the studio first makes it; who may use it afterwards is the owner's (an update without
  // grants keeps the ones the chat holds), and one the studio removed comes back with the ones she last set
  const json* lastGrants = jfind(rec_.section("tool grants"), id);
  if (!exists) rec["access_grants"] = lastGrants && lastGrants->is_array() ? *lastGrants : everyUserReads();
  // one the chat holds anew (made again, reset, restored) starts from what it holds: valves included
  bool anew = !exists || rec_.anew("tool " + id, held);
  if (anew) anew_.insert(id);
  json digests = pluginFields(id, held, rec, anew);
  auto r = c.Do("POST", exists ? at + "/update" : "/api/v1/tools/create", &rec);
  if (r.err) return {json(), r.err};
  rec_.section("tools")[id] = std::move(digests);
  // the valves recorded were another record's: a valves write that fails leaves none of them to weigh hers by
  if (anew) rec_.section("valves").erase(id);
  return heldValves(c, at + "/valves");
}

// The filter's "is_active" in an answer, when the answer says it.
static std::optional<bool> activeIn(const json& answer) {
  const json* v = answer.is_object() ? jfind(answer, "is_active") : nullptr;
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string Bootstrap::putGPUWait(const apiClient& c) {
  auto content = readFile(app_.p.GPUWaitFilter);
  if (content.err) {
    app_.log.printf("gpu wait filter: %v", content.err);
    return "";
  }
  std::string at = std::string("/api/v1/functions/id/") + filterId;
  json held, written;
  auto got = c.Do("GET", at, nullptr, &held);
  json rec = pluginRecord(filterId, T(" — активность чата и очередь GPU"), content.value,
                          T("Сразу показывает, что делает чат; ответ локальной модели ждёт, пока GPU закончит "
                            "картинки, видео и 3D"));
  bool exists = got.status == 200;
  bool anew = !exists || rec_.anew(std::string("tool ") + filterId, held);
  if (anew) anew_.insert(filterId);
  json digests = pluginFields(filterId, held, rec, anew);
  auto r = c.Do("POST", exists ? at + "/update" : "/api/v1/functions/create", &rec, &written);
  if (r.err) {
    app_.log.printf("gpu wait filter: %v", r.err);
    return "";
  }
  rec_.section("tools")[filterId] = std::move(digests);
  if (anew) rec_.section("valves").erase(filterId);
  // the state as the server holds it now, when an answer did not say it
  auto readBack = [&](std::optional<bool> said) {
    json now;
    if (!said && !c.Do("GET", at, nullptr, &now).err) said = activeIn(now);
    return said;
  };
  // an update keeps the flag, so the held one counts; a new filter's answer says its own
  std::optional<bool> active = readBack(activeIn(exists ? held : written));
  if (!active) {
    // the toggle flips the flag: with its state unknown it is left alone, and no preset counts on it
    app_.log.printf("gpu wait filter: %s", "the chat server does not say whether it is on");
    return "";
  }
  if (!*active) {
    json toggled;
    if (auto t = c.Do("POST", at + "/toggle", nullptr, &toggled); t.err) {
      app_.log.printf("gpu wait filter: %v", t.err);
      return "";
    }
    active = readBack(activeIn(toggled));
    if (!active) {
      app_.log.printf("gpu wait filter: %s", "the chat server does not say whether it is on after switching it on");
      return "";
    }
    if (!*active) {
      app_.log.printf("gpu wait filter: %s", "it is still off after switching it on");
      return "";
    }
  }
  // the update replaces the whole set: without a good read the user's own valves would be lost
  auto v = heldValves(c, at + "/valves");
  if (v.err) {
    app_.log.printf("gpu wait filter valves: %v", v.err);
    return filterId;
  }
  if (Error u = putValves(c, filterId, at, v.value, filterValves(json::object())))
    app_.log.printf("gpu wait filter valves: %v", u);
  return filterId;
}

bool Bootstrap::modelThinks(const std::string& model) const {
  if (model.empty()) return false;
  apiClient ollama{app_.endpoints().ollama.base(), "", std::chrono::seconds(60), http};
  json body{{"model", model}}, out;
  auto r = ollama.Do("POST", "/api/show", &body, &out);
  if (r.err || !out.is_object()) return false;
  const json* caps = jfind(out, "capabilities");
  if (!caps || !caps->is_array()) return false;
  for (auto& c : *caps)
    if (c.is_string() && c.get<std::string>() == "thinking") return true;
  return false;
}

// Open WebUI lets a user reach a base model through a preset only when she may read the base model
// itself, and a base model with no record of its own is the administrators' alone. So a preset's base
// model gets a record, hidden from the model list, made with the preset's grants. Once it exists its
// grants are the owner's: she may keep a preset to herself and share her own model on the same base.
// A chat with the base model itself remembers and calls built-in tools as its preset does (a record
// without a switch has it on): switches maps "capabilities" and "builtinTools" to the preset's
// switches. On a record of the studio's account the studio turns a switch off where the preset's is
// off, since what her chats hold rests on it, and on again only on a record it made.
bool Bootstrap::shareBase(const apiClient& c, const std::string& base, const json& grants, const json& switches) {
  if (base.empty()) return true;
  json held;
  auto got = c.Do("GET", "/api/v1/models/model?id=" + base, nullptr, &held);
  if (got.status == 200 && held.is_object()) {
    if (jstr(held, "user_id") != me_) {
      leftAlone("model " + base, held);
      return false;
    }
    if (!held["meta"].is_object()) held["meta"] = json::object();
    // a record the chat holds anew under the base's id (a restored or reset chat) was not made by the studio
    bool made = studios(held, "bases", base) && !rec_.anew("model " + base, held), changed = false;
    for (auto& [group, wanted] : switches.items()) {
      json& now = held["meta"][group];
      if (!now.is_object()) now = json::object();
      for (auto& [name, want] : wanted.items()) {
        const json* v = jfind(now, name);
        bool on = !(v && v->is_boolean()) || v->get<bool>();
        if (on == want.get<bool>() || (want.get<bool>() && !made)) continue;
        now[name] = want;
        changed = true;
      }
    }
    if (!changed) return true;
    held.erase("access_grants");
    if (auto r = c.Do("POST", "/api/v1/models/model/update", &held); r.err) app_.log.printf("model %s: %v", base, r.err);
    return true;
  }
  if (got.status != 404) return true;
  json meta{{"hidden", true}};
  for (auto& [group, wanted] : switches.items()) meta[group] = wanted;
  json rec{{"id", base},
           {"name", base},
           {"base_model_id", nullptr},
           {"is_active", true},
           {"access_grants", grants},
           {"meta", meta},
           {"params", json::object()}};
  json made;
  if (auto r = c.Do("POST", "/api/v1/models/create", &rec, &made); r.err) {
    app_.log.printf("model %s for its preset: %v", base, r.err);
  } else {
    rec_.section("bases")[base] = true;
    rec_.bind("model " + base, made);
  }
  return true;
}

namespace {

// The fields of a preset the studio sets, one path each: a capability is a field of its own, so the
// owner's switch of one leaves the studio the others.
std::vector<json::json_pointer> presetFields(const json& want) {
  std::vector<json::json_pointer> out{json::json_pointer("/base_model_id"), json::json_pointer("/name")};
  for (auto& [k, v] : want["meta"].items()) {
    if (k != "capabilities" && k != "builtinTools") {
      out.emplace_back("/meta/" + k);
      continue;
    }
    for (auto& [cap, on] : v.items()) out.emplace_back("/meta/" + k + "/" + cap);
  }
  for (auto& [k, v] : want["params"].items()) out.emplace_back("/params/" + k);
  return out;
}

// What the chat remembers comes from local chats too: a cloud preset takes it to its provider only
// when the owner chose so (Open WebUI neither adds memories nor reviews a turn without the capability).
bool presetRemembers(const std::string& id, bool memory, bool cloudMemory) {
  return memory && (id == "tavro-local" || cloudMemory);
}

// Open WebUI 0.11.4 offers a model with native function calling every category of its built-in tools
// that the model's record does not switch off, so each preset names all of them. A cloud model reads
// none of her stored words (her other chats, notes, knowledge and files, calendar, automations, the
// channels' messages) unless the owner lets the cloud models remember; a local one calls nothing that
// sends her words off the PC (web search and page fetches, webhooks, automations: one may be set to run
// its prompt on any model, a cloud one included) unless the owner ticks it in the preset's page.
// Pictures and code run through the studio's own tools.
json presetBuiltinTools(const std::string& id, bool remembers, bool cloudMemory) {
  bool local = id == "tavro-local", stored = local || cloudMemory;
  return json{{"time", true},          {"user_input", true},      {"tasks", true},        {"subagents", true},
              {"memory", remembers},   {"chats", stored},         {"notes", stored},      {"knowledge", stored},
              {"files", local},        {"calendar", local},       {"automations", false}, {"channels", local},
              {"web_search", !local},  {"image_generation", false}, {"code_interpreter", false},
              {"notifications", false}};
}

}  // namespace

Error Bootstrap::putPreset(const apiClient& c, const std::string& id, const std::string& name, const std::string& base,
                           const std::string& desc, const json& own) {
  json held;
  auto got = c.Do("GET", "/api/v1/models/model?id=" + id, nullptr, &held);
  bool exists = got.status == 200;
  // a preset made under this id by another account is hers: the studio writes none of its own into it
  // and offers it again once the id is free
  if (exists && !studios(held, "presets", id)) {
    leftAlone("preset " + id, held);
    return {};
  }
  bool remembers = presetRemembers(id, r_.memory, r_.cloudMemory);
  json params{{"system", r_.system}, {"function_calling", "native"}, {"temperature", 0.4}};
  for (auto& [k, v] : own.items()) params[k] = v;
  json filters = json::array();
  for (auto& f : r_.filters)
    if (!f.empty()) filters.push_back(f);
  json meta{{"description", desc},
            {"profile_image_url", "/static/favicon.png"},
            {"capabilities", json{{"vision", true},
                                  {"file_upload", true},
                                  {"web_search", true},
                                  {"citations", true},
                                  {"image_generation", false},
                                  {"code_interpreter", false},
                                  {"usage", true},
                                  {"memory", remembers}}},
            {"builtinTools", presetBuiltinTools(id, remembers, r_.cloudMemory)},
            {"toolIds", r_.tools},
            // the local model searches the web only once the owner ticks it in the preset's page
            {"defaultFeatureIds", id == "tavro-local" ? json::array() : json::array({"web_search"})},
            {"suggestion_prompts", json(r_.suggestions)},
            {"knowledge", json(r_.knowledge)},
            {"filterIds", filters}};
  json want{{"id", id}, {"base_model_id", base}, {"name", name}, {"is_active", true}, {"meta", meta}, {"params", params}};
  // an update starts from the record the chat holds: what the owner set that the studio never sets
  // (tags, the switched-off state, hidden) goes back as it is, and each of the studio's fields as writeField says
  json rec = want, digests = json::object(), hers = json::array(), replaced = json::object(), removed = json::object();
  std::string what = "preset " + id;
  // a preset the chat holds anew (an older database restored) starts from what it holds; what it held
  // otherwise than the studio writes now is kept, since whose it was cannot be told
  bool anew = exists && rec_.anew(what, held);
  if (anew) app_.log.printf("%s: the chat holds it anew, its records start from what it holds", what);
  const json* recorded = anew ? nullptr : jfind(rec_.section("presets"), id);
  if (exists) {
    rec = json{{"id", id}, {"is_active", true}};
    for (const char* k : {"base_model_id", "name", "is_active", "meta", "params"})
      if (const json* v = jfind(held, k); v && !v->is_null()) rec[k] = *v;
    if (!rec.contains("meta") || !rec["meta"].is_object()) rec["meta"] = json::object();
    if (!rec.contains("params") || !rec["params"].is_object()) rec["params"] = json::object();
    // the chat server reads its switches from an object only, and takes each one it cannot read as on
    for (const char* group : {"capabilities", "builtinTools"})
      if (!rec["meta"].contains(group) || !rec["meta"][group].is_object()) rec["meta"][group] = json::object();
  }
  json models = anew ? json() : rec_.value(what, "/params/system#models");
  std::string modelsNow = r_.modelsText;
  for (const auto& at : presetFields(want)) {
    std::string path = at.to_string();
    json was = heldAt(held, at), goes = want.at(at), scratch;
    // the system prompt is weighed in its studio form: the models text in it is the studio's part
    bool form = path == "/params/system" && (!exists || anew || models.is_string());
    if (form) {
      goes = r_.systemForm;
      if (was.is_string() && models.is_string()) was = replaceFirst(was.get<std::string>(), models.get<std::string>(), modelsMark);
    }
    const json* last = anew ? nullptr : rec_.last(recorded, path, was, goes, scratch);
    // a switch is hers once she set it on or off: one gone or of another form is the studio's to set,
    // as what reaches the cloud rests on it
    bool unset = goes.is_boolean() && !was.is_boolean();
    FieldWrite f = exists && !unset ? writeField(was, goes, last, presetRule(path), rec_.value(what, path),
                                                 anew ? json() : rec_.value(what, path + "#removed"))
                                    : FieldWrite{goes, fieldDigest(goes)};
    if (presetRule(path) == FieldRule::elements) removed[path] = f.removed;
    if (anew && heldAt(held, at) != want.at(at) && held.contains(at)) replaced[path] = heldAt(held, at);
    if (f.replaced) replaced[path] = heldAt(held, at);
    // the old records weighed the prompt whole: once the studio's again it is weighed in its form
    if (path == "/params/system" && !form && !f.hers) f.last = fieldDigest(r_.systemForm);
    if (form && f.value.is_string()) {
      std::string text = f.value.get<std::string>();
      if (text.find(modelsMark) == std::string::npos && models.is_string()) modelsNow = models.get<std::string>();
      f.value = replaceFirst(text, modelsMark, r_.modelsText);
    } else if (path == "/params/system" && f.hers) {
      modelsNow.clear();
    }
    digests[path] = f.last;
    if (f.hers) hers.push_back(path);
    if (!f.hers || held.contains(at)) rec[at] = f.value;
  }
  // shared when the studio first makes it; afterwards the grants are the ones the chat holds, and a preset
  // made again (its route taken away and given back, deleted in the chat) gets the ones the owner last set
  const json* lastGrants = jfind(rec_.section("grants"), id);
  json grants = exists ? grantsOf(held)
                       : grantsOf(json{{"access_grants", lastGrants && lastGrants->is_array() ? *lastGrants
                                                                                              : everyUserReads()}});
  if (!exists) rec["access_grants"] = grants;
  // the base model's record switches as the preset does now, the owner's choices in it included
  json switches{{"capabilities", {{"memory", remembers}}}, {"builtinTools", json::object()}};
  for (auto& [name, on] : want["meta"]["builtinTools"].items()) {
    json::json_pointer at("/meta/builtinTools/" + name);
    switches["builtinTools"][name] = rec.contains(at) && rec.at(at).is_boolean() ? rec.at(at).get<bool>() : true;
  }
  if (std::string base = jstr(rec, "base_model_id"); !shareBase(c, base, grants, switches)) {
    app_.log.printf("preset %s: its model %q has a record of another account: only she and the administrators reach it", id, base);
    rec_.note("blocked", id + " (" + base + ")");
  }
  json answer;
  if (Error e = c.Do("POST", exists ? "/api/v1/models/model/update" : "/api/v1/models/create", &rec, &answer).err)
    return e;
  // Open WebUI answers a write its database refused with null: nothing of it is recorded as written
  if (!answer.is_object() || jstr(answer, "id") != id) return errorf("preset %s: the chat server did not take the write", id);
  rec_.section("presets")[id] = std::move(digests);
  rec_.section("grants")[id] = grants;
  rec_.bind(what, answer);
  for (const char* path : {"/meta/toolIds", "/meta/filterIds", "/meta/knowledge", "/meta/defaultFeatureIds"}) {
    rec_.setValue(what, path, want.at(json::json_pointer(path)));
    rec_.setValue(what, std::string(path) + "#removed", removed.value(path, json()));
  }
  if (!modelsNow.empty() || models.is_string() || !exists || anew) rec_.setValue(what, "/params/system#models", modelsNow);
  keepReplaced(what, replaced, anew);
  if (!hers.empty()) {
    app_.log.printf("preset %s: the owner holds the fields %s", id, dumpJSON(hers, -1));
    rec_.section("report")["owner"][id] = std::move(hers);
  }
  written_.push_back({id, jstr(rec, "base_model_id")});
  return {};
}

// A cloud preset whose route the owner took away (its key or model removed) goes, when it is the studio's;
// its record goes with it, so one another account makes under the id in the gap is never taken for the
// studio's. A provider that did not pass its check takes nothing away: unreachable is not gone.
void Bootstrap::dropStalePresets(const apiClient& c, const cloudModels& cl) {
  for (auto [id, model] : {std::pair{"tavro-grok", &cl.Grok}, std::pair{"tavro-cloud", &cl.Cloud},
                           std::pair{"tavro-free", &cl.Free}}) {
    if (!model->empty()) continue;
    auto why = cl.Unchecked.find(id);
    bool unchecked = why != cl.Unchecked.end();
    if (unchecked) {
      app_.log.printf("preset %s: %s, left as the chat holds it", id, why->second);
      rec_.note("unchecked", std::string(id) + " (" + why->second + ")");
    }
    json held;
    if (c.Do("GET", std::string("/api/v1/models/model?id=") + id, nullptr, &held).status != 200) continue;
    if (!studios(held, "presets", id)) {
      leftAlone(std::string("preset ") + id, held);
      continue;
    }
    // the grants she set since the last write, for the preset made again once the route comes back
    rec_.section("grants")[id] = grantsOf(held);
    if (unchecked) {
      // taken as the studio's with no records yet: recorded so, as a write of it would have
      if (!jfind(rec_.section("presets"), id)) rec_.section("presets")[id] = json::object();
      continue;
    }
    json body{{"id", id}};
    if (!c.Do("POST", "/api/v1/models/model/delete", &body).err) rec_.section("presets").erase(id);
  }
}

// A preset whose base model the chat server does not offer answers "Model not found" in every chat. The
// chat lists a preset whatever its base (it even takes "x:1" for an "x" it has), so the base itself is looked for.
void Bootstrap::checkOffered(const apiClient& c) {
  if (written_.empty()) return;
  json listed;
  if (auto r = c.Do("GET", "/api/models", nullptr, &listed); r.err || !listed.is_object()) return;
  const json* data = jfind(listed, "data");
  if (!data || !data->is_array()) return;
  for (auto& [id, base] : written_) {
    bool offered = false;
    for (auto& m : *data) offered = offered || (!base.empty() && jstr(m, "id") == base);
    if (offered) continue;
    app_.log.printf("preset %s: the chat server does not offer its model %q", id, base);
    rec_.note("unlisted", id + " (" + (base.empty() ? "—" : base) + ")");
  }
}

// PC files: with access off the studio's tool goes from the chat server, so no account's tool menu
// keeps an old copy that an administrator could still tick. Its four valves are written at every run:
// what the tool may touch rests on them.
Error Bootstrap::putFilesTool(const apiClient& c, const Config& cfg) {
  const Paths& p = app_.p;
  if (!pcAccess(cfg)) {
    json held;
    if (c.Do("GET", "/api/v1/tools/id/tavro_files", nullptr, &held).status != 200) return {};
    // one another account made under the id is hers
    if (me_.empty() || jstr(held, "user_id") != me_) {
      leftAlone("tool tavro_files", held);
      return {};
    }
    rec_.section("tool grants")["tavro_files"] = grantsOf(held);
    if (auto r = c.Do("DELETE", "/api/v1/tools/id/tavro_files/delete"); r.err) return Error::wrap("tool tavro_files", r.err);
    app_.log.printf("tool tavro_files: %s", "removed, PC access is off");
    return {};
  }
  bool filesShipped = !missingTool(p.FilesTool);
  if (!filesShipped) app_.log.printf("tool tavro_files: %s is missing", p.FilesTool.string());
  if (!filesShipped) return {};
  auto files = putTool(c, "tavro_files", p.FilesTool, T(" — файлы ПК"),
                       T("Файлы этого ПК для админа чата: найти, прочитать, записать, переместить, удалить в "
                         "корзину"));
  if (files.err) return files.err;
  if (foreignTools_.count("tavro_files")) return {};
  json& fv = files.value;
  fv["workspace"] = p.Workspace.string();
  fv["confirm"] = cfg.get(settings::PcConfirm);
  if (std::string v = cfg.text(settings::PcConfirm); !v.empty() && !switchWordKnown(v))
    app_.log.printf("PC_CONFIRM=%q is no on or off value: confirmations of changes stay on", v);
  fv["language"] = lang();
  std::string closed;
  for (const fs::path& f : keyFiles(p)) closed += (closed.empty() ? "" : ";") + f.string();
  fv["protected"] = closed;
  if (Error e = c.Do("POST", "/api/v1/tools/id/tavro_files/valves/update", &fv).err) return e;
  bindPlugin(c, "tavro_files", "/api/v1/tools/id/tavro_files");
  r_.tools.push_back("tavro_files");
  return {};
}

// Open WebUI closes its sign-up by itself once its first account exists, and the studio makes that
// account: who gets in goes back to the studio's settings for this run (the next start writes them
// anyway), so the chat's admin page shows them and a save there keeps them.
static void holdWhoGetsIn(const apiClient& c, const Config& cfg, Logger& log) {
  json config;
  auto r = c.Do("GET", "/api/v1/auths/admin/config", nullptr, &config);
  if (r.err || !config.is_object()) return log.printf("who gets in: %v", r.err ? r.err : Error::make("no settings"));
  bool signUp = cfg.get(settings::EnableSignup);
  std::string role = cfg.get(settings::DefaultUserRole);
  if (role != "user" && role != "admin") role = "pending";
  if (jbool(config, "ENABLE_SIGNUP") == signUp && jstr(config, "DEFAULT_USER_ROLE") == role) return;
  config["ENABLE_SIGNUP"] = signUp;
  config["DEFAULT_USER_ROLE"] = role;
  if (auto w = c.Do("POST", "/api/v1/auths/admin/config", &config); w.err) log.printf("who gets in: %v", w.err);
}

Error Bootstrap::run() {
  auto cfgp = app_.config();
  const Config& cfg = *cfgp;
  const Paths& p = app_.p;
  // the chat answers, so it has taken its settings in: no file of keys stays behind
  if (Error e = dropChatConfig(p.WebuiData)) app_.log.printf("chat config: %v", e);
  // once per start the chat's administrator is brought in line with the sign-in switch
  Result<apiClient> client;
  if (app_.chatSealed) {
    client = webuiClient(app_.endpoints().openwebui, cfg, http);
  } else {
    auto save = [this](const std::string& key, const std::string& value) { return saveSetting(app_, key, value); };
    auto admin = ensureChatAdmin(app_.endpoints().openwebui, cfg, save, app_.log, http,
                                 PasswordRecord(app_.p.Runtime / kChatPasswordRecord));
    if (admin.err) return admin.err;
    app_.chatSealed = admin.value.sealed;
    client = {admin.value.client, {}};
  }
  if (client.err) return client.err;
  const apiClient& c = client.value;
  if (firstRunOfChatStart()) holdWhoGetsIn(c, cfg, app_.log);
  // the account the studio writes with: a record of another is never taken for the studio's, so a run
  // that cannot tell whose a record is writes none
  auto me = studioAccount(c);
  if (me.err) return me.err;
  me_ = me.value;
  written_.clear();
  valvesPut_.clear();
  anew_.clear();
  foreignTools_.clear();
  Catalog cat = models_.catalogs.catalog();
  Tuning tu = tuning(cfg, card_.snapshot(), totalRAMMB(*app_.gpuSys), cat);

  // images tool
  auto images = putTool(c, "tavro_images", p.ToolImages, T(" — картинки и видео"),
                        T("Картинки на ComfyUI: генерация, правки, поза, ракурс, одежда, видео, гифки"));
  if (images.err) return images.err;
  json iv = commonValves(json::object());
  auto catText = catalogJSON(p);
  if (catText.err) return catText.err;
  iv["catalog_json"] = catText.value;
  iv["prompt_enhancer"] = cfg.get(settings::PromptEnhancer);
  iv["unload_llm"] = tu.UnloadLLM;
  iv["video_pixels"] = tu.VideoPixels;
  iv["video_segment"] = tu.VideoSegment;
  for (auto [valve, key] : {std::pair{"default_image_model", settings::ImageModel},
                            std::pair{"edit_quality", settings::EditQuality}, std::pair{"video_model", settings::VideoModel}})
    iv[valve] = cfg.getOr(key);  // an emptied one is its default, as the applied summary shows it
  if (Error e = putValves(c, "tavro_images", "/api/v1/tools/id/tavro_images", images.value, iv)) return e;

  // 3D tool
  auto threeD = putTool(c, "tavro_3d", p.ToolFile, T(" — 3D-мастерская"),
                        T("Модели для печати (Hunyuan3D 2.1): превью фигурок, фото и текст в STL, слайсеры"));
  if (threeD.err) return threeD.err;
  json tv = commonValves(json::object());
  tv["workflows_dir"] = p.Workflows.string();
  tv["mesh_num_chunks"] = tu.Chunks;
  tv["max_octree"] = tu.MaxOctree;
  tv["unload_llm"] = tu.UnloadLLM;
  tv["octree_normal"] = tu.OctreeNorm;
  tv["image_unet"] = tu.ImageUnet;
  tv["image_clip"] = tu.ImageClip;
  Error unread;
  json printers = printerValves_ ? printerValves_() : toolPrinterValves(p, cfg, detectSlicers(), &unread);
  if (unread) app_.log.printf("printer valves: %v (the chat keeps the printers it has)", unread);
  for (auto& [k, v] : printers.items()) tv[k] = v;
  auto raw = models_.catalogs.raw3DImages();
  auto gens = models_.catalogs.load3D().first;
  if (!gens.empty())
    if (auto it = raw.find(gens.front().ID); !gens.front().ID.empty() && it != raw.end()) tv["image_model_json"] = it->second;
  json list = json::array();
  for (auto& g : gens) {
    auto it = raw.find(g.ID);
    if (g.ID.empty() || it == raw.end()) continue;
    if (!g.allFiles().empty() && !models_.files.image3DDownloaded(g)) continue;
    auto entry = parseJSON(it->second);
    if (!entry.err) list.push_back(entry.value);
  }
  tv["image_models_json"] = dumpJSON(list, -1);
  tv["image_steps"] = cfg.getOr(settings::ImageSteps);
  tv["max_faces"] = cfg.getOr(settings::StlMaxFaces);
  if (Error e = putValves(c, "tavro_3d", "/api/v1/tools/id/tavro_3d", threeD.value, tv)) return e;

  r_ = Run{};
  for (const char* id : {"tavro_images", "tavro_3d"})
    if (!foreignTools_.count(id)) r_.tools.push_back(id);
  if (Error e = putFilesTool(c, cfg)) return e;

  if (std::string v = cfg.text(settings::WebuiAuth); !v.empty() && !switchWordKnown(v))
    app_.log.printf("WEBUI_AUTH=%q is no on or off value: sign-in stays on", v);
  r_.filters = {putGPUWait(c)};

  auto prompt = loadMergedSystemPrompt(p);
  if (prompt.err) return prompt.err;
  auto index = [this](const CatalogFile& f) { return models_.files.hasFile(f); };
  r_.modelsText = modelsPrompt(models_.catalogs.catalog(), index, cfg);
  r_.system = renderSystemPrompt(prompt.value, r_.modelsText);
  r_.systemForm = renderSystemPrompt(prompt.value, modelsMark);

  if (suggestions_) r_.suggestions = suggestions_();
  if (learning_) learning_->markSuggested(unixNow(*app_.clock), learning_->info().Results);
  std::vector<std::string> foreign;
  r_.knowledge = syncKnowledge(c, p, app_.log, me_, &foreign);
  for (auto& f : foreign) rec_.note("foreign", f);
  r_.memory = cfg.get(settings::Learning);
  r_.cloudMemory = cfg.get(settings::CloudMemory);

  std::string local = ollamaListedName(app_.endpoints().ollama.base(), models_.catalogs.localModel(cfg));
  cloudModels cl = cloud(cfg, local);
  if (!cl.Note.empty()) app_.log.line(cl.Note);
  json maxTokens{{"max_tokens", 4096}};
  if (!cl.Grok.empty())
    if (Error e = putPreset(c, "tavro-grok", T("Студия (Grok)"), cl.Grok,
                            cl.Grok + T(" напрямую через xAI API: знания, мемы, лор, выбор задач. Картинки и 3D "
                                        "считаются локально."),
                            maxTokens))
      return e;
  dropStalePresets(c, cl);
  cloudJudged_ = true;
  if (!cl.Free.empty())
    if (Error e = putPreset(c, "tavro-free", T("Студия (бесплатная)"), cl.Free,
                            cl.Free + T(" через OpenRouter бесплатно: последний облачный запасной вариант. Есть "
                                        "лимиты, иногда перегружена."),
                            maxTokens))
      return e;
  if (!cl.Cloud.empty())
    if (Error e = putPreset(c, "tavro-cloud", T("Студия (OpenRouter)"), cl.Cloud,
                            cl.Cloud + T(" через OpenRouter, платно — запасной вариант, если Grok напрямую "
                                         "недоступен."),
                            maxTokens))
      return e;
  bool think = cfg.get(settings::Thinking) && !local.empty() && modelThinks(local);
  Error err = putPreset(c, "tavro-local", T("Студия (локально)"), local,
                        T("Локальная модель без цензуры: офлайн, приватно, 18+. Медленнее и знает меньше."),
                        json{{"think", think}});
  checkOffered(c);
  return err;
}

}  // namespace tavro
