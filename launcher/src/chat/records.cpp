/*
 * Keeps the studio's memory of what it wrote into the chat's records, so a later write can tell
 * its own values from those changed in the chat. ChatRecords loads one JSON document from the data
 * directory, changes it in memory and writes it back only through save or saveRead. valvesOut
 * passes each field to writeField, which compares digests of the held, wanted and last written
 * values and decides whose value stands. The note functions at the end load the file afresh, so
 * they show what was last saved.
 */
#include "chat/records.hpp"

#include <algorithm>
#include <map>
#include <optional>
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
  // A missing section passes. The other sections (report, bound, values, kept) are not checked
  // here, so their readers test the shape themselves.
  for (const char* kind : {"presets", "tools", "valves", "bases"}) {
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

// A missing file is an ordinary first run and leaves unreadable unset; any other read error, bad
// JSON or a wrong shape sets it. Only a good read fills doc and clears fresh.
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

// Copies rather than moves, so the damaged file stays in place until a save replaces it. An
// earlier copy is overwritten.
Result<fs::path> ChatRecords::setAside(const Paths& p) const {
  fs::path aside = p.Data / "chat_records.unreadable.json";
  std::error_code ec;
  fs::copy_file(recordsFile(p), aside, fs::copy_options::overwrite_existing, ec);
  if (ec) return {fs::path(), errorf("copy %s: %s", recordsFile(p).string(), ec.message())};
  return {aside, {}};
}

// The result of creating the directory is not looked at: if it could not be made, the write after
// it reports the failure.
Error ChatRecords::save(const Paths& p) const {
  std::error_code ec;
  fs::create_directories(p.Data, ec);
  return writeAtomic(recordsFile(p), dumpJSON(doc, 1), 0644);
}

// Creates the section on first use and replaces one of another type with an empty object, so
// callers may index it at once.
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

// Carries entries of an earlier report over when this run did not reach their record, so a partial
// run does not lose them. An entry already in the current list is not added twice.
void ChatRecords::keep(const json& earlier, const std::string& list, const std::set<std::string>& reached) {
  const json* was = earlier.is_object() ? jfind(earlier, list) : nullptr;
  if (!was || !was->is_array()) return;
  for (const json& v : *was) {
    if (!v.is_string()) continue;
    std::string text = v.get<std::string>();
    // Blocked entries are a preset id with a reason in brackets, while reached holds full record
    // names: "tavro-grok (x)" is looked up as "preset tavro-grok". Without a bracket the whole
    // text is the id.
    std::string name = list == "blocked" ? "preset " + text.substr(0, text.find(" (")) : text;
    // Looked up again on each pass because note may have just created or extended the list.
    const json* now = jfind(section("report"), list);
    if (!reached.count(name) && !(now && now->is_array() && std::find(now->begin(), now->end(), v) != now->end()))
      note(list, text);
  }
}

// Does what keep does for the report's maps keyed by id. Ids in judged were decided in this run,
// so their old entry is dropped; an entry this run already made wins over the earlier one.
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

// Finds the digest writeField compares with. With the records unreadable, the wanted value's
// digest stands in: a held value that equals it counts as the studio's, and a different one is
// kept as hers. A null result lets the studio's value be written. The pointer may aim into
// scratch, which must outlive its use.
const json* ChatRecords::last(const json* recorded, const std::string& key, const json& held, const json& want,
                              json& scratch) const {
  if (recorded && recorded->is_object())
    if (const json* d = jfind(*recorded, key)) return d;
  if (!unreadable || held.is_null()) return nullptr;
  scratch = fieldDigest(want);
  return &scratch;
}

// The owner must match in every case. Where there are no records to ask, that alone decides;
// otherwise the id must also be recorded under its kind, so a record made by hand under the same
// account is not taken for the studio's.
bool ChatRecords::holds(const json& held, const std::string& kind, const std::string& id, const std::string& me) const {
  if (me.empty() || jstr(held, "user_id") != me) return false;
  if (fresh || (kind == "presets" && noPresets)) return true;
  const json* made = jfind(doc, kind);
  return made && made->is_object() && made->contains(id);
}

// Merges the wanted valves into held, a copy of its own, and returns it. Keys that want does not
// name pass through untouched and get no digest. The three output arguments are reset first, so
// nothing from an earlier call remains in them.
json ChatRecords::valvesOut(const std::string& tool, json held, const json& want, json& digests, json& hers,
                            json& replaced, bool anew) const {
  const json* section = jfind(doc, "valves");
  const json* recorded = section && section->is_object() && !anew ? jfind(*section, tool) : nullptr;
  digests = json::object();
  hers = json::array();
  replaced = json::object();
  for (auto& [k, v] : want.items()) {
    // An absent valve counts as null. If its digest is on record and the studio's value has not
    // moved since, the absence is taken as her choice and the valve is not put back.
    json scratch, was = held.contains(k) ? held[k] : json();
    FieldWrite f = writeField(was, v, anew ? nullptr : last(recorded, k, was, v, scratch));
    digests[k] = f.last;
    // held anew, whose a value was cannot be told: one the studio writes over is kept
    if (f.replaced || (anew && held.contains(k) && was != f.value)) replaced[k] = was;
    // Her value simply stays in held, while digests keeps the studio's last one, so the next run
    // still sees the difference.
    if (f.hers) hers.push_back(k);
    else held[k] = f.value;
  }
  return held;
}

namespace {

// An absent stamp and one that is no whole number both give nullopt, so two such stamps compare as
// equal.
std::optional<int64_t> stamp(const json& record, const char* key) {
  const json* v = record.is_object() ? jfind(record, key) : nullptr;
  return v && v->is_number_integer() ? jwhole<int64_t>(*v) : std::nullopt;
}

}  // namespace

// Tells whether the record was made again since bind saw it, in which case the old digests say
// nothing about it. A different id, owner or creation time shows that, and so does an update time
// that went back: bound at 300 and now 200 is anew, now 400 is not. Without a binding the answer
// is false.
bool ChatRecords::anew(const std::string& what, const json& held) const {
  const json* bound = jfind(doc, "bound");
  const json* b = bound && bound->is_object() ? jfind(*bound, what) : nullptr;
  if (!b || !b->is_object()) return false;
  if (jstr(*b, "id") != jstr(held, "id") || jstr(*b, "user_id") != jstr(held, "user_id")) return true;
  if (stamp(*b, "created_at") != stamp(held, "created_at")) return true;
  auto was = stamp(*b, "updated_at"), now = stamp(held, "updated_at");
  return was && now && *now < *was;
}

void ChatRecords::bind(const std::string& what, const json& record) {
  json b = json::object();
  for (const char* k : {"id", "user_id", "created_at", "updated_at"})
    if (const json* v = record.is_object() ? jfind(record, k) : nullptr) b[k] = *v;
  // A binding without an id or creation time could not identify the record, so the old one is
  // erased instead of being left to describe something else.
  if (b.contains("id") && b.contains("created_at")) section("bound")[what] = std::move(b);
  else section("bound").erase(what);
}

// Gives null when nothing is recorded, the same as for a recorded null.
json ChatRecords::value(const std::string& what, const std::string& path) const {
  const json* values = jfind(doc, "values");
  const json* of = values && values->is_object() ? jfind(*values, what) : nullptr;
  const json* v = of && of->is_object() ? jfind(*of, path) : nullptr;
  return v ? *v : json();
}

void ChatRecords::setValue(const std::string& what, const std::string& path, const json& v) {
  json& of = section("values")[what];
  if (!of.is_object()) of = json::object();
  of[path] = v;
}

// Stores a value of hers under "kept", where chatReplacedNotes finds it. A second one for the same
// path replaces the first.
void ChatRecords::keepHers(const std::string& what, const std::string& path, const json& v) {
  json& of = section("kept")[what];
  if (!of.is_object()) of = json::object();
  of[path] = v;
}

// Does nothing and reports success while fresh is set, so a file that was missing or could not be
// read is not overwritten with empty records.
Error ChatRecords::saveRead(const Paths& p) const { return fresh ? Error{} : save(p); }

std::string fieldDigest(const json& value) { return textSHA256(dumpJSON(value, -1)); }

namespace {

// Elements with the same string id are one element even if their other fields differ; the rest are
// compared whole. The two kinds of key cannot collide, as no JSON text begins with a bare "id ".
std::string elementKey(const json& e) {
  if (const json* id = e.is_object() ? jfind(e, "id") : nullptr; id && id->is_string()) return "id " + id->get<std::string>();
  return dumpJSON(e, -1);
}

// What she took out of the studio's list: what the records say she took out before and what of the studio's
// last list her own lacks, but what she holds again.
json takenOut(const json& hers, const json& was, const json& removed) {
  // The result holds element keys, not elements. With a and b in the studio's last list, x removed
  // earlier and a, x, c in hers, only b comes out: x is held again.
  std::set<std::string> held, gone;
  for (const json& e : hers) held.insert(elementKey(e));
  if (removed.is_array())
    for (const json& k : removed)
      if (k.is_string()) gone.insert(k.get<std::string>());
  for (const json& e : was) gone.insert(elementKey(e));
  json out = json::array();
  for (const std::string& k : gone)
    if (!held.count(k)) out.push_back(k);
  return out;
}

// Her list with the studio's own change from was to want: what it took out goes, what it added comes
// after hers unless she took it out before, an element it changed changes where she left it as the studio had it.
json mergeElements(const json& hers, const json& was, const json& want, const json& gone) {
  // The maps point into was and want. For example, was [a, b], want [a, c, d], hers [b, a, x] and
  // d in gone give [a, x, c].
  std::map<std::string, const json*> before, after;
  for (const json& e : was) before[elementKey(e)] = &e;
  for (const json& e : want) after[elementKey(e)] = &e;
  json out = json::array();
  std::set<std::string> seen;
  for (const json& k : gone) seen.insert(k.get<std::string>());
  for (const json& e : hers) {
    std::string k = elementKey(e);
    seen.insert(k);
    auto b = before.find(k), a = after.find(k);
    // The studio dropped this element, so it goes even if she had edited it. Past this line, an
    // element found in before is also in after, which makes reading a->second below sound.
    if (b != before.end() && a == after.end()) continue;
    out.push_back(b != before.end() && *b->second == e ? *a->second : e);
  }
  // Elements in both of the studio's lists but not in hers are not added back: she removed them.
  for (const json& e : want)
    if (!before.count(elementKey(e)) && !seen.count(elementKey(e))) out.push_back(e);
  return out;
}

}  // namespace

// Without a recorded digest the held value counts as the studio's own and is replaced by want. Say
// the studio last wrote A and she holds B: a want of A leaves B, while a want of C overwrites B
// under the setting rule and leaves it under the other two.
FieldWrite writeField(const json& held, const json& want, const json* last, FieldRule rule, const json& was,
                      const json& removed) {
  std::string h = fieldDigest(held), w = fieldDigest(want);
  std::string l = last && last->is_string() ? last->get<std::string>() : h;
  // unchanged since the studio wrote it: the studio's
  if (h == l) return {want, w, false};
  // a list she changed takes the studio's own changes even where its value is back to the one it last wrote:
  // what it put back that she never took out comes, what she took out stays out
  if (rule == FieldRule::elements && held.is_array() && was.is_array() && want.is_array()) {
    // The digest stays at the old one, so the list still counts as hers. f.removed has to come
    // back as removed next time, or an element she took out would return once the studio drops it
    // and later adds it again.
    FieldWrite f{json(), l, true};
    f.removed = takenOut(held, was, removed);
    f.value = mergeElements(held, was, want, f.removed);
    return f;
  }
  if (w == l) return {held, l, true};
  // hers, and the studio's own value moved on
  switch (rule) {
    case FieldRule::setting:
      return {want, w, false, true};
    // Reached only when one of the three values is no array and cannot be merged, so hers stays
    // whole.
    case FieldRule::elements:
      return {held, l, true};
    case FieldRule::kept:
      break;
  }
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
  // T is called here rather than in the static table, which is built once and would freeze the
  // labels at their first translation.
  for (auto& [p, label] : labels)
    if (path == p) return T(label);
  // A field without a label is shown by its last path part: "/params/top_p" becomes "top_p".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Skips what is not a string and gives an empty text when nothing is left, which the callers use
// to leave the row out.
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

// Words the reason for a record already judged not to be the studio's; it does not judge that
// itself.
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
    // The prefix "preset " is 7 characters long, so "preset tavro-grok" gives "tavro-grok".
    // Entries for other kinds of record are passed over.
    for (auto& v : *names)
      if (v.is_string() && v.get<std::string>().rfind("preset ", 0) == 0) out.insert(v.get<std::string>().substr(7));
  }
  return out;
}

