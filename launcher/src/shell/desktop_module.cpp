#include "shell/desktop_module.hpp"

#include "shell/shell.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/display.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/module.hpp"

namespace tavro {

bool displayMayExist() { return !platform::getEnv("DISPLAY").empty() || !platform::getEnv("WAYLAND_DISPLAY").empty(); }

namespace {

// A named entry of the module, or why it cannot be had. The module stays loaded.
template <class Fn>
Result<Fn*> moduleEntry(const DesktopModule& module, const char* name) {
  auto m = platform::openModule(module.file, module.stamp);
  if (m.err) return {nullptr, Error::make(format("%s cannot be used: %v", module.file.string(), m.err))};
  auto* fn = reinterpret_cast<Fn*>(m.value.symbol(name));
  if (!fn) return {nullptr, Error::make(format("%s has no %s", module.file.string(), name))};
  return {fn, {}};
}

}  // namespace

Result<std::unique_ptr<Gui>> newGUI(App& app, TrayHooks hooks, const DesktopModule& module) {
  if (!displayMayExist()) return newHeadlessGUI(app, std::move(hooks));
  auto headless = [&](const std::string& why) {
    app.log.printf("desktop: %s; running without a window", why);
    return newHeadlessGUI(app, std::move(hooks));
  };
  // a stale variable would map GTK and WebKit for nothing: the display is asked first
  auto names = platform::displayNames();
  if (!platform::displayAnswers(names)) return headless("no display answers at " + platform::describeDisplay(names));
  auto entry = moduleEntry<DesktopEntry>(module, desktopEntryName);
  if (entry.err) return headless(entry.err.message());
  std::unique_ptr<Gui> gui;
  std::string why;
  if (!entry.value(app, hooks, gui, why) || !gui) return headless(why.empty() ? "the desktop form was not made" : why);
  return {std::move(gui), {}};
}

std::unique_ptr<platform::Dialogs> desktopBoxes(std::unique_ptr<platform::Dialogs> logged,
                                                const std::vector<DesktopModule>& modules) {
  if (!platform::displayAnswers(platform::displayNames())) return logged;
  // the first of this build; on a failure the logged boxes stay as they were
  for (const DesktopModule& module : modules)
    if (auto entry = moduleEntry<DesktopBoxesEntry>(module, desktopBoxesEntryName); !entry.err) {
      entry.value(logged);
      break;
    }
  return logged;
}

std::vector<DesktopModule> installationModules(const std::filesystem::path& root, const std::string& stamp) {
  return {{root / install_names::desktopModule, stamp}, {root / install_names::oldDesktopModule, stamp}};
}

}  // namespace tavro
