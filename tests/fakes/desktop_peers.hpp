#pragma once
// Recording stand-ins of the desktop's peers on the session bus, for the desktop
// shell's tests: a StatusNotifierWatcher (the tray host's registry), a notification
// server and the settings portal. They run on a thread of their own with a connection
// of their own, so a test's GUI thread can run its loop meanwhile. Also a small client
// for what a tray host asks of an item (its properties and its dbusmenu).
#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class DesktopPeers {
 public:
  struct Options {
    bool watcher = true, notifications = true, portal = true;
    std::optional<uint32_t> colorScheme{};  // none: the portal knows no such key
  };
  explicit DesktopPeers(Options o);
  ~DesktopPeers();
  DesktopPeers(const DesktopPeers&) = delete;
  DesktopPeers& operator=(const DesktopPeers&) = delete;

  struct Item {
    std::string sender, path;
  };
  struct Notice {
    uint32_t id = 0;
    std::string app, icon, summary, body;
    std::vector<std::string> actions;
  };
  std::vector<Item> items();
  // Every NewStatus an item has sent, in order ("Passive": the host hides it).
  std::vector<std::string> statuses();
  // Returns once everything conn sent before has reached the peers (with the watcher on).
  void syncWith(GDBusConnection* conn);
  std::vector<Notice> notices();
  int portalReads();
  // The portal's value changes; SettingChanged goes out `signals` times.
  void setColorScheme(uint32_t v, int signals = 1);
  // The user clicks a notice: its default action.
  void clickNotice(uint32_t id);

 private:
  void run();
  static void onCall(GDBusConnection*, const char* sender, const char* path, const char* iface, const char* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static void onStatus(GDBusConnection*, const char* sender, const char* path, const char* iface, const char* signal,
                       GVariant* params, gpointer self);
  static GVariant* onProperty(GDBusConnection*, const char* sender, const char* path, const char* iface,
                              const char* prop, GError** err, gpointer self);
  Options opts_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int namesPending_ = 0;
  bool ready_ = false;
  std::vector<Item> items_;
  std::vector<std::string> statuses_;
  std::vector<Notice> notices_;
  uint32_t nextId_ = 1;
  int reads_ = 0;
};

// What a tray host reads of one StatusNotifierItem, by synchronous calls.
class TrayHostClient {
 public:
  TrayHostClient();
  ~TrayHostClient();
  struct Entry {
    int id = 0;
    std::string type, label;
    bool enabled = true, toggle = false, checked = false;
  };
  // A property of the item ("" when it cannot be read).
  std::string property(const DesktopPeers::Item& item, const char* name);
  // The menu's entries at the top level, in order.
  std::vector<Entry> menu(const DesktopPeers::Item& item);
  // A click on a menu entry, as a host sends it.
  bool click(const DesktopPeers::Item& item, int entryId);
  // The host's activation (a middle click).
  bool secondaryActivate(const DesktopPeers::Item& item);

 private:
  GDBusConnection* conn_ = nullptr;
};

}  // namespace fakes
