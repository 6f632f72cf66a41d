// What a device on the network may hold of the panel: its share counted per device (an IPv6 network's
// /64 is one), its lookups of unknown tokens bounded, and none of it on the local caller's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "panel/peers.hpp"
#include "support/panelrig.hpp"
#include "silent_server.hpp"

using namespace paneltest;
using namespace tavro;

// A device that takes a new address of its /64 for every connection has one share all the same.
TEST(PanelDevices, AnIPv6NetworksAddressesShareOneShare) {
  PeerLimits limits(2, 1);
  auto a = limits.connection("2001:db8:1:2::1");
  auto b = limits.connection("2001:db8:1:2::2");
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(limits.connection("2001:db8:1:2:ffff::3")) << "a third address of the same /64";
  EXPECT_TRUE(limits.connection("2001:db8:1:3::1")) << "another /64 is another device";
  auto x = limits.exchange("::ffff:10.0.0.7");
  EXPECT_TRUE(x);
  EXPECT_FALSE(limits.exchange("10.0.0.7")) << "the mapped and the plain spelling are one device";
  a = {};
  EXPECT_TRUE(limits.connection("2001:db8:1:2::9")) << "a place given back is free again";
}

TEST(PanelDevices, ALookupBudgetFillsAgainOverItsPeriod) {
  LookupBudget budget(4, std::chrono::seconds(10));
  auto t0 = LookupBudget::Clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.take("phone", t0)) << i;
  EXPECT_FALSE(budget.take("phone", t0));
  EXPECT_TRUE(budget.take("laptop", t0)) << "each device has its own";
  EXPECT_FALSE(budget.take("phone", t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(budget.take("phone", t0 + std::chrono::seconds(3))) << "a quarter of the period gives one back";
  EXPECT_FALSE(budget.take("phone", t0 + std::chrono::seconds(3)));
}

namespace {

// 127.0.0.2 and 127.0.0.3 play two devices on the network
void twoDevices(PanelEnv& e) {
  e.localPeer = [](const std::string& remote) {
    return isLoopback(remote) && remote.rfind("127.0.0.2:", 0) != 0 && remote.rfind("127.0.0.3:", 0) != 0;
  };
}

long stateFrom(int port, const char* from, const std::string& auth) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  s.bind({asio::ip::make_address(from), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string req = "GET /_tavro/api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + (auth.empty() ? "" : "Authorization: Bearer " + auth + "\r\n") + "\r\n";
  asio::write(s, asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got.size() > 12 ? std::stol(got.substr(9, 3)) : 0;
}

// The bytes from a device's address, its sending side then closed, and the answer's header if it came
// within `wait`; the device then leaves, answered or not.
std::string askFrom(int port, const char* from, const std::string& bytes, std::chrono::milliseconds wait) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  s.bind({asio::ip::make_address(from), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(s, asio::buffer(bytes));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string got;
  asio::steady_timer timer(io, wait);
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) s.close(ec);
  });
  asio::async_read_until(s, asio::dynamic_buffer(got), "\r\n\r\n", [&](boost::system::error_code, size_t) {
    timer.cancel();
  });
  io.run();
  return got;
}

}  // namespace

// Made-up tokens, a new one on every request, cost the chat server a bounded number of role checks
// per device; past it the device is asked to wait (429), another device and this machine are not.
TEST(PanelDevices, ADevicesLookupsOfUnknownTokensAreBounded) {
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [](PanelEnv& e) {
    twoDevices(e);
    e.lookupPeriod = std::chrono::hours(1);  // nothing comes back during the test
  });
  ASSERT_TRUE(rig.listening);
  rig.app->chatSealed = true;  // the network may come in
  int before = roleChecks();
  int refused = 0;
  for (int i = 0; i < 30; ++i) refused += stateFrom(rig.port, "127.0.0.2", "made-up-" + std::to_string(i)) == 429;
  int checks = roleChecks() - before;
  EXPECT_EQ(checks, 8) << "role checks for one device's made-up tokens";
  EXPECT_EQ(refused, 30 - 8);
  EXPECT_EQ(stateFrom(rig.port, "127.0.0.3", "made-up-other"), 200) << "another device has its own budget";
  EXPECT_EQ(stateFrom(rig.port, "127.0.0.2", ""), 200) << "no token asks nothing";
  EXPECT_EQ(stateFrom(rig.port, "127.0.0.1", "made-up-here"), 200) << "this machine is not counted";
  EXPECT_EQ(stateFrom(rig.port, "127.0.0.2", "fake-user-token"), 429) << "the budget is the device's, whatever token";
}

