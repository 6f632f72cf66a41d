#pragma once
// The one way in to Asio and Beast. Asio 1.74's awaitable.hpp uses
// std::exchange without including <utility>, so it comes first here.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// clang-format on
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavro {
namespace asio = boost::asio;
namespace beast = boost::beast;

// Asio 1.74 opens and accepts sockets without close-on-exec. These two give a
// socket the flag from its first moment, so no program started meanwhile can
// inherit a listening socket or a connection and hold it after we end.

// Opens s (a socket or an acceptor) for the protocol.
template <class Socket, class Protocol>
void openCloseOnExec(Socket& s, const Protocol& p, boost::system::error_code& ec) {
  int fd = ::socket(p.family(), p.type() | SOCK_CLOEXEC, p.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  s.assign(p, fd, ec);
  if (ec) ::close(fd);
}

// The next connection of a listening acceptor in non-blocking mode, served on ctx.
inline asio::awaitable<asio::ip::tcp::socket> acceptCloseOnExec(asio::ip::tcp::acceptor& acc, asio::io_context& ctx,
                                                                boost::system::error_code& ec) {
  asio::ip::tcp::socket sock(ctx);
  for (;;) {
    int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      sock.assign(acc.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return sock;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      co_return sock;
    }
    co_await acc.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return sock;
  }
}

// Drops what has come on a connection, at most `most` bytes, once some is there: how many were
// dropped, 0 when the peer ended. The kernel drops them without copying them out (MSG_TRUNC on a
// TCP socket), so a body nobody will read costs the loop no copy.
inline asio::awaitable<size_t> discardSome(asio::ip::tcp::socket& s, size_t most, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), nullptr, most, MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0) co_return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      co_return 0;
    }
    co_await s.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

}  // namespace tavro
