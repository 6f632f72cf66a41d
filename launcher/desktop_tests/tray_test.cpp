// The tray icon as a tray host sees it over the bus, the GUI queue on the GTK form,
// the theme from the settings portal, and notices.
#include "desktop_rig.hpp"
#include "support/gui_queue_check.hpp"
#include "tavro/platform/gpu.hpp"
#include "tavro/platform/gtk_dialogs.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/spawner.hpp"
#include "tavro/strings.hpp"

using namespace desktoptest;
using namespace tavro;
using fakes::DesktopPeers;
using fakes::TrayHostClient;

namespace {

// Gives the item registered last. On a timeout it records a failure and returns an empty Item, so
// the caller carries on: the ASSERT macros need a function returning void.
DesktopPeers::Item waitItem(DesktopPeers& peers) {
  EXPECT_TRUE(waitFor([&] { return !peers.items().empty(); })) << "the item never registered";
  auto items = peers.items();
  return items.empty() ? DesktopPeers::Item{} : items.back();
}

// Takes the first entry whose label matches exactly. A missing label fails the test but still
// returns -1, and the caller's click goes ahead with that id.
int idOf(const std::vector<TrayHostClient::Entry>& menu, const std::string& label) {
  for (auto& e : menu)
    if (e.label == label) return e.id;
  ADD_FAILURE() << "no entry " << label;
  return -1;
}

}  // namespace

// The cases run in order on one rig, so whatever one leaves behind is there for the next; that is
// why each sets every input anew. The expectations are read back over the bus, not from the GUI's
// own fields.
TEST(DesktopTray, IconTitleAndMenuFollowPhaseUpdateAndGamePause) {
  DesktopRig rig;
  rig.drive([&] {
    TrayHostClient host;
    auto item = waitItem(rig.peers);
    // Before any phase is set the title has no "— stopped" part, though the icon is already the
    // stopped one.
    EXPECT_EQ(host.property(item, "Title"), "Tavro Studio");
    EXPECT_EQ(host.property(item, "IconName"), "tavro-studio-stopped");
    EXPECT_EQ(host.property(item, "IconThemePath"), (rig.panel.dir.path / "icons").string());
    EXPECT_TRUE(fs::exists(rig.panel.dir.path / "icons" / "tavro-studio-running.png"));
    // One state and what the host must then see. An empty label stands for a separator, and
    // enabled has a value at those places too, so that both lists share the menu's indices: 2, 6
    // and 8 are separators in each row.
    struct Case {
      Phase phase;
      std::string step, pausedBy, pending;
      bool pauseOn;
      std::string title, icon;
      std::vector<std::string> labels;
      std::vector<bool> enabled;
    } cases[] = {
        {phaseStopped, "", "", "", true, "Tavro Studio — stopped", "tavro-studio-stopped",
         {"Open Tavro Studio", "Chat in browser", "", "Start", "Restart", "Pause while gaming", "", "Update the studio", "", "Quit"},
         {true, false, true, true, false, true, true, true, true, true}},
        {phaseRunning, "", "", "", true, "Tavro Studio — running", "tavro-studio-running",
         {"Open Tavro Studio", "Chat in browser", "", "Stop", "Restart", "Pause while gaming", "", "Update the studio", "", "Quit"},
         {true, true, true, true, true, true, true, true, true, true}},
        // the same icon: only the texts change
        {phaseRunning, "", "game.exe", "2.0.0", false,
         "Tavro Studio — running · paused: game.exe is running", "tavro-studio-running",
         {"Open Tavro Studio", "Chat in browser", "", "Stop", "Restart", "Pause while gaming (now: game.exe)", "",
          "Update to 2.0.0", "", "Quit"},
         {true, true, true, true, true, true, true, true, true, true}},
        {phaseBusy, "installing uv", "game.exe", "", true, "Tavro Studio — installing uv", "tavro-studio-busy",
         {"Open Tavro Studio", "Chat in browser", "", "Start", "Restart", "Pause while gaming (now: game.exe)", "",
          "Update the studio", "", "Quit"},
         {true, false, true, false, false, true, true, true, true, true}},
        {phaseError, "", "", "2.0.0", true, "Tavro Studio — error: port busy", "tavro-studio-error",
         {"Open Tavro Studio", "Chat in browser", "", "Stop", "Restart", "Pause while gaming", "", "Update to 2.0.0", "", "Quit"},
         {true, false, true, true, true, true, true, true, true, true}},
    };
    for (auto& c : cases) {
      {
        // The two strings are written under the mutex, and the inner block lets go of it before
        // the phase changes, so a redraw that takes it does not meet this thread still holding it.
        std::lock_guard l(rig.counts.mu);
        rig.counts.pausedBy = c.pausedBy;
        rig.counts.pending = c.pending;
      }
      // Set ahead of the phase change below, which is what brings the redraw; set after it, the
      // menu could be drawn with the previous case's value.
      rig.counts.pauseOn = c.pauseOn;
      // An error goes in through fail with two lines, and the title expected is "error: port
      // busy": the first line alone may reach the tray.
      if (c.phase == phaseError) rig.panel.app->fail("port busy\nsecond line");
      else rig.panel.app->setPhase(c.phase, c.step);  // the App's redraw
      // Declared outside the poll so that the last menu read, the one that matched, is what the
      // checks below look at.
      std::vector<TrayHostClient::Entry> menu;
      // Title and menu come in separate reads, and one can be new while the other is still old, so
      // the wait ends when both match in the same round.
      bool shown = waitFor([&] {
        menu = host.menu(item);
        std::vector<std::string> labels;
        for (auto& e : menu) labels.push_back(e.type == "separator" ? "" : e.label);
        return host.property(item, "Title") == c.title && labels == c.labels;
      });
      // Inside this lambda an ASSERT returns from the lambda alone: the remaining cases are
      // skipped, but the test goes on after drive.
      ASSERT_TRUE(shown) << c.title << " / " << host.property(item, "Title");
      EXPECT_EQ(host.property(item, "IconName"), c.icon);
      // what a screen reader says of the icon is its title, the pause included
      EXPECT_EQ(host.property(item, "IconAccessibleDesc"), c.title);
      // The wait has shown that the labels are equal, so the menu has ten entries and i stays
      // within the ten values of enabled.
      for (size_t i = 0; i < menu.size(); ++i) {
        if (menu[i].type == "separator") continue;
        EXPECT_EQ(menu[i].enabled, c.enabled[i]) << c.title << ": " << menu[i].label;
      }
      // Entry 5 is the pause entry in every row. Its mark follows the setting, not whether a game
      // holds the studio: the third row is paused by game.exe with the setting off and must be
      // unchecked.
      EXPECT_TRUE(menu[5].toggle);
      EXPECT_EQ(menu[5].checked, c.pauseOn) << c.title;
    }
  });
}

