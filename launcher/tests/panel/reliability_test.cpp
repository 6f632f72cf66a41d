#include <gtest/gtest.h>

#include <filesystem>

#include "support/panelrig.hpp"
#include "tavro/asio.hpp"

using namespace paneltest;
using namespace tavro;

namespace {

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

// 200 sockets through the proxy held with traffic, then closed: none lost, and
// the process has the threads and descriptors it had before. The hold is a few
// seconds here; TAVRO_WS_HOLD_S=60 gives the long run.
TEST(PanelReliability, TwoHundredWebSocketsHeldWithTrafficThenClosed) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  int holdS = 3;
  if (const char* h = std::getenv("TAVRO_WS_HOLD_S")) holdS = std::max(1, std::atoi(h));
  // every event loop of the server has served once (each makes its reactor on first use)
  for (unsigned i = 0; i < 2 * std::max(4u, std::thread::hardware_concurrency()); ++i) rig.fetch("GET", "/_tavro/");
  asio::io_context ioc;
  asio::ip::tcp::socket warm(ioc);  // the client's own reactor descriptors, before counting
  warm.open(asio::ip::tcp::v4());
  warm.close();
  size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");

  std::vector<std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>>> socks;
  for (int i = 0; i < 200; ++i) {
    auto ws = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(ioc);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(rig.port)});
    ws->handshake("127.0.0.1:" + std::to_string(rig.port), "/_fake/ws");
    beast::flat_buffer b;
    ws->read(b);
    ASSERT_EQ(beast::buffers_to_string(b.data()), "hello") << i;
    socks.push_back(std::move(ws));
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(holdS);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < socks.size(); ++i) {
      std::string msg = std::to_string(rounds) + "/" + std::to_string(i);
      socks[i]->write(asio::buffer(msg));
      beast::flat_buffer b;
      beast::error_code ec;
      socks[i]->read(b, ec);
      ASSERT_FALSE(ec) << "socket " << i << " lost in round " << rounds << ": " << ec.message();
      ASSERT_EQ(beast::buffers_to_string(b.data()), "echo:" + msg);
    }
    ++rounds;
  }
  EXPECT_GT(rounds, 1);
  for (auto& ws : socks) {
    beast::error_code ec;
    ws->close(beast::websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  socks.clear();
  EXPECT_TRUE(testutil::waitFor([&] { return entries("/proc/self/fd") <= fds; }, 30s))
      << entries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(rig.fetch("GET", "/_tavro/").status, 200);
}