// Lists only the names of the replaced fields; the values themselves stay in the file.
std::vector<std::pair<std::string, std::string>> chatReplacedNotes(const Paths& p) {
  std::vector<std::pair<std::string, std::string>> out;
  ChatRecords r = ChatRecords::load(p);
  const json* kept = jfind(r.doc, "kept");
  if (!kept || !kept->is_object()) return out;
  for (auto& [what, fields] : kept->items()) {
    json paths = json::array();
    if (fields.is_object())
      for (auto& [path, v] : fields.items()) paths.push_back(path);
    // With no space in the name, find gives npos, and adding 1 wraps to 0, so the whole name is
    // used.
    std::string id = what.substr(what.find(' ') + 1);
    std::string label = what.rfind("tool ", 0) == 0 ? format(T("Инструмент %s"), id) : format(T("Пресет %s"), id);
    if (std::string f = joined(paths, true); !f.empty()) out.push_back({label, f});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> chatRecordNotes(const Paths& p) {
  std::vector<std::pair<std::string, std::string>> out;
  ChatRecords r = ChatRecords::load(p);
  // Stands in for a missing report, so the lookups below need no check of their own and find
  // nothing.
  json none = json::object();
  const json* report = jfind(r.doc, "report");
  if (!report || !report->is_object()) report = &none;
  if (const json* owner = jfind(*report, "owner"); owner && owner->is_object())
    for (auto& [preset, fields] : owner->items())
      if (std::string f = joined(fields, true); !f.empty())
        out.push_back({format(T("Пресет %s: поля владельца"), preset), f});
  if (const json* tools = jfind(*report, "tools"); tools && tools->is_object())
    for (auto& [tool, fields] : tools->items())
      if (std::string f = joined(fields, true); !f.empty())
        out.push_back({format(T("Инструмент %s: поля владельца"), tool), f});
  // Valve keys are shown as they are, since they are not preset field paths and have no labels.
  if (const json* valves = jfind(*report, "valves"); valves && valves->is_object())
    for (auto& [tool, keys] : valves->items())
      if (std::string k = joined(keys, false); !k.empty())
        out.push_back({format(T("Инструмент %s: вентили владельца"), tool), k});
  for (auto& [list, label] : {std::pair{"foreign", T("Запись другой учётной записи, не тронута")},
                              std::pair{"unmade", T("Запись, сделанная в чате под учётной записью студии, а не студией: не тронута")}})
    if (const json* names = jfind(*report, list); names && names->is_array())
      for (auto& v : *names)
        if (v.is_string()) out.push_back({label, recordLabel(v.get<std::string>())});
  // These entries are shown as stored, without recordLabel: a blocked one, for instance, starts
  // with the bare preset id and has no kind to translate.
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
