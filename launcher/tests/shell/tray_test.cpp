// The tray's texts, menu and commands, and the GUI queue on the headless form.
#include <gtest/gtest.h>

#include <atomic>

#include "display_socket.hpp"
#include "shell/headless_gui.hpp"
#include "shell/tray.hpp"
#include "support/gui_queue_check.hpp"
#include "support/testutil.hpp"
#include "tavro/i18n.hpp"

namespace tavro {
// Declared by hand here, inside the namespace, so the signature must match the definition the
// linker finds. The English fixture below registers the table it returns.
const char* launcherTextTable();
}
using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Sets the language to "en" while it is in scope, so the English literals in the expectations can
// match. A test that compares translated text needs it as a local that lives past the last
// comparison. The destructor replaces the language again but leaves the text table registered.
struct English {
  English() {
    registerTextTable(launcherTextTable());
    setLang("en");
  }
  ~English() { setLang(""); }
};

const std::string cyr200 = [] {
  // 100 letters of two bytes each, so the loop ends at exactly 200 bytes. Every even offset falls
  // between characters and every odd one inside a character, which the cut tests rely on.
  std::string s;
  while (s.size() < 200) s += "ж";  // two bytes each
  return s;
}();

}  // namespace

TEST(TrayText, TooltipFollowsThePhaseAndAddsPauseAndQueueOnlyWhileRunning) {
  English en;
  struct Case {
    Phase phase;
    // What is expected of err: blank lines and indentation before the text are skipped, and the
    // first line with text is shown. If that line ends in a colon, the last non-blank line is
    // appended, trimmed, so "serve 0.6.2" in the middle is dropped.
    std::string step, err, pausedBy;
    int jobs;
    std::string want;
  } cases[] = {
      {phaseStopped, "", "", "", 0, "Tavro Studio — stopped"},
      {phaseBusy, "installing Ollama", "", "", 0, "Tavro Studio — installing Ollama"},
      {phaseRunning, "", "", "", 0, "Tavro Studio — running"},
      {phaseError, "", "port busy\nsecond line", "", 0, "Tavro Studio — error: port busy"},
      {phaseError, "", "\n  port busy", "", 0, "Tavro Studio — error: port busy"},
      // a heading: the log's last line under it says what went wrong
      {phaseError, "", "ollama exited at startup:\nserve 0.6.2\n  Error: bind: address in use\n\n", "", 0,
       "Tavro Studio — error: ollama exited at startup: Error: bind: address in use"},
      {phaseRunning, "", "", "game.exe", 2, "Tavro Studio — running · paused: game.exe is running · generations in queue: 2"},
      {phaseStopped, "", "", "game.exe", 2, "Tavro Studio — stopped"},
      {phaseBusy, "step", "", "game.exe", 3, "Tavro Studio — step"},
      {phaseError, "", "bad", "game.exe", 1, "Tavro Studio — error: bad"},
  };
  for (auto& c : cases) {
    TrayState s;
    s.phase = c.phase, s.step = c.step, s.errMsg = c.err, s.pausedBy = c.pausedBy, s.generationJobs = c.jobs;
    EXPECT_EQ(trayTooltip(s), c.want);
  }
}

TEST(TrayText, CutsKeepTheirBytesAndMarkABrokenCharacterOnce) {
  struct Case {
    std::string in;
    // Counts bytes of the input kept, not the size of the result. The ellipsis adds three bytes,
    // so 121 letters cut at 120 come back as 123 bytes. A text of exactly max bytes is returned
    // unchanged.
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(120, 'a'), 120, std::string(120, 'a')},
      {std::string(121, 'a'), 120, std::string(120, 'a') + "…"},
      {cyr200, 120, cyr200.substr(0, 120) + "…"},                      // a cut between characters
      {"a" + cyr200, 120, "a" + cyr200.substr(0, 118) + "\uFFFD…"},     // inside one: one U+FFFD
      {"ab" + std::string("€€€€"), 4, "ab\uFFFD…"},                     // two of three bytes kept
      {"abc" + std::string("😀"), 4, "abc\uFFFD…"},                     // one of four
      {"", 10, ""},
  };
  for (auto& c : cases) EXPECT_EQ(cutBytes(c.in, c.max), c.want) << c.in.size() << " bytes";
}

