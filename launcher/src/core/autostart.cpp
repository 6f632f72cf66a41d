/*
 * Reads and changes the session-start entry through the platform layer, both functions under one
 * fixed name.
 */
#include "core/autostart.hpp"
#include "tavro/platform/autostart.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

namespace {
const char* const autostartName = "Tavro Studio";
}  // namespace

bool autostartEnabled() {
  std::string exe = platform::selfExe();
  // Whole commands are compared, so an entry for another copy of the program counts as off.
  return !exe.empty() && platform::autostartCommand(autostartName) == platform::autostartExec(exe, "--tray");
}

Error setAutostart(bool on) {
  std::string exe = platform::selfExe();
  // Only switching on needs the path; switching off goes ahead with an empty one.
  if (on && exe.empty()) return Error::make("autostart: the program's own path cannot be read");
  return platform::setAutostart(autostartName, exe, "--tray", on);
}

}  // namespace tavro
