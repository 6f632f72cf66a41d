// The main window over the real panel: sign-in, pages, hiding, geometry, the start
// script's storage rules, the browser when no web view can be made, and screenshots.
#include <cairo.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cube.hpp"
#include "desktop_rig.hpp"
#include "support/ports.hpp"

using namespace desktoptest;
using namespace tavro;

namespace {

// The page's answer to a script, as text ("" on an error).
std::string evalJs(GtkGui& gui, const std::string& js) {
  struct Wait {
    std::promise<std::string> p;
  };
  auto w = std::make_shared<Wait>();
  auto f = w->p.get_future();
  gui.post([&gui, js, w] {
    webkit_web_view_evaluate_javascript(
        gui.webView(), js.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* wp = static_cast<std::shared_ptr<Wait>*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          std::string out;
          if (v) {
            char* s = jsc_value_to_string(v);
            out = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          g_clear_error(&err);
          (*wp)->p.set_value(out);
          delete wp;
        },
        new std::shared_ptr<Wait>(w));
  });
  if (f.wait_for(60s) != std::future_status::ready) return "";
  return f.get();
}

std::string uriOf(GtkGui& gui) {
  return onGui(gui, [&] {
    const char* u = gui.webView() ? webkit_web_view_get_uri(gui.webView()) : nullptr;
    return std::string(u ? u : "");
  });
}

// The loads of the web view from one point on, as WebKit reports them. The view's "uri"
// changes when a load starts, long before its document replaces the old one, so a page
// counts as shown only once its load has finished.
class LoadWatch {
 public:
  // start runs on the GUI thread; the web view it leaves is watched (openWindow makes one).
  // The loads it begins report later, through the loop, so none is missed.
  LoadWatch(GtkGui& gui, const std::function<void()>& start) : gui_(gui), s_(std::make_shared<State>()) {
    onGui(gui, [&] {
      start();
      view_ = gui.webView();
      if (!view_) return;
      g_object_ref(view_);
      changed_ = g_signal_connect_data(view_, "load-changed", G_CALLBACK(onChanged), new std::shared_ptr<State>(s_),
                                       dropState, GConnectFlags(0));
      failed_ = g_signal_connect_data(view_, "load-failed", G_CALLBACK(onFailed), new std::shared_ptr<State>(s_),
                                      dropState, GConnectFlags(0));
    });
  }
  ~LoadWatch() {
    if (!view_) return;
    onGui(gui_, [&] {
      // a destroyed view has dropped its handlers already
      for (gulong id : {changed_, failed_})
        if (g_signal_handler_is_connected(view_, id)) g_signal_handler_disconnect(view_, id);
      g_object_unref(view_);
    });
  }
  // Waits for a load to finish; false when none did within the bound or the load failed.
  bool finished(std::chrono::seconds limit = 90s) {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, limit, [&] { return s_->finished > 0; }) && s_->failure.empty();
  }
  int started() {
    std::lock_guard l(s_->mu);
    return s_->started;
  }
  std::string failure() {
    std::lock_guard l(s_->mu);
    return s_->failure;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, finished = 0;
    std::string failure;
  };
  static void dropState(gpointer p, GClosure*) { delete static_cast<std::shared_ptr<State>*>(p); }
  static void onChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
    State& s = **static_cast<std::shared_ptr<State>*>(p);
    std::lock_guard l(s.mu);
    if (ev == WEBKIT_LOAD_STARTED) ++s.started;
    if (ev == WEBKIT_LOAD_FINISHED) ++s.finished;
    s.cv.notify_all();
  }
  static gboolean onFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* err, gpointer p) {
    State& s = **static_cast<std::shared_ptr<State>*>(p);
    std::lock_guard l(s.mu);
    s.failure = std::string(uri ? uri : "?") + ": " + (err ? err->message : "?");
    return FALSE;
  }
  GtkGui& gui_;
  std::shared_ptr<State> s_;
  WebKitWebView* view_ = nullptr;
  gulong changed_ = 0, failed_ = 0;
};

