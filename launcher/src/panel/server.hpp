#pragma once
// One listener of the panel with its connections; closing it drops them all.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/lanes.hpp"
#include "panel/panel.hpp"
#include "panel/peers.hpp"

namespace tavro {

// A relay buffer, one per connection and left uninitialised: a fresh one per
// request costs more (zeroing, and the allocator handing pages back) than the relay.
struct Piece {
  static constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> p{new char[kSize]};
  std::string head;  // and the header text of each exchange, grown once for all of them
  char* data() { return p.get(); }
  size_t size() const { return kSize; }
};

struct Panel::Server {
  explicit Server(Panel& p);
  Error listen(const std::string& addr);
  // Serves on a few threads until close(); connections go when the server is dropped.
  void run();
  // From any thread.
  void close();

  Panel& panel;
  // before the loops: connections and tunnels give their places back as the loops go
  PeerLimits peers;
  // One event loop per thread, each connection on one of them from start to end:
  // no hand-over between threads on the way of a request. The first `local` are this machine's
  // connections': a flood from the network is read on the others, which give way to them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  const size_t local;
  asio::io_context ioc{1};  // the listener's, on the thread of run(): it serves no connection
  asio::ip::tcp::acceptor acc{ioc};
  std::atomic<bool> stopping{false}, changed{false};
  // What a connection of another machine holds of its peer's share: an upgraded
  // tunnel takes both along, as it outlives the connection's requests.
  struct PeerHolds {
    PeerLimits::Hold conn, exch;
  };

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(asio::ip::tcp::socket sock, size_t loop, PeerLimits::Hold conn);
  // A panel route's answer, on the threads of its caller's lane.
  asio::awaitable<void> runRoute(const Handler& handler, PanelRequest& req, Response& w);
  struct Exchange;  // one proxied request and its answer, in steps
  asio::awaitable<bool> proxy(asio::ip::tcp::socket& s, beast::flat_buffer& buf,
                              http::request_parser<http::empty_body>& hp, const std::string& remote,
                              Piece& piece, beast::flat_buffer& upBuf, size_t loop, PeerHolds& holds);
  // Whether the connection's peer is this machine (its connections are not counted).
  bool localPeer(const std::string& remote) const;
  // Whether a new connection may stay: this machine's always (local), another's within its share (conn).
  bool admitPeer(asio::ip::tcp::socket& sock, PeerLimits::Hold& conn, bool& local);
  // Idle keep-alive connections to the chat server, kept per loop so a connection
  // never changes threads: the newest open one to that endpoint, or none.
  std::optional<asio::ip::tcp::socket> takeIdle(size_t loop, const asio::ip::tcp::endpoint& ep);
  void putIdle(size_t loop, const asio::ip::tcp::endpoint& ep, asio::ip::tcp::socket sock);
  asio::awaitable<void> badGateway(asio::ip::tcp::socket& s, unsigned version);
  struct Idle {
    asio::ip::tcp::endpoint ep;
    asio::ip::tcp::socket sock;
    std::chrono::steady_clock::time_point since;
  };
  // after loops: the sockets go before their event loops
  std::vector<std::deque<Idle>> idle;
  // The chat server's address as each loop last took it (Panel::proxyTarget), taken again when
  // the endpoints change: the loops share no lock on the way of a request.
  struct Target {
    std::uint64_t version = ~std::uint64_t{0};
    std::optional<asio::ip::tcp::endpoint> ep;
  };
  std::vector<Target> targets;
  std::optional<asio::ip::tcp::endpoint> chatTarget(size_t loop);
  // where the panel's routes run (Panel::laneOf); each lane bounded, so a chat server that never
  // answers holds the waiting lanes and nothing else
  RouteLanes lanes;
  size_t nextLocal = 0, nextNetwork = 0;  // the loops of the next connections
  std::vector<std::shared_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
};

// The page of a chat server that does not answer, for the launcher's phase.
// menu: the desktop's tray menu is there to start the studio again (false headless).
std::string unreachablePage(Phase phase, const std::string& error = "", bool menu = true);

}  // namespace tavro
