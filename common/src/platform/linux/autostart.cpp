/*
 * Turns starting at login on or off by writing or deleting a desktop entry in the user's autostart
 * directory. The path depends on the application's name, so setAutostart and autostartCommand need
 * the same name to reach the same file.
 */
#include "tavro/platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>

#include "tavro/files.hpp"
#include "tavro/platform/desktop_entry.hpp"
#include "tavro/strings.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

static fs::path configHome() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // A relative path is ignored, as the XDG rules require.
  if (x && *x && x[0] == '/') return x;
  const char* h = std::getenv("HOME");
  return fs::path(h && *h ? h : "/tmp") / ".config";
}

fs::path autostartPath(const std::string& appName) {
  std::string file;
  // "My App" becomes "my-app.desktop".
  for (char c : lower(appName)) file += c == ' ' ? '-' : c;
  return configHome() / "autostart" / (file + ".desktop");
}

std::string autostartExec(const fs::path& exe, const std::string& args) { return desktopExec(exe, args); }

Error setAutostart(const std::string& appName, const fs::path& exe, const std::string& args, bool enabled) {
  fs::path p = autostartPath(appName);
  if (!enabled) {
    // An entry that is already gone counts as success.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return osError("remove", p, errno);
    return {};
  }
  DesktopEntry e;
  e.name = appName;
  e.exe = exe;
  e.args = args;
  e.extra = {"X-GNOME-Autostart-enabled=true", "Terminal=false"};
  return writeDesktopEntry(p, e);
}

std::string autostartCommand(const std::string& appName) { return desktopEntryValue(autostartPath(appName), "Exec"); }

}  // namespace tavro::platform