// The document the page itself holds: its address ends with want and it is complete.
::testing::AssertionResult holdsPanel(GtkGui& gui, const std::string& want) {
  std::string at = evalJs(gui, "location.href + ' ' + document.readyState");
  std::string end = want + " complete";
  if (at.size() >= end.size() && at.compare(at.size() - end.size(), end.size(), end) == 0 &&
      at.find("/_tavro/local") == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the page holds \"" << at << "\", not " << want;
}

// start (on the GUI thread) loads a page: its load finishes and the document is the panel's at want.
::testing::AssertionResult loadsPanel(GtkGui& gui, const std::function<void()>& start, const std::string& want) {
  LoadWatch w(gui, start);
  if (!w.finished()) return ::testing::AssertionFailure() << "the page never loaded: " << w.failure() << " at " << uriOf(gui);
  // the main frame's load can finish before the chat frame's does, which the document waits for
  ::testing::AssertionResult held = ::testing::AssertionFailure();
  waitFor([&] { return bool(held = holdsPanel(gui, want)); }, 90s);
  return held;
}

::testing::AssertionResult opensPanel(GtkGui& gui, const std::string& path, const std::string& want) {
  return loadsPanel(gui, [&] { gui.openWindow(path); }, want);
}

fs::path artifacts() {
  const char* a = std::getenv("TAVRO_ARTIFACTS");
  fs::path dir = a && *a ? fs::path(a) : fs::path(TAVRO_BUILD_DIR) / "artifacts";
  fs::create_directories(dir / "desktop");
  return dir / "desktop";
}

// What the web view shows, as the web process draws it.
bool screenshot(GtkGui& gui, const fs::path& file) {
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  struct Job {
    std::shared_ptr<std::promise<bool>> done;
    std::string file;
  };
  gui.post([&gui, job = new Job{done, file.string()}] {
    webkit_web_view_get_snapshot(
        gui.webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* j = static_cast<Job*>(data);
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          bool ok = s && cairo_surface_write_to_png(s, j->file.c_str()) == CAIRO_STATUS_SUCCESS;
          if (s) cairo_surface_destroy(s);
          g_clear_error(&err);
          j->done->set_value(ok);
          delete j;
        },
        job);
  });
  return f.wait_for(60s) == std::future_status::ready && f.get();
}

}  // namespace

TEST(DesktopWindow, SignsInShowsThePageHidesWithoutReloadingAndNavigatesOnAPath) {
  DesktopRig rig;
  rig.drive([&] {
    ASSERT_TRUE(opensPanel(*rig.gui, "/", "/")) << rig.log();
    // signed in: the panel's state document answers the page as the local administrator
    std::string state = evalJs(*rig.gui,
        "(function(){var x=new XMLHttpRequest();x.open('GET','/_tavro/api/state',false);x.send();return String(x.status);})()");
    EXPECT_EQ(state, "200");
    EXPECT_EQ(evalJs(*rig.gui, "window.__kept = 'yes'; window.__kept"), "yes");
    // close hides; open without a path shows the same page, not reloaded
    onGui(*rig.gui, [&] { gtk_window_close(GTK_WINDOW(rig.gui->window())); });
    EXPECT_TRUE(waitFor([&] { return !onGui(*rig.gui, [&] { return rig.gui->windowVisible(); }); }));
    EXPECT_NE(onGui(*rig.gui, [&] { return rig.gui->window(); }), nullptr) << "hidden, not destroyed";
    {
      LoadWatch shown(*rig.gui, [&] { rig.gui->openWindow(""); });
      EXPECT_TRUE(onGui(*rig.gui, [&] { return rig.gui->windowVisible(); }));
      // a reload would have started by now: the page's own answer comes back after it
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(evalJs(*rig.gui, "window.__kept"), "yes");
      EXPECT_EQ(shown.started(), 0);
    }
    // open with a path navigates there, signed in afresh
    ASSERT_TRUE(opensPanel(*rig.gui, "/#status", "/#status"));
    EXPECT_NE(evalJs(*rig.gui, "String(window.__kept)"), "yes") << "a new page";
    EXPECT_TRUE(rig.desktop.openedNow().empty()) << "the web view showed every page";
  });
}