// With every thread that answers the network's callers held, the local caller's routes are answered
// at once: they run on threads of their own.
TEST(PanelDevices, TheLocalCallersRoutesNeverWaitBehindTheNetworks) {
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [&](PanelEnv& e) {
    twoDevices(e);
    // the state document asks for the local chat model: the first four askers are held there
    e.parts.localModel = [&](const Config&) {
      if (held.fetch_add(1) < 4) testutil::waitFor([&] { return release.load(); }, 30s);
      return std::string();
    };
  });
  ASSERT_TRUE(rig.listening);
  rig.app->chatSealed = true;  // the network may come in
  std::vector<std::thread> phones;
  for (int i = 0; i < 4; ++i) phones.emplace_back([&] { stateFrom(rig.port, "127.0.0.2", ""); });
  EXPECT_TRUE(testutil::waitFor([&] { return held.load() >= 4; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", {{kLocalKeyHeader, rig.panel->localToken()}}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  release = true;
  for (auto& t : phones) t.join();
}

// This machine's connections had one event loop, which the listener shared: one whose loop was held
// (here by the check of its address) held every other local connection and the accepting of new ones.
// They have several loops now, and the listener a thread of its own.
TEST(PanelDevices, ThisMachinesConnectionsAreServedBesideOneWhoseLoopIsHeld) {
  std::atomic<int> checks{0};
  std::atomic<bool> release{false};
  PanelRig rig({}, [&](PanelEnv& e) {
    e.localPeer = [&](const std::string& remote) {
      // the first check is the listener's, the second the connection's own, on its loop
      if (remote.rfind("127.0.0.4:", 0) == 0 && checks.fetch_add(1) == 1)
        testutil::waitFor([&] { return release.load(); }, 6s);
      return isLoopback(remote);
    };
  });
  ASSERT_TRUE(rig.listening);
  std::thread held([&] { stateFrom(rig.port, "127.0.0.4", ""); });
  EXPECT_TRUE(testutil::waitFor([&] { return checks.load() >= 2; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "another local connection waited for the held one";
  release = true;
  held.join();
}

// The chat server never answers a WebSocket handshake that carries a body (no handshake has one), and
// the panel waited on that answer with the exchange held, after the device had gone too: a few such
// requests took the device's (an IPv6 network's) share until the studio restarted. The panel answers
// such a request itself and sends the chat nothing.
TEST(PanelDevices, AnUpgradeCarryingABodyIsAnsweredAndHoldsNothing) {
  fakes::SilentServer silent;
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [](PanelEnv& e) {
    twoDevices(e);
    e.peerExchanges = 2;
  });
  ASSERT_TRUE(rig.listening);
  rig.app->chatSealed = true;  // the network may come in
  rig.chat(silent.port());
  const std::string head = "GET /ws/socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(rig.port) +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const std::string& body : {std::string("Content-Length: 4\r\n\r\nabcd"),
                                  std::string("Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"),
                                  std::string("Content-Length: 4\r\n\r\nab")}) {
    SCOPED_TRACE(body);
    std::string got = askFrom(rig.port, "127.0.0.2", head + body, 2s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got.substr(0, 60);
  }
  EXPECT_EQ(silent.accepted(), 0) << "sent on to the chat";
  EXPECT_TRUE(testutil::waitFor([&] { return stateFrom(rig.port, "127.0.0.2", "") == 200; }, 5s))
      << "the device's exchanges are still held";
  rig.chat(fakeChatPort());
}
