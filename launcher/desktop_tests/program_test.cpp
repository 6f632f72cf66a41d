// The program of this build on a desktop: it opens its desktop module, whose names all come
// from the program, and its tray item shows on the tray host.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/config.hpp"
#include "desktop_peers.hpp"
#include "support/ports.hpp"
#include "support/testutil.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/spawner.hpp"

using namespace tavro;
using namespace std::chrono_literals;
using testutil::get;
using testutil::waitFor;

TEST(DesktopProgram, OpensItsModuleAndShowsItsTrayItem) {
  fakes::DesktopPeers peers({});
  testutil::TempDir root;
  testutil::layRoot(root.path);
  ASSERT_FALSE(writeSettings(root / "config/settings.env", EnvMap{{"PANEL_PORT", std::to_string(fakes::claimPorts(1))}}));
  std::vector<std::string> env;
  for (auto& kv : platform::environment())
    if (kv.rfind("TAVRO_ROOT=", 0) != 0) env.push_back(kv);
  env.push_back("TAVRO_ROOT=" + root.path.string());
  auto c = platform::spawnChild({TAVRO_BIN, {"--tray"}, env, root.path.string(), -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  fs::path log = root / "data/logs/launcher.log";
  bool shown = waitFor([&] { return !peers.items().empty(); }, 30s);
  std::string title;
  if (shown) title = fakes::TrayHostClient().property(peers.items().back(), "Title");
  std::string maps = get("/proc/" + std::to_string(c.value->pid()) + "/maps");
  ::kill(c.value->pid(), SIGTERM);
  EXPECT_EQ(platform::exitCodeOf(c.value->wait()), 0);
  ASSERT_TRUE(shown) << "no tray item\n" << get(log);
  fs::path module = fs::path(TAVRO_BIN).parent_path() / install_names::desktopModule;
  EXPECT_NE(maps.find(module.string()), std::string::npos);
  EXPECT_NE(maps.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(title.rfind("Tavro Studio", 0), 0u) << title;
  EXPECT_EQ(get(log).find("desktop: "), std::string::npos) << get(log);
}

// An update that fails on a desktop: the updater opens the module's boxes and waits on the
// box, so nothing starts until the user has read why; the box's text is in update.log too.
TEST(DesktopProgram, AFailedUpdateWaitsOnItsBoxBeforeTheStudioStartsAgain) {
  testutil::TempDir root;
  fs::create_directories(root / "data/updates");
  fs::path updater = root / "tavro-updater";
  fs::copy_file(TAVRO_BIN, updater);
  fs::copy_file(fs::path(TAVRO_BIN).parent_path() / install_names::desktopModule, root / install_names::desktopModule);
  // no program in the root: were the box not waited on, the restart's failure would end the updater
  auto c = platform::spawnChild({updater.string(),
                                 {"--apply-update", (root / "data/updates/missing.zip").string(), "--root", root.path.string()},
                                 platform::environment(), root.path.string(), -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  fs::path log = root / "data/logs/update.log";
  EXPECT_TRUE(waitFor([&] { return get(log).find("missing.zip") != std::string::npos; }, 30s)) << get(log);
  std::string maps = get("/proc/" + std::to_string(c.value->pid()) + "/maps");
  std::this_thread::sleep_for(2s);
  bool waiting = ::kill(c.value->pid(), 0) == 0 && get(log).find("restart") == std::string::npos;
  ::kill(c.value->pid(), SIGKILL);
  c.value->wait();
  EXPECT_NE(maps.find("libgtk-3"), std::string::npos) << "the box is GTK's";
  EXPECT_TRUE(waiting) << get(log);
}
