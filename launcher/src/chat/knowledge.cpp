#include "chat/knowledge.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "chat/writes.hpp"
#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// A collection as the chat server lists it.
struct collection {
  std::string id, name, description, user_id;
};

// A file of the record: its digest when it went up, and its id on the chat server.
struct uploadedFile {
  std::string sha, file_id;
};

// A folder's about.json.
struct aboutFolder {
  std::string name, description, name_en, description_en;
};

auto fieldsOf(JsonOf<collection>) {
  using C = collection;
  return std::tuple{jfield("id", &C::id), jfield("name", &C::name), jfield("description", &C::description),
                    jfield("user_id", &C::user_id)};
}

auto fieldsOf(JsonOf<uploadedFile>) {
  return std::tuple{jfield("sha", &uploadedFile::sha), jfield("file_id", &uploadedFile::file_id)};
}

auto fieldsOf(JsonOf<aboutFolder>) {
  using A = aboutFolder;
  return std::tuple{jfield("name", &A::name), jfield("description", &A::description), jfield("name_en", &A::name_en),
                    jfield("description_en", &A::description_en)};
}

fs::path knowledgeRecord(const Paths& p) { return p.Data / "knowledge.json"; }

// The key a name of the disk is recorded under. A UTF-8 name is its own key (as records have
// always held it); any other keeps its bytes escaped behind a "/", which no name holds, so
// two names that differ only in bytes that are no character keep two records.
std::string recordKey(const std::string& name) {
  return isValidUtf8(name) ? name : "/" + escapeInvalidUtf8(name);
}

// Earlier records held such a name as shown (mended): that record is taken over once, unless
// a name of dir reads so itself and the record is its own.
void takeOverShownRecord(json& records, const std::string& key, const std::string& shown, const fs::path& dir) {
  if (key == shown || records.contains(key) || !records.contains(shown)) return;
  std::error_code ec;
  if (fs::symlink_status(dir / shown, ec).type() != fs::file_type::not_found) return;
  records[key] = std::move(records[shown]);
  records.erase(shown);
}

std::vector<fs::path> sortedEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Names a collection of another account once.
void noteForeign(std::vector<std::string>* foreign, const std::string& what) {
  if (foreign && std::find(foreign->begin(), foreign->end(), what) == foreign->end()) foreign->push_back(what);
}

// The id of a collection the studio's account holds under this name and description, or "": one
// whose creation went through while its answer was lost (the server ended mid-run) is taken back
// instead of being made twice. The chat lists every account's collections to an administrator: one
// of another account is never the studio's, only named in foreign. grants gets who reads the one found.
std::string heldCollection(const apiClient& c, const std::string& name, const std::string& desc,
                           const std::string& me, std::vector<std::string>* foreign, json& grants) {
  std::string mine;
  for (int page = 1; page <= 50; ++page) {
    json out;
    if (c.Do("GET", "/api/v1/knowledge/?page=" + std::to_string(page), nullptr, &out).err || !out.is_object()) return "";
    const json* items = jfind(out, "items");
    if (!items || !items->is_array() || items->empty()) break;
    for (auto& item : *items) {
      collection k;
      if (!jtake(item, k) || k.name != name || k.description != desc || k.id.empty()) continue;
      if (!me.empty() && k.user_id == me) {
        if (mine.empty()) {
          mine = k.id;
          grants = grantsOf(item);
        }
      } else {
        noteForeign(foreign, "collection " + name + " (" + k.id + ")");
      }
    }
  }
  return mine;
}

// The chat server's answer to a file whose content the collection holds already.
const Error duplicateContent = Error::sentinel("duplicate content");

// Adds an uploaded file to its collection. A file the collection refused (a chat server without an
// embedding model refuses every one; a file whose content it holds already is refused too) is
// deleted again: it would stay in the chat server's store, in no collection, and every run would
// leave one more. What became of it goes into the one error, of kind duplicateContent for the latter.
Error addUploaded(const apiClient& c, const std::string& collection, const std::string& fileID) {
  json add{{"file_id", fileID}};
  auto r = c.Do("POST", "/api/v1/knowledge/" + collection + "/file/add", &add);
  Error err = r.err;
  if (!err) return {};
  bool duplicate = r.status == 400 && err.message().find("Duplicate content") != std::string::npos;
  if (Error kept = c.Do("DELETE", "/api/v1/files/" + fileID).err)
    err = errorf("%w; the uploaded file %s stays on the chat server: %v", err, fileID, kept);
  return duplicate ? withKind(err, duplicateContent) : err;
}

// A file of a collection as the chat server lists it.
struct heldFile {
  std::string id, name;
};

