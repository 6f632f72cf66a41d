#include <string>
#include <vector>

#include "desktop/gtk_gui.hpp"
#include "shell/shell.hpp"
#include "start/start.hpp"
#include "tavro/i18n.hpp"

namespace tavro {
const char* launcherTextTable();
}

int main(int argc, char** argv) {
  tavro::registerTextTable(tavro::launcherTextTable());
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavro::launcherMain(args, {tavro::newDesktopGUI, [](const std::vector<std::string>& a) { tavro::runUpdater(a); }, tavro::newUpdates,
                                     tavro::updateLoop});
}