// The web view's process ends after its first page (a crash, the system out of memory): the
// next open brings the page back instead of a blank window, once.
TEST(DesktopWindow, AWebViewWhoseProcessEndedReloadsItsPageAtTheNextOpen) {
  DesktopRig rig;
  rig.drive([&] {
    ASSERT_TRUE(opensPanel(*rig.gui, "/#status", "/#status")) << rig.log();
    onGui(*rig.gui, [&] { webkit_web_view_terminate_web_process(rig.gui->webView()); });
    ASSERT_TRUE(waitFor([&] { return rig.log().find("main window: the web view's process ended") != std::string::npos; }))
        << rig.log();
    onGui(*rig.gui, [&] { gtk_window_close(GTK_WINDOW(rig.gui->window())); });
    ASSERT_TRUE(loadsPanel(*rig.gui, [&] { rig.gui->openWindow(""); }, "/#status")) << rig.log();
    EXPECT_TRUE(onGui(*rig.gui, [&] { return rig.gui->windowVisible(); }));
    // the page lives again: a later open without a path leaves it alone
    EXPECT_EQ(evalJs(*rig.gui, "window.__kept = 'yes'; window.__kept"), "yes");
    {
      LoadWatch again(*rig.gui, [&] { rig.gui->openWindow(""); });
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(again.started(), 0);
      EXPECT_EQ(evalJs(*rig.gui, "window.__kept"), "yes");
    }
    EXPECT_TRUE(rig.desktop.openedNow().empty()) << "the window showed the page itself";
  });
  std::string log = rig.log();
  const std::string line = "main window: the web view had ended; reloading the panel\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST(DesktopWindow, TheStartScriptSetsTheSidebarOnceAndTheLocaleWhenItDiffers) {
  DesktopRig rig;
  rig.drive([&] {
    ASSERT_TRUE(opensPanel(*rig.gui, "/", "/"));
    auto get = [&](const char* k) { return evalJs(*rig.gui, std::string("String(localStorage.getItem('") + k + "'))"); };
    auto reload = [&] { return loadsPanel(*rig.gui, [&] { webkit_web_view_reload(rig.gui->webView()); }, "/"); };
    EXPECT_EQ(get("sidebar"), "true");
    EXPECT_EQ(get("tavroSidebar"), "1");
    EXPECT_EQ(get("locale"), "en-US");
    EXPECT_EQ(get("tavroLocale"), "en-US");
    // the user's own choices stay across documents
    evalJs(*rig.gui, "localStorage.setItem('sidebar', 'false'); localStorage.setItem('locale', 'de-DE'); 1");
    ASSERT_TRUE(reload());
    EXPECT_EQ(get("sidebar"), "false");
    EXPECT_EQ(get("locale"), "de-DE");
    // a language the page set later (the studio's changed) is never put back by the script,
    // read on a document of the panel where only the script runs. It is set there too: the
    // panel's page would take the chat back to the studio's language at its next poll, which
    // under load may come before the next document.
    std::string sheet = rig.panel.base() + "/_tavro/app/app.css";
    auto toSheet = [&] {
      return LoadWatch(*rig.gui, [&] { webkit_web_view_load_uri(rig.gui->webView(), sheet.c_str()); }).finished();
    };
    ASSERT_TRUE(toSheet());
    evalJs(*rig.gui, "localStorage.setItem('locale', 'ru-RU'); localStorage.setItem('tavroLocale', 'ru-RU'); 1");
    ASSERT_TRUE(LoadWatch(*rig.gui, [&] { webkit_web_view_reload(rig.gui->webView()); }).finished());
    EXPECT_EQ(evalJs(*rig.gui, "location.href"), sheet);
    EXPECT_EQ(get("locale"), "ru-RU");
    EXPECT_EQ(get("tavroLocale"), "ru-RU");
  });
  EXPECT_TRUE(fs::exists(rig.panel.app->p.WebView)) << "web data under the installation";
}

