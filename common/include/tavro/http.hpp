#pragma once
// A small HTTP client (libcurl): one request at a time per call, a limit for
// the whole exchange, optional streaming of the answer body.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tavro/error.hpp"

namespace tavro {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;  // sent when not empty (or when the method is not GET)
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{60000};  // whole exchange; 0 = none
  // When set, the body is handed over piece by piece instead of being kept;
  // returning false ends the transfer.
  std::function<bool(std::string_view)> onData;
  bool followRedirects = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A transport failure (no connection, time-out, cut answer) is an error;
// any status code is a value.
Result<HttpResponse> httpDo(const HttpRequest& req);
Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace tavro
