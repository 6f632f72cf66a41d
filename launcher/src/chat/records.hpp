#pragma once
// What the studio last wrote into the chat server, field by field (a digest of each), and what the
// last provisioning run found held by the owner or by another account. State: data/chat_records.json.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/paths.hpp"
#include "tavro/json.hpp"

namespace tavro {

struct ChatRecords {
  // {"presets": {id: {path: digest}}, "tools": {id: {path: digest}}, "bases": {id: true},
  //  "valves": {tool: {key: digest}}, "bound": {what: {"id", "created_at", "user_id", "updated_at"}},
  //  "values": {what: {path: value}}, "kept": {what: {path: her value}},
  //  "grants": {preset: [grant]} (what the chat held when the studio last wrote it),
  //  "report": {"owner": {preset: [path]}, "tools": {tool: [path]}, "valves": {tool: [key]}, "foreign": [text],
  //             "unmade": [text], "unlisted": [text], "blocked": [text], "unchecked": [text]}}
  json doc = json::object();
  // no file yet (an earlier studio kept none, or it was lost): what the studio's account holds under
  // its ids is taken as the studio's, once
  bool fresh = true;
  // the file is there but cannot be read: what the studio last wrote is unknown, so a field the chat
  // holds otherwise than the studio wants it is kept as the owner's
  bool unreadable = false;
  // the file records no preset yet (a first run that ended before them): what the studio's account
  // holds under a preset id is taken as the studio's, as with no file. A base record it did not make
  // goes on counting as the owner's, so the studio never turns its memory on.
  bool noPresets = false;

  static ChatRecords load(const Paths& p);
  Error save(const Paths& p) const;
  // Copies an unreadable file beside the one the run writes: it may hold her kept values.
  Result<fs::path> setAside(const Paths& p) const;
  json& section(const std::string& name);
  void note(const std::string& list, const std::string& text);
  // Notes again what an earlier report's list holds that this one does not, but for the records this
  // run reached (named as the lists name them, "preset tavro-grok"; a blocked entry by its preset).
  void keep(const json& earlier, const std::string& list, const std::set<std::string>& reached);
  // Takes an earlier report's entries of a map (preset or tool -> what the owner holds) for those
  // this run did not judge.
  void keepHeld(const json& earlier, const std::string& map, const std::set<std::string>& judged);
  // The digest the studio recorded for a field (null: none), or, when the file was unreadable and the
  // chat holds the field, the wanted value's: a held value other than it stays.
  const json* last(const json* recorded, const std::string& key, const json& held, const json& want,
                   json& scratch) const;
  // A record the chat holds is the studio's when its account holds it and these records say the studio
  // made it (kind "presets" or "bases"); with no records yet (of presets: none of them yet), any its
  // account holds under the id.
  bool holds(const json& held, const std::string& kind, const std::string& id, const std::string& me) const;
  // A tool's valves as they go out: each key of want as writeField says against the recorded digests
  // (none when the chat holds the tool anew). digests gets the digest to record of each key, hers the keys
  // the owner holds, replaced her values that a change of the studio's setting went over.
  json valvesOut(const std::string& tool, json held, const json& want, json& digests, json& hers, json& replaced,
                 bool anew = false) const;
  // Whether the chat holds `what` ("preset tavro-local", "tool tavro_images") anew since the studio's records
  // of it were written: another id, creation time or account, or a last change older than the studio's last
  // write (an older database restored). Records that name no chat record are trusted as they are.
  bool anew(const std::string& what, const json& held) const;
  // Names the chat record the records of `what` are written against, as the chat answered after the write.
  void bind(const std::string& what, const json& record);
  // The studio's own last value of a field whose parts it tells apart from hers (null: none recorded).
  json value(const std::string& what, const std::string& path) const;
  void setValue(const std::string& what, const std::string& path, const json& v);
  // Keeps the owner's value of a field the studio's setting went over, for her to find again.
  void keepHers(const std::string& what, const std::string& path, const json& v);
  // Saves only a file that was read: one written from nothing between runs would hold none of the
  // studio's records, and the next run would take every record as another's.
  Error saveRead(const Paths& p) const;
};

// What a change of the studio's own value does to a field the owner changed in the chat's page.
enum class FieldRule {
  setting,   // the field is one of the studio's settings: its change goes over hers, and hers is kept
  kept,      // what moves it (the language, the journal) is not her choice for it: hers stays
  elements,  // a list: the studio's own additions, removals and changes go into hers element by element
};

// One field of a record the studio writes into an existing one. held: what the chat holds (null when
// absent); last: the digest the studio recorded when it last wrote it (absent: what is held counts as
// its own); was: the studio's last value of a list (elements). The field goes out as the studio wants it
// unless the owner changed it since; then it is hers, and the rule says what the studio's change does.
struct FieldWrite {
  json value;       // what goes out (null with hers and nothing held: leave it out)
  std::string last; // the digest to record
  bool hers = false;
  bool replaced = false;  // the studio's setting went over her value
  json removed = json();  // of a list she holds: the elements she took out of the studio's, to record
};
// removed: what the records say she took out of the list before (writeField's removed of the last run).
FieldWrite writeField(const json& held, const json& want, const json* last, FieldRule rule = FieldRule::setting,
                      const json& was = json(), const json& removed = json());
std::string fieldDigest(const json& value);

// Why a record under a studio id is not the studio's, for the log: another account holds it, or the
// studio's own account made it in the chat (the studio's records do not name it).
std::string notStudios(const json& held, const std::string& me);

// The presets the last provisioning run found under the studio's ids and not the studio's.
std::set<std::string> foreignPresets(const Paths& p);

// Lines for the status page: what the owner holds of the studio's records and what another account
// holds under the studio's ids, as (what, which) pairs.
std::vector<std::pair<std::string, std::string>> chatRecordNotes(const Paths& p);
// Lines for the status page: the owner's values a change of the studio's settings replaced (each kept in
// data/chat_records.json), as (record, fields) pairs.
std::vector<std::pair<std::string, std::string>> chatReplacedNotes(const Paths& p);

}  // namespace tavro