// With a web process that does not exist, opening the window falls back to the browser, so window
// openings can be counted as addresses in openedNow.
TEST(DesktopTray, EachClickRunsItsCommandAndQuitThenExitRemovesTheItemOnce) {
  DesktopRig rig({}, {.webProcess = "/nonexistent"});
  int codesBefore = 0;
  DesktopPeers::Item item;
  rig.drive([&] {
    TrayHostClient host;
    item = waitItem(rig.peers);
    rig.panel.app->setPhase(phaseRunning);
    std::vector<TrayHostClient::Entry> menu;
    // The size is compared first, so entry 3 is read from a complete menu.
    ASSERT_TRUE(waitFor([&] {
      menu = host.menu(item);
      return menu.size() == 10 && menu[3].label == "Stop";
    }));
    // Start/Stop follows the phase when the click arrives, not the label shown
    rig.panel.app->setPhase(phaseStopped);
    // The ids come from the menu read while the phase was running and are used for every later
    // click, so the test also relies on entries keeping their ids when the menu is redrawn.
    ASSERT_TRUE(host.click(item, idOf(menu, "Stop")));
    ASSERT_TRUE(waitFor([&] { return rig.counts.starts == 1; }));
    EXPECT_EQ(rig.counts.stops, 0);
    rig.panel.app->setPhase(phaseRunning);
    ASSERT_TRUE(waitFor([&] { return host.menu(item)[3].label == "Stop"; }));
    ASSERT_TRUE(host.click(item, idOf(menu, "Stop")));
    ASSERT_TRUE(waitFor([&] { return rig.counts.stops == 1; }));
    ASSERT_TRUE(host.click(item, idOf(menu, "Restart")));
    ASSERT_TRUE(host.click(item, idOf(menu, "Update the studio")));
    // The two clicks are not waited for one by one; both counts are awaited together, so no order
    // between the commands is assumed.
    ASSERT_TRUE(waitFor([&] { return rig.counts.restarts == 1 && rig.counts.updates == 1; }));
    ASSERT_TRUE(host.click(item, idOf(menu, "Pause while gaming")));
    ASSERT_TRUE(waitFor([&] { return rig.counts.pauseSets == 1 && !rig.counts.pauseOn; }));
    ASSERT_TRUE(waitFor([&] { return !host.menu(item)[5].checked; })) << "the box shows the setting";
    ASSERT_TRUE(host.click(item, idOf(menu, "Chat in browser")));
    ASSERT_TRUE(waitFor([&] { return rig.desktop.openedNow().size() == 1; }));
    // the chat opens through the panel, signed in: its own port lets in only what the panel passed
    EXPECT_EQ(rig.desktop.openedNow()[0].rfind(rig.panel.base() + "/_tavro/local?k=", 0), 0u) << rig.desktop.openedNow()[0];
    // "%2F" is "/" percent-encoded, the chat's root. The search matches a beginning, so a longer
    // path such as "%2F%23status" would pass as well.
    EXPECT_NE(rig.desktop.openedNow()[0].find("&to=%2F"), std::string::npos) << rig.desktop.openedNow()[0];
    // the first entry and the host's activation open the window (here: no web view, so the browser)
    ASSERT_TRUE(host.click(item, idOf(menu, "Open Tavro Studio")));
    ASSERT_TRUE(host.secondaryActivate(item));
    ASSERT_TRUE(waitFor([&] { return rig.desktop.openedNow().size() == 3; }));
    EXPECT_NE(rig.desktop.openedNow()[1], rig.desktop.openedNow()[2]) << "a fresh sign-in address each time";
    EXPECT_NE(rig.desktop.openedNow()[1].find("/_tavro/local?k="), std::string::npos);
    // Read before Quit is clicked, so a start caused by quitting would not be counted. The one
    // start expected is from the click on the outdated "Stop" label.
    codesBefore = rig.counts.starts;
    ASSERT_TRUE(host.click(item, idOf(menu, "Quit")));
    // the panel's exit after Quit
    rig.gui->post([&] { rig.gui->exit(); });
  });
  EXPECT_EQ(rig.gui->trayRemovals(), 1);
  EXPECT_EQ(codesBefore, 1);
  // as the tray host sees it: the item went passive once, and is passive or gone
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  rig.peers.syncWith(bus);
  // g_bus_get_sync gives a reference to the process's shared connection; this drops that reference
  // and does not close the bus for others.
  g_object_unref(bus);
  auto statuses = rig.peers.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Passive"), 1) << ::testing::PrintToString(statuses);
  // An item that has left the bus reads as an empty status, hence the two accepted answers.
  std::string status = TrayHostClient().property(item, "Status");
  EXPECT_TRUE(status == "Passive" || status.empty()) << status;
}

