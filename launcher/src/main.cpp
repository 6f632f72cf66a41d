#include <filesystem>
#include <string>
#include <vector>

#include "shell/desktop_module.hpp"
#include "shell/shell.hpp"
#include "start/start.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {
const char* launcherTextTable();
// written by the build from the desktop module it linked this program with
extern const char desktopModuleStamp[];
}  // namespace tavro

int main(int argc, char** argv) {
  tavro::registerTextTable(tavro::launcherTextTable());
  std::vector<std::string> args(argv + 1, argv + argc);
  // beside this program; never a name looked up elsewhere when its own path is unknown
  auto module = [] {
    std::filesystem::path self = tavro::platform::selfExe();
    std::filesystem::path file = self.empty() ? self : self.parent_path() / tavro::install_names::desktopModule;
    return tavro::DesktopModule{file, tavro::desktopModuleStamp};
  };
  auto newGui = [&](tavro::App& app, tavro::TrayHooks hooks) {
    return tavro::newGUI(app, std::move(hooks), module());
  };
  auto updater = [&](const std::vector<std::string>& a) {
    // it runs as a copy in data/updates: its boxes come from the installation it works on
    std::filesystem::path root = tavro::parseUpdaterArgs(a).root;
    auto modules = root.is_absolute() ? tavro::installationModules(root, tavro::desktopModuleStamp)
                                      : std::vector<tavro::DesktopModule>{module()};
    tavro::runUpdater(a, [&](std::unique_ptr<tavro::platform::Dialogs> logged) {
      return tavro::desktopBoxes(std::move(logged), modules);
    });
  };
  auto earlyBoxes = [&](std::unique_ptr<tavro::platform::Dialogs> logged) {
    return tavro::desktopBoxes(std::move(logged), {module()});
  };
  return tavro::launcherMain(args, {newGui, updater, tavro::newUpdates, tavro::updateLoop, earlyBoxes});
}
