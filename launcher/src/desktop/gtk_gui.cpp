#include "desktop/gtk_gui.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "cube.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

#ifndef TAVRO_WEBKIT_WEB_PROCESS
#define TAVRO_WEBKIT_WEB_PROCESS ""
#endif

namespace tavro {

namespace {

const char* const phaseIconNames[] = {"tavro-studio-stopped", "tavro-studio-busy", "tavro-studio-running",
                                      "tavro-studio-error"};
constexpr const char* appearance = "org.freedesktop.appearance";

GdkPixbuf* pixbufOf(const cube::Picture& pic) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, pic.size, pic.size);
  if (!pb) return nullptr;
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < pic.size; ++y)
    for (int x = 0; x < pic.size; ++x) {
      cube::Color c = pic.at(x, y);
      guchar* p = px + y * stride + x * 4;
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  return pb;
}

Error writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) return Error::make("cannot write " + file.string());
  return {};
}

// The phase icons where the tray host looks: the folder itself and its hicolor tree.
Error writePhaseIcons(const fs::path& dir) {
  std::error_code ec;
  fs::path sized = dir / "hicolor" / "32x32" / "apps";
  fs::create_directories(sized, ec);
  if (ec) return Error::make("tray icons: " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (int ph = 0; ph < 4; ++ph) {
    auto png = cube::PNG(32, cube::phaseColor(ph));
    if (png.err) return png.err;
    std::string name = std::string(phaseIconNames[ph]) + ".png";
    if (Error e = writeFile(dir / name, png.value)) return e;
    if (Error e = writeFile(sized / name, png.value)) return e;
  }
  return {};
}

// A reading of the portal holds the value in one or two variants.
std::optional<uint32_t> schemeOf(GVariant* v) {
  GVariant* inner = g_variant_ref(v);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<uint32_t> out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return out;
}

// The first desktop's _NET_WORKAREA on the root window, when the desktop sets one.
std::optional<Rect> rootWorkArea() {
  GdkAtom type;
  gint fmt = 0, len = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gdk_get_default_root_window(), gdk_atom_intern_static_string("_NET_WORKAREA"), GDK_NONE, 0, 16,
                        FALSE, &type, &fmt, &len, &data))
    return std::nullopt;
  std::optional<Rect> out;
  // 32-bit properties arrive as longs
  if (fmt == 32 && len >= int(4 * sizeof(long))) {
    const long* v = reinterpret_cast<const long*>(data);
    out = Rect{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }
  g_free(data);
  return out;
}

// The menu as the tray host gets it, every label through the UTF-8 door (a game's name is bytes).
std::vector<MenuEntry> shownMenu(const TrayState& s) {
  std::vector<MenuEntry> menu = trayMenu(s);
  for (MenuEntry& e : menu) e.label = validUtf8(e.label);
  return menu;
}

}  // namespace

GdkPixbuf* appIcon(int size) {
  GError* err = nullptr;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme && gtk_icon_theme_has_icon(theme, "tavro-studio")) {
    GdkPixbuf* pb = gtk_icon_theme_load_icon(theme, "tavro-studio", size, GTK_ICON_LOOKUP_FORCE_SIZE, &err);
    if (pb) return pb;
    g_clear_error(&err);
  }
  if (GdkPixbuf* pb = pixbufOf(cube::Image(size, cube::programColor))) return pb;
  GdkPixbuf* pb = theme ? gtk_icon_theme_load_icon(theme, "application-x-executable", size, GtkIconLookupFlags(0), &err)
                        : nullptr;
  g_clear_error(&err);
  return pb;
}

GtkGui::GtkGui(App& app, TrayHooks hooks, GtkGuiOptions opts)
    : app_(app),
      opts_(std::move(opts)),
      desktop_(opts_.desktop ? *opts_.desktop : platform::systemDesktop()),
      commands_(app, std::move(hooks), desktop_),
      alive_(std::make_shared<GtkGui*>(this)),
      queue_([alive = std::weak_ptr<GtkGui*>(alive_)] {
        // g_idle_add may be called from any thread; the idle runs on the GUI thread
        if (auto a = alive.lock()) g_idle_add_full(G_PRIORITY_DEFAULT, onWake, new std::shared_ptr<GtkGui*>(a),
                                                   [](gpointer p) { delete static_cast<std::shared_ptr<GtkGui*>*>(p); });
      }) {}