TEST(DesktopTray, WithoutATrayHostItIsSaidOnceAndTheRestRemains) {
  DesktopRig rig({.watcher = false}, {.webProcess = "/nonexistent"});
  rig.drive([&] {
    ASSERT_TRUE(waitFor([&] { return rig.log().find("no tray host") != std::string::npos; }));
    onGui(*rig.gui, [&] { rig.gui->openWindow("/"); });  // no web view here: the browser
    // Read without a wait: the address has to be recorded by the time openWindow returns.
    EXPECT_EQ(rig.desktop.openedNow().size(), 1u);
  });
  std::string log = rig.log();
  // Both searches agree when the text occurs once, but also when it is absent; the wait inside
  // drive covers the second case.
  EXPECT_EQ(log.find("no tray host"), log.rfind("no tray host")) << log;
}

TEST(DesktopQueue, SixteenThreadsKeepOrderOnTheGuiThreadAndNothingRunsAfterExit) {
  DesktopRig rig;
  fakes::checkGuiQueue(*rig.gui, [&] { return rig.gui->renders(); });
}

// Each of the five portal states is tried with both user preferences, ten rigs in all, since the
// reading under test happens while a rig starts. A portal without a value counts as not dark, as
// do 0 and 2.
TEST(DesktopTheme, OnlyColorSchemeOneIsDarkAtStart) {
  struct Case {
    bool portal;
    std::optional<uint32_t> scheme;
    bool dark;
  } cases[] = {{false, std::nullopt, false}, {true, std::nullopt, false}, {true, 0u, false}, {true, 1u, true}, {true, 2u, false}};
  // the user's own GTK settings preferring dark or not: the portal's reading decides
  for (bool userDark : {false, true})
    for (auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "portal " << c.portal << ", scheme " << (c.scheme ? int(*c.scheme) : -1)
                                      << ", user dark " << userDark);
      DesktopRig rig({.portal = c.portal, .colorScheme = c.scheme}, {}, userDark);
      EXPECT_EQ(rig.gui->dark(), c.dark);
      // Starts as the opposite of what is expected, so a read that left it untouched would fail
      // the next check.
      gboolean prefer = !c.dark;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer, nullptr);
      EXPECT_EQ(bool(prefer), c.dark);
      // A portal is asked exactly once, even when it has no value to give.
      EXPECT_EQ(rig.peers.portalReads(), c.portal ? 1 : 0);
    }
}

