/*
 * Plays the desktop services an application talks to over the session bus, and records what it
 * sends them. DesktopPeers runs a main loop on its own thread, where the D-Bus callbacks arrive;
 * they store items, statuses and notices under mu_, and the test's thread reads copies through the
 * accessors. The constructor returns once the requested names are owned, and the destructor stops
 * the loop and joins the thread. TrayHostClient works the other way round: over a second
 * connection it makes blocking calls to a recorded item, reading its menu and clicking entries.
 */
#include "desktop_peers.hpp"

#include <cstring>

namespace fakes {

namespace {

// GDBus checks incoming calls against this description and rejects unknown methods or wrong
// argument types itself. That is why onCall can unpack its parameters without checking them; a
// changed signature here needs the matching format string there.
const char* const watcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The eight inputs of Notify must stay in step with the format string that unpacks them in onCall.
const char* const notificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

const char* const portalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// Opens a connection of its own instead of the process-wide shared one, so it has its own unique
// bus name and can be closed without cutting off other users. The caller owns the result, which is
// null after a failure that has been printed.
GDBusConnection* privateBus() {
  GError* err = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!addr) {
    g_printerr("desktop peers: no session bus: %s\n", err ? err->message : "?");
    g_clear_error(&err);
    return nullptr;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(addr);
  if (!c) {
    g_printerr("desktop peers: %s\n", err ? err->message : "?");
    g_clear_error(&err);
  }
  return c;
}

}  // namespace

// Blocks until run() sets ready_, so a test can start its application right away and find the
// names on the bus. The wait also means loop_ and conn_ are set before another method reads them.
DesktopPeers::DesktopPeers(Options o) : opts_(std::move(o)) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return ready_; });
}

DesktopPeers::~DesktopPeers() {
  // Quitting a loop from another thread is allowed. run() then leaves its loop and releases the
  // connection and context on the thread that made them, and the join waits for that.
  g_main_loop_quit(loop_);
  thread_.join();
}

