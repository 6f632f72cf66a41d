#pragma once
// The layered settings: settings.example.env, then settings.env, then versions.env.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/paths.hpp"
#include "tavro/error.hpp"

namespace tavro {

using EnvMap = std::map<std::string, std::string>;

struct Config {
  EnvMap values;
  std::string Get(const std::string& key) const;
  // "true", "1" or "yes" in any letter case.
  bool Bool(const std::string& key) const;
  // On unless the trimmed value is "false" in any letter case (GPU_PAUSE, LEARNING).
  bool OnUnlessFalse(const std::string& key) const;
};

// Parses one KEY=value file. A file that cannot be opened gives an empty map
// and the error; a line over 64 KiB stops the read with the settings read so far.
Result<EnvMap> readEnvFile(const fs::path& p);
// Same parser on a text already in memory.
Result<EnvMap> parseEnv(std::string_view text);
Result<std::shared_ptr<const Config>> loadConfig(const Paths& p);
// Replaces the KEY=value lines of the given keys, keeps everything else, appends
// new keys in sorted order, ends lines with CRLF. Keys must be [A-Z0-9_]+ and
// values free of CR, LF and NUL; one lock orders writers within the process.
Error writeSettings(const fs::path& file, const EnvMap& updates);
// Whether a line is a setting line; fills name and value.
bool matchSettingLine(std::string_view line, std::string& name, std::string& value);

const Error& errBadSetting();
// The process-wide lock that orders settings writers (re-entrant, so a caller
// may hold it across a write and the swap of its in-memory copy).
std::recursive_mutex& settingsLock();

}  // namespace tavro
