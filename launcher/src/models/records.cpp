// The install state's records of what the studio placed.
#include "models/records.hpp"

#include <charconv>
#include <vector>

#include "tavro/platform/file.hpp"

namespace tavro {

// Keeps what was placed in InstallState's string map: "ollama:" keys hold a version, "model:" keys
// a value with the file's identity behind it. identityAt reads that identity from disk,
// withIdentity joins it on, and placedState splits it off through readRecord to compare it with
// the file there now. Nothing here saves the map; that is left to the caller.
void recordOllama(InstallState& st, const std::string& tag, const std::string& version) {
  std::string name = ollamaNormal(tag);
  // The map is sorted, so the loop ends at the first key without the prefix. erase hands back the
  // next entry, so only the other branch steps on.
  for (auto it = st.m.lower_bound("ollama:"); it != st.m.end() && it->first.rfind("ollama:", 0) == 0;)
    if (ollamaNormal(it->first.substr(7)) == name && it->first != "ollama:" + name) it = st.m.erase(it);
    else ++it;
  st.m["ollama:" + name] = version;
}

bool recordedOllama(const InstallState& st, const std::string& tag) {
  std::string name = ollamaNormal(tag);
  for (auto it = st.m.lower_bound("ollama:"); it != st.m.end() && it->first.rfind("ollama:", 0) == 0; ++it)
    if (ollamaNormal(it->first.substr(7)) == name) return true;
  return false;
}

std::optional<FileIdentity> identityAt(const fs::path& p) {
  platform::EntryFacts f = platform::factsAt(p);
  if (f.type != platform::EntryType::File) return std::nullopt;
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // The epoch of file_clock is up to the standard library; on the system clock the stored number
  // keeps one meaning.
  auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return FileIdentity{f.dev, f.ino, f.size, static_cast<int64_t>(ns)};
}

std::string withIdentity(const std::string& value, const FileIdentity& id) {
  return value + "|" + std::to_string(id.dev) + ":" + std::to_string(id.ino) + ":" + std::to_string(id.size) + ":" +
         std::to_string(id.mtimeNs);
}

Recorded readRecord(const std::string& text) {
  // The identity holds no bar, so the last one splits: "a|b|1:2:3:4" gives "a|b" and four numbers.
  size_t bar = text.rfind('|');
  if (bar == std::string::npos) return {text, std::nullopt};
  // four numbers, or the whole text is a value of the older form that holds a "|"
  std::string_view rest(text);
  rest.remove_prefix(bar + 1);
  std::vector<std::string_view> parts;
  for (size_t b = 0;;) {
    size_t e = rest.find(':', b);
    parts.push_back(rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  if (parts.size() != 4) return {text, std::nullopt};
  FileIdentity id;
  auto num = [](std::string_view s, auto& out) {
    // from_chars stops at the first character it cannot use, so "12x" reads as 12 and only the end
    // check refuses it.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(parts[0], id.dev) || !num(parts[1], id.ino) || !num(parts[2], id.size) || !num(parts[3], id.mtimeNs))
    return {text, std::nullopt};
  return {text.substr(0, bar), id};
}

bool folderReachable(const fs::path& file, const std::optional<FileIdentity>& recorded) {
  platform::EntryFacts folder = platform::factsAt(file.parent_path());
  return folder.type == platform::EntryType::Folder && (!recorded || recorded->dev == folder.dev);
}

Placed placedState(const InstallState& st, const std::string& dest, const fs::path& path) {
  auto it = st.m.find("model:" + dest);
  if (it == st.m.end()) return Placed::None;
  std::optional<FileIdentity> now = identityAt(path);
  Recorded r = readRecord(it->second);
  if (!now) {
    std::error_code ec;
    // Links are not followed here, so one whose target is missing counts as Changed, not Gone. The
    // type is tested before ec, which may be set for a missing file too.
    auto type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) return folderReachable(path, r.id) ? Placed::Gone : Placed::Unreachable;
    return ec ? Placed::Unreachable : Placed::Changed;  // a look refused tells nothing
  }
  if (!r.id) return Placed::Unknown;
  return *r.id == *now ? Placed::Ours : Placed::Changed;
}

}  // namespace tavro
