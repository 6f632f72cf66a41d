#pragma once
// A chat server stand-in for the proxy's upstream connections: it counts the
// connections and requests it gets and answers each on the same connection;
// with dropAfter = n it reads the (n+1)-th request of a connection and closes
// it unanswered, as a server whose keep-alive ran out just then; with
// closeAfterAnswer it closes each connection once it has answered on it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/studio.hpp"
#include "tavro/asio.hpp"

namespace paneltest {
using tavro::asio::ip::tcp;
namespace asio = tavro::asio;
namespace beast = tavro::beast;

class CountingUpstream {
 public:
  explicit CountingUpstream(int dropAfter = 0, bool closeAfterAnswer = false)
      : dropAfter_(dropAfter), closeAfterAnswer_(closeAfterAnswer) {
    namespace ip = asio::ip;
    port = fakes::freePorts(1);
    acc_.open(ip::tcp::v4());
    acc_.set_option(asio::socket_base::reuse_address(true));
    acc_.bind({ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    acc_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~CountingUpstream() {
    ioc_.stop();
    thread_.join();
  }
  std::vector<std::string> methods() {
    std::lock_guard l(mu_);
    return methods_;
  }

  int port = 0;
  std::atomic<int> connections{0}, requests{0}, closed{0};

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      beast::error_code ec;
      auto sock = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections;
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    namespace http = beast::http;
    beast::flat_buffer b;
    for (int served = 0;; ++served) {
      beast::error_code ec;
      http::request<http::string_body> req;
      co_await http::async_read(sock, b, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      int n = ++requests;
      {
        std::lock_guard l(mu_);
        methods_.push_back(std::string(req.method_string()));
      }
      if (dropAfter_ && served == dropAfter_) co_return;  // the socket closes unanswered
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = "answer " + std::to_string(n);
      res.keep_alive(true);
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (closeAfterAnswer_) {
        sock.close(ec);
        ++closed;
        co_return;
      }
    }
  }

  int dropAfter_;
  bool closeAfterAnswer_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acc_{ioc_};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> methods_;
};

}  // namespace paneltest
