#pragma once
// A small HTTP client: one request at a time per call, a limit for the whole
// exchange, optional streaming of the answer body. Code that makes requests
// takes an HttpClient&, so tests hand it a fake (tavro/testing/fake_http.hpp).
#include <chrono>
#include <cstdint>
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
  // When set, asked about once a second even while the peer sends nothing;
  // returning false ends the transfer as onData's false does.
  std::function<bool()> keepGoing;
  // A transfer that receives no byte for this long fails; 0 = no such limit.
  std::chrono::seconds idleLimit{0};
  bool followRedirects = false;
  // Only https, at every hop: another scheme, or a redirect to one, is refused before it is asked.
  bool httpsOnly = false;
  // The certificate authorities trusted for https instead of the system's (a test hook).
  std::string caFile;
  // A body kept in the answer (no onData) may be at most this long: a longer one fails with
  // errTooLarge as soon as it passes the mark, so no peer's answer fills the memory. Streamed
  // bodies are bounded by their onData.
  size_t maxBody = 32u << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when the request streamed it through onData
  // Of the final answer only (after redirects); names lower-cased, the last value of a name wins.
  std::map<std::string, std::string> headers;
  std::string effectiveUrl;  // where the final answer came from
};

// A transport failure (no connection, time-out, cut answer) is an error;
// any status code is a value. An onData or keepGoing that returns false ends
// the transfer without an error.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& req) = 0;
};

// A request that ran out of its time limit is also this sentinel.
const Error& errTimedOut();

// An answer whose kept body, or whose head, passed its limit is also this sentinel.
const Error& errTooLarge();
// "<method> <url>: the answer is larger than <limit>" as errTooLarge.
Error answerTooLarge(const HttpRequest& req, size_t limit);

// The refusal of an address that is not https where only https is allowed (errNotHttps), else none.
const Error& errNotHttps();
Error requireHttps(const std::string& url);

// The libcurl form; it keeps no state between requests.
HttpClient& curlClient();

// Plain http to 127.0.0.1 or [::1] that follows no redirects (the services'
// health checks and APIs) goes over a socket of its own, answered as curlClient()
// would; every other request through curlClient(). So libcurl, and all it pulls
// in, is loaded only once an outside host is asked.
HttpClient& httpClient();

// httpClient().send(req).
Result<HttpResponse> httpDo(const HttpRequest& req);
Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout);

// A size header's value (Content-Length, the size after "/" in Content-Range, X-Linked-Size):
// 1 to 18 decimal digits and nothing else, so it never overflows; -1 for anything else.
int64_t sizeHeader(std::string_view v);

// The reason phrase of the status codes web services answer with; empty for others.
const char* httpReason(long status);

}  // namespace tavro
