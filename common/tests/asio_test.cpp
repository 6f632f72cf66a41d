#include "tavro/asio.hpp"  // first: it alone must be enough

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <sstream>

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
  req.prepare_payload();
  std::ostringstream out;
  out << req;
  EXPECT_EQ(out.str(), "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
}