// The studio's language changes while the window is open: the page sets the chat's locale and
// reloads the chat frame, where the window's start script runs again. The chat loads once in the
// new language and stays in it across the polls that follow.
TEST(DesktopWindow, ALanguageChangeReachesTheChatOnceAndTheWindowsOwnWritesGoThrough) {
  DesktopRig rig;
  rig.drive([&] {
    ASSERT_TRUE(opensPanel(*rig.gui, "/", "/")) << rig.log();
    auto get = [&](const char* k) { return evalJs(*rig.gui, std::string("String(localStorage.getItem('") + k + "'))"); };
    EXPECT_EQ(get("tavroLocale"), "en-US");
    // the window's page writes as the local administrator, its Origin its own, with the key its
    // sign-in left in the page's storage (as the application's gateway sends it)
    std::string wrote = evalJs(*rig.gui,
        "(function(){var x=new XMLHttpRequest();x.open('POST','/_tavro/api/printers',false);"
        "x.setRequestHeader('Content-Type','application/json');"
        "x.setRequestHeader('X-Tavro-Local',localStorage.getItem('tavroLocal')||'');"
        "x.send('{\"op\":\"default\",\"id\":\"bambu-p1s\"}');"
        "return String(x.status);})()");
    EXPECT_EQ(wrote, "200");
    evalJs(*rig.gui, "window.__frameLoads = 0; document.getElementById('chat').addEventListener('load', function () { window.__frameLoads++; }); 1");
    setLang("ru");
    bool reached = waitFor([&] { return get("tavroLocale") == "ru-RU" && evalJs(*rig.gui, "String(window.__frameLoads)") != "0"; }, 60s);
    // polls come every 2.5 s: the next ones find the chat in the language and reload nothing
    std::this_thread::sleep_for(1s);  // the reload under way ends
    std::string loads = evalJs(*rig.gui, "String(window.__frameLoads)");
    bool steady = reached;
    for (int i = 0; i < 40 && steady; ++i) {
      steady = get("tavroLocale") == "ru-RU" && get("locale") == "ru-RU";
      std::this_thread::sleep_for(200ms);
    }
    std::string later = evalJs(*rig.gui, "String(window.__frameLoads)");
    setLang("en");
    EXPECT_TRUE(reached) << rig.log();
    EXPECT_TRUE(steady);
    EXPECT_EQ(later, loads) << "no reload after the one that brought the language";
  });
}

// The chat's voice input and camera: media streams are on, the studio's own page is let in and a
// page of another origin is refused (WebKit's default would refuse both, and offer no devices).
TEST(DesktopWindow, TheMicrophoneAndCameraAreForTheStudiosOwnPages) {
  DesktopRig rig;
  rig.drive([&] {
    ASSERT_TRUE(opensPanel(*rig.gui, "/", "/")) << rig.log();
    // the test display has no microphone: WebKit's stand-in devices answer for one
    onGui(*rig.gui, [&] {
      webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(rig.gui->webView()), TRUE);
      return 0;
    });
    auto ask = [&] {
      evalJs(*rig.gui,
             "window.__media = ''; navigator.mediaDevices.getUserMedia({audio: true}).then("
             "function (s) { s.getTracks().forEach(function (t) { t.stop(); }); window.__media = 'granted'; },"
             "function (e) { window.__media = e.name; }); 1");
      std::string got;
      waitFor([&] { return !(got = evalJs(*rig.gui, "String(window.__media)")).empty(); }, 30s);
      return got;
    };
    EXPECT_EQ(evalJs(*rig.gui, "String(typeof (navigator.mediaDevices && navigator.mediaDevices.getUserMedia))"),
              "function");
    EXPECT_EQ(ask(), "granted");
    // the same panel by another name is another origin
    std::string other = "http://localhost:" + std::to_string(rig.panel.port) + "/_tavro/app/app.css";
    ASSERT_TRUE(LoadWatch(*rig.gui, [&] { webkit_web_view_load_uri(rig.gui->webView(), other.c_str()); }).finished());
    EXPECT_EQ(ask(), "NotAllowedError");
  });
}

