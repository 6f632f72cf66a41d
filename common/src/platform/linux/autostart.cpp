#include "tavro/platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>

#include "tavro/files.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

static fs::path configHome() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x && x[0] == '/') return x;
  const char* h = std::getenv("HOME");
  return fs::path(h && *h ? h : "/tmp") / ".config";
}

fs::path autostartPath(const std::string& appName) {
  std::string file;
  for (char c : appName) file += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return configHome() / "autostart" / (file + ".desktop");
}

// Desktop-entry Exec quoting: the argument in double quotes with " ` $ \ escaped,
// "%" doubled, then every backslash doubled again for the file's string escapes.
static std::string execQuote(const std::string& s) {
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

std::string autostartExec(const fs::path& exe, const std::string& args) {
  std::string exec = execQuote(exe.string());
  if (!args.empty()) exec += " " + args;
  return exec;
}

Error setAutostart(const std::string& appName, const fs::path& exe, const std::string& args, bool enabled) {
  fs::path p = autostartPath(appName);
  if (!enabled) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return osError("remove", p, errno);
    return {};
  }
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return Error::make("mkdir " + p.parent_path().string() + ": " + ec.message());
  std::string exec = autostartExec(exe, args);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + appName + "\nExec=" + exec +
                     "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  return writeAtomic(p, text, 0644);
}

std::string autostartCommand(const std::string& appName) {
  auto r = readFile(autostartPath(appName));
  if (r.err) return {};
  auto pos = r.value.find("\nExec=");
  if (pos == std::string::npos) return {};
  auto end = r.value.find('\n', pos + 1);
  return r.value.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
}

}  // namespace tavro::platform