TEST(TrayText, TheTooltipIsCutAt120BytesAndTheBalloonAt60And250) {
  TrayState s;
  s.phase = phaseBusy;
  s.step = cyr200;
  std::string tip = trayTooltip(s);
  // The prefix takes 17 bytes, as its dash is three bytes long. That leaves 103 for the two-byte
  // letters: 51 whole ones and half of another, so this cut lands inside a character.
  EXPECT_EQ(tip, cutBytes("Tavro Studio — " + cyr200, 120));
  // 119 intact bytes, three for U+FFFD in place of the lone half letter, and three for the
  // ellipsis make 125.
  EXPECT_EQ(tip.size(), 120 - 1 + 3 + 3) << "one broken character replaced, then the ellipsis";
  BalloonText b = balloonText(std::string(61, 't'), std::string(251, 'x'));
  EXPECT_EQ(b.title, std::string(60, 't') + "…");
  EXPECT_EQ(b.text, std::string(250, 'x') + "…");
  // Texts exactly at the limits pass through with no ellipsis, which pins the comparison as
  // "longer than", not "at least".
  b = balloonText(std::string(60, 't'), std::string(250, 'x'));
  EXPECT_EQ(b.title.size(), 60u);
  EXPECT_EQ(b.text.size(), 250u);
}

TEST(TrayMenu, LabelsAndStatesFollowPhasePauseAndUpdate) {
  English en;
  struct Case {
    Phase phase;
    std::string pausedBy, update;
    bool pauseOn;
    std::string startStop, pauseLabel, updateLabel;
    // The expected enabled flags. Chat is offered while running alone, Start/Stop in each phase
    // but busy, and Restart in running and error. An error phase is labelled "Stop", not "Start".
    bool chat, startStopOn, restartOn;
  } cases[] = {
      {phaseStopped, "", "", true, "Start", "Pause while gaming", "Update the studio", false, true, false},
      {phaseBusy, "", "", false, "Start", "Pause while gaming", "Update the studio", false, false, false},
      {phaseRunning, "game.exe", "1.2.0", true, "Stop", "Pause while gaming (now: game.exe)", "Update to 1.2.0", true,
       true, true},
      {phaseError, "", "1.2.0", false, "Stop", "Pause while gaming", "Update to 1.2.0", false, true, true},
  };
  for (auto& c : cases) {
    TrayState s;
    s.phase = c.phase, s.pausedBy = c.pausedBy, s.pendingUpdate = c.update, s.gpuPauseOn = c.pauseOn;
    auto m = trayMenu(s);
    // Fatal on purpose: the checks below index up to m[9] and would read past the end of a shorter
    // menu.
    ASSERT_EQ(m.size(), 10u);
    std::vector<int> ids;
    for (auto& e : m) ids.push_back(e.id);
    // Pins the order as well as the set. The ids don't rise steadily: 2007, the pause switch, sits
    // before the update entry 2006, and Quit, 2005, comes last. The entries with id 0 at positions
    // 2, 6 and 8 get no label check.
    EXPECT_EQ(ids, (std::vector<int>{2001, 2002, 0, 2003, 2004, 2007, 0, 2006, 0, 2005}));
    EXPECT_EQ(m[0].label, "Open Tavro Studio");
    EXPECT_EQ(m[1].label, "Chat in browser");
    EXPECT_EQ(m[1].enabled, c.chat);
    EXPECT_EQ(m[3].label, c.startStop);
    EXPECT_EQ(m[3].enabled, c.startStopOn);
    EXPECT_EQ(m[4].label, "Restart");
    EXPECT_EQ(m[4].enabled, c.restartOn);
    EXPECT_EQ(m[5].label, c.pauseLabel);
    EXPECT_TRUE(m[5].toggle);
    EXPECT_EQ(m[5].checked, c.pauseOn);
    EXPECT_EQ(m[7].label, c.updateLabel);
    EXPECT_TRUE(m[7].enabled && m[9].enabled && m[0].enabled);
    EXPECT_EQ(m[9].label, "Quit");
  }
}

