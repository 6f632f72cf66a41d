#pragma once
// The GTK shell on the private X server and session bus that scripts/with-desktop gives,
// with the recording desktop peers beside it. A test's steps run on a thread of their
// own while the main thread runs the shell's loop, as in the program.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "desktop/gtk_gui.hpp"
#include "desktop_peers.hpp"
#include "support/panelrig.hpp"
#include "support/testutil.hpp"

namespace desktoptest {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs fn on the GUI thread and waits for its answer.
template <class F>
auto onGui(tavro::Gui& gui, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::promise<R> p;
  auto f = p.get_future();
  gui.post([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return f.get();
}

struct Counts {
  std::atomic<int> starts{0}, stops{0}, restarts{0}, updates{0}, pauseSets{0};
  std::atomic<bool> pauseOn{true};
  std::mutex mu;
  std::string pausedBy, pending;
};

// A shell over the real panel (the panel's own App), with hooks that count.
struct DesktopRig {
  // userDark: what the user's own GTK settings prefer before the shell starts
  explicit DesktopRig(fakes::DesktopPeers::Options peersOpts = {}, tavro::GtkGuiOptions o = {}, bool userDark = false)
      : peers(std::move(peersOpts)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", userDark, nullptr);
    tavro::App& app = *panel.app;
    app.signInURL = [this](const std::string& path) { return panel.panel->LocalAppURL(path); };
    tavro::TrayHooks h;
    h.startAll = [this] { ++counts.starts; };
    h.stopAll = [this] { ++counts.stops; };
    h.restart = [this] { ++counts.restarts; };
    h.update = [this] { ++counts.updates; };
    h.gpuPauseOn = [this] { return counts.pauseOn.load(); };
    h.setGpuPause = [this](bool on) {
      counts.pauseOn = on;
      ++counts.pauseSets;
      return tavro::Error{};
    };
    h.gamePauseApp = [this] {
      std::lock_guard l(counts.mu);
      return counts.pausedBy;
    };
    h.pendingUpdate = [this] {
      std::lock_guard l(counts.mu);
      return counts.pending;
    };
    if (o.iconDir.empty()) o.iconDir = panel.dir.path / "icons";
    if (!o.desktop) o.desktop = &desktop;
    auto g = tavro::GtkGui::make(app, h, o);
    EXPECT_FALSE(g.err) << g.err.message();
    gui = g.value.get();
    app.gui = std::move(g.value);
  }
  ~DesktopRig() {
    // the shell ends before the panel it shows
    panel.app->gui.reset();
  }
  // body runs on a thread of its own; the loop ends with it
  void drive(const std::function<void()>& body) {
    std::thread t([&] {
      body();
      gui->post([this] { gui->exit(); });
    });
    gui->loop();
    t.join();
  }
  std::string log() const { return panel.logText(); }

  paneltest::PanelRig panel;
  fakes::DesktopPeers peers;
  tavro::platform::FakeDesktop desktop;
  Counts counts;
  tavro::GtkGui* gui = nullptr;
};

// Polls cond from the test's thread.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  return testutil::waitFor(cond, limit);
}

}  // namespace desktoptest