TEST(DesktopWindow, LinksForANewWindowGoToTheDefaultBrowser) {
  DesktopRig rig;
  rig.drive([&] {
    ASSERT_TRUE(opensPanel(*rig.gui, "/", "/"));
    // as an action opens its address: after the panel's answer, in a new tab
    evalJs(*rig.gui,
           "fetch('/_tavro/api/state').then(function () { window.open('https://example.test/a', '_blank', 'noopener'); }); 1");
    ASSERT_TRUE(waitFor([&] { return rig.desktop.openedNow().size() == 1; }, 60s));
    // a link with a target, and addresses that are not the web's
    evalJs(*rig.gui,
           "['file:///etc/passwd', 'about:blank', 'http://example.test/b'].forEach(function (h) {"
           "  var a = document.createElement('a'); a.href = h; a.target = '_blank';"
           "  document.body.appendChild(a); a.click(); a.remove(); }); 1");
    ASSERT_TRUE(waitFor([&] { return rig.desktop.openedNow().size() >= 2; }, 60s));
    EXPECT_EQ(rig.desktop.openedNow(), (std::vector<std::string>{"https://example.test/a", "http://example.test/b"}));
    // the window stays on the panel, and no second one is made
    EXPECT_TRUE(holdsPanel(*rig.gui, "/"));
    EXPECT_EQ(onGui(*rig.gui, [] {
                int n = 0;
                GList* all = gtk_window_list_toplevels();
                for (GList* l = all; l; l = l->next) n += gtk_widget_get_visible(GTK_WIDGET(l->data));
                g_list_free(all);
                return n;
              }),
              1);
  });
}

TEST(DesktopWindow, TheTrayHostsActivationShowsTheHiddenWindowInFront) {
  DesktopRig rig;
  rig.drive([&] {
    fakes::TrayHostClient host;
    ASSERT_TRUE(waitFor([&] { return !rig.peers.items().empty(); }));
    auto item = rig.peers.items().back();
    ASSERT_TRUE(opensPanel(*rig.gui, "/", "/"));
    onGui(*rig.gui, [&] { gtk_window_close(GTK_WINDOW(rig.gui->window())); });
    // another window of the desktop has the focus meanwhile
    GtkWidget* other = onGui(*rig.gui, [] {
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_show(w);
      gtk_window_present(GTK_WINDOW(w));
      return w;
    });
    ASSERT_TRUE(waitFor([&] {
      return onGui(*rig.gui, [&] { return !rig.gui->windowVisible() && gtk_window_is_active(GTK_WINDOW(other)); });
    }));
    ASSERT_TRUE(host.secondaryActivate(item));
    EXPECT_TRUE(waitFor([&] {
      return onGui(*rig.gui, [&] { return rig.gui->windowVisible() && gtk_window_is_active(GTK_WINDOW(rig.gui->window())); });
    }, 30s));
    EXPECT_TRUE(holdsPanel(*rig.gui, "/")) << "shown as it was";
    onGui(*rig.gui, [&] { gtk_widget_destroy(other); });
  });
}

namespace {

// The processes below this one whose name starts with prefix.
std::vector<pid_t> descendants(const std::string& prefix) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid: parent, name
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    procs[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> out;
  for (auto& [pid, pn] : procs) {
    for (pid_t up = pn.first; up > 1 && procs.count(up); up = procs[up].first)
      if (up == ::getpid()) {
        if (pn.second.rfind(prefix, 0) == 0) out.push_back(pid);
        break;
      }
  }
  return out;
}

}  // namespace

TEST(DesktopWindow, AWebViewThatDoesNotStartGivesTheBrowserAFreshAddress) {
  DesktopRig rig;
  // the first page is held: its server takes the connection and never answers, so the page never commits
  int held = fakes::claimPorts(1);
  testutil::Listener hold(held);
  ASSERT_TRUE(hold.bound);
  std::atomic<int> asked{0};
  rig.panel.app->signInURL = [&](const std::string& path) {
    return asked++ == 0 ? "http://127.0.0.1:" + std::to_string(held) + "/held" : rig.panel.panel->LocalAppURL(path);
  };
  rig.drive([&] {
    LoadWatch load(*rig.gui, [&] { rig.gui->openWindow("/#status"); });
    // the web process has begun the page (killed while it starts, WebKit itself gives up)
    ASSERT_TRUE(waitFor([&] { return load.started() > 0; }, 60s)) << "the page never began";
    std::vector<pid_t> web = descendants("WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process";
    for (pid_t p : web) ::kill(p, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return onGui(*rig.gui, [&] { return rig.gui->window() == nullptr; }); }, 60s));
    ASSERT_TRUE(waitFor([&] { return !rig.desktop.openedNow().empty(); }));
  });
  auto opened = rig.desktop.openedNow();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(rig.panel.base() + "/_tavro/local?k=", 0), 0u) << opened[0];
  EXPECT_NE(opened[0].find("to=%2F%23status"), std::string::npos) << opened[0];
  EXPECT_EQ(asked, 2);
  std::string log = rig.log();
  size_t line = log.find("main window: the web view did not start\n");
  EXPECT_NE(line, std::string::npos) << log;
  EXPECT_EQ(line, log.rfind("main window: the web view did not start\n")) << log;
}

