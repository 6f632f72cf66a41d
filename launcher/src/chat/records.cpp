#include "chat/records.hpp"

#include <algorithm>
#include <system_error>

#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

static fs::path recordsFile(const Paths& p) { return p.Data / "chat_records.json"; }

// Whether each section holds what the studio writes there: {id: {key: digest}} for presets and valves,
// {id: true} for bases. Any other shape is a file damaged or edited by hand, and no record of anything.
static bool wellFormed(const json& doc) {
  for (const char* kind : {"presets", "valves", "bases"}) {
    const json* s = jfind(doc, kind);
    if (!s) continue;
    if (!s->is_object()) return false;
    for (auto& [id, entry] : s->items()) {
      if (std::string(kind) == "bases") {
        if (!entry.is_boolean()) return false;
        continue;
      }
      if (!entry.is_object()) return false;
      for (auto& [key, digest] : entry.items())
        if (!digest.is_string()) return false;
    }
  }
  return true;
}

ChatRecords ChatRecords::load(const Paths& p) {
  ChatRecords r;
  auto text = readFile(recordsFile(p));
  if (text.err) {
    r.unreadable = !text.err.is(errNotExist());
    return r;
  }
  auto j = parseJSON(text.value);
  if (j.err || !j.value.is_object() || !wellFormed(j.value)) {
    r.unreadable = true;
    return r;
  }
  r.doc = std::move(j.value);
  r.fresh = false;
  r.noPresets = !r.doc.contains("presets");
  return r;
}

Error ChatRecords::save(const Paths& p) const {
  std::error_code ec;
  fs::create_directories(p.Data, ec);
  return writeAtomic(recordsFile(p), dumpJSON(doc, 1), 0644);
}

json& ChatRecords::section(const std::string& name) {
  json& s = doc[name];
  if (!s.is_object()) s = json::object();
  return s;
}

void ChatRecords::note(const std::string& list, const std::string& text) {
  json& s = section("report")[list];
  if (!s.is_array()) s = json::array();
  s.push_back(text);
}

void ChatRecords::keep(const json& earlier, const std::string& list, const std::set<std::string>& reached) {
  const json* was = earlier.is_object() ? jfind(earlier, list) : nullptr;
  if (!was || !was->is_array()) return;
  for (const json& v : *was) {
    if (!v.is_string()) continue;
    std::string text = v.get<std::string>();
    std::string name = list == "blocked" ? "preset " + text.substr(0, text.find(" (")) : text;
    const json* now = jfind(section("report"), list);
    if (!reached.count(name) && !(now && now->is_array() && std::find(now->begin(), now->end(), v) != now->end()))
      note(list, text);
  }
}

void ChatRecords::keepHeld(const json& earlier, const std::string& map, const std::set<std::string>& judged) {
  const json* was = earlier.is_object() ? jfind(earlier, map) : nullptr;
  if (!was || !was->is_object()) return;
  for (auto& [id, held] : was->items())
    if (!judged.count(id)) {
      json& now = section("report")[map];
      if (!now.is_object()) now = json::object();
      if (!now.contains(id)) now[id] = held;
    }
}

const json* ChatRecords::last(const json* recorded, const std::string& key, const json& held, const json& want,
                              json& scratch) const {
  if (recorded && recorded->is_object())
    if (const json* d = jfind(*recorded, key)) return d;
  if (!unreadable || held.is_null()) return nullptr;
  scratch = fieldDigest(want);
  return &scratch;
}

bool ChatRecords::holds(const json& held, const std::string& kind, const std::string& id, const std::string& me) const {
  if (me.empty() || jstr(held, "user_id") != me) return false;
  if (fresh || (kind == "presets" && noPresets)) return true;
  const json* made = jfind(doc, kind);
  return made && made->is_object() && made->contains(id);
}

json ChatRecords::valvesOut(const std::string& tool, json held, const json& want, json& digests, json& hers) const {
  const json* section = jfind(doc, "valves");
  const json* recorded = section && section->is_object() ? jfind(*section, tool) : nullptr;
  digests = json::object();
  hers = json::array();
  for (auto& [k, v] : want.items()) {
    json scratch, was = held.contains(k) ? held[k] : json();
    FieldWrite f = writeField(was, v, last(recorded, k, was, v, scratch));
    digests[k] = f.last;
    if (f.hers) hers.push_back(k);
    else held[k] = f.value;
  }
  return held;
}

Error ChatRecords::saveRead(const Paths& p) const { return fresh ? Error{} : save(p); }

