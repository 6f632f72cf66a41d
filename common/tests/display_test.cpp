// A display counts only when its socket takes a connection: stale variables name nothing.
#include "tavro/platform/display.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "display_socket.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;
using fakes::DisplaySocket;
using platform::DisplayNames;
using platform::SocketAddress;

namespace {

SocketAddress loopback(int port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(static_cast<uint16_t>(port));
  a.len = sizeof(sockaddr_in);
  return a;
}

}  // namespace

TEST(Display, AnswersOnlyWhereASocketTakesTheConnection) {
  tavro::testing::TempDir dir;
  DisplaySocket wayland(DisplaySocket::Path, (dir / "wayland-7").string());
  DisplaySocket byPath(DisplaySocket::Path, (dir / "compositor").string());
  DisplaySocket x11(DisplaySocket::X11), x11File(DisplaySocket::X11Path), tcp(DisplaySocket::Tcp);
  ASSERT_TRUE(wayland.listening() && byPath.listening() && x11.listening() && x11File.listening() && tcp.listening());
  // a socket file left by a compositor that has gone refuses the connection; so does the port
  // of an ssh session's forwarding that has ended
  std::string goneTcp;
  {
    DisplaySocket gone(DisplaySocket::Path, (dir / "wayland-0").string()), goneForwarding(DisplaySocket::Tcp);
    ASSERT_TRUE(gone.listening() && goneForwarding.listening());
    goneTcp = goneForwarding.display();
  }
  const std::string runtime = dir.path.string(), x = x11.display();
  struct Case {
    const char* name;
    DisplayNames names;
    bool answers;
  } cases[] = {
      {"nothing named", {"", "", runtime}, false},
      {"a Wayland name below the runtime folder", {"wayland-7", "", runtime}, true},
      {"a Wayland socket by its full path", {(dir / "compositor").string(), "", ""}, true},
      {"a Wayland name without a runtime folder", {"wayland-7", "", ""}, false},
      {"a compositor that has gone", {"wayland-0", "", runtime}, false},
      {"an X server's local socket", {"", x, runtime}, true},
      {"the same with a screen", {"", x + ".0", runtime}, true},
      {"the same through unix/", {"", "unix" + x, runtime}, true},
      {"an X server whose socket is a file only", {"", x11File.display(), runtime}, true},
      {"an X server over TCP on a host", {"", tcp.display() + ".0", runtime}, true},
      {"the same through the name localhost", {"", "localhost:" + std::to_string(tcp.port() - 6000), runtime}, true},
      {"a stale Wayland name beside a live X server", {"wayland-0", x, runtime}, true},
      {"no X server at that number", {"", ":" + std::to_string(std::max(x11.number(), x11File.number()) + 1), runtime}, false},
      {"a stale ssh forwarding", {"", goneTcp, runtime}, false},
      {"not a display number", {"", ":tavro-none", runtime}, false},
      {"a negative number", {"", ":-1", runtime}, false},
      {"no colon", {"", "localhost", runtime}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::displayAnswers(c.names), c.answers) << c.name;
  EXPECT_EQ(platform::describeDisplay({"wayland-0", ":0", runtime}), "WAYLAND_DISPLAY=wayland-0 DISPLAY=:0");
  EXPECT_EQ(platform::describeDisplay({"", ":1", ""}), "DISPLAY=:1");
}

// A host that drops the handshake, or a resolver that does not answer, must not hold up the
// start: the whole check, the name lookup and every address included, ends within the second.
TEST(Display, OneDeadlineCoversTheLookupAndEveryAddress) {
  fakes::StuckListener first, second;
  DisplaySocket live(DisplaySocket::Tcp);
  ASSERT_TRUE(first.port() > 6000 && second.port() > 6000 && live.listening());
  const std::string stuck = ":" + std::to_string(first.port() - 6000);
  struct Case {
    const char* name;
    std::string display;
    platform::HostLookup lookup;
  } cases[] = {
      {"a host that drops the handshake", "localhost" + stuck, platform::systemLookup},
      {"two addresses that both drop it", "twice" + stuck,
       [p1 = first.port(), p2 = second.port()](const std::string&, int) {
         return std::vector<SocketAddress>{loopback(p1), loopback(p2)};
       }},
      {"a resolver that answers late", "late" + stuck,
       [p = live.port()](const std::string&, int) {
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         return std::vector<SocketAddress>{loopback(p)};
       }},
  };
  for (const Case& c : cases) {
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::displayAnswers({"", c.display, ""}, c.lookup)) << c.name;
    // one second for all of it; a wait per address or a wait for the resolver takes 2 s or more
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1900)) << c.name;
  }
  // a resolver that answers in time is waited for
  auto quick = [p = live.port()](const std::string&, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::vector<SocketAddress>{loopback(p)};
  };
  EXPECT_TRUE(platform::displayAnswers({"", "quick:" + std::to_string(live.port() - 6000), ""}, quick));
}
