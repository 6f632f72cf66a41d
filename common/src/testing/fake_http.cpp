/*
 * An HTTP client for tests that answers from memory and records what it was asked. send() logs the
 * request, then takes the oldest queued answer for that method and URL, else asks the handler,
 * else replies 404. One mutex guards the queues, handler, chunk size and log.
 */
#include "tavro/testing/fake_http.hpp"

#include <algorithm>
#include <optional>

namespace tavro {

Result<HttpResponse> httpReply(long status, std::string body, std::map<std::string, std::string> headers) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return {std::move(r), {}};
}

void FakeHttpClient::setHandler(Handler h) {
  std::lock_guard l(mu_);
  handler_ = std::move(h);
}

void FakeHttpClient::enqueue(const std::string& method, const std::string& url, Result<HttpResponse> answer) {
  std::lock_guard l(mu_);
  queued_[{method, url}].push_back(std::move(answer));
}

void FakeHttpClient::setChunkSize(size_t n) {
  std::lock_guard l(mu_);
  // At least 1, since the delivery loop in send() advances by this amount and would never end at
  // 0.
  chunk_ = std::max<size_t>(n, 1);
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

size_t FakeHttpClient::count(const std::string& method, const std::string& url) const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(),
                                           [&](const HttpRequest& r) { return r.method == method && r.url == url; }));
}

Result<HttpResponse> FakeHttpClient::send(const HttpRequest& req) {
  std::optional<Result<HttpResponse>> answer;
  Handler handler;
  size_t chunk;
  {
    std::lock_guard l(mu_);
    HttpRequest rec = req;
    rec.onData = nullptr;  // a record must never call back into a caller that has moved on
    seen_.push_back(std::move(rec));
    auto it = queued_.find({req.method, req.url});
    if (it != queued_.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
    }
    // Copied so that the handler runs after the lock is released; it may then call back into this
    // client without deadlock.
    handler = handler_;
    chunk = chunk_;
  }
  if (!answer) answer = handler ? handler(req) : httpReply(404);
  Result<HttpResponse> r = std::move(*answer);
  if (r.value.effectiveUrl.empty()) r.value.effectiveUrl = req.url;
  if (req.method == "HEAD") r.value.body.clear();  // as on the wire: a HEAD answer has no body
  // With a receiver the body goes out in pieces and the returned body stays empty; 5 bytes in
  // chunks of 2 arrive as 2, 2 and 1. A false return stops the delivery but not the answer.
  if (req.onData) {
    std::string body = std::move(r.value.body);
    r.value.body.clear();
    for (size_t at = 0; at < body.size(); at += chunk)
      if (!req.onData(std::string_view(body).substr(at, chunk))) break;
  }
  return r;
}

}  // namespace tavro
