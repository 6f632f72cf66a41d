#pragma once
// Whether a desktop is there to show windows on. DISPLAY and WAYLAND_DISPLAY say only that
// one was once: an ssh session or a service keeps a stale one. A display answers when its
// socket takes a connection, which costs nothing and maps no desktop library.
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace tavro::platform {

struct DisplayNames {
  std::string wayland, x11;  // WAYLAND_DISPLAY and DISPLAY, "" when not set
  std::string runtimeDir;    // XDG_RUNTIME_DIR, where a Wayland socket of a bare name lives
};
// The process's own variables.
DisplayNames displayNames();

// The variables that name a display, as "WAYLAND_DISPLAY=wayland-0 DISPLAY=:0" ("" when none).
std::string describeDisplay(const DisplayNames& names);

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// The addresses of a host's TCP port; none when the name is not known.
using HostLookup = std::function<std::vector<SocketAddress>(const std::string& host, int port)>;
// The system's name lookup (getaddrinfo), which has no time limit of its own.
std::vector<SocketAddress> systemLookup(const std::string& host, int port);

// A Wayland socket (a full path, or a name below the runtime folder) or an X server (":N" and
// "unix:N" its local socket, "host:N" TCP port 6000+N) takes a connection now. The whole check,
// the name lookup included, waits about a second at most: a slow resolver or a host that
// drops the connection gives no.
bool displayAnswers(const DisplayNames& names, const HostLookup& lookup = systemLookup);

}  // namespace tavro::platform
