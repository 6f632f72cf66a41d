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

namespace tavro {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace tavro