GtkGui::~GtkGui() {
  *alive_ = nullptr;
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (watcherWatch_) g_bus_unwatch_name(watcherWatch_);
  if (win_) gtk_widget_destroy(win_);
  if (indicator_) g_object_unref(indicator_);
  if (bus_) g_object_unref(bus_);
}

gboolean GtkGui::onWake(gpointer alive) {
  if (GtkGui* g = **static_cast<std::shared_ptr<GtkGui*>*>(alive)) g->wake();
  return G_SOURCE_REMOVE;
}

void GtkGui::wake() {
  if (!queue_.drain()) return;
  render();
}

Result<std::unique_ptr<GtkGui>> GtkGui::make(App& app, TrayHooks hooks, GtkGuiOptions opts) {
  if (opts.iconDir.empty()) opts.iconDir = app.p.Tmp / "tray-icons";
  // the tray host gets the folder as text: a folder whose name is not UTF-8 cannot be named to it
  if (!isValidUtf8(opts.iconDir.string()))
    opts.iconDir = fs::path(g_get_user_runtime_dir()) / "tavro-studio-tray-icons";
  if (opts.webProcess.empty()) opts.webProcess = TAVRO_WEBKIT_WEB_PROCESS;
  std::unique_ptr<GtkGui> g(new GtkGui(app, std::move(hooks), std::move(opts)));
  if (Error e = writePhaseIcons(g->opts_.iconDir)) return {nullptr, e};

  GError* err = nullptr;
  g->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g->bus_) {
    // no session bus: no tray, no notices, light theme; the window and the panel remain
    app.log.printf("desktop: no session bus (%s)", err ? err->message : "?");
    g_clear_error(&err);
  }

  // 2. the theme, before any window exists; written either way, since the user's own GTK
  // settings may prefer dark where the portal says light
  g->theme_ = Theme(darkFromColorScheme(g->readColorScheme()));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g->theme_.dark() ? TRUE : FALSE,
               nullptr);
  if (g->bus_) {
    g->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        g->bus_, nullptr, "org.freedesktop.portal.Settings", "SettingChanged", "/org/freedesktop/portal/desktop",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, g.get(), nullptr));
    g->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        g->bus_, nullptr, "org.freedesktop.Notifications", "ActionInvoked", "/org/freedesktop/Notifications", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onSignal, g.get(), nullptr));
    g->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        g->bus_, nullptr, "org.freedesktop.Notifications", "NotificationClosed", "/org/freedesktop/Notifications",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, g.get(), nullptr));
  }

  // 3-6. the tray icon with the stopped-phase icon and the plain title
  g->indicator_ = app_indicator_new_with_path("tavro-studio", phaseIconNames[phaseStopped],
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              g->opts_.iconDir.string().c_str());
  app_indicator_set_title(g->indicator_, "Tavro Studio");
  g->shownTitle_ = "Tavro Studio";
  g->shownIcon_ = phaseIconNames[phaseStopped];
  g->buildMenu();
  app_indicator_set_status(g->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // a desktop without a tray host (GNOME without an extension) shows no icon: said once, not fatal
  if (g->bus_)
    g->watcherWatch_ = g_bus_watch_name_on_connection(
        g->bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const char*, gpointer self) {
          auto* me = static_cast<GtkGui*>(self);
          if (me->noHostLogged_ || me->exited_) return;
          me->noHostLogged_ = true;
          me->app_.log.line("tray: no tray host on this desktop; the window and the panel remain");
        },
        g.get(), nullptr);
  return {std::move(g), {}};
}

