// The program of this build on a desktop: it opens its desktop module, whose names all come
// from the program, its tray item shows on the tray host, and the boxes of a start or an update
// that fail before any window exists show on the desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <future>
#include <thread>

#include "core/config.hpp"
#include "desktop_peers.hpp"
#include "support/ports.hpp"
#include "support/studio.hpp"
#include "support/testutil.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/spawner.hpp"
// last: Xlib's macros (None, Status, Bool) would rename what the headers above declare
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace tavro;
using namespace std::chrono_literals;
using testutil::get;
using testutil::waitFor;

namespace {

// A window of another process as the X server has it: shown, with its title and owner.
struct ShownWindow {
  Window id = 0;
  std::string title;
  long pid = 0;
};

std::vector<ShownWindow> shownWindows() {
  std::vector<ShownWindow> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
       pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  auto property = [&](Window w, Atom prop, Atom type) {
    Atom got = 0;
    int fmt = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &got, &fmt, &count, &left, &data) == Success && data) {
      bytes.assign(reinterpret_cast<char*>(data), fmt == 32 ? count * sizeof(long) : count);
      XFree(data);
    }
    return bytes;
  };
  if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes at;
      if (!XGetWindowAttributes(d, kids[i], &at) || at.map_state != IsViewable) continue;
      ShownWindow w{kids[i], property(kids[i], name, utf8), 0};
      std::string pid = property(kids[i], pidAtom, XA_CARDINAL);
      if (pid.size() >= sizeof(long)) std::memcpy(&w.pid, pid.data(), sizeof(long));
      out.push_back(w);
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return out;
}

// The shown windows of pid titled title.
std::vector<ShownWindow> windowsOf(int pid, const std::string& title) {
  std::vector<ShownWindow> out;
  for (auto& w : shownWindows())
    if (w.pid == pid && w.title == title) out.push_back(w);
  return out;
}

// What the window manager's close button sends.
void closeWindow(Window w) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

// The machine's desktop variables, the texts in English, the root given.
std::vector<std::string> programEnv(const fs::path& root) {
  std::vector<std::string> env;
  for (auto& kv : platform::environment())
    if (kv.rfind("TAVRO_ROOT=", 0) != 0 && kv.rfind("LANGUAGE=", 0) != 0) env.push_back(kv);
  env.push_back("TAVRO_ROOT=" + root.string());
  env.push_back("LANGUAGE=en");
  return env;
}

}  // namespace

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

