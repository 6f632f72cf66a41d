// The program opens its desktop module only where a display answers, and only the module
// of its own build; whatever stands in the way, the studio runs headless and says why once.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "core/config.hpp"
#include "display_socket.hpp"
#include "shell/desktop_module.hpp"
#include "shell/shell.hpp"
#include "support/ports.hpp"
#include "support/testutil.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/module.hpp"
#include "tavro/platform/spawner.hpp"

using namespace tavro;
using namespace std::chrono_literals;
using testutil::get;
using testutil::waitFor;

namespace {

// The program of this build in a folder of its own, with what the case lays beside it.
struct Installed {
  testutil::TempDir dir;
  fs::path bin = dir / "bin", root = dir / "root";
  Installed() {
    fs::create_directories(bin);
    testutil::layRoot(root);
    // a panel port of this test's own (the shell is made before the panel listens)
    EXPECT_FALSE(writeSettings(root / "config/settings.env", EnvMap{{"PANEL_PORT", std::to_string(fakes::claimPorts(1))}}));
    link(TAVRO_BIN, bin / install_names::program);
  }
  static void link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);  // the program is large: a second name where it can be
    if (ec) fs::copy_file(from, to);
  }
  // Starts the launcher with the display variables given (the machine's own are never passed on)
  // and waits until its shell is made; the test reads what it mapped while it runs.
  std::shared_ptr<platform::Child> start(const std::vector<std::string>& display) {
    std::vector<std::string> env;
    for (auto& kv : platform::environment())
      if (kv.rfind("TAVRO_ROOT=", 0) != 0 && kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("WAYLAND_DISPLAY=", 0) != 0)
        env.push_back(kv);
    env.push_back("TAVRO_ROOT=" + root.string());
    env.insert(env.end(), display.begin(), display.end());
    auto c = platform::spawnChild({(bin / install_names::program).string(), {"--tray"}, env, root.string(), -1, ""});
    EXPECT_TRUE(c.ok()) << c.err.message();
    return c.value;
  }
  std::string log() const { return get(root / "data/logs/launcher.log"); }
};

// The shell is made before the panel listens, which the log tells.
bool shellMade(const Installed& i) { return i.log().find(" web app on ") != std::string::npos; }

void stop(const std::shared_ptr<platform::Child>& c) {
  ::kill(c->pid(), SIGTERM);
  c->wait();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

}  // namespace

TEST(DesktopModule, WithoutADisplayTheProgramNeverLoadsIt) {
  Installed i;
  Installed::link(TAVRO_DESKTOP_MODULE, i.bin / install_names::desktopModule);
  auto c = i.start({});
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitFor([&] { return shellMade(i); }, 30s)) << i.log();
  std::string maps = get("/proc/" + std::to_string(c->pid()) + "/maps");
  stop(c);
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find(install_names::desktopModule), std::string::npos);
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libayatana", "libglib-2.0", "libpng"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  EXPECT_EQ(i.log().find("desktop: "), std::string::npos) << "nothing to say without a display";
}