void DesktopPeers::run() {
  ctx_ = g_main_context_new();
  // GDBus delivers calls, signals and name events to the context that is the thread's default when
  // they are registered. Without this push they would go to the global context, which this thread
  // does not run.
  g_main_context_push_thread_default(ctx_);
  loop_ = g_main_loop_new(ctx_, FALSE);
  conn_ = privateBus();
  // The empty third slot is the property setter; the properties declared above are read-only.
  static const GDBusInterfaceVTable vtable = {onCall, onProperty, nullptr, {}};
  struct Peer {
    bool on;
    const char *xml, *name, *path;
  } peers[] = {{opts_.watcher, watcherXml, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"},
               {opts_.notifications, notificationsXml, "org.freedesktop.Notifications", "/org/freedesktop/Notifications"},
               {opts_.portal, portalXml, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"}};
  std::vector<guint> owned;
  // what a tray host hears of its items: a passive one is hidden
  guint statusWatch = conn_ ? g_dbus_connection_signal_subscribe(conn_, nullptr, "org.kde.StatusNotifierItem", "NewStatus",
                                                                 nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onStatus,
                                                                 this, nullptr)
                            : 0;
  for (auto& p : peers) {
    if (!p.on || !conn_) continue;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(p.xml, nullptr);
    // The object is exported before its name is requested, so a client that sees the name appear
    // can call it at once.
    g_dbus_connection_register_object(conn_, p.path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed tree
    // can be released here.
    g_dbus_node_info_unref(node);
    {
      std::lock_guard l(mu_);
      // The callbacks that count down run in the main loop, which starts after this for loop ends.
      // With three peers the count therefore reaches 3 before it goes 2, 1, 0, and ready_ cannot
      // be set early.
      ++namesPending_;
    }
    owned.push_back(g_bus_own_name_on_connection(
        conn_, p.name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) {
          auto* me = static_cast<DesktopPeers*>(self);
          std::lock_guard l(me->mu_);
          if (--me->namesPending_ == 0) me->ready_ = true;
          me->cv_.notify_all();
        },
        [](GDBusConnection*, const char* name, gpointer) { g_printerr("desktop peers: lost %s\n", name); }, this,
        nullptr));
  }
  {
    std::lock_guard l(mu_);
    // With no peer switched on, or no connection, no name callback will come; without this the
    // constructor would wait for good.
    if (namesPending_ == 0) ready_ = true;
    cv_.notify_all();
  }
  g_main_loop_run(loop_);
  if (statusWatch) g_dbus_connection_signal_unsubscribe(conn_, statusWatch);
  for (guint id : owned) g_bus_unown_name(id);
  if (conn_) {
    // Closing could drop messages still queued for sending, so they are written out first.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx_);
  g_main_context_unref(ctx_);
}

// Runs on the peers' thread for the methods of the three interfaces and picks the reply by
// interface, then by method. Each path has to answer inv, or the caller would wait until its
// timeout.
void DesktopPeers::onCall(GDBusConnection*, const char* sender, const char*, const char* iface, const char* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* me = static_cast<DesktopPeers*>(self);
  std::string m = method, i = iface;
  if (i == "org.kde.StatusNotifierWatcher") {
    const char* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (m == "RegisterStatusNotifierItem") {
      // an item names its bus name or its object path on the caller's connection
      Item it{sender, arg[0] == '/' ? arg : "/StatusNotifierItem"};
      // Given "/my/item", the item is at that path on the caller's own connection. Given
      // "org.example.Item", that becomes the bus name and the path stays /StatusNotifierItem.
      if (arg[0] != '/') it.sender = arg;
      std::lock_guard l(me->mu_);
      me->items_.push_back(it);
    }
    // A null value sends an empty reply. A host registration gets the same answer but is not
    // recorded.
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (i == "org.freedesktop.Notifications") {
    if (m == "Notify") {
      Notice n;
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The & strings point into params and need no freeing, while the iterator and the hints are
      // owned here and are released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      // Copies the borrowed strings, since the record outlives params.
      n.app = app, n.icon = icon, n.summary = summary, n.body = body;
      const char* a;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard l(me->mu_);
        // Ids start at 1. A call that asks to replace an earlier notice also gets a new id, so
        // each Notify remains a record of its own.
        n.id = me->nextId_++;
        me->notices_.push_back(n);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tavro", "1", "1.2"));
    } else {
      // CloseNotification ends up here: it is acknowledged, and the recorded notices stay as they
      // are.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  } else {
    const char *ns, *key;
    g_variant_get(params, "(&s&s)", &ns, &key);
    std::optional<uint32_t> v;
    {
      std::lock_guard l(me->mu_);
      // Counted before the key is looked at, so a request that ends in NotFound adds to
      // portalReads() as well.
      ++me->reads_;
      // Copied under the lock because setColorScheme() can change it from the test's thread.
      v = me->opts_.colorScheme;
    }
    if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme" || !v) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return;
    }
    // Read answers a variant inside the variant (the first version of the call), ReadOne the value
    GVariant* val = g_variant_new_uint32(*v);
    // The new variant is floating and the reply takes it over, so nothing is released here. For
    // the value 1, Read sends a variant holding a variant holding 1, and ReadOne a variant holding
    // 1.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(v)", m == "Read" ? g_variant_new_variant(val) : val));
  }
}

void DesktopPeers::onStatus(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                            gpointer self) {
  auto* me = static_cast<DesktopPeers*>(self);
  // Signals are not checked against a description as method calls are, so the type is tested
  // before unpacking; anything else is ignored.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
  const char* status = nullptr;
  g_variant_get(params, "(&s)", &status);
  std::lock_guard l(me->mu_);
  me->statuses_.push_back(status);
}

// Serves the properties of the exported interfaces by name alone, which works because no two of
// them share a property name. GDBus asks for declared properties only, so whatever passes the
// three tests is the list of registered items.
GVariant* DesktopPeers::onProperty(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                                   gpointer self) {
  auto* me = static_cast<DesktopPeers*>(self);
  std::string p = prop;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  if (p == "version") return g_variant_new_uint32(2);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard l(me->mu_);
  // Bus name and path are joined without a separator, as the path brings its own slash: ":1.5" and
  // "/StatusNotifierItem" give ":1.5/StatusNotifierItem".
  for (auto& it : me->items_) g_variant_builder_add(&b, "s", (it.sender + it.path).c_str());
  return g_variant_builder_end(&b);
}

// Returns a copy made under the lock, so the caller can walk it while the peers' thread goes on
// recording.
std::vector<DesktopPeers::Item> DesktopPeers::items() {
  std::lock_guard l(mu_);
  return items_;
}

std::vector<std::string> DesktopPeers::statuses() {
  std::lock_guard l(mu_);
  return statuses_;
}

void DesktopPeers::syncWith(GDBusConnection* conn) {
  // the bus keeps one sender's messages in order, and the peers handle its signals and calls in
  // that order on their thread (a call to one of their objects: GDBus answers a Ping by itself)
  const char* name = g_dbus_connection_get_unique_name(conn_);
  // The property's value is thrown away; what counts is that the reply comes after the earlier
  // messages were handled. A missing reply ends the wait after 10 seconds without being reported.
  GVariant* r = g_dbus_connection_call_sync(conn, name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "ProtocolVersion"),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

std::vector<DesktopPeers::Notice> DesktopPeers::notices() {
  std::lock_guard l(mu_);
  return notices_;
}

int DesktopPeers::portalReads() {
  std::lock_guard l(mu_);
  return reads_;
}

// The new value is stored before a signal goes out, so an application that answers the signal with
// a read gets the new value. With signals = 0 the value changes silently, and with 2 the same
// change is announced twice.
void DesktopPeers::setColorScheme(uint32_t v, int signals) {
  {
    std::lock_guard l(mu_);
    opts_.colorScheme = v;
  }
  for (int i = 0; i < signals; ++i)
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(v)),
                                  nullptr);
  // Emitting only queues the signal; the flush hands it to the bus before the method returns.
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

// Sends the action key "default" for the given id, without looking it up among the recorded
// notices. Use an id from notices() to get a click the application will recognise.
void DesktopPeers::clickNotice(uint32_t id) {
  g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

// A separate connection makes these calls reach the item from a different bus name than the
// peers', as they would from another client.
TrayHostClient::TrayHostClient() : conn_(privateBus()) {}

TrayHostClient::~TrayHostClient() {
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

// Blocks the calling thread for up to 3 seconds, so the item has to be served by another thread or
// process. An empty result can mean a failed call, an empty string or a value that is not text,
// such as a boolean.
std::string TrayHostClient::property(const DesktopPeers::Item& item, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn_, item.sender.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return "";
  }
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  // Menu is an object path and not a plain string, so both types are accepted;
  // g_variant_get_string reads either.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Finds the menu object through the item's Menu property, then asks for the layout from the root,
// id 0, at full depth (-1) and with an empty name list, which requests all properties. The result
// is empty if either step fails.
std::vector<TrayHostClient::Entry> TrayHostClient::menu(const DesktopPeers::Item& item) {
  std::vector<Entry> out;
  std::string path = property(item, "Menu");
  if (path.empty()) return out;
  GError* err = nullptr;
  const char* none[] = {nullptr};
  GVariant* r = g_dbus_connection_call_sync(conn_, item.sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (!r) {
    g_printerr("GetLayout: %s\n", err ? err->message : "?");
    g_clear_error(&err);
    return out;
  }
  // The reply is a revision number followed by the root node, and a node is an id, its properties
  // and its children, hence the indexes 1 and 2.
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children travel as variants, so each must be unwrapped before its fields can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    GVariant* props = nullptr;
    // The null target skips the entry's own children, which is why submenus do not appear in the
    // result.
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const char* s = nullptr;
    gboolean b = TRUE;
    gint32 n = 0;
    // A lookup that finds no such key, or another type, leaves its target alone, so the defaults
    // of Entry stand: enabled, not a toggle, not checked.
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    // An empty toggle-type means an ordinary entry, while "checkmark" makes it a toggle.
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle = std::strlen(s) > 0;
    // Only state 1 counts as checked; 0 is off, and other values mean the state is undetermined.
    if (g_variant_lookup(props, "toggle-state", "i", &n)) e.checked = n == 1;
    gboolean visible = TRUE;
    // An entry without a visible property is shown by default, so it is kept; one that says false
    // is left out, as a host would not draw it.
    if (!g_variant_lookup(props, "visible", "b", &visible) || visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

// Takes an id from menu() and sends it as a "clicked" event with placeholder data and a zero
// timestamp. True means that the item replied to the event, not that the action behind it has
// finished.
bool TrayHostClient::click(const DesktopPeers::Item& item, int entryId) {
  std::string path = property(item, "Menu");
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn_, item.sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", entryId, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (!r) {
    g_printerr("Event: %s\n", err ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(r);
  return true;
}

// The two zeros are the screen position a host passes along with the click. As in click(), true
// means the item answered within 3 seconds.
bool TrayHostClient::secondaryActivate(const DesktopPeers::Item& item) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn_, item.sender.c_str(), item.path.c_str(), "org.kde.StatusNotifierItem",
                                            "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (!r) {
    g_printerr("SecondaryActivate: %s\n", err ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(r);
  return true;
}

}  // namespace fakes