std::string fieldDigest(const json& value) { return textSHA256(dumpJSON(value, -1)); }

FieldWrite writeField(const json& held, const json& want, const json* last) {
  std::string h = fieldDigest(held), w = fieldDigest(want);
  std::string l = last && last->is_string() ? last->get<std::string>() : h;
  // unchanged since the studio wrote it, or the studio's own value moved on: the studio's
  if (h == l || w != l) return {want, w, false};
  return {held, l, true};
}

namespace {

// The name the chat's own pages give a preset field.
std::string fieldLabel(const std::string& path) {
  static const std::pair<const char*, const char*> labels[] = {
      {"/name", "название"},          {"/base_model_id", "базовая модель"}, {"/meta/description", "описание"},
      {"/meta/toolIds", "инструменты"}, {"/meta/knowledge", "знания"},       {"/meta/filterIds", "фильтры"},
      {"/meta/suggestion_prompts", "подсказки"}, {"/params/system", "системный промпт"},
      {"/meta/profile_image_url", "картинка"}, {"/meta/defaultFeatureIds", "функции по умолчанию"}};
  for (auto& [p, label] : labels)
    if (path == p) return T(label);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const json& list, bool labels) {
  std::string out;
  if (!list.is_array()) return out;
  for (auto& v : list) {
    if (!v.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += labels ? fieldLabel(v.get<std::string>()) : v.get<std::string>();
  }
  return out;
}

// A record as the log names it ("preset tavro-grok"), in the page's language.
std::string recordLabel(const std::string& what) {
  static const std::pair<const char*, const char*> kinds[] = {
      {"preset ", "пресет "}, {"collection ", "коллекция "}, {"model ", "модель "}, {"tool ", "инструмент "}};
  for (auto& [en, ru] : kinds)
    if (what.rfind(en, 0) == 0) return T(ru) + what.substr(std::string(en).size());
  return what;
}

}  // namespace

std::string notStudios(const json& held, const std::string& me) {
  std::string owner = jstr(held, "user_id");
  if (!me.empty() && owner == me) return "made in the chat by the studio's own account, not by the studio";
  return format("held by another account (%s)", owner.empty() ? "?" : owner);
}

std::set<std::string> foreignPresets(const Paths& p) {
  std::set<std::string> out;
  ChatRecords r = ChatRecords::load(p);
  const json* report = jfind(r.doc, "report");
  for (const char* list : {"foreign", "unmade"}) {
    const json* names = report && report->is_object() ? jfind(*report, list) : nullptr;
    if (!names || !names->is_array()) continue;
    for (auto& v : *names)
      if (v.is_string() && v.get<std::string>().rfind("preset ", 0) == 0) out.insert(v.get<std::string>().substr(7));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> chatRecordNotes(const Paths& p) {
  std::vector<std::pair<std::string, std::string>> out;
  ChatRecords r = ChatRecords::load(p);
  const json* report = jfind(r.doc, "report");
  if (!report || !report->is_object()) return out;
  if (const json* owner = jfind(*report, "owner"); owner && owner->is_object())
    for (auto& [preset, fields] : owner->items())
      if (std::string f = joined(fields, true); !f.empty())
        out.push_back({format(T("Пресет %s: поля владельца"), preset), f});
  if (const json* valves = jfind(*report, "valves"); valves && valves->is_object())
    for (auto& [tool, keys] : valves->items())
      if (std::string k = joined(keys, false); !k.empty())
        out.push_back({format(T("Инструмент %s: вентили владельца"), tool), k});
  for (auto& [list, label] : {std::pair{"foreign", T("Запись другой учётной записи, не тронута")},
                              std::pair{"unmade", T("Запись, сделанная в чате под учётной записью студии, а не студией: не тронута")}})
    if (const json* names = jfind(*report, list); names && names->is_array())
      for (auto& v : *names)
        if (v.is_string()) out.push_back({label, recordLabel(v.get<std::string>())});
  for (auto& [list, label] :
       {std::pair{"unlisted", T("Чат не предлагает модель пресета")},
        std::pair{"unchecked", T("Провайдер не прошёл проверку: пресет оставлен, как его держит чат")},
        std::pair{"blocked", T("Модель пресета — запись другой учётной записи: пресет доступен только ей и админам")}})
    if (const json* names = jfind(*report, list); names && names->is_array())
      for (auto& v : *names)
        if (v.is_string()) out.push_back({label, v.get<std::string>()});
  return out;
}

}  // namespace tavro