std::optional<uint32_t> GtkGui::readColorScheme() {
  if (!bus_) return std::nullopt;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.Settings", "Read",
                                            g_variant_new("(ss)", appearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (!r) {
    g_clear_error(&err);  // no portal, or no such key: light
    return std::nullopt;
  }
  GVariant* v = g_variant_get_child_value(r, 0);
  auto out = schemeOf(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

void GtkGui::themeChanged(bool dark) {
  if (!theme_.changed(dark)) return;
  ++themeApplied_;
  // the main window follows (also while hidden); the tray's menu is drawn by the tray host
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void GtkGui::onSignal(GDBusConnection*, const char*, const char*, const char* iface, const char* signal,
                      GVariant* params, gpointer self) {
  auto* g = static_cast<GtkGui*>(self);
  std::string sig = signal;
  if (sig == "SettingChanged" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) {
    const char *ns = nullptr, *key = nullptr;
    GVariant* v = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &v);
    if (std::string(ns) == appearance && std::string(key) == "color-scheme") g->themeChanged(darkFromColorScheme(schemeOf(v)));
    g_variant_unref(v);
  } else if (sig == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (g->notices_.count(id) && std::string(action) == "default") g->openWindow("");
  } else if (sig == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, why = 0;
    g_variant_get(params, "(uu)", &id, &why);
    g->notices_.erase(id);
  }
  (void)iface;
}

void GtkGui::buildMenu() {
  menu_ = gtk_menu_new();
  shownMenu_ = shownMenu(commands_.state());
  for (const MenuEntry& e : shownMenu_) {
    GtkWidget* it = e.id == 0   ? gtk_separator_menu_item_new()
                    : e.toggle ? gtk_check_menu_item_new_with_label(e.label.c_str())
                               : gtk_menu_item_new_with_label(e.label.c_str());
    if (e.id != 0) {
      gtk_widget_set_sensitive(it, e.enabled);
      if (e.toggle) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it), e.checked);
      g_object_set_data(G_OBJECT(it), "tavro-command", GINT_TO_POINTER(e.id));
      g_signal_connect(it, "activate", G_CALLBACK(onItem), this);
    }
    gtk_widget_show(it);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), it);
    items_.push_back(it);
  }
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // the tray host's activation (middle click) opens the window like the first item
  app_indicator_set_secondary_activate_target(indicator_, items_.front());
}

void GtkGui::onItem(GtkMenuItem* item, gpointer self) {
  auto* g = static_cast<GtkGui*>(self);
  if (g->updatingMenu_ || g->exited_) return;
  g->command(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "tavro-command")));
}

void GtkGui::render() {
  if (exited_ || !indicator_) return;
  ++renders_;
  TrayState s = commands_.state();
  // only what changed goes out: each change is a signal on the bus
  std::string tip = validUtf8(trayTooltip(s));
  std::string icon = phaseIconNames[s.phase >= 0 && s.phase <= 3 ? s.phase : 0];
  // the icon's accessible text is the title: a screen reader hears the pause and the queue too
  if (icon != shownIcon_ || tip != shownTitle_) {
    app_indicator_set_icon_full(indicator_, icon.c_str(), tip.c_str());
    shownIcon_ = icon;
  }
  if (tip != shownTitle_) {
    app_indicator_set_title(indicator_, tip.c_str());
    shownTitle_ = tip;
  }
  std::vector<MenuEntry> menu = shownMenu(s);
  updatingMenu_ = true;
  for (size_t i = 0; i < menu.size() && i < items_.size(); ++i) {
    const MenuEntry &now = menu[i], &was = shownMenu_[i];
    if (now.id == 0) continue;
    if (now.label != was.label) gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), now.label.c_str());
    if (now.enabled != was.enabled) gtk_widget_set_sensitive(items_[i], now.enabled);
    // a click toggles the box at once; it shows the setting again here
    if (now.toggle && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items_[i])) != now.checked)
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(items_[i]), now.checked);
  }
  updatingMenu_ = false;
  shownMenu_ = std::move(menu);
}

void GtkGui::loop() {
  if (!exited_) {
    looping_ = true;
    gtk_main();
    looping_ = false;
  }
  for (auto& fn : std::exchange(loopEnded_, {})) fn();
}

void GtkGui::exit() {
  if (exited_) return;
  exited_ = true;
  queue_.stop();
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    ++trayRemoved_;
  }
  if (win_) gtk_widget_hide(win_);
  if (looping_) gtk_main_quit();
}

void GtkGui::balloon(const std::string& title, const std::string& text) {
  BalloonText b = balloonText(title, text);
  app_.log.printf("notice: %s: %s", b.title, b.text);
  if (!bus_) return;
  b = {validUtf8(b.title), validUtf8(b.text)};
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", validUtf8(T("Открыть Tavro Studio")).c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // a path is bytes: as a file address it is always valid text
  char* icon = g_filename_to_uri((opts_.iconDir / (shownIcon_ + ".png")).c_str(), nullptr, nullptr);
  g_dbus_connection_call(
      bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Tavro Studio", 0u, icon ? icon : "", b.title.c_str(), b.text.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer alive) {
        auto* a = static_cast<std::shared_ptr<GtkGui*>*>(alive);
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (GtkGui* g = **a; g && r) {
          guint32 id = 0;
          g_variant_get(r, "(u)", &id);
          g->notices_.insert(id);
        }
        if (r) g_variant_unref(r);
        g_clear_error(&err);  // no notification server: the notice is only logged
        delete a;
      },
      new std::shared_ptr<GtkGui*>(alive_));
  g_free(icon);
}

