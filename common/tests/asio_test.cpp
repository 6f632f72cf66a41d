/*
 * Checks that one header brings in all that Asio and Beast code needs: coroutines with timers,
 * HTTP messages, and the discardSome() helper on a real loopback connection. Coroutines run inside
 * io.run() on the test's own thread, so they can share plain locals with it.
 */
#include "tavro/asio.hpp"  // first: it alone must be enough

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;

#ifndef BOOST_ASIO_HAS_CO_AWAIT
#error "Asio without C++20 coroutines"
#endif

namespace {

asio::awaitable<int> napThenAnswer(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 42;
}

asio::awaitable<int> twice(std::chrono::milliseconds d) {
  // The waits follow one another, so two naps of 15 ms take at least 30 ms and the sum is 84.
  int a = co_await napThenAnswer(d);
  int b = co_await napThenAnswer(d);
  co_return a + b;
}

}  // namespace

TEST(Asio, CoroutineWithTimerRunsToItsResult) {
  asio::io_context io;
  int got = 0;
  bool finished = false;
  auto t0 = std::chrono::steady_clock::now();
  // A null exception pointer means that the coroutine returned normally.
  asio::co_spawn(io, twice(15ms), [&](std::exception_ptr e, int v) {
    finished = !e;
    got = v;
  });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, 84);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);  // both timers really waited
}

TEST(Asio, BeastMessagesSerialiseThroughTheSameHeader) {
  beast::http::request<beast::http::string_body> req{beast::http::verb::post, "/api/x", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  req.body() = "{}";
  // Sets Content-Length from the body, so it must come after the body is filled in.
  req.prepare_payload();
  std::ostringstream out;
  out << req;
  EXPECT_EQ(out.str(), "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
}

// A refused body is dropped as it comes, never more than asked, so what follows it is read intact;
// a peer that ended reads as 0 without an error.
TEST(Asio, DiscardSomeDropsNoMoreThanAskedAndTellsThePeersEnd) {
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system pick a free one, which local_endpoint() then tells.
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket out(io);
  out.connect(acc.local_endpoint());
  tcp::socket in = acc.accept();
  const size_t body = 3'000'000;
  // A thread of its own, because a blocking write of 3 MB could fill the socket buffers and wait
  // for a reader that has not started.
  std::thread writer([&] {
    asio::write(out, asio::buffer(std::string(body, 'x') + "next"));
    out.shutdown(tcp::socket::shutdown_send);
  });
  // atEnd starts at 1 so that the 0 expected later must come from the call.
  size_t dropped = 0, atEnd = 1;
  std::string rest;
  boost::system::error_code ec, endEc;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (dropped < body && !ec) {
      size_t n = co_await discardSome(in, body - dropped, ec);
      dropped += n;
      // 0 means that the peer has ended; without this exit the loop would spin, as ec stays clear.
      if (n == 0) break;
    }
    char b[16];
    boost::system::error_code readEc;
    // The end of the stream arrives in readEc instead of as an exception, and ends the loop with
    // "next" collected.
    while (!readEc)
      rest.append(b, co_await in.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, readEc)));
    atEnd = co_await discardSome(in, 100, endEc);
  }, asio::detached);
  io.run();
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(dropped, body);
  EXPECT_EQ(rest, "next");
  EXPECT_EQ(atEnd, 0u);
  EXPECT_FALSE(endEc) << endEc.message();
}
