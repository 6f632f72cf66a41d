/*
 * Reads KEY=value files, layers them into a Config and writes changed settings back to disk.
 * loadConfig creates the settings file from the example if needed, then merges the three files so
 * that later ones win, and the Config constructor parses switches, ports and the placement once.
 * Writing works on the file's text and uses the same line matcher as reading, so both agree on
 * what a setting is. It does not touch a Config already in memory: the caller has to load again or
 * use with().
 */
#include "core/config.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
const char* kBOM = "\xEF\xBB\xBF";

}  // namespace

// Switches and ports are parsed here for each row of the settings table of those kinds. Numbers
// and id lists are not kept parsed but read from their text on each request.
Config::Config(EnvMap values) : values_(std::move(values)) {
  for (const SettingRow& row : settingRows()) {
    std::string v = Get(std::string(row.key));
    // a safety switch not written at all is its default; written, only an off word turns it off
    if (row.kind == SettingKind::SafetySwitch && !values_.count(std::string(row.key))) v = std::string(row.def);
    if (row.kind == SettingKind::Switch || row.kind == SettingKind::SwitchOnUnlessFalse ||
        row.kind == SettingKind::SafetySwitch)
      switches_[std::string(row.key)] = readSwitch(row.kind, v);
    else if (row.kind == SettingKind::Port)
      ports_[std::string(row.key)] = readPort(v);
  }
  std::string place = lower(trim(get(settings::LlmPlacement)));
  placement_ = place == "ram" || place == "split" ? place : "gpu";
}

// A missing key and an empty value look the same to the caller; where the difference matters,
// values_ has to be asked directly.
std::string Config::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

bool Config::Bool(const std::string& key) const { return switchTrue(Get(key)); }

bool Config::OnUnlessFalse(const std::string& key) const { return onUnlessFalse(Get(key)); }

// Keys outside the table have no parsed entry and are read by the plain true, 1 or yes rule.
bool Config::on(const std::string& key) const {
  auto it = switches_.find(key);
  return it != switches_.end() ? it->second : Bool(key);
}

int Config::port(const std::string& key) const {
  auto it = ports_.find(key);
  return it != ports_.end() ? it->second : readPort(Get(key));
}

// Zero stands for "not a port", which is why it selects the default.
int Config::getOr(Setting<int> s) const {
  int n = get(s);
  return n ? n : defaultOf(s);
}

// If the table's default is no number either, the result is 0.
int64_t Config::getOr(Setting<WholeNumber> s) const {
  return get(s).value_or(defaultOf(s).value_or(0));
}

// The trim serves only the test: a text with any content is returned with its blanks intact.
std::string Config::getOr(Setting<std::string> s) const {
  std::string v = get(s);
  // blanks alone are a value emptied by hand, as the tools read it
  return trim(v).empty() ? defaultOf(s) : v;
}

std::string textIn(const EnvMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

// The copy goes through the constructor so that the parsed switches, ports and placement match the
// changed texts. This object stays as it was.
Config Config::with(const EnvMap& changes) const {
  EnvMap v = values_;
  for (auto& [k, val] : changes) v[k] = val;
  return Config(std::move(v));
}

// Blanks around the name and the value are dropped: "  PORT = 80 " gives PORT and 80. Quotes and a
// later "#" belong to the value, so "A=1 # x" gives "1 # x". The outputs are written only when the
// line matches.
bool matchSettingLine(std::string_view line, std::string& name, std::string& value) {
  size_t i = 0, n = line.size();
  while (i < n && isSpace(line[i])) ++i;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (i >= n || !alpha(line[i])) return false;
  size_t ns = i;
  while (i < n && (alpha(line[i]) || (line[i] >= '0' && line[i] <= '9'))) ++i;
  size_t ne = i;
  while (i < n && isSpace(line[i])) ++i;
  if (i >= n || line[i] != '=') return false;
  // Everything after the first "=" is the value. It may be empty or contain further "=" signs.
  ++i;
  while (i < n && isSpace(line[i])) ++i;
  size_t ve = n;
  while (ve > i && isSpace(line[ve - 1])) --ve;
  name.assign(line.substr(ns, ne - ns));
  value.assign(line.substr(i, ve - i));
  return true;
}

Result<EnvMap> parseEnv(std::string_view text) {
  EnvMap m;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    // The length counts the line end. Settings from earlier lines are returned along with the
    // error.
    if (next - pos > kSettingLineLimit) return {m, Error::make("line too long")};
    pos = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 3) == kBOM) line.remove_prefix(3);
    std::string k, v;
    // A key given twice keeps its last value.
    if (matchSettingLine(line, k, v)) m[k] = v;
  }
  return {m, {}};
}

Result<EnvMap> readEnvFile(const fs::path& p) {
  auto r = readFile(p);
  if (r.err) return {{}, r.err};
  return parseEnv(r.value);
}