// The collection's own files (none when the server cannot say).
std::vector<heldFile> collectionFiles(const apiClient& c, const std::string& id) {
  json out;
  if (c.Do("GET", "/api/v1/knowledge/" + id + "/files", nullptr, &out).err || !out.is_object()) return {};
  const json* items = jfind(out, "items");
  std::vector<heldFile> files;
  if (!items || !items->is_array()) return files;
  for (const json& item : *items) {
    heldFile f{jstr(item, "id"), ""};
    if (const json* meta = jfind(item, "meta"); meta && meta->is_object()) f.name = jstr(*meta, "name");
    if (f.name.empty()) f.name = jstr(item, "filename");
    if (!f.id.empty()) files.push_back(std::move(f));
  }
  return files;
}

// The id of the collection's file that holds exactly these bytes under this name, or "": what a lost
// record is rebuilt from. A file of another name is never taken for the studio's own.
std::string heldCopy(const apiClient& c, const std::vector<heldFile>& files, const std::string& name,
                     const std::string& bytes) {
  for (const heldFile& f : files) {
    if (f.name != name) continue;
    auto content = c.fetch("/api/v1/files/" + f.id + "/content", bytes.size());
    if (!content.err && content.value == bytes) return f.id;
  }
  return "";
}

// One folder: its collection made or checked and its changed files uploaded; false when it has no collection.
// folder is the folder's name as shown (valid UTF-8). save writes the record: it is called after each change.
bool syncFolder(const apiClient& c, const fs::path& dir, const std::string& folder, const std::string& name,
                const std::string& desc, json& entry, Logger& log, const std::function<void()>& save,
                const std::string& me, std::vector<std::string>* foreign) {
  if (!entry.is_object()) entry = json::object();
  if (!entry.contains("files") || !entry["files"].is_object()) entry["files"] = json::object();
  std::string id = jstr(entry, "id"), recorded = id;
  if (!id.empty()) {
    json held;
    auto check = c.Do("GET", "/api/v1/knowledge/" + id, nullptr, &held);
    if (check.status == 404) {
      // deleted inside the chat server, or another database: start over
      id.clear();
      entry["files"] = json::object();
    } else if (check.status != 200) {
      // the server could not say: the collection, with the user's own files in it, stays as recorded
      log.printf("knowledge %s: %v", folder, check.err ? check.err : errorf("GET /api/v1/knowledge/%s: %d", id, check.status));
      return true;
    } else if (!me.empty() && jstr(held, "user_id").empty()) {
      // an answer that does not say whose it is tells nothing: the collection stays as recorded
      log.printf("knowledge %s: the chat does not say whose the recorded collection %s is, left as recorded", folder, id);
      return true;
    } else if (std::string owner = jstr(held, "user_id"); !me.empty() && owner != me) {
      // recorded, yet another account's (an earlier fault took it by its name): hers, left as she holds
      // it, and the studio starts over as with no record
      log.printf("knowledge %s: the recorded collection %s is held by another account (%s), left alone; the "
                 "studio makes its own",
                 folder, id, owner);
      std::string heldName = jstr(held, "name");
      noteForeign(foreign, "collection " + (heldName.empty() ? name : heldName) + " (" + id + ")");
      id.clear();
      recorded.clear();
      entry["files"] = json::object();
      entry.erase("shared");
      entry.erase("grants");
    } else {
      // who reads it is hers to say: one made again gets what she last set
      entry["grants"] = grantsOf(held);
    }
  }
  if (id.empty()) {
    // a recorded collection that is gone was deleted: a new one is made, none taken by its name
    json grants;
    std::string found = heldCollection(c, name, desc, me, foreign, grants);
    if (recorded.empty()) id = found;
    if (!id.empty()) entry["grants"] = grants;
    if (!id.empty()) log.printf("knowledge %s: found %s", folder, id);
  }
  if (id.empty()) {
    const json* last = jfind(entry, "grants");
    json body{{"name", name}, {"description", desc}, {"access_grants", last && last->is_array() ? *last : everyUserReads()}}, out;
    auto r = c.Do("POST", "/api/v1/knowledge/create", &body, &out);
    Error err = r.err;
    collection made;
    if (!err && (!jtake(out, made) || made.id.empty())) err = Error::make("no id in the answer");
    if (err) {
      entry["id"] = "";
      log.printf("knowledge %s: %v", folder, err);
      return false;
    }
    id = made.id;
    log.printf("knowledge %s: created %s", folder, id);
    entry["shared"] = true;  // it was made shared
    entry["grants"] = grantsOf(body);
  } else if (const json* set = jfind(entry, "grants"); id == recorded && !jbool(entry, "shared") && set &&
                                                        set->is_array() && !set->empty()) {
    // made before the studio shared its collections, and who reads it set since: hers
    log.printf("knowledge %s: who reads %s is as the owner set it", folder, id);
    entry["shared"] = true;
    save();
  } else if (id == recorded && !jbool(entry, "shared")) {
    // made before the studio shared its collections: shared once, recorded, and from then on who
    // reads it is the owner's to say in the chat's own pages
    json grants{{"access_grants", everyUserReads()}};
    if (auto g = c.Do("POST", "/api/v1/knowledge/" + id + "/access/update", &grants); g.err) {
      log.printf("knowledge %s: %v", folder, g.err);
    } else {
      entry["shared"] = true;
      save();
    }
  } else if (id != recorded) {
    entry["shared"] = true;  // taken back: the studio made it, shared, and its answer was lost
  }
  if (jstr(entry, "id") != id) {
    entry["id"] = id;
    save();
  }
  json& files = entry["files"];
  // the collection's own list, asked once a file lacks its record
  std::optional<std::vector<heldFile>> listed;
  auto listing = [&]() -> const std::vector<heldFile>& {
    if (!listed) listed = collectionFiles(c, id);
    return *listed;
  };
  for (auto& f : sortedEntries(dir)) {
    // shown and uploaded as text; recorded by its bytes, so it matches its own record at the next run
    std::string fname = validUtf8(f.filename().string()), key = recordKey(f.filename().string());
    if (f.extension() != ".md" || !fs::is_regular_file(f)) continue;
    auto bytes = readFile(f);
    auto sha = fileSHA256(f);
    if (bytes.err || sha.err) continue;
    uploadedFile held;
    // by the exact name: guide.md and Guide.md are two files, each with its own record
    takeOverShownRecord(files, key, fname, dir);
    auto was = files.find(key);
    // an entry with a member of the wrong kind is no record of the file
    bool recorded = was != files.end() && was->is_object() && jwrongKind<uploadedFile>(*was).empty() &&
                    jtake(*was, held);
    if (recorded && held.sha == sha.value) continue;
    if (!recorded) {
      // no record of it (lost, cut short, of the wrong kind): the collection may hold it already
      if (std::string have = heldCopy(c, listing(), fname, bytes.value); !have.empty()) {
        files[key] = json{{"sha", sha.value}, {"file_id", have}};
        save();
        log.printf("knowledge %s/%s: found %s", folder, fname, have);
        continue;
      }
    }
    if (recorded && !held.file_id.empty()) {
      json rm{{"file_id", held.file_id}};
      c.Do("POST", "/api/v1/knowledge/" + id + "/file/remove", &rm);
    }
    auto up = c.upload(fname, bytes.value);
    Error err = up.err;
    if (!err) err = addUploaded(c, id, up.value);
    if (err && err.is(duplicateContent)) {
      // the server holds these words already, so the file is there. Its id is kept when it is this
      // file under this name; a copy of another name stays the user's and is never removed for it
      listed.reset();
      std::string have = heldCopy(c, listing(), fname, bytes.value);
      files[key] = json{{"sha", sha.value}, {"file_id", have}};
      save();
      if (!have.empty()) log.printf("knowledge %s/%s: found %s", folder, fname, have);
      else log.printf("knowledge %s/%s: already in the collection (as another file)", folder, fname);
      continue;
    }
    if (err) {
      log.printf("knowledge %s/%s: %v", folder, fname, err);
      continue;
    }
    files[key] = json{{"sha", sha.value}, {"file_id", up.value}};
    save();
    log.printf("knowledge %s/%s: uploaded", folder, fname);
  }
  return true;
}

}  // namespace