namespace {

// A headless shell over an App whose hooks count what they are asked.
struct TrayRig {
  testutil::TempDir dir;
  App app{newPaths(dir.path)};
  platform::FakeDesktop desktop;
  // Atomic because the hooks may run on another thread while the test polls the counts.
  std::atomic<int> starts{0}, stops{0}, restarts{0}, updates{0};
  std::atomic<bool> pauseOn{true};
  std::atomic<int> pauseSets{0};
  // Declared last so that it is destroyed first, while the app, the desktop and the counters that
  // the hooks reach through this still exist.
  std::unique_ptr<HeadlessGui> gui;
  TrayRig() {
    TrayHooks h;
    h.startAll = [this] { ++starts; };
    h.stopAll = [this] { ++stops; };
    h.restart = [this] { ++restarts; };
    h.update = [this] { ++updates; };
    h.gpuPauseOn = [this] { return pauseOn.load(); };
    // Stores the new value even when it reports an error: switching off fails, switching on
    // succeeds. The value is written before the count goes up, so a test that has seen the count
    // also sees the value.
    h.setGpuPause = [this](bool on) {
      pauseOn = on;
      ++pauseSets;
      return on ? Error{} : Error::make("settings.env is read-only");
    };
    gui = std::make_unique<HeadlessGui>(app, h, desktop);
    Endpoints e;
    e.openwebui.port = 3123;  // moved for this run: the stored setting says otherwise
    app.setEndpoints(e);
  }
};

}  // namespace

TEST(TrayCommands, EachCommandReachesItsHookAndStartStopReadsThePhaseWhenItArrives) {
  TrayRig r;
  r.app.setPhase(phaseRunning);
  r.gui->command(cmdStartStop);
  // Waits for the hook before the phase changes, so that each Start/Stop command is judged against
  // the phase set just before it.
  ASSERT_TRUE(testutil::waitFor([&] { return r.stops == 1; }));
  // the label said "Stop", but the phase moved to stopped before the click arrived
  r.app.setPhase(phaseStopped);
  r.gui->command(cmdStartStop);
  ASSERT_TRUE(testutil::waitFor([&] { return r.starts == 1; }));
  r.app.setPhase(phaseError);
  r.gui->command(cmdStartStop);
  ASSERT_TRUE(testutil::waitFor([&] { return r.stops == 2; }));
  r.gui->command(cmdRestart);
  r.gui->command(cmdUpdate);
  ASSERT_TRUE(testutil::waitFor([&] { return r.restarts == 1 && r.updates == 1; }));
  // the chat's own port lets in only what the panel passed: the chat opens through the panel, signed in
  r.app.signInURL = [](const std::string& path) { return "http://127.0.0.1:8081/_tavro/local?k=c&to=" + path; };
  r.gui->command(cmdChat);
  // Port 8081 shows that the address came from signInURL; 3123 here would mean the chat's own port
  // was opened directly.
  EXPECT_EQ(r.desktop.openedNow(), std::vector<std::string>{"http://127.0.0.1:8081/_tavro/local?k=c&to=/"});
  r.gui->command(4242);  // ignored
  // One start, two stops, one restart and one update. Neither the chat command nor the unknown id
  // adds to the sum.
  EXPECT_EQ(r.starts + r.stops + r.restarts + r.updates, 5);
}

TEST(TrayCommands, TheGamePauseSwitchFlipsTheSettingAndLogsAFailure) {
  TrayRig r;
  // The folder has to exist before the log can create its file in it.
  fs::create_directories(r.app.p.Logs);
  r.app.log.open(r.app.p.Logs / "launcher.log");
  r.gui->command(cmdGamePause);  // on -> off, which fails here
  ASSERT_TRUE(testutil::waitFor([&] { return r.pauseSets == 1; }));
  // A separate wait, because the hook raises its count before it returns the error, so the log
  // line can arrive later than the count.
  ASSERT_TRUE(testutil::waitFor(
      [&] { return testutil::get(r.app.p.Logs / "launcher.log").find("gpu pause: settings.env is read-only") != std::string::npos; }));
  // The hook kept "off" despite its error, so this second flip asks for "on" and succeeds.
  r.gui->command(cmdGamePause);  // off -> on
  ASSERT_TRUE(testutil::waitFor([&] { return r.pauseSets == 2 && r.pauseOn; }));
}

