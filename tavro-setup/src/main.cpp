// Tavro-Studio-Setup: installs, updates and removes the studio, in a window or silently.
#include <cstdio>
#include <string>
#include <vector>

#include "gtk_view.hpp"
#include "libcheck.hpp"
#include "setup.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "uninstall.hpp"
#include "wizard.hpp"

namespace tavro {
const char* setupTextTable();
std::string_view setupPayload();
std::string_view setupIcons();
}  // namespace tavro

using namespace tavro;
using namespace tavro::setup;

static void printErr(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

int main(int argc, char** argv) {
  registerTextTable(setupTextTable());
  setLang("");  // the system's language: the installer has no settings of its own
  std::vector<std::string> args(argv + 1, argv + argc);
  SetupEnv env = systemEnv(setupPayload(), setupIcons());
  cleanTempCopies(env);
  Mode mode = chooseMode(args);
  if (mode == Mode::Silent)
    return silentInstall(env, args, [] { return missingLibraries(neededLibraries(), libraryPresent); }, printErr);
  bool display = gtkOpen();
  // with nothing to remove the not-found text is shown (on the terminal) as in quiet mode
  if (mode == Mode::UninstallStart && !display && !hasSwitch(args, "--quiet") && !uninstallFolder(env).empty()) {
    // the questions need someone to answer them: no default may remove an installation
    printErr(T("Нет графического экрана. Удалите без вопросов (данные останутся):\n  ") +
             std::string(install_names::uninstaller) + " --uninstall --quiet");
    return 1;
  }
  if (mode == Mode::UninstallStart || mode == Mode::UninstallRun) {
    platform::HeadlessDialogs headless(nullptr, false, [](const std::string& block) { std::fputs(block.c_str(), stderr); });
    platform::GtkDialogs gtkDialogs(nullptr);
    platform::Dialogs& dlg = display ? static_cast<platform::Dialogs&>(gtkDialogs) : headless;
    return mode == Mode::UninstallStart ? uninstallStart(env, args, dlg) : uninstallRun(env, args, dlg);
  }
  if (!display) {
    printErr(T("Нет графического экрана. Установите без окна:\n  ") + std::string(install_names::installer) +
             T(" --silent --dir <папка>"));
    return 1;
  }
  Wizard wiz(env, systemOps(env));
  GtkWizardView view(wiz);
  view.run();
  return 0;
}
