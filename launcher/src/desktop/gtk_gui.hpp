#pragma once
// The desktop form of the shell (GTK 3): the tray icon as a StatusNotifierItem
// (libayatana-appindicator), its menu, the main window with the panel in a
// WebKitGTK web view, balloons as desktop notifications, and dark mode read from
// the settings portal. Every GTK call runs on the main thread, the GUI thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/gui_interface.hpp"
#include "shell/gui_queue.hpp"
#include "shell/tray.hpp"
#include "shell/window_rules.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tavro {

struct GtkGuiOptions {
  // Where the phase icons are written at start, for the tray host to read.
  std::filesystem::path iconDir{};
  // WebKit's web process program: the web view can be made only when it is there.
  std::filesystem::path webProcess{};
  platform::Desktop* desktop = nullptr;  // the default browser (systemDesktop when none)
};

// The program's icon at size pixels: the installed "tavro-studio", else the cube drawn here,
// else the desktop's application icon. The caller owns the reference.
GdkPixbuf* appIcon(int size);

class GtkGui final : public Gui {
 public:
  // GTK is initialised on this thread. Errors: the session bus or the icon folder.
  static Result<std::unique_ptr<GtkGui>> make(App& app, TrayHooks hooks, GtkGuiOptions opts);
  ~GtkGui() override;

  void post(std::function<void()> fn = nullptr) override { queue_.post(std::move(fn)); }
  void loop() override;
  void openWindow(const std::string& path) override;
  void exit() override;
  void balloon(const std::string& title, const std::string& text) override;
  bool windowVisible() const override;

  // Runs on the GUI thread once its loop has ended for good: what waits for the loop stops waiting.
  void whenLoopEnds(std::function<void()> fn) { loopEnded_.push_back(std::move(fn)); }
  // GUI thread: a tray command as the menu sends it.
  void command(int id) { commands_.run(id, *this); }
  // What a test looks at.
  GtkWidget* window() const { return win_; }
  WebKitWebView* webView() const { return web_; }
  bool dark() const { return theme_.dark(); }
  int themeApplications() const { return themeApplied_; }  // the switches applied since start
  int trayRemovals() const { return trayRemoved_; }
  int renders() const { return renders_; }
  size_t noticesShown() const { return notices_.size(); }
  const std::filesystem::path& iconDir() const { return opts_.iconDir; }

 private:
  GtkGui(App& app, TrayHooks hooks, GtkGuiOptions opts);
  static gboolean onWake(gpointer alive);
  void wake();
  void render();
  void buildMenu();
  void themeChanged(bool dark);
  std::optional<uint32_t> readColorScheme();
  void openBrowser(const std::string& path);
  bool webViewCanBeMade() const;
  void webViewFailed();
  // the steps of openWindow
  void raiseWindow(const std::string& path);
  void makeWindow(const Rect& r);
  void makeWebView();
  void watchWebView();
  static void onItem(GtkMenuItem* item, gpointer self);
  static void onSignal(GDBusConnection*, const char* sender, const char* path, const char* iface,
                       const char* signal, GVariant* params, gpointer self);

  App& app_;
  GtkGuiOptions opts_;
  platform::Desktop& desktop_;
  TrayCommands commands_;
  std::shared_ptr<GtkGui*> alive_;  // the wake callbacks' way back; cleared when this ends
  GuiQueue queue_;
  bool exited_ = false, looping_ = false;
  std::vector<std::function<void()>> loopEnded_;
  Theme theme_;
  int themeApplied_ = 0, trayRemoved_ = 0, renders_ = 0;

  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  guint watcherWatch_ = 0;
  bool noHostLogged_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::vector<MenuEntry> shownMenu_;
  std::string shownTitle_, shownIcon_;
  bool updatingMenu_ = false;
  std::set<uint32_t> notices_;

  GtkWidget* win_ = nullptr;
  WebKitWebView* web_ = nullptr;
  bool webStarted_ = false;
  bool webEnded_ = false;    // its process ended after the first page: the next open reloads
  std::string firstPath_;
  std::string panelOrigin_;  // of the sign-in address, to tell the panel's pages
  std::string pageURI_;      // the page's last address
  std::string panelPath() const;
};

}  // namespace tavro
