#pragma once
// The layered settings: settings.example.env, then settings.env, then versions.env.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "tavro/error.hpp"
#include "tavro/log.hpp"

namespace tavro {

using EnvMap = std::map<std::string, std::string>;

// The settings in force. The texts are parsed once, when a Config is made, by the
// rules of the settings table (core/settings.hpp); a change makes a new Config.
// Readers ask by typed key (cfg.get(settings::PanelPort) is an int); the lookups
// by a key text are for code whose keys are data (the settings route and pages,
// the port check's table, writing the file).
class Config {
 public:
  Config() = default;
  explicit Config(EnvMap values);

  // A switch by its row's rule, a port as a number (0 when it is none), a number
  // above zero or none, a list as its ids, any other kind as its text.
  bool get(Setting<bool> s) const { return on(std::string(s.key)); }
  int get(Setting<int> s) const { return port(std::string(s.key)); }
  WholeNumber get(Setting<WholeNumber> s) const { return readWholeNumber(Get(std::string(s.key))); }
  IdList get(Setting<IdList> s) const { return readIdList(Get(std::string(s.key))); }
  std::string get(Setting<std::string> s) const { return Get(std::string(s.key)); }
  // The same, with the table's default where the value reads as nothing: a port that
  // is none, a number that is none, an empty text.
  int getOr(Setting<int> s) const;
  int64_t getOr(Setting<WholeNumber> s) const;
  std::string getOr(Setting<std::string> s) const;

  // The text as stored, for messages and for peers that read it their own way.
  template <class T>
  std::string text(Setting<T> s) const {
    return Get(std::string(s.key));
  }

  const EnvMap& values() const { return values_; }
  std::string Get(const std::string& key) const;
  // "true", "1" or "yes" in any letter case.
  bool Bool(const std::string& key) const;
  // On unless the trimmed value is "false" in any letter case (GPU_PAUSE, LEARNING).
  bool OnUnlessFalse(const std::string& key) const;
  // A switch read by its own rule from the settings table (Bool for keys it does not list).
  bool on(const std::string& key) const;
  // A port setting as a number (surrounding blanks trimmed); 0 when it is not a port.
  int port(const std::string& key) const;
  // LLM_PLACEMENT as the services read it: "gpu", "ram" or "split".
  const std::string& llmPlacement() const { return placement_; }
  // A copy with the given settings changed.
  Config with(const EnvMap& changes) const;

 private:
  EnvMap values_;
  std::map<std::string, bool> switches_;
  std::map<std::string, int> ports_;
  std::string placement_ = "gpu";
};

// A key's text in a map of settings texts; empty when the map lacks it.
std::string textIn(const EnvMap& m, std::string_view key);
template <class T>
std::string textIn(const EnvMap& m, Setting<T> s) {
  return textIn(m, s.key);
}

// Saves one setting (the App's saveSetting, handed down to code below it).
using SaveSetting = std::function<Error(const std::string& key, const std::string& value)>;

// Parses one KEY=value file. A file that cannot be opened gives an empty map
// and the error; a line over 64 KiB stops the read with the settings read so far.
Result<EnvMap> readEnvFile(const fs::path& p);
// Same parser on a text already in memory.
Result<EnvMap> parseEnv(std::string_view text);
// With a log, each line of settings.env that is neither a setting nor a comment, and
// each key set twice, is logged once (a reload logs only what is new).
Result<std::shared_ptr<const Config>> loadConfig(const Paths& p, Logger* log = nullptr);
// The warnings for a settings text: lines that are neither KEY=value nor a comment,
// and keys set again; file names the file in each.
std::vector<std::string> settingsWarnings(std::string_view text, const std::string& file);
// Replaces the KEY=value lines of the given keys, keeps everything else, appends
// new keys in sorted order, keeps the file's line ends (LF for a new file). Keys must be [A-Z0-9_]+ and
// values free of CR, LF and NUL; one lock orders writers within the process.
Error writeSettings(const fs::path& file, const EnvMap& updates);
// The line end a settings text uses (its first one): CRLF or LF; LF for a text without one.
std::string lineEndOf(std::string_view text);
// Whether a line is a setting line; fills name and value.
bool matchSettingLine(std::string_view line, std::string& name, std::string& value);

// The process-wide lock that orders settings writers (re-entrant, so a caller
// may hold it across a write and the swap of its in-memory copy).
std::recursive_mutex& settingsLock();

}  // namespace tavro