TEST(TrayCommands, QuitEndsTheLoopOnceAndOpenGoesToTheBrowserWithAFreshAddress) {
  TrayRig r;
  int codes = 0;
  // Numbers each address, so a reused one would show up as a second k=1.
  r.app.signInURL = [&](const std::string& path) { return "http://127.0.0.1:8081/_tavro/local?k=" + std::to_string(++codes) + "&to=" + path; };
  fakes::DisplaySocket x11(fakes::DisplaySocket::X11);
  ASSERT_TRUE(x11.listening());
  testutil::ScopedEnv env;
  // With no Wayland name, the listening X11 socket is the display that answers.
  env.set("WAYLAND_DISPLAY", "");
  env.set("DISPLAY", x11.display());
  // Queued before loop() starts, so the commands run in this order on the thread that calls it.
  // loop() returning at all shows that Quit ended it.
  r.gui->post([&] { r.gui->command(cmdOpen); });
  r.gui->post([&] { r.gui->command(cmdOpen); });
  r.gui->post([&] { r.gui->command(cmdQuit); });
  r.gui->post([&] { r.gui->exit(); });  // the panel's exit after Quit: nothing more
  r.gui->loop();
  EXPECT_EQ(r.desktop.openedNow(), (std::vector<std::string>{"http://127.0.0.1:8081/_tavro/local?k=1&to=/",
                                                              "http://127.0.0.1:8081/_tavro/local?k=2&to=/"}));
}

TEST(TrayCommands, OpenHandsNoAddressToABrowserOnADisplayThatDoesNotAnswer) {
  TrayRig r;
  r.app.signInURL = [](const std::string& path) { return "http://127.0.0.1:8081/_tavro/local?k=1&to=" + path; };
  testutil::TempDir runtime;
  std::string stale;
  {
    // Borrows a display number that was really listening. The socket goes away at the end of the
    // block and only its name is kept.
    fakes::DisplaySocket gone(fakes::DisplaySocket::X11);
    ASSERT_TRUE(gone.listening());
    stale = gone.display();
  }
  testutil::ScopedEnv env;
  // an ssh session's leftovers: an X number and a Wayland name whose servers have gone
  env.set("DISPLAY", stale);
  env.set("WAYLAND_DISPLAY", "wayland-9");
  // An empty directory, so the relative name wayland-9 leads to no socket there.
  env.set("XDG_RUNTIME_DIR", runtime.path.string());
  r.gui->post([&] { r.gui->command(cmdOpen); });
  r.gui->post([&] { r.gui->exit(); });
  r.gui->loop();
  // signInURL is set above, so an empty list can't be put down to having no address to open.
  EXPECT_TRUE(r.desktop.openedNow().empty());
}

TEST(GuiQueue, HeadlessSixteenThreadsKeepOrderAndNothingRunsAfterExit) {
  TrayRig r;
  // The redraw count is passed as a callable, so the check can read it afresh whenever it needs
  // to.
  fakes::checkGuiQueue(*r.gui, [&] { return r.gui->redraws(); });
}

TEST(GuiQueue, HeadlessRedrawsTheTooltipAfterEveryDrainButNotAfterExit) {
  English en;
  TrayRig r;
  r.app.setPhase(phaseBusy, "installing uv");
  // Two drains are needed. The first runs the outer task, which queues the inner one, and is
  // followed by a redraw. The second runs exit(), after which no redraw may come, so the count
  // stays at 1.
  r.gui->post([&] { r.gui->post([&] { r.gui->exit(); }); });
  r.gui->loop();
  // The text left by that single redraw, which took the phase set before the loop began.
  EXPECT_EQ(r.gui->tooltip(), "Tavro Studio — installing uv");
  EXPECT_EQ(r.gui->redraws(), 1);
}