std::vector<json> syncKnowledge(const apiClient& c, const Paths& p, Logger& log, const std::string& me,
                                std::vector<std::string>* foreign) {
  json state = json::object();
  if (auto text = readFile(knowledgeRecord(p)); !text.err) {
    auto j = parseJSON(text.value);
    if (!j.err && j.value.is_object()) state = j.value;
  }
  // written after each change through a temporary name: a run killed midway, or a write cut short,
  // never leaves a record that forgets what is on the chat server
  auto save = [&] {
    std::error_code ec;
    fs::create_directories(p.Data, ec);
    if (Error e = writeAtomic(knowledgeRecord(p), dumpJSON(state, 1), 0644)) log.printf("knowledge: %v", e);
  };
  std::vector<json> result;
  for (auto& dir : sortedEntries(p.Root / "openwebui" / "knowledge")) {
    if (!fs::is_directory(dir)) continue;
    auto about = readFile(dir / "about.json");
    if (about.err) continue;
    auto a = parseJSON(about.value);
    if (a.err || !a.value.is_object()) continue;
    auto told = jrecord<aboutFolder>(a.value);
    std::string name = told.name, desc = told.description;
    if (uiLang() == "en" && !told.name_en.empty()) {
      name = told.name_en;
      desc = told.description_en;
    }
    std::string folder = validUtf8(dir.filename().string()), key = recordKey(dir.filename().string());
    takeOverShownRecord(state, key, folder, dir.parent_path());
    json& entry = state[key];
    if (!syncFolder(c, dir, folder, name, desc, entry, log, save, me, foreign)) continue;
    result.push_back(json{{"type", "collection"}, {"id", jstr(entry, "id")}, {"name", name}, {"description", desc}});
  }
  save();
  return result;
}

}  // namespace tavro
