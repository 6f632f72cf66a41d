/*
 * Switches the autostart entry on and off under a temporary XDG_CONFIG_HOME, which keeps the
 * user's own entry out of it, and checks that only an entry for this very program counts as
 * enabled.
 */
#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "support/testutil.hpp"
#include "tavro/platform/autostart.hpp"

using namespace tavro;

TEST(Autostart, EntryPointsToThisProgramWithTray) {
  testutil::TempDir home;
  testutil::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path.string());
  EXPECT_FALSE(setAutostart(false)) << "switching off an absent entry succeeds";
  EXPECT_FALSE(autostartEnabled());
  ASSERT_FALSE(setAutostart(true));
  EXPECT_TRUE(autostartEnabled());
  EXPECT_NE(platform::autostartCommand("Tavro Studio").find(" --tray"), std::string::npos);
  // an entry of another copy of the program does not count
  ASSERT_FALSE(platform::setAutostart("Tavro Studio", "/elsewhere/Tavro-Studio", "--tray", true));
  EXPECT_FALSE(autostartEnabled());
  // Switching off removes the entry even though it names another program.
  EXPECT_FALSE(setAutostart(false));
  EXPECT_FALSE(fs::exists(platform::autostartPath("Tavro Studio")));
}