// Run once per screen size by the test script; the size is the X server's.
TEST(DesktopWindow, GeometryFollowsTheScreenOrTheDesktopsWorkArea) {
  DesktopRig rig;
  GdkRectangle screen;
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  struct Row {
    int sw, sh;
    Rect want;
  } rows[] = {{1920, 1080, {300, 110, 1320, 860}}, {1280, 720, {0, 20, 1280, 680}}, {800, 600, {0, 20, 800, 560}}};
  const Row* row = nullptr;
  for (auto& r : rows)
    if (r.sw == screen.width && r.sh == screen.height) row = &r;
  ASSERT_NE(row, nullptr) << "no row for a " << screen.width << "x" << screen.height << " screen";
  auto placed = [&] {
    return onGui(*rig.gui, [&] {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(GTK_WINDOW(rig.gui->window()), &x, &y);
      gtk_window_get_size(GTK_WINDOW(rig.gui->window()), &w, &h);
      return Rect{x, y, w, h};
    });
  };
  rig.drive([&] {
    onGui(*rig.gui, [&] { rig.gui->openWindow("/"); });
    EXPECT_TRUE(waitFor([&] { return placed() == row->want; })) << placed().x << "," << placed().y << " " << placed().w << "x" << placed().h;
    GdkGeometry hints;
    (void)hints;
    // the minimum client area
    onGui(*rig.gui, [&] { gtk_window_resize(GTK_WINDOW(rig.gui->window()), 100, 100); });
    EXPECT_TRUE(waitFor([&] {
      Rect r = placed();
      return r.w == minClientW && r.h == minClientH;
    })) << placed().w << "x" << placed().h;
    onGui(*rig.gui, [&] { gtk_widget_destroy(rig.gui->window()); });
    // a desktop that says its work area (a 27-pixel top panel): the window fits inside it
    onGui(*rig.gui, [&] {
      long area[4] = {0, 27, screen.width, screen.height - 27};
      gdk_property_change(gdk_get_default_root_window(), gdk_atom_intern_static_string("_NET_WORKAREA"),
                          gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                          reinterpret_cast<const guchar*>(area), 4);
      gdk_display_sync(gdk_display_get_default());
    });
    std::this_thread::sleep_for(300ms);
    onGui(*rig.gui, [&] { rig.gui->openWindow("/"); });
    Rect want = mainWindowRect(screen.width, screen.height, Rect{0, 27, screen.width, screen.height - 27});
    EXPECT_TRUE(waitFor([&] { return placed() == want; })) << placed().x << "," << placed().y << " " << placed().w << "x" << placed().h;
    EXPECT_GE(want.y, 27);
    onGui(*rig.gui, [&] {
      gdk_property_delete(gdk_get_default_root_window(), gdk_atom_intern_static_string("_NET_WORKAREA"));
      gdk_display_sync(gdk_display_get_default());
    });
  });
}

