#pragma once
// runtime/state.json (what is installed) and config/models.json (what each card profile needs).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tavro/error.hpp"

namespace tavro {

struct InstallState {
  std::map<std::string, std::string> m;
  // What this copy last read from or wrote to the file: the base its changes are told from.
  std::map<std::string, std::string> base;
  // Set when this load found the file damaged and moved it aside: the text that says so.
  std::string damaged;
  std::string get(const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  }
  // Writes the whole state (temporary file + rename).
  Error save(const Paths& p) const;
  // Writes only the keys set or removed since base, merged under the state's lock into
  // the file as it is now, so other writers' changes meanwhile stay; then m and base
  // both hold the merged state.
  Error saveChanges(const Paths& p);
};

// Never fails. A file that is there but cannot be read or decoded is moved aside
// (state.json.damaged, or .damaged-N when that is taken), never written over: the state
// then starts empty, and the notice below hears where the file went. Members of an object
// that are neither strings nor kept bytes are skipped.
InstallState loadInstallState(const Paths& p);
// Who is told of a damaged state file (the log and a box); called under the state's lock,
// so it must not read or write the state itself.
void setInstallStateNotice(std::function<void(const std::string& text)> tell);
// The copies of damaged state files kept beside runtime/state.json, newest first.
std::vector<fs::path> damagedStateCopies(const Paths& p);
// Load, change and save under one process-wide lock, so concurrent users
// do not lose one another's changes.
Error updateState(const Paths& p, const std::function<void(InstallState&)>& change);
// The file text of a state: sorted members, two-space indent, no final line end.
std::string encodeInstallState(const InstallState& s);

struct ModelFile {
  std::string Name, URL, Dest;
  std::vector<std::string> Profiles;
};
struct OllamaModel {
  std::string Name, Tag;
  std::vector<std::string> Profiles;
};
struct Manifest {
  std::vector<ModelFile> ComfyUI;
  std::vector<OllamaModel> Ollama;
};

Result<Manifest> loadManifest(const Paths& p);
Result<Manifest> parseManifest(std::string_view text);

}  // namespace tavro
