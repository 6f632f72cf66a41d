// The program of this build on a desktop: it opens its desktop module, whose names all come
// from the program, and its tray item shows on the tray host.
#include <gtest/gtest.h>
#include <signal.h>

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
