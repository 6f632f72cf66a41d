#include "shell/desktop_module.hpp"

#include "shell/shell.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/module.hpp"

namespace tavro {

bool displayMayExist() { return !platform::getEnv("DISPLAY").empty() || !platform::getEnv("WAYLAND_DISPLAY").empty(); }

Result<std::unique_ptr<Gui>> newGUI(App& app, TrayHooks hooks, const DesktopModule& module) {
  if (!displayMayExist()) return newHeadlessGUI(app, std::move(hooks));
  auto headless = [&](const std::string& why) {
    app.log.printf("desktop: %s; running without a window", why);
    return newHeadlessGUI(app, std::move(hooks));
  };
  auto m = platform::openModule(module.file, module.stamp);
  if (m.err) return headless(format("%s cannot be used: %v", module.file.string(), m.err));
  auto* entry = reinterpret_cast<DesktopEntry*>(m.value.symbol(desktopEntryName));
  if (!entry) return headless(format("%s has no %s", module.file.string(), desktopEntryName));
  std::unique_ptr<Gui> gui;
  std::string why;
  if (!entry(app, hooks, gui, why) || !gui) return headless(why.empty() ? "the desktop form was not made" : why);
  return {std::move(gui), {}};
}

std::unique_ptr<platform::Dialogs> desktopBoxes(std::unique_ptr<platform::Dialogs> logged, const DesktopModule& module) {
  if (!displayMayExist()) return logged;
  auto m = platform::openModule(module.file, module.stamp);
  if (m.err) return logged;
  auto* entry = reinterpret_cast<DesktopBoxesEntry*>(m.value.symbol(desktopBoxesEntryName));
  if (entry) entry(logged);  // on a failure the logged boxes stay as they were
  return logged;
}

}  // namespace tavro
