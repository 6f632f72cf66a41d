/*
 * Builds desktop entry files and reads values back from them. desktopEntryText escapes each field
 * by its kind, but args and the extra lines go in as given, so the caller must supply them in
 * valid form. Reading takes two steps: desktopEntryValue returns the raw text after the equals
 * sign, and desktopExecProgram undoes both layers of Exec escaping.
 */
#include "tavro/platform/desktop_entry.hpp"

#include "tavro/files.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

// Exec quoting: the argument in double quotes with " ` $ \ escaped and "%" doubled,
// then every backslash doubled again for the file's string escapes.
static std::string execQuote(const std::string& s) {
  // For /opt/a$b the first pass gives "/opt/a\$b" and the second "/opt/a\\$b", double quotes
  // included.
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += "\"";
  std::string out;
  for (char c : q) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A value on one line: the file's string escapes for line breaks and backslashes.
static std::string valueText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string desktopExec(const fs::path& exe, const std::string& args) {
  std::string exec = execQuote(exe.string());
  // Left unquoted so that args can hold several arguments.
  if (!args.empty()) exec += " " + args;
  return exec;
}

std::string desktopEntryText(const DesktopEntry& e) {
  std::string t = "[Desktop Entry]\nType=Application\nName=" + valueText(e.name) + "\n";
  if (!e.comment.empty()) t += "Comment=" + valueText(e.comment) + "\n";
  t += "Exec=" + desktopExec(e.exe, e.args) + "\n";
  if (!e.workDir.empty()) t += "Path=" + valueText(e.workDir) + "\n";
  if (!e.icon.empty()) t += "Icon=" + valueText(e.icon) + "\n";
  for (const auto& line : e.extra) t += line + "\n";
  return t;
}

Error writeDesktopEntry(const fs::path& file, const DesktopEntry& e, unsigned mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error::make("mkdir " + file.parent_path().string() + ": " + ec.message());
  return writeAtomic(file, desktopEntryText(e), mode);
}

std::string desktopEntryValue(const fs::path& file, const std::string& key) {
  auto r = readFile(file);
  if (r.err) return {};
  bool inGroup = false;
  size_t pos = 0;
  const std::string& s = r.value;
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(pos, end - pos);
    pos = end + 1;
    // Each group header resets the flag, so a key of the same name in another group is passed
    // over. Below, the equals sign must directly follow the key: asking for Name does not match
    // "Name[ru]=".
    if (!line.empty() && line[0] == '[') inGroup = line == "[Desktop Entry]";
    else if (inGroup && line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return {};
}

std::string desktopExecProgram(const std::string& exec) {
  // undo the file's string escapes first, then the Exec quoting
  std::string v;
  for (size_t i = 0; i < exec.size(); ++i) {
    // Only doubled backslashes are folded here; other escapes stay as they are.
    if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\') ++i;
    v += exec[i];
  }
  std::string out;
  if (v.empty()) return {};
  // An unquoted program ends at the first space, or at the end of the text.
  if (v[0] != '"') return v.substr(0, v.find(' '));
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // Checked before the closing quote, so an escaped quote becomes part of the path.
    if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
      continue;
    }
    if (c == '"') return out;
    if (c == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
    out += c;
  }
  return {};  // no closing quote
}

}  // namespace tavro::platform