bool GtkGui::windowVisible() const { return win_ && gtk_widget_get_visible(win_); }

bool GtkGui::webViewCanBeMade() const {
  std::error_code ec;
  auto st = fs::status(opts_.webProcess, ec);
  return !ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

void GtkGui::openBrowser(const std::string& path) {
  // a fresh one-use sign-in address each time, never logged; its result is not checked
  if (app_.signInURL) desktop_.open(app_.signInURL(path));
}

void GtkGui::webViewFailed() {
  app_.log.line("main window: the web view did not start");
  std::string path = firstPath_;
  if (win_) gtk_widget_destroy(win_);  // its destroy handler forgets it
  openBrowser(path);
}

static Rect mainWindowPlace();

void GtkGui::openWindow(const std::string& path) {
  if (exited_) return;
  if (win_) return raiseWindow(path);
  std::string p = path.empty() ? "/" : path;
  if (!webViewCanBeMade()) return openBrowser(p);
  makeWindow(mainWindowPlace());
  firstPath_ = p;
  makeWebView();
  watchWebView();
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(web_));
  gtk_widget_show_all(win_);
  gtk_window_present(GTK_WINDOW(win_));
  if (!app_.signInURL) return;
  std::string url = app_.signInURL(p);
  panelOrigin_ = url.substr(0, url.find('/', url.find("://") + 3));
  webkit_web_view_load_uri(web_, url.c_str());
}

// The window made before: shown and in front, and on the path when one is given.
void GtkGui::raiseWindow(const std::string& path) {
  GdkWindow* gw = gtk_widget_get_window(win_);
  if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) gtk_window_deiconify(GTK_WINDOW(win_));
  gtk_widget_show(win_);
  gtk_window_present(GTK_WINDOW(win_));
  if (web_ && webEnded_ && app_.signInURL) {
    // a blank view would stay blank: the page it was on comes back, signed in afresh
    webEnded_ = false;
    app_.log.line("main window: the web view had ended; reloading the panel");
    webkit_web_view_load_uri(web_, app_.signInURL(path.empty() ? panelPath() : path).c_str());
  } else if (!path.empty() && web_ && app_.signInURL) {
    webkit_web_view_load_uri(web_, app_.signInURL(path).c_str());
  }
}

// Size and place: the monitor's work area when the desktop says it, else the screen less a taskbar.
static Rect mainWindowPlace() {
  GdkDisplay* disp = gdk_display_get_default();
  GdkMonitor* mon = gdk_display_get_primary_monitor(disp);
  if (!mon) mon = gdk_display_get_monitor(disp, 0);
  std::optional<Rect> work;
  Rect screen{0, 0, 1320, 900};
  if (mon) {
    GdkRectangle g, w;
    gdk_monitor_get_geometry(mon, &g);
    gdk_monitor_get_workarea(mon, &w);
    screen = {g.x, g.y, g.width, g.height};
    if (w.x != g.x || w.y != g.y || w.width != g.width || w.height != g.height) {
      work = Rect{w.x, w.y, w.width, w.height};  // the desktop keeps panels out of it
    } else if (auto net = rootWorkArea()) {
      // said by the desktop without a window manager that GDK trusts: its part on this monitor
      int x0 = std::max(net->x, g.x), y0 = std::max(net->y, g.y);
      int x1 = std::min(net->x + net->w, g.x + g.width), y1 = std::min(net->y + net->h, g.y + g.height);
      if (x1 > x0 && y1 > y0) work = Rect{x0, y0, x1 - x0, y1 - y0};
    }
  }
  Rect r = mainWindowRect(screen.w, screen.h, work);
  if (!work) r.x += screen.x, r.y += screen.y;
  return r;
}