std::vector<std::string> settingsWarnings(std::string_view text, const std::string& file) {
  std::vector<std::string> out;
  std::map<std::string, int> first;
  int no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    // For a last line without a line end, pos then lands past the size, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 3) == kBOM) line.remove_prefix(3);
    std::string k, v;
    if (matchSettingLine(line, k, v)) {
      if (auto [it, fresh] = first.emplace(k, no); !fresh)
        out.push_back(format(T("%s, строка %d: %s уже задан в строке %d — действует последнее значение"), file, no, k,
                             it->second));
      continue;
    }
    size_t b = 0;
    while (b < line.size() && (isSpace(line[b]) || line[b] == '\v')) ++b;
    // the line's text may hold a key: it is named by its number only
    if (b < line.size() && line[b] != '#')
      out.push_back(format(T("%s, строка %d: не KEY=значение и не комментарий — строка пропущена"), file, no));
  }
  return out;
}

namespace {

// What was last told of each settings file, so a reload tells only what is new.
void tellWarnings(const fs::path& file, Logger& log) {
  static std::mutex mu;
  static std::map<std::string, std::set<std::string>> told;
  auto text = readFile(file);
  // An unreadable file counts as having no warnings; the error itself is not reported here.
  std::vector<std::string> now = text.err ? std::vector<std::string>{}
                                          : settingsWarnings(text.value, file.filename().string());
  std::lock_guard l(mu);
  std::set<std::string>& before = told[file.string()];
  for (auto& w : now)
    if (!before.count(w)) log.line(w);
  // The set is replaced, not extended, so a warning that went away and came back is logged again.
  // Line numbers are part of the text, so a moved line also counts as new.
  before = std::set<std::string>(now.begin(), now.end());
}

}  // namespace

Result<std::shared_ptr<const Config>> loadConfig(const Paths& p, Logger* log) {
  if (!pathExists(linkedTarget(p.Settings))) {  // a link that leads nowhere yet gets its file
    auto ex = readFile(p.SettingsExample);
    if (ex.err) return {nullptr, errorf(T("нет %s: %w"), p.SettingsExample.string(), ex.err)};
    if (Error e = writeAtomic(linkedTarget(p.Settings), ex.value, 0600)) return {nullptr, e};  // may hold keys
  }
  if (log) tellWarnings(p.Settings, *log);
  EnvMap merged;
  // The order is the precedence: settings override the example, and the versions file overrides
  // both. If one of them cannot be read, no Config is returned.
  for (const fs::path* f : {&p.SettingsExample, &p.Settings, &p.Versions}) {
    auto r = readEnvFile(*f);
    if (r.err) return {nullptr, errorf("%s: %w", f->string(), r.err)};
    for (auto& [k, v] : r.value) merged[k] = v;
  }
  return {std::make_shared<const Config>(std::move(merged)), {}};
}

std::recursive_mutex& settingsLock() {
  static std::recursive_mutex m;
  return m;
}

std::string lineEndOf(std::string_view text) {
  // a file keeps the line ends it was made with; a new one gets this system's
  size_t end = text.find('\n');
  // The test for end above 0 keeps the look at the previous byte inside the text when it begins
  // with a line end.
  return end != std::string_view::npos && end > 0 && text[end - 1] == '\r' ? "\r\n" : "\n";
}

Error writeSettings(const fs::path& file, const EnvMap& updates) {
  // All updates are checked before the file is read, so one bad entry leaves it untouched.
  for (auto& [k, v] : updates)
    if (Error e = checkSettingText(k, v)) return e;
  // Held from the read to the write; otherwise two writers could start from the same text and one
  // would lose its change.
  std::lock_guard l(settingsLock());
  std::string text;
  auto r = readFile(file);
  // A missing file is treated as empty. Any other read error must stop here, or the file would be
  // replaced by the updates alone.
  if (r.err && !r.err.is(errNotExist())) return r.err;
  if (!r.err) text = std::move(r.value);
  if (text.rfind(kBOM, 0) == 0) text.erase(0, 3);
  // Taken before the split, which strips the carriage returns it looks for.
  const std::string eol = lineEndOf(text);
  std::vector<std::string> lines;
  size_t pos = 0;
  // The piece after the last line end is stored too, even if empty: "A=1\n" gives "A=1" and "".
  // Joining the pieces then restores the final line end.
  for (;;) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  std::map<std::string, bool> seen;
  // Each line of an updated key is rewritten, repeats included, so whichever one a reader takes
  // has the new value. Other lines keep their text.
  for (auto& line : lines) {
    std::string k, v;
    if (!matchSettingLine(line, k, v)) continue;
    auto it = updates.find(k);
    if (it == updates.end()) continue;
    line = k + "=" + it->second;
    seen[k] = true;
  }
  for (auto& [k, v] : updates)  // std::map: ascending byte order
    if (!seen.count(k)) lines.push_back(k + "=" + v);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += eol;
    out += lines[i];
  }
  // Adds a line end only if the text lacks one. The size test comes first because the subtraction
  // would wrap around on a shorter text.
  if (out.size() < eol.size() || out.compare(out.size() - eol.size(), eol.size(), eol) != 0) out += eol;
  // a file the user links in from elsewhere is written where it is, the link kept
  return writeAtomic(linkedTarget(file), out, 0600);
}

}  // namespace tavro
