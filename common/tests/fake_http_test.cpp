/*
 * Exercises the in-memory HTTP client that stands in for the network in tests. A request is
 * answered from the queue for its method and URL, then by the handler, then with a 404, and it is
 * recorded whichever way it was answered. With onData set, the body goes to the callback in pieces
 * instead of into the response. The last test sends from several threads at once and needs the
 * handler to run outside the fake's lock.
 */
#include "tavro/testing/fake_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

HttpRequest req(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

}  // namespace

TEST(FakeHttpClient, AnswersQueuedThenHandlerThenNotFound) {
  const std::string u = "http://hub.test/model.bin";
  FakeHttpClient fake;
  fake.enqueue("GET", u, httpReply(503, "busy"));
  // An answer with an error and an empty response plays a transport failure: status 0, no body,
  // and ok() false. A 503 or 404 is still an ok() result, since a reply did arrive.
  fake.enqueue("GET", u, {{}, Error::make("connection reset")});
  fake.enqueue("GET", u, httpReply(200, "data", {{"etag", "\"x\""}}));

  struct Step {
    const char* name;
    HttpRequest r;
    bool setHandlerBefore;
    long status;
    std::string body;
    bool failed;
  };
  std::vector<Step> steps = {
      {"first queued", req("GET", u), false, 503, "busy", false},
      {"other method is not the queue's", req("HEAD", u), false, 404, "", false},
      {"second queued is a transport failure", req("GET", u), false, 0, "", true},
      {"third queued", req("GET", u), false, 200, "data", false},
      {"queue used up, no handler", req("GET", u), false, 404, "", false},
      {"handler after the queue", req("GET", u), true, 200, "handled GET " + u, false},
      {"handler for any other URL", req("POST", "http://other.test/"), true, 200, "handled POST http://other.test/",
       false},
  };
  // The rows share one fake, so their order matters: each depends on what the earlier ones left in
  // the queue, and a handler once set stays for the rows after it.
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.setHandlerBefore)
      fake.setHandler([](const HttpRequest& r) { return httpReply(200, "handled " + r.method + " " + r.url); });
    auto r = fake.send(s.r);
    EXPECT_EQ(r.ok(), !s.failed) << r.err.message();
    EXPECT_EQ(r.value.status, s.status);
    EXPECT_EQ(r.value.body, s.body);
    EXPECT_EQ(r.value.effectiveUrl, s.r.url);
  }
  // Five rows send GET to this URL. The failed one and the one answered 404 count as well.
  EXPECT_EQ(fake.count("GET", u), 5u);
  EXPECT_EQ(fake.count("HEAD", u), 1u);
}

TEST(FakeHttpClient, RecordsWhatItReceived) {
  FakeHttpClient fake;
  std::atomic<int> calls{0};
  HttpRequest r = req("PUT", "http://127.0.0.1:9/api");
  r.body = "{\"a\":1}";
  r.headers = {{"Authorization", "Bearer t"}};
  r.timeout = 5s;
  r.followRedirects = true;
  r.onData = [&](std::string_view) {
    ++calls;
    return true;
  };
  fake.enqueue("PUT", r.url, httpReply(200, "ok"));
  fake.send(r);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].url, r.url);
  EXPECT_EQ(seen[0].body, r.body);
  EXPECT_EQ(seen[0].headers, r.headers);
  EXPECT_EQ(seen[0].timeout, 5s);
  EXPECT_TRUE(seen[0].followRedirects);
  EXPECT_FALSE(seen[0].onData) << "a record keeps no callback into the caller";
  // The two bytes of "ok" fit in one piece at the default chunk size, so the callback runs once.
  EXPECT_EQ(calls, 1);
}

TEST(FakeHttpClient, StreamsBodiesInPieces) {
  const std::string u = "http://hub.test/f";
  struct Case {
    const char* name;
    std::string method;
    Result<HttpResponse> answer;
    int stopAfter;  // pieces onData accepts before it asks to stop; -1: never
    std::vector<std::string> pieces;
    bool failed;
  };
  // This result holds a response and an error together, which lets the fake deliver the part that
  // arrived before it reports the failure.
  Result<HttpResponse> cut = httpReply(200, "abcde");
  cut.err = Error::make("unexpected end of body");
  std::vector<Case> cases = {
      {"whole body in pieces", "GET", httpReply(200, "abcdefgh"), -1, {"abc", "def", "gh"}, false},
      {"stops when onData says so", "GET", httpReply(200, "abcdefgh"), 1, {"abc"}, false},
      {"cut short: the part, then the error", "GET", cut, -1, {"abc", "de"}, true},
      {"empty body: no call", "GET", httpReply(204), -1, {}, false},
      {"HEAD answers carry no body", "HEAD", httpReply(200, "abcdefgh"), -1, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fake;
    // With pieces of 3, "abcdefgh" arrives as "abc", "def" and a shorter "gh".
    fake.setChunkSize(3);
    fake.enqueue(c.method, u, c.answer);
    std::vector<std::string> got;
    HttpRequest r = req(c.method, u);
    r.onData = [&](std::string_view p) {
      got.emplace_back(p);
      // The piece is stored before the count is compared, so it is kept even when the answer is to
      // stop. With stopAfter 1, "abc" makes the size 1, 1 < 1 is false, and "def" never comes.
      return c.stopAfter < 0 || static_cast<int>(got.size()) < c.stopAfter;
    };
    auto res = fake.send(r);
    EXPECT_EQ(got, c.pieces);
    // A stop asked for by the callback is no failure: that row still expects ok().
    EXPECT_EQ(res.ok(), !c.failed);
    EXPECT_TRUE(res.value.body.empty());
  }
}

TEST(FakeHttpClient, ServesManyThreadsAndNeverHoldsItsLockInTheHandler) {
  FakeHttpClient fake;
  std::promise<void> fastDone;
  auto fastSeen = fastDone.get_future().share();
  fake.setHandler([&](const HttpRequest& r) {
    if (r.url == "http://t/slow") {
      // blocks until another thread's request was answered: a fake that held its lock here would never get there
      if (fastSeen.wait_for(10s) != std::future_status::ready) return httpReply(500, "stuck");
      return httpReply(200, "slow");
    }
    return httpReply(200, "fast");
  });
  // launch::async forces a thread of its own. A deferred task would run only at slow.get(), after
  // the promise is set, and the test would prove nothing.
  auto slow = std::async(std::launch::async, [&] { return fake.send(req("GET", "http://t/slow")); });
  std::this_thread::sleep_for(20ms);  // lets the slow request reach the handler first, usually
  // If the handler ran under the lock, this call would wait until the slow one gave up after 10 s,
  // and the slow body would then be "stuck".
  EXPECT_EQ(fake.send(req("GET", "http://t/fast")).value.body, "fast");
  fastDone.set_value();
  EXPECT_EQ(slow.get().value.body, "slow");

  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) fake.send(req("GET", "http://t/" + std::to_string(t)));
    });
  for (auto& t : ts) t.join();
  // The slow and the fast request, plus 8 threads with 50 each, make 402; a lost record would show
  // here.
  EXPECT_EQ(fake.requests().size(), 2u + 8 * 50);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(fake.count("GET", "http://t/" + std::to_string(t)), 50u);
}
