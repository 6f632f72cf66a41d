#pragma once
// One listener of the panel with its connections; closing it drops them all.
#include <condition_variable>
#include <memory>
#include <optional>

#include "panel/panel.hpp"

namespace tavro {

struct Panel::Server : std::enable_shared_from_this<Panel::Server> {
  explicit Server(Panel& p);
  Error listen(const std::string& addr);
  // Serves on a few threads until close(); connections go when the server is dropped.
  void run();
  // From any thread.
  void close();

  Panel& panel;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acc{ioc};
  std::atomic<bool> stopping{false}, changed{false};

 private:
  struct Busy;
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(asio::ip::tcp::socket sock);
  asio::awaitable<bool> proxy(beast::tcp_stream& s, beast::flat_buffer& buf,
                              http::request_parser<http::empty_body>& hp, const std::string& remote);
  asio::awaitable<void> badGateway(beast::tcp_stream& s, unsigned version);
  std::mutex runMu;
  std::condition_variable runCv;
  int running = 0;
};

// The page of a chat server that does not answer, for the launcher's phase.
std::string unreachablePage(Phase phase);

}  // namespace tavro