TEST(DesktopTheme, TwoSignalsForOneSwitchApplyOnceAndAHiddenWindowIsDarkWhenShown) {
  DesktopRig rig({.colorScheme = 0u}, {.webProcess = "/nonexistent"});
  rig.drive([&] {
    // Realized but not shown: the window has its GDK resources before the theme changes, which is
    // the state of a main window that was closed to the tray.
    GtkWidget* w = onGui(*rig.gui, [] {
      GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);  // stands for a hidden main window
      gtk_widget_realize(win);
      return win;
    });
    rig.peers.setColorScheme(1, 2);
    ASSERT_TRUE(waitFor([&] { return onGui(*rig.gui, [&] { return rig.gui->dark(); }); }));
    std::this_thread::sleep_for(200ms);  // the second signal's time to arrive
    // The scheme read at start is not counted, and the repeated signal adds nothing, so one switch
    // makes 1; the switch back below makes 2.
    EXPECT_EQ(onGui(*rig.gui, [&] { return rig.gui->themeApplications(); }), 1);
    bool darkShown = onGui(*rig.gui, [&] {
      gtk_widget_show(w);
      gboolean prefer = FALSE;
      g_object_get(gtk_widget_get_settings(w), "gtk-application-prefer-dark-theme", &prefer, nullptr);
      gtk_widget_destroy(w);
      return bool(prefer);
    });
    EXPECT_TRUE(darkShown);
    rig.peers.setColorScheme(2);
    ASSERT_TRUE(waitFor([&] { return !onGui(*rig.gui, [&] { return rig.gui->dark(); }); }));
    EXPECT_EQ(onGui(*rig.gui, [&] { return rig.gui->themeApplications(); }), 2);
  });
}