// An update that fails on a desktop: the updater, a copy in data/updates as the hand-over puts it,
// takes the boxes of the installation's module and waits on its box, so nothing starts until the
// user has read why; the box's text is in update.log too.
TEST(DesktopProgram, AFailedUpdateWaitsOnItsBoxBeforeTheStudioStartsAgain) {
  testutil::TempDir root;
  fs::path updater = root / install_names::updater;
  fs::create_directories(updater.parent_path());
  fs::copy_file(TAVRO_BIN, updater);
  fs::copy_file(fs::path(TAVRO_BIN).parent_path() / install_names::desktopModule, root / install_names::desktopModule);
  // no program in the root: were the box not waited on, the restart's failure would end the updater
  auto c = platform::spawnChild({updater.string(),
                                 {"--apply-update", (root / "data/updates/missing.zip").string(), "--root", root.path.string()},
                                 programEnv(root.path), root.path.string(), -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  int pid = c.value->pid();
  fs::path log = root / "data/logs/update.log";
  std::vector<ShownWindow> box;
  bool shown = waitFor([&] { return !(box = windowsOf(pid, "Tavro Studio: update not installed")).empty(); }, 30s);
  std::string maps = get("/proc/" + std::to_string(pid) + "/maps");
  std::this_thread::sleep_for(500ms);
  bool waiting = fakes::alive(pid) && get(log).find("restart") == std::string::npos;
  if (shown) closeWindow(box[0].id);
  bool restarted = shown && waitFor([&] { return get(log).find("restart: ") != std::string::npos; }, 30s);
  if (!restarted) ::kill(pid, SIGKILL);
  c.value->wait();
  ASSERT_TRUE(shown) << get(log);
  EXPECT_EQ(box.size(), 1u);
  EXPECT_NE(maps.find((root / install_names::desktopModule).string()), std::string::npos) << "the installation's module";
  EXPECT_TRUE(waiting) << get(log);
  EXPECT_TRUE(restarted) << "closing the box lets the restart go on\n" << get(log);
  EXPECT_NE(get(log).find("box: Tavro Studio: update not installed: "), std::string::npos) << get(log);
}

// A start that fails before its window exists shows its box on the desktop: a settings file that
// cannot be read ends the launcher only once the box is closed (with code 1).
TEST(DesktopProgram, AFatalStartShowsItsBoxAndEndsWhenItIsClosed) {
  testutil::TempDir root;
  testutil::layRoot(root.path);
  fs::create_directories(root / "config/settings.env");  // a folder: it cannot be read
  auto c = platform::spawnChild({TAVRO_BIN, {"--tray"}, programEnv(root.path), root.path.string(), -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  int pid = c.value->pid();
  std::vector<ShownWindow> box;
  bool shown = waitFor([&] { return !(box = windowsOf(pid, "Tavro Studio")).empty(); }, 30s);
  std::this_thread::sleep_for(500ms);
  bool waiting = fakes::alive(pid);
  if (shown) closeWindow(box[0].id);
  else ::kill(pid, SIGKILL);
  auto ended = std::async(std::launch::async, [&] { return c.value->wait(); });
  if (ended.wait_for(30s) != std::future_status::ready) ::kill(pid, SIGKILL);
  int code = platform::exitCodeOf(ended.get());
  std::string log = get(root / "data/logs/launcher.log");
  ASSERT_TRUE(shown) << log;
  EXPECT_EQ(box.size(), 1u);
  EXPECT_TRUE(waiting) << "the box waits to be closed";
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("FATAL: "), std::string::npos) << log;
}

// A migration that fails shows its box on the desktop, once, and the start goes on to its tray item.
TEST(DesktopProgram, AFailedMigrationShowsItsBoxOnceAndTheStartGoesOn) {
  fakes::DesktopPeers peers({});
  testutil::TempDir root;
  testutil::layRoot(root.path);
  ASSERT_FALSE(writeSettings(root / "config/settings.env", EnvMap{{"PANEL_PORT", std::to_string(fakes::claimPorts(1))}}));
  // the migrations cannot record the version: a folder in the state file's place that cannot even be kept
  // aside, every name beside it taken
  fs::create_directories(root / "runtime/state.json");
  for (int n = 1; n < 1000; ++n)
    testutil::put(root / ("runtime/state.json.damaged" + (n == 1 ? std::string() : "-" + std::to_string(n))), "");
  auto c = platform::spawnChild({TAVRO_BIN, {"--tray"}, programEnv(root.path), root.path.string(), -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  int pid = c.value->pid();
  std::vector<ShownWindow> box;
  bool shown = waitFor([&] { return !(box = windowsOf(pid, "Tavro Studio: settings migration")).empty(); }, 30s);
  bool tray = waitFor([&] { return !peers.items().empty(); }, 30s);
  std::this_thread::sleep_for(500ms);
  box = windowsOf(pid, "Tavro Studio: settings migration");
  ::kill(pid, SIGTERM);
  c.value->wait();
  std::string log = get(root / "data/logs/launcher.log");
  ASSERT_TRUE(shown) << log;
  EXPECT_EQ(box.size(), 1u) << "one box, not one per form";
  EXPECT_TRUE(tray) << "the start went on\n" << log;
  EXPECT_NE(log.find("migrate: "), std::string::npos) << log;
}