TEST(DesktopModule, WhereItCannotBeHadTheStudioRunsHeadlessAndSaysWhyOnce) {
  enum Lay { None, OtherBuild, NotAnElfFile, Ours };
  // an X server's socket that takes each connection and closes it: the display answers, none opens
  fakes::DisplaySocket refusing(fakes::DisplaySocket::X11);
  ASSERT_TRUE(refusing.listening());
  testutil::TempDir dir;
  // an X server and a compositor that have gone: the number and the socket file name nothing now
  std::string goneX, goneWayland = (dir / "wayland-1").string();
  {
    fakes::DisplaySocket x(fakes::DisplaySocket::X11), w(fakes::DisplaySocket::Path, goneWayland);
    ASSERT_TRUE(x.listening() && w.listening());
    goneX = x.display();
  }
  const std::string answers = "DISPLAY=" + refusing.display(), notANumber = "DISPLAY=:tavro-none";
  struct Case {
    const char* name;
    Lay lay;
    std::vector<std::string> env;  // the display variables the program gets
    std::string line;  // the log's line after "desktop: <module> ", or the whole one after "desktop: "
    bool loaded;       // the module's code was mapped
  };
  const Case cases[] = {
      {"missing", None, {answers}, "cannot be used: not there; running without a window", false},
      {"from another build", OtherBuild, {answers},
       "cannot be used: made by another build than this program; running without a window", false},
      {"damaged", NotAnElfFile, {answers}, "cannot be used: not a 64-bit ELF file; running without a window", false},
      // this build's own, all its names found in the program, but no display opens on the socket
      {"no display opens", Ours, {answers}, "no display opens at " + answers + "; running without a window", true},
      // a stale variable (an ssh session, a service): the module and its libraries are never mapped
      {"not a display's name", Ours, {notANumber}, "no display answers at " + notANumber + "; running without a window",
       false},
      {"an X server that has gone", Ours, {"DISPLAY=" + goneX},
       "no display answers at DISPLAY=" + goneX + "; running without a window", false},
      {"a compositor that has gone", Ours, {"WAYLAND_DISPLAY=" + goneWayland},
       "no display answers at WAYLAND_DISPLAY=" + goneWayland + "; running without a window", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Installed i;
    fs::path module = i.bin / install_names::desktopModule;
    if (k.lay == Ours) Installed::link(TAVRO_DESKTOP_MODULE, module);
    if (k.lay == NotAnElfFile) std::ofstream(module) << "not a library\n";
    if (k.lay == OtherBuild) {
      // this build's module with one byte of its build id changed: what another build's would be
      fs::copy_file(TAVRO_DESKTOP_MODULE, module);
      auto id = platform::moduleStamp(module);
      ASSERT_FALSE(id.err) << id.err.message();
      std::string bytes = get(module), raw;
      for (size_t k2 = 0; k2 < id.value.size(); k2 += 2) raw += char(std::stoi(id.value.substr(k2, 2), nullptr, 16));
      size_t at = bytes.find(raw);
      ASSERT_NE(at, std::string::npos);
      bytes[at] = char(bytes[at] ^ 1);
      std::ofstream(module, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto c = i.start(k.env);
    ASSERT_TRUE(c);
    ASSERT_TRUE(waitFor([&] { return shellMade(i); }, 30s)) << i.log();
    std::string maps = get("/proc/" + std::to_string(c->pid()) + "/maps");
    stop(c);
    std::string log = i.log();
    std::string line = k.lay == Ours ? "desktop: " + k.line + "\n" : "desktop: " + module.string() + " " + k.line + "\n";
    EXPECT_EQ(count(log, line), 1u) << log;
    EXPECT_EQ(count(log, "desktop: "), 1u) << log;
    EXPECT_EQ(maps.find(module.string()) != std::string::npos, k.loaded) << maps;
    EXPECT_EQ(maps.find("libgtk-3") != std::string::npos, k.loaded);
    EXPECT_NE(log.find(" exit\n"), std::string::npos) << "the headless studio ran and ended as usual\n" << log;
  }
}

TEST(DesktopModule, NewGUIGivesTheHeadlessFormWhereTheModuleCannotServe) {
  fakes::DisplaySocket answering(fakes::DisplaySocket::X11);
  ASSERT_TRUE(answering.listening());
  testutil::TempDir dir;
  fs::path module = dir / "absent" / install_names::desktopModule;
  struct Case {
    std::string display, line;  // the log's line, "" for none
  } cases[] = {
      {"", ""},
      {":tavro-none", "desktop: no display answers at DISPLAY=:tavro-none; running without a window"},
      {answering.display(), "desktop: " + module.string() + " cannot be used: not there; running without a window"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.display);
    testutil::TempDir root;
    testutil::layRoot(root.path);
    App app(newPaths(root.path));
    fs::create_directories(app.p.Logs);
    app.log.open(app.p.Logs / "launcher.log");
    testutil::ScopedEnv env;
    env.set("DISPLAY", k.display);
    env.set("WAYLAND_DISPLAY", "");
    auto gui = newGUI(app, {}, {module, "stamp"});
    ASSERT_FALSE(gui.err) << gui.err.message();
    ASSERT_TRUE(gui.value);
    EXPECT_TRUE(gui.value->headless());
    auto headless = newHeadlessGUI(app, {});
    ASSERT_TRUE(headless.value);
    EXPECT_TRUE(headless.value->headless());
    std::string log = get(app.p.Logs / "launcher.log");
    EXPECT_EQ(count(log, "desktop: "), k.line.empty() ? 0u : 1u) << log;
    if (!k.line.empty()) {
      EXPECT_NE(log.find(k.line + "\n"), std::string::npos) << log;
    }
  }
}
