#pragma once
// An HttpClient for unit tests: it records every request and answers from a
// script, with no network. Link the tavro_testkit library to use it.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavro/http.hpp"

namespace tavro {

// An answer of a status, a body and headers (names as given), for scripts.
Result<HttpResponse> httpReply(long status, std::string body = "", std::map<std::string, std::string> headers = {});

// Answers, in this order: the next queued answer for the request's method and
// URL, else the handler, else 404 with an empty body. Streaming requests get
// the body through onData in pieces of chunkSize bytes (until onData returns
// false) and an empty body in the answer; an answer that carries an error
// still hands its body over first, as a transfer cut short would. A HEAD
// answer loses its body, as on the wire. Unset effectiveUrl becomes the
// request's URL. Safe to use from several threads; the handler runs outside
// the fake's lock, so it may block.
class FakeHttpClient final : public HttpClient {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  Result<HttpResponse> send(const HttpRequest& req) override;

  void setHandler(Handler h);
  // Queued answers for one method and URL go out once each, in order.
  void enqueue(const std::string& method, const std::string& url, Result<HttpResponse> answer);
  void setChunkSize(size_t n);

  // Every request received so far, in order (onData left out).
  std::vector<HttpRequest> requests() const;
  // How many requests came for method and URL.
  size_t count(const std::string& method, const std::string& url) const;

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::map<std::pair<std::string, std::string>, std::deque<Result<HttpResponse>>> queued_;
  std::vector<HttpRequest> seen_;
  size_t chunk_ = 4096;
};

}  // namespace tavro