// The ellipsis comes on top of the limit: 70 letters become 60 and "…", 300 become 250 and "…".
TEST(DesktopNotice, ABalloonIsCutAndItsClickOpensTheWindow) {
  DesktopRig rig({}, {.webProcess = "/nonexistent"});
  rig.drive([&] {
    onGui(*rig.gui, [&] { rig.gui->balloon(std::string(70, 'T'), std::string(300, 'x')); });
    ASSERT_TRUE(waitFor([&] { return rig.peers.notices().size() == 1; }));
    auto n = rig.peers.notices()[0];
    EXPECT_EQ(n.app, "Tavro Studio");
    EXPECT_EQ(n.summary, std::string(60, 'T') + "…");
    EXPECT_EQ(n.body, std::string(250, 'x') + "…");
    // Actions come as pairs of key and label, so one action is two strings. "default" is the key a
    // notification server reports for a click on the notice itself.
    ASSERT_GE(n.actions.size(), 2u);
    EXPECT_EQ(n.actions[0], "default");
    // the server's answer (the notice's id) is in before the click
    ASSERT_TRUE(waitFor([&] { return onGui(*rig.gui, [&] { return rig.gui->noticesShown(); }) == 1; }));
    // A click with another notice's id reaches every listener on the bus and must open nothing;
    // the pause further down gives a wrong second opening time to show.
    rig.peers.clickNotice(n.id + 100);  // not ours
    rig.peers.clickNotice(n.id);
    ASSERT_TRUE(waitFor([&] { return rig.desktop.openedNow().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.desktop.openedNow().size(), 1u);
  });
}

// A game unpacked from an old archive has a file name that is not UTF-8; the bus, GTK and the
// notification server take only UTF-8 (the tray host's read of such a title ended the program).
TEST(DesktopTray, AGameWhoseFileNameIsNotUtf8ReachesTrayMenuNoticeAndBoxAsValidText) {
  testutil::TempDir dir;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A hex escape swallows all hex digits that follow, so these rely on "l" and "t" not being any.
  // Each of the three bytes begins a UTF-8 sequence that is never continued, so each turns into
  // one U+FFFD in the text expected below.
  fs::path game = dir / "Spi\xEFl-\xE9t\xE9";
  fs::copy_file("/bin/sleep", game);
  fs::permissions(game, fs::perms::owner_all);
  auto child = platform::spawnChild({game.string(), {"60"}, platform::environment(), dir.path.string(), -1, ""});
  ASSERT_TRUE(child.ok()) << child.err.message();
  // the name as the game watch takes it: the program file's name from /proc
  std::string name = fs::path(platform::newLinuxGpuSystem()->processPath(child.value->pid())).filename().string();
  // Makes sure the raw bytes came through /proc unchanged; with a name already made valid, the
  // checks below would prove nothing.
  ASSERT_EQ(name, "Spi\xEFl-\xE9t\xE9");
  const std::string shown = "Spi" + r + "l-" + r + "t" + r;

  // the icons' folder is named to the tray host too
  fs::path icons = dir / "ic\xFFons";
  DesktopRig rig({}, {.iconDir = icons, .webProcess = "/nonexistent"});
  platform::GtkDialogs boxes(nullptr);
  rig.drive([&] {
    TrayHostClient host;
    auto item = waitItem(rig.peers);
    std::string themePath = host.property(item, "IconThemePath");
    // Equal to its own cleaned form means valid already. The file check after it rules out a mere
    // replacement of the bad byte, which would name a folder that holds no icons.
    EXPECT_EQ(validUtf8(themePath), themePath);
    EXPECT_TRUE(fs::exists(fs::path(themePath) / "tavro-studio-running.png")) << themePath;
    {
      std::lock_guard l(rig.counts.mu);
      rig.counts.pausedBy = name;
    }
    rig.panel.app->setPhase(phaseRunning);
    std::vector<TrayHostClient::Entry> menu;
    ASSERT_TRUE(waitFor([&] {
      menu = host.menu(item);
      return host.property(item, "Title") == "Tavro Studio — running · paused: " + shown + " is running" &&
             menu.size() == 10 && menu[5].label == "Pause while gaming (now: " + shown + ")";
    })) << host.property(item, "Title");

    onGui(*rig.gui, [&] { rig.gui->balloon(name + " paused", "by " + name); });
    ASSERT_TRUE(waitFor([&] { return rig.peers.notices().size() == 1; }));
    auto n = rig.peers.notices()[0];
    EXPECT_EQ(n.summary, shown + " paused");
    EXPECT_EQ(n.body, "by " + shown);
    EXPECT_EQ(n.icon.rfind("file://", 0), 0u) << n.icon;

    // The box is found and destroyed further down by this same thread, so showError has to return
    // while the box is still open.
    boxes.showError(name, "cannot read " + name);
    std::string title, text;
    ASSERT_TRUE(waitFor([&] {
      return onGui(*rig.gui, [&] {
        // The list is the caller's own copy, so destroying a box does not break the walk, and
        // g_list_free releases the links but not the windows.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            title = gtk_window_get_title(GTK_WINDOW(l->data)) ?: "";
            gchar* t = nullptr;
            // g_object_get hands over a copy of the string, which is freed here; a null text is
            // kept as "".
            g_object_get(l->data, "text", &t, nullptr);
            text = t ? t : "";
            g_free(t);
            gtk_widget_destroy(GTK_WIDGET(l->data));
          }
        g_list_free(all);
        // A non-empty title is the sign that the box was found, which works because the name
        // passed as title is never empty here.
        return !title.empty();
      });
    }));
    EXPECT_EQ(title, shown);
    EXPECT_EQ(text, "cannot read " + shown);
  });
  // The copied sleep would otherwise run out its 60 seconds; the wait collects it after the kill.
  child.value->killTree();
  child.value->wait();
}