TEST(DesktopWindow, WithoutAWebViewEachOpenGoesToTheBrowserWithAFreshAddressAndNoLogHoldsTheCookie) {
  testutil::TempDir bin;
  fs::path record = bin.path / "opened";
  testutil::put(bin.path / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
  fs::permissions(bin.path / "xdg-open", fs::perms::owner_all);
  testutil::ScopedEnv env;
  env.set("PATH", bin.path.string() + ":" + std::getenv("PATH"));
  DesktopRig rig({}, {.webProcess = "/nonexistent", .desktop = &platform::systemDesktop()});
  rig.drive([&] {
    for (int i = 0; i < 3; ++i) onGui(*rig.gui, [&] { rig.gui->openWindow(i == 2 ? "/#status" : ""); });
    ASSERT_TRUE(waitFor([&] {
      std::string text = fs::exists(record) ? testutil::get(record) : "";
      return std::count(text.begin(), text.end(), '\n') == 3;
    }));
  });
  std::string opened = testutil::get(record);
  std::vector<std::string> lines;
  for (size_t a = 0, b; (b = opened.find('\n', a)) != std::string::npos; a = b + 1) lines.push_back(opened.substr(a, b - a));
  ASSERT_EQ(lines.size(), 3u);
  // the three opens run side by side: the order their lines land in is the scheduler's
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 3u) << opened;
  for (auto& l : lines) EXPECT_EQ(l.rfind(rig.panel.base() + "/_tavro/local?k=", 0), 0u) << l;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("to=%2F%23status") != l.npos; }), 1)
      << opened;
  EXPECT_EQ(rig.gui->window(), nullptr) << "no window record";  // the loop has ended: read here
  EXPECT_EQ(rig.log().find("window: "), std::string::npos) << "no line of its own when no web view can be made\n"
                                                           << rig.log();
  // the address signs in once; neither it nor the cookie it gives is in any log
  auto first = rig.panel.fetch("GET", lines[0].substr(rig.panel.base().size()));
  std::string cookie = rig.panel.panel->localToken();
  ASSERT_FALSE(cookie.empty());
  for (auto& f : fs::recursive_directory_iterator(rig.panel.app->p.Logs)) {
    std::string text = testutil::get(f.path());
    EXPECT_EQ(text.find(cookie), std::string::npos) << f.path();
    EXPECT_EQ(text.find(lines[1].substr(lines[1].find("k="))), std::string::npos) << f.path();
  }
  (void)first;
}

TEST(DesktopScreenshots, TheWindowInLightAndDarkAndTheIcons) {
  for (uint32_t scheme : {0u, 1u}) {
    DesktopRig rig({.colorScheme = scheme});
    rig.drive([&] {
      ASSERT_TRUE(opensPanel(*rig.gui, "/", "/"));
      // the page themes itself from the colour scheme the window gives it
      EXPECT_EQ(evalJs(*rig.gui, "String(matchMedia('(prefers-color-scheme: dark)').matches)"), scheme ? "true" : "false");
      // drawn once the first state document is in: the page says the studio is stopped
      EXPECT_TRUE(waitFor([&] {
        return evalJs(*rig.gui, "document.body.innerText.indexOf('The studio is stopped') >= 0 ? 'y' : 'n'") == "y";
      }));
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(screenshot(*rig.gui, artifacts() / (scheme ? "window-dark.png" : "window-light.png")));
    });
  }
  // the four phase icons and the program icon's sizes on a light and a dark strip
  int w = 16 + 4 * 40 + 16 + 16 + 20 + 24 + 32 + 40 + 48 + 64 + 128 + 256 + 16 * 9, h = 2 * (256 + 32);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  for (int band = 0; band < 2; ++band) {
    double bg = band ? 0.12 : 0.96;
    cairo_set_source_rgb(cr, bg, bg, bg);
    cairo_rectangle(cr, 0, band * (h / 2), w, h / 2);
    cairo_fill(cr);
    int x = 16, y = band * (h / 2) + 16;
    auto draw = [&](int size, cube::Color c) {
      GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
      cube::Picture pic = cube::Image(size, c);
      for (int py = 0; py < size; ++py)
        for (int px = 0; px < size; ++px) {
          guchar* p = gdk_pixbuf_get_pixels(pb) + py * gdk_pixbuf_get_rowstride(pb) + px * 4;
          cube::Color k = pic.at(px, py);
          p[0] = k.r, p[1] = k.g, p[2] = k.b, p[3] = k.a;
        }
      gdk_cairo_set_source_pixbuf(cr, pb, x, y + 256 - size);
      cairo_paint(cr);
      g_object_unref(pb);
      x += size + 16;
    };
    for (int ph = 0; ph < 4; ++ph) draw(32, cube::phaseColor(ph));
    x += 16;
    for (int n : cube::programSizes) draw(n, cube::programColor);
  }
  cairo_destroy(cr);
  EXPECT_EQ(cairo_surface_write_to_png(s, (artifacts() / "icons.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}