// The top window at r, with the program's icons and its minimum size; closing only hides it.
void GtkGui::makeWindow(const Rect& r) {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win_), "Tavro Studio");
  GList* icons = nullptr;
  for (int n : cube::programSizes)
    if (GdkPixbuf* pb = appIcon(n)) icons = g_list_append(icons, pb);
  gtk_window_set_icon_list(GTK_WINDOW(win_), icons);
  g_list_free_full(icons, g_object_unref);
  gtk_window_set_default_size(GTK_WINDOW(win_), r.w, r.h);
  gtk_window_move(GTK_WINDOW(win_), r.x, r.y);
  GdkGeometry hints{};
  hints.min_width = minClientW;
  hints.min_height = minClientH;
  gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // closing only hides: the page stays as it was
  g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(win_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* g = static_cast<GtkGui*>(self);
                     g->win_ = nullptr;
                     g->web_ = nullptr;
                   }),
                   this);

}

// The web view with its own data under the installation and the start script at every
// document's start.
void GtkGui::makeWebView() {
  // web data under the installation; the start script at every document's start
  std::error_code ec;
  fs::create_directories(app_.p.WebView, ec);  // embedding decides when this fails
  std::string data = (app_.p.WebView / "data").string(), cache = (app_.p.WebView / "cache").string();
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(ctx),
                                               (app_.p.WebView / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // the launcher's locale goes in at this window's first document only: a new id per window
  WebKitUserScript* script = webkit_user_script_new(windowStartScript(uiLang() == "en", platform::randomHex(8)).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_object_unref(dm);
  WebKitSettings* settings = webkit_web_view_get_settings(web_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // the panel opens an action's address once its answer is in, past the click's gesture; such a
  // window only reaches the default browser (the create handler below)
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // the chat's voice input and camera: WebKit has media streams off and denies every request
  // unless told otherwise; the studio's own pages are answered yes, any other page no
  webkit_settings_set_enable_media_stream(settings, TRUE);
}

// What the view asks of the window: media rights, new windows, and its process ending.
void GtkGui::watchWebView() {
  g_signal_connect(web_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* req, gpointer self) -> gboolean {
                     bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req);
                     if (!media && !WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(req)) return FALSE;  // WebKit's own answer
                     bool display = media && webkit_user_media_permission_is_for_display_device(
                                                 WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req));
                     const char* uri = webkit_web_view_get_uri(v);
                     if (grantMedia(uri ? uri : "", static_cast<GtkGui*>(self)->panelOrigin_, display))
                       webkit_permission_request_allow(req);
                     else
                       webkit_permission_request_deny(req);
                     return TRUE;
                   }),
                   this);
  webStarted_ = webEnded_ = false;
  g_signal_connect(web_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                     if (ev == WEBKIT_LOAD_COMMITTED) static_cast<GtkGui*>(self)->webStarted_ = true;
                   }),
                   this);
  // the view forgets its address when its process ends: the last one is kept for the reload
  g_signal_connect(web_, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                     if (const char* uri = webkit_web_view_get_uri(v); uri && *uri) static_cast<GtkGui*>(self)->pageURI_ = uri;
                   }),
                   this);
  g_signal_connect(web_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer self) {
                     auto* g = static_cast<GtkGui*>(self);
                     if (g->webStarted_) {
                       g->app_.log.printf("main window: the web view's process ended (%d)", int(why));
                       g->webEnded_ = true;
                       return;
                     }
                     // not from inside WebKit's own signal
                     g->post([g] { g->webViewFailed(); });
                   }),
                   this);
  // a link or script asking for a new window (an action's address, a chat link) gets the default
  // browser, web addresses only; the window never makes a second view
  g_signal_connect(web_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* nav, gpointer self) -> GtkWidget* {
                     WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
                     const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                     const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // lower case, interned
                     if (scheme && (std::string(scheme) == "http" || std::string(scheme) == "https"))
                       static_cast<GtkGui*>(self)->desktop_.open(uri);
                     return nullptr;
                   }),
                   this);
}

std::string GtkGui::panelPath() const {
  const std::string& at = pageURI_;
  if (panelOrigin_.empty() || at.rfind(panelOrigin_ + "/", 0) != 0) return "/";
  std::string path = at.substr(panelOrigin_.size());
  return path.rfind("/_tavro/local", 0) == 0 ? "/" : path;  // never the used sign-in address again
}

}  // namespace tavro
