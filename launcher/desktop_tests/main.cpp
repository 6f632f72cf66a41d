// The desktop shell's tests need a display and a session bus: run them through scripts/with-desktop.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tavro/i18n.hpp"

namespace tavro {
const char* launcherTextTable();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "desktop_tests: no display (run through scripts/with-desktop)\n");
    return 1;
  }
  tavro::registerTextTable(tavro::launcherTextTable());
  tavro::setLang("en");
  return RUN_ALL_TESTS();
}
