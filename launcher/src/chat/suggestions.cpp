/*
 * Turns journals of past requests into at most six suggestion prompts and writes them into the
 * chat server's presets. Journal lines are decoded one by one, filtered and cleaned by
 * suggestionPool::add, then picked in turns across kinds. learnedSuggestions runs that path over
 * the administrators' journals, and only while learning is on and the chat has exactly one
 * account. refreshSuggestions reads each preset, checks it against ChatRecords, posts it back and
 * records the digest, all under the chatServerWrites lock. Text is measured as code points, so
 * Cyrillic counts by letter and not by byte.
 */
#include "chat/suggestions.hpp"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "chat/learning.hpp"
#include "chat/records.hpp"
#include "chat/writes.hpp"
#include "core/endpoints.hpp"
#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/text_case.hpp"

namespace tavro {

const char* const presetIds[4] = {"tavro-local", "tavro-grok", "tavro-cloud", "tavro-free"};

namespace {

// --- UTF-8 in characters -------------------------------------------------------

// Code points of a UTF-8 text; a broken byte stands for itself.
std::u32string decode(const std::string& s) {
  // The lead byte gives the length and the top bits, and each continuation byte adds six more:
  // 0xC3 0xA9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = (d >> 6) == 2;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// White space as Unicode counts it, so a no-break space between words is a blank too.
bool space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Runs of white space to one blank, trimmed.
std::u32string squeeze(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s) {
    if (!space(c)) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != U' ') {
      out.push_back(U' ');
    }
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// Every letter in lower case, Cyrillic ones too (tavro::lower knows ASCII alone).
std::string lowerText(const std::string& s) {
  std::u32string t = decode(s);
  for (char32_t& c : t) c = platform::lowerCodePoint(c);
  return encode(t);
}

// --- patterns ------------------------------------------------------------------

// A word character of any script, for boundaries that must see Cyrillic letters as letters.
#define WORD "[\\pL\\pN\\pM_]"

const RE2& adultWords() {
  // Compiled once, on first use. RE2's \b knows ASCII word characters alone, so the Cyrillic stems
  // go without it and match anywhere inside a word.
  static const RE2 re(
      "(?i)18\\s*\\+|nsfw|uncensored|раздев|разден|раздет|голая|голые|голый|голой|обнаж|без\\s+одежд|без\\s+бель|"
      "нижн" WORD "*\\s+бель|эрот|секс|порн|груд|сиськ|сосок|соск|ореол|вагин|пизд|член|пенис|мастурб|оргазм|минет|"
      "трах|еба|ебл|интим|\\bnude|\\bnaked|nudity|undress|topless|breast|boob|nipple|areola|vagina|pussy|penis|"
      "\\bcock\\b|masturbat|orgasm|\\bsex|porn|erotic|lingerie|explicit|\\bstrip(?:ping|tease)?\\b|hentai|lewd");
  return re;
}

const RE2& followUps() {
  // Answers such as "да" count only as the first word, while img12, previous and preview count
  // anywhere. The boundaries are spelled as classes, so "да, ещё" matches and "дайте кота" does
  // not.
  static const RE2 re("(?i)^\\s*(?:давай|ещё|еще|повтори|верни|продли|продолжи|не\\s+то|нет|да|ок|окей|best|fast|"
                      "again|more|redo|yes|no)(?:$|[^\\pL\\pN\\pM_])|(?:^|[^\\pL\\pN\\pM_])img\\d+(?:$|[^\\pL\\pN\\pM_])|"
                      "(?:^|[^\\pL\\pN\\pM_])(?:previous|preview)(?:$|[^\\pL\\pN\\pM_])");
  return re;
}

const RE2& attachedMarkup() {
  // The block form is tried first, so its content goes with the tags; with no closing tag it runs
  // to the end of the text. Stray single tags fall to the second form.
  static const RE2 re(
      "(?is)<attached_files\\b.*?(?:</attached_files>|$)|</?(?:attached_files|file|image_files|files)\\b[^>]*(?:>|$)");
  return re;
}

#undef WORD

bool matches(const RE2& re, const std::string& s) { return RE2::PartialMatch(s, re); }

// Russian kind labels, in the order the table lists them.
const std::map<std::string, std::string>& kindLabels() {
  static const std::map<std::string, std::string> labels{
      {"generated", "Нарисовать"}, {"edit", "Правка фото"}, {"pose", "Другая поза"},
      {"view", "Другой ракурс"},   {"outfit", "Переодеть"},  {"video", "Видео"},
      {"gif", "Гифка"},            {"image", "Превью фигурки"}, {"3d", "3D-модель"}};
  return labels;
}

bool photoKind(const std::string& k) { return k == "edit" || k == "pose" || k == "view" || k == "outfit"; }

// One journal line; false when it is not an object of the expected field types.
bool decodeRow(const std::string& line, journalRow& row) {
  auto parsed = parseJSON(line);
  if (parsed.err || !parsed.value.is_object()) return false;
  const json& j = parsed.value;
  if (const json* t = jfind(j, "t"); t && !t->is_null()) {
    // a whole number in range: 2^64-1 is no time, not one that wraps below zero
    auto whole = t->is_number_integer() ? jwhole<int64_t>(*t) : std::nullopt;
    if (!whole) return false;
    row.T = *whole;
  }
  for (auto [key, field] : {std::pair{"kind", &row.Kind}, std::pair{"model", &row.Model},
                            std::pair{"request", &row.Request}, std::pair{"prompt", &row.Prompt}}) {
    const json* v = jfind(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return false;
    *field = v->get<std::string>();
  }
  return true;
}

// A user id as the tools name its journal: other characters than A–Z, a–z, 0–9, "_" and "-"
// become "_", and at most 80 of them, so an id never leaves the learning folder.
std::string journalName(const std::string& id) {
  std::string out;
  for (char c : id) {
    // The test is per byte: "a/b.c" becomes "a_b_c", and a two-byte Cyrillic letter becomes two
    // underscores. By the resize all is ASCII, so the cut splits no character.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += keep ? c : '_';
  }
  if (out.size() > 80) out.resize(80);
  return out;
}

}  // namespace

void readJournal(const fs::path& path, const std::function<void(journalRow&&)>& each) {
  InFile in(path);
  if (!in) return;
  constexpr size_t limit = 1u << 20;
  std::string line;
  for (;;) {
    line.clear();
    bool more = false, tooLong = false;
    char c;
    while (in.get(c)) {
      more = true;
      if (c == '\n') break;
      // Checked before the byte is added: a line of exactly 1048576 bytes passes, and one more
      // byte ends the reading, with the rows already handed over left standing.
      if (line.size() >= limit) {
        tooLong = true;
        break;
      }
      line += c;
    }
    if (tooLong || !more) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    journalRow row;
    if (decodeRow(line, row)) each(std::move(row));
  }
}

std::string shortText(const std::string& text, size_t n) {
  std::u32string s = decode(text);
  if (s.size() <= n) return text;
  s.resize(n);
  static const std::u32string trailing = U" ,.;:!?\u2014-";
  while (!s.empty() && trailing.find(s.back()) != std::u32string::npos) s.pop_back();
  // The cut moves back to a blank only past the middle: with n = 40 the blank must be at index 21
  // or later, so one long last word cannot shrink the title to a stub.
  if (size_t blank = s.rfind(U' '); blank != std::u32string::npos && blank > n / 2) s.resize(blank);
  return encode(s) + "…";
}

namespace {

// Newest first; of one time, the one that came first.
template <class A, class B>
bool newer(const A& a, const B& b) {
  // seq is unique within a pool, so two rows never tie and the order does not depend on how sort
  // treats equals.
  return a.t != b.t ? a.t > b.t : a.seq < b.seq;
}

}  // namespace

void suggestionPool::add(const journalRow& r) {
  size_t seq = rows_++;
  if (!kindLabels().count(r.Kind)) return;
  std::vector<held>& list = byKind_[r.Kind];
  struct {
    int64_t t;
    size_t seq;
  } at{r.T, seq};
  // a full kind takes nothing older than all it holds: the cheap test before the patterns
  if (list.size() >= perKind && !newer(at, list.back())) return;
  // The request is tested as it came, markup included, and the prompt too, since its wording can
  // be adult where the request's is not.
  if (adult_.count(lowerText(r.Model)) || matches(adultWords(), r.Request) || matches(adultWords(), r.Prompt)) return;
  // Must be read before the markup is removed, as the markup is what shows that a request of
  // another kind came with a file.
  bool photo = photoKind(r.Kind) || matches(attachedMarkup(), r.Request);
  std::string cleaned = r.Request;
  // Replaced by a blank and not by nothing, so the words on both sides do not join; squeeze()
  // takes the extra blanks out.
  RE2::GlobalReplace(&cleaned, attachedMarkup(), " ");
  std::u32string text = squeeze(decode(cleaned));
  // Measured after cleaning, in code points: 12 and 200 both pass, and a request that was markup
  // alone is dropped here as empty.
  if (text.size() < 12 || text.size() > 200) return;
  std::string utf8 = encode(text);
  // The short answers are anchored to the start, so the pattern has to see the cleaned text;
  // markup in front would hide the first word.
  if (matches(followUps(), utf8)) return;
  std::string lower = lowerText(utf8);
  // within a kind only the newest of a request counts; across kinds pick() decides
  auto same = std::find_if(list.begin(), list.end(), [&](const held& h) { return h.lower == lower; });
  if (same != list.end()) {
    if (!newer(at, *same)) return;
    list.erase(same);
  }
  // The first held row that this one is newer than marks the spot, or the end when there is none.
  // This keeps the list newest first, which the early return and pop_back rely on.
  auto pos = std::find_if(list.begin(), list.end(), [&](const held& h) { return newer(at, h); });
  list.insert(pos, held{r.T, seq, std::move(utf8), std::move(lower), photo});
  if (list.size() > perKind) list.pop_back();
}

size_t suggestionPool::kept() const {
  size_t n = 0;
  for (auto& [kind, list] : byKind_) n += list.size();
  return n;
}

std::vector<suggestion> suggestionPool::pick() const {
  std::vector<std::pair<const std::string*, const held*>> all;
  for (auto& [kind, list] : byKind_)
    for (const held& h : list) all.emplace_back(&kind, &h);
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return newer(*a.second, *b.second); });
  std::vector<std::string> order;
  std::map<std::string, std::vector<cand>> byKind;
  std::unordered_set<std::string> taken;
  for (auto [kind, h] : all) {
    // The walk is newest first, so a request used under two kinds stays with the kind that used it
    // last.
    if (!taken.insert(h->lower).second) continue;
    if (!byKind.count(*kind)) order.push_back(*kind);
    byKind[*kind].push_back(cand{*kind, h->text, h->photo});
  }
  std::vector<suggestion> out;
  // Each turn takes one from every kind that still has one: with three edits, the newest first,
  // and one video the result is edit, video, edit, edit, and the fourth turn gives nothing and
  // ends the loop.
  for (size_t turn = 0; out.size() < 6; ++turn) {
    bool gave = false;
    for (const std::string& k : order) {
      const auto& list = byKind[k];
      if (turn >= list.size() || out.size() >= 6) continue;
      const cand& c = list[turn];
      // The title may be cut to 40 characters, but the content sent on a click stays whole. A
      // photo request shows the note to attach one in place of its text.
      out.push_back(suggestion{{T(kindLabels().at(k)), c.photo ? T("приложите фото") : shortText(c.text, 40)}, c.text});
      gave = true;
    }
    if (!gave) break;
  }
  return out;
}

std::vector<suggestion> pickSuggestions(const std::vector<journalRow>& rows, const std::set<std::string>& adult) {
  suggestionPool pool(adult);
  for (const journalRow& r : rows) pool.add(r);
  return pool.pick();
}

std::vector<std::string> adminIDs(const fs::path& webuiDB, Logger& log) {
  std::vector<std::string> ids;
  auto db = openReadOnly(webuiDB);
  if (db.err) {
    log.printf("suggestions: admins: %v", db.err);
    return ids;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.value.get(), "SELECT id FROM user WHERE role = 'admin'", -1, &st, nullptr) != SQLITE_OK) {
    log.printf("suggestions: admins: %v", Error::make(sqlite3_errmsg(db.value.get())));
    return ids;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    if (auto* id = sqlite3_column_text(st, 0)) ids.emplace_back(reinterpret_cast<const char*>(id));
  // Any end other than SQLITE_DONE means the list may be partial, so it is emptied. The message is
  // read before finalize, while it still belongs to this failure.
  if (rc != SQLITE_DONE) {
    log.printf("suggestions: admins: %v", Error::make(sqlite3_errmsg(db.value.get())));
    ids.clear();
  }
  sqlite3_finalize(st);
  return ids;
}

std::set<std::string> adultModels(const Catalog& cat) {
  std::set<std::string> ids;
  for (const CatalogImage& m : cat.Image)
    if (std::find(m.Tags.begin(), m.Tags.end(), "nsfw") != m.Tags.end()) ids.insert(lowerText(m.ID));
  return ids;
}

int64_t chatAccounts(const fs::path& webuiDB, Logger& log) {
  auto db = openReadOnly(webuiDB);
  sqlite3_stmt* st = nullptr;
  if (db.err || sqlite3_prepare_v2(db.value.get(), "SELECT COUNT(*) FROM user", -1, &st, nullptr) != SQLITE_OK) {
    log.printf("suggestions: accounts: %v", db.err ? db.err : Error::make(sqlite3_errmsg(db.value.get())));
    return -1;
  }
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

bool AccountWatch::changed(int64_t accounts) {
  if (accounts < 0) return false;
  // Only a move between one account and any other number counts: 1 to 2 and 3 to 1 answer true, 2
  // to 3 false. A failed count returned earlier, so last_ keeps the last good one.
  bool was = last_ >= 0 && (last_ == 1) != (accounts == 1);
  last_ = accounts;
  return was;
}

std::vector<suggestion> learnedSuggestions(const Paths& p, const Config& cfg, const Catalog& cat, Logger& log) {
  if (!cfg.get(settings::Learning)) return {};
  // every account reads the presets: one person's requests go on them only while she is the only one
  if (chatAccounts(p.WebuiData / "webui.db", log) != 1) return {};
  suggestionPool pool(adultModels(cat));
  for (const std::string& id : adminIDs(p.WebuiData / "webui.db", log))
    readJournal(p.Data / "learning" / (journalName(id) + ".jsonl"), [&](journalRow&& r) { pool.add(r); });
  return pool.pick();
}

std::vector<json> suggestionsJSON(const std::vector<suggestion>& list) {
  std::vector<json> out;
  for (const suggestion& s : list) out.push_back(s.toJSON());
  return out;
}

void refreshSuggestions(const apiClient& c, const Paths& p, const std::vector<suggestion>& list, Logger& log) {
  // Held from loading the records to saving them, so another writer under the same lock cannot
  // change the records or a preset in between.
  std::lock_guard l(chatServerWrites());
  auto me = studioAccount(c);
  if (me.err) return log.printf("suggestions: %v", me.err);
  // as a run writes them: only into the studio's own presets, and not over the owner's own
  ChatRecords rec = ChatRecords::load(p);
  json prompts = suggestionsJSON(list);
  for (const char* id : presetIds) {
    json preset;
    auto got = c.Do("GET", std::string("/api/v1/models/model?id=") + id, nullptr, &preset);
    if (got.status != 200 || !preset.is_object()) continue;
    if (!rec.holds(preset, "presets", id, me.value)) {
      log.printf("suggestions: preset %s: %s, left alone", id, notStudios(preset, me.value));
      continue;
    }
    // A reference into preset: indexing creates a null for a missing meta, and what is set here
    // goes out with the POST below.
    json& meta = preset["meta"];
    if (meta.is_null()) meta = json::object();
    if (!meta.is_object()) {
      // someone else's data: a write would replace it, and the chat server would not read it as meta
      log.printf("suggestions: %s: %s", id, "its meta is not an object, left as it is");
      continue;
    }
    const json* presets = jfind(rec.doc, "presets");
    std::string what = std::string("preset ") + id;
    // a preset the chat holds anew is the next provisioning run's: it keeps what it writes over
    if (rec.anew(what, preset)) {
      log.printf("suggestions: preset %s: the chat holds it anew, left to the next start", id);
      continue;
    }
    const json* recorded = presets && presets->is_object() ? jfind(*presets, id) : nullptr;
    json scratch, held = meta.contains("suggestion_prompts") ? meta["suggestion_prompts"] : json();
    // held is null when the preset has no prompts yet. With the kept rule a new list does not go
    // over one the owner changed, and f.hers then skips the write.
    FieldWrite f = writeField(held, prompts, rec.last(recorded, "/meta/suggestion_prompts", held, prompts, scratch),
                              FieldRule::kept);
    if (f.hers) continue;
    meta["suggestion_prompts"] = f.value;
    json answer;
    // The whole preset goes back as it was read, with one field changed, so the other fields go
    // out with the values of this GET.
    if (auto r = c.Do("POST", "/api/v1/models/model/update", &preset, &answer); r.err) {
      log.printf("suggestions: %s: %v", id, r.err);
      continue;
    }
    // Open WebUI answers a write its database refused with null: nothing of it is recorded as written
    if (!answer.is_object() || jstr(answer, "id") != id) {
      log.printf("suggestions: %s: %s", id, "the chat server did not take the write");
      continue;
    }
    // Reached only after the server answered with the same id. A preset with no entry gets none
    // here, so this one field never starts a record by itself.
    if (recorded && recorded->is_object()) {
      rec.section("presets")[id]["/meta/suggestion_prompts"] = f.last;
      rec.bind(what, answer);
    }
  }
  if (Error e = rec.saveRead(p)) log.printf("chat records: %v", e);
}

void refreshSuggestions(const Endpoint& webui, const Paths& p, const Config& cfg,
                        const std::function<std::vector<suggestion>()>& compute, Logger& log, HttpClient* http) {
  auto client = webuiClient(webui, cfg, http);
  if (client.err) {
    log.printf("suggestions: %v", client.err);
    return;
  }
  // compute() runs as an argument, before the call takes the write lock, so reading the journals
  // does not hold up other writers.
  refreshSuggestions(client.value, p, compute(), log);
}

}  // namespace tavro
