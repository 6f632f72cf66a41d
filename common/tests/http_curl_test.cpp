/*
 * Tests the HTTP client over real sockets by running a small server inside the test process. A
 * test registers routes on the server, sends requests to its port, and checks both the result the
 * client returns and, through the server's record, what arrived on the wire. The parameterised
 * tests run once per transport, so curlClient() and httpClient() are held to the same
 * expectations. Each connection is served on its own thread, so the server's route table, request
 * record and stop flag are shared under one mutex. A route must be registered before the request
 * that needs it, since an unknown target is answered with 404.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro/http.hpp"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// One request as the server parsed it. The body can be shorter than its Content-Length if the
// client stops sending early.
struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// A raw answer that closes its connection; extra holds whole header lines.
std::string answer(const std::string& status, const std::string& extra, const std::string& body) {
  // Content-Length is counted from body, so extra must not carry one of its own, and every line in
  // extra must end in \r\n. An empty extra and body give "Content-Length: 0" and then the blank
  // line.
  return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A tiny HTTP/1.1 server on 127.0.0.1 and an ephemeral port: one thread per
// connection, routes by target that return the raw bytes to send.
class LoopServer {
 public:
  using Route = std::function<std::string(const Seen&)>;

  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // accepting thread starts last: it uses fd_ and the other members, which are all built by the
  // time the body runs. A failed setup is recorded as a test failure without throwing.
  LoopServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  // The stop flag is set under the mutex so that a route about to wait in stallUntilStopped cannot
  // miss the wake-up. The accepting thread is joined first because it alone adds to conns_; only
  // then can the list be walked and each connection joined.
  ~LoopServer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  // Routes may be added while the server runs. Registering a target again replaces its route.
  void on(const std::string& target, Route r) {
    std::lock_guard l(mu_);
    routes_[target] = std::move(r);
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  // Returns a copy, in the order the requests were fully read. A request is recorded before its
  // answer is sent, so a test that has its answer will find its request here.
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  // For a route that never answers: holds its connection until the server ends.
  void stallUntilStopped() {
    // Runs on a connection thread and takes mu_ itself, so serve() must not hold the mutex while
    // it calls a route.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stop_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (stop_) return;
      }
      // The wait is cut to 20 ms so that the stop flag is looked at again even when no client
      // comes. A plain blocking accept would leave the destructor stuck in its join.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // Serves exactly one request per connection: reads the head, parses it, reads the body, records
  // the request, runs the route, sends its bytes and closes.
  void serve(int c) {
    timeval tv{5, 0};  // a stuck client never holds the test
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A client that leaves or times out before its head is complete is dropped without being
      // recorded.
      if (n <= 0) return (void)::close(c);
      in.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    // The head is cut before the blank line, so its last header line has no \r\n behind it. That
    // is why the loop below accepts npos as the end of a line.
    std::string head = in.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    s.method = first.substr(0, first.find(' '));
    // For "GET /echo HTTP/1.1" the method takes 3 characters and the last space is at 9, so the
    // target starts at 4 and is 9 - 3 - 1 = 5 long: "/echo".
    s.target = first.substr(s.method.size() + 1, first.rfind(' ') - s.method.size() - 1);
    // Here at points to the \r\n in front of the next header line, hence the + 2. A head with a
    // request line alone has lineEnd at npos and skips the loop.
    for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto v = line.find_first_not_of(' ', colon + 1);
        // A repeated name keeps its last value. Only leading spaces are removed, so trailing ones
        // stay visible to a test.
        s.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      at = next;
    }
    // Request bodies are understood by Content-Length only; without that header the body is just
    // what arrived along with the head.
    size_t want = s.headers.count("content-length") ? std::stoul(s.headers["content-length"]) : 0;
    // The recv that completed the head may already have brought part of the body, so that part is
    // taken over before more is read.
    s.body = in.substr(headEnd + 4);
    while (s.body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, static_cast<size_t>(n));
    }
    // The route is copied out under the lock and called after it is released. A route that blocks
    // would otherwise keep every other connection, and the destructor, waiting for mu_.
    Route r;
    {
      std::lock_guard l(mu_);
      seen_.push_back(s);
      // The match is on the whole target, query included: "/echo?q=1" does not find a route for
      // "/echo" and gets 404.
      if (auto it = routes_.find(s.target); it != routes_.end()) r = it->second;
    }
    std::string out = r ? r(s) : answer("404 Not Found", "", "");
    for (size_t sent = 0; sent < out.size();) {
      // MSG_NOSIGNAL turns a client that has already hung up into a failed send instead of a
      // SIGPIPE. Tests that stop early or hit a size limit close their end while the server is
      // still sending.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  // Guards stop_, routes_ and seen_. It is mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched only by the accepting thread until it is joined
};

// A loopback port with nothing listening on it.
int closedPort() {
  // The socket is bound so that the kernel names a free port, but never put into listening, so a
  // connection there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The routes that several tests share. "/hello" holds the awkward header forms: a name repeated in
// another case, padding, and a value folded onto a second line.
struct Routes {
  LoopServer srv;
  Routes() {
    srv.on("/hello", [](const Seen&) {
      return answer(
          "200 OK",
          "Content-Type: text/plain\r\nX-Dup: a\r\nx-DUP: b\r\nX-Space:   padded  \r\nX-Fold: one\r\n two\r\n", "hi");
    });
    srv.on("/echo", [](const Seen& s) { return answer("201 Created", "", s.method + " " + s.body); });
    // X-Hop is sent only by this first answer, so finding it after a followed redirect means
    // headers of two answers were mixed.
    srv.on("/from", [](const Seen&) { return answer("302 Found", "Location: /to\r\nX-Hop: first\r\n", "moved"); });
    srv.on("/to", [](const Seen&) { return answer("200 OK", "ETag: \"v1\"\r\n", "final"); });
    // Written out by hand because answer() counts the body it sends: a HEAD reply must announce 5
    // bytes and send none.
    srv.on("/file", [](const Seen& s) {
      std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
      return s.method == "HEAD" ? h : h + "12345";
    });
  }
};

// One request with its expected outcome. The target is kept without host and port because the port
// is known only once the server is up.
struct ExchangeCase {
  const char* name;
  HttpRequest req;  // url holds only the target
  long status;
  std::string body;
  std::map<std::string, std::string> headers;  // must be present with these values
  std::vector<std::string> absent;
  std::string finalTarget;
};

// Every request gets a 10 s overall timeout, so a transport that hangs fails its test; tests about
// timing overwrite it.
HttpRequest request(std::string method, std::string target, std::string body = "", bool follow = false,
                    std::map<std::string, std::string> headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(target);
  r.body = std::move(body);
  r.followRedirects = follow;
  r.headers = std::move(headers);
  r.timeout = 10s;
  return r;
}

// Both transports answer alike: libcurl itself, and the one that serves loopback
// requests over its own socket (and hands the rest, redirects followed, to curl).
struct Transport {
  const char* name;
  // A function pointer, so listing the transports does not call either one; the client is fetched
  // when a test asks for it.
  HttpClient& (*client)();
};

class Transports : public ::testing::TestWithParam<Transport> {
 protected:
  HttpClient& client() { return GetParam().client(); }
};

// Looks for the library among the files mapped into this process, which shows whether it has been
// loaded at all, not whether it was used.
bool curlLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libcurl") != std::string::npos) return true;
  return false;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Http, Transports,
                         ::testing::Values(Transport{"curl", curlClient}, Transport{"localFirst", httpClient}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Transports, ExchangesWithALoopbackServer) {
  Routes rt;
  std::vector<ExchangeCase> cases = {
      {"headers lower-cased, last value wins, values trimmed, folded lines joined",
       request("GET", "/hello"),
       200,
       "hi",
       {{"content-type", "text/plain"}, {"x-dup", "b"}, {"x-space", "padded"}, {"x-fold", "one two"}},
       {"X-Dup"},
       "/hello"},
      {"body and headers go out",
       request("POST", "/echo", "{\"a\":1}", false, {{"X-Token", "t1"}}),
       201,
       "POST {\"a\":1}",
       {},
       {},
       "/echo"},
      {"followed redirect keeps only the final answer",
       request("GET", "/from", "", true),
       200,
       "final",
       {{"etag", "\"v1\""}},
       {"x-hop", "location"},
       "/to"},
      {"redirect not followed is an answer",
       request("GET", "/from"),
       302,
       "moved",
       {{"location", "/to"}, {"x-hop", "first"}},
       {},
       "/from"},
      {"HEAD gives headers and no body",
       request("HEAD", "/file"),
       200,
       "",
       {{"content-length", "5"}, {"accept-ranges", "bytes"}},
       {},
       "/file"},
      {"unknown target is a status, not an error", request("GET", "/nothing"), 404, "", {}, {}, "/nothing"},
  };
  // The cases share one server and run in order, each on a copy of its request with the full URL
  // filled in.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = c.req;
    req.url = rt.srv.url(c.req.url);
    auto r = client().send(req);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(r.value.body, c.body);
    // Indexing a missing name gives an empty string, which differs from each expected value here,
    // so an absent header fails as well.
    for (auto& [k, v] : c.headers) EXPECT_EQ(r.value.headers[k], v) << k;
    // Names are matched by exact case: "X-Dup" in the first case proves that the name as sent is
    // not kept beside its lower-cased form.
    for (auto& k : c.absent) EXPECT_EQ(r.value.headers.count(k), 0u) << k;
    EXPECT_EQ(r.value.effectiveUrl, rt.srv.url(c.finalTarget));
  }
  // what the server received for the POST
  auto seen = rt.srv.seen();
  auto post = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.method == "POST"; });
  ASSERT_NE(post, seen.end());
  EXPECT_EQ(post->target, "/echo");
  EXPECT_EQ(post->body, "{\"a\":1}");
  EXPECT_EQ(post->headers["x-token"], "t1");
  EXPECT_EQ(post->headers.count("expect"), 0u);  // no 100-continue round trip
}

TEST(HttpClient, OldEntryPointsGoThroughIt) {
  Routes rt;
  auto g = httpGet(rt.srv.url("/hello"), 10s);
  ASSERT_TRUE(g.ok()) << g.err.message();
  EXPECT_EQ(g.value.body, "hi");
  // The second of the two X-Dup lines wins here too, so the header rules hold for this entry point
  // as well.
  EXPECT_EQ(g.value.headers["x-dup"], "b");
  auto d = httpDo(request("PUT", rt.srv.url("/echo"), "x"));
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.value.body, "PUT x");
}

TEST_P(Transports, StreamsTheBodyAndStopsWhenAsked) {
  LoopServer srv;
  std::string big;
  // Counting numbers rather than one repeated character, so a piece that is lost, doubled or out
  // of order changes the text.
  for (int i = 0; big.size() < (256u << 10); ++i) big += std::to_string(i) + ",";
  srv.on("/big", [&](const Seen&) { return answer("200 OK", "", big); });

  std::string got;
  int pieces = 0;
  HttpRequest req = request("GET", srv.url("/big"));
  req.onData = [&](std::string_view p) {
    got.append(p);
    ++pieces;
    return true;
  };
  auto r = client().send(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(got, big);
  // More than one call shows that the body is handed on as it arrives and not gathered first.
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(r.value.body.empty());
  EXPECT_EQ(r.value.headers["content-length"], std::to_string(big.size()));

  got.clear();
  // Returning false after the first piece ends the transfer. The result is still ok, and got holds
  // some of the body but not all of it.
  req.onData = [&](std::string_view p) {
    got.append(p);
    return false;
  };
  r = client().send(req);
  EXPECT_TRUE(r.ok()) << "stopping is not a failure: " << r.err.message();
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), big.size());
}

// No peer's answer can fill the memory: a kept body past its limit, or a head that never ends,
// fails as soon as it passes the mark; a streamed body is its reader's to bound.
TEST_P(Transports, AKeptBodyOrAHeadPastItsLimitFails) {
  LoopServer srv;
  const std::string big(3u << 20, 'x');
  srv.on("/big", [&](const Seen&) { return answer("200 OK", "", big); });
  // The head never reaches its blank line. Its case allows a 32 MiB body against 4 MiB sent, so
  // the body limit cannot be what makes it fail.
  srv.on("/head", [](const Seen&) { return "HTTP/1.1 200 OK\r\nX-Long: " + std::string(4u << 20, 'h'); });
  struct Case {
    const char* target;
    size_t limit;
    bool fails;
  } cases[] = {
      {"/big", 1u << 20, true},
      {"/big", 3u << 20, false},  // exactly at the limit
      {"/big", (3u << 20) - 1, true},
      {"/head", 32u << 20, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.limit));
    HttpRequest req = request("GET", srv.url(c.target));
    req.maxBody = c.limit;
    auto r = client().send(req);
    EXPECT_EQ(bool(r.err), c.fails) << r.err.message();
    if (!c.fails) {
      EXPECT_EQ(r.value.body.size(), big.size());
    }
    // The kind and text of the error are checked for bodies only; for the endless head any error
    // will do.
    if (c.fails && std::string(c.target) == "/big") {
      EXPECT_TRUE(r.err.is(errTooLarge())) << r.err.message();
      EXPECT_NE(r.err.message().find("the answer is larger than"), std::string::npos) << r.err.message();
      EXPECT_TRUE(r.value.body.empty());
    }
  }
  // a length past what 64 bits hold is no answer, never an exception
  srv.on("/huge-length", [](const Seen&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 123456789012345678901234567890\r\nConnection: close\r\n\r\nx");
  });
  auto huge = client().send(request("GET", srv.url("/huge-length")));
  if (std::string(GetParam().name) == "localFirst") {
    EXPECT_TRUE(huge.err) << "curl reads what comes; the own socket refuses the length";
  }
  // a chunked answer whose size line, or whose trailer, never ends
  srv.on("/endless-chunk-line", [](const Seen&) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(2u << 20, '1');
  });
  // One good chunk, "x", then the zero chunk that ends the data, then a trailer line that never
  // ends. The limit has to cover what follows the body too.
  srv.on("/endless-trailer", [](const Seen&) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(2u << 20, 't');
  });
  for (const char* target : {"/endless-chunk-line", "/endless-trailer"}) {
    SCOPED_TRACE(target);
    HttpRequest q = request("GET", srv.url(target));
    bool ownSocket = std::string(GetParam().name) == "localFirst";  // curl has its own limits and texts
    auto kept = client().send(q);
    EXPECT_TRUE(kept.err);
    if (ownSocket) {
      EXPECT_TRUE(kept.err.is(errTooLarge())) << "cut at the mark, not read to the end: " << kept.err.message();
    }
    // With a reader set the body is no longer kept, yet the size line and trailer are still the
    // transport's own to bound, so the same answers must fail again.
    q.onData = [](std::string_view) { return true; };
    auto streamed = client().send(q);
    EXPECT_TRUE(streamed.err) << "streamed too";
    if (ownSocket) {
      EXPECT_TRUE(streamed.err.is(errTooLarge())) << streamed.err.message();
    }
  }
  HttpRequest streamed = request("GET", srv.url("/big"));
  // The limit is a third of the 3 MiB body, and the transfer must still succeed: maxBody applies
  // to a kept body, not to one handed to onData.
  streamed.maxBody = 1u << 20;
  size_t got = 0;
  streamed.onData = [&](std::string_view p) {
    got += p.size();
    return true;
  };
  auto r = client().send(streamed);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(got, big.size());
}

TEST_P(Transports, ASilentPeerCanBeLeftOrTimedOutWhileStreaming) {
  LoopServer srv;
  srv.on("/stall", [&](const Seen&) {
    srv.stallUntilStopped();
    return std::string();
  });
  HttpRequest req = request("GET", srv.url("/stall"));
  // Zero must not mean "expire at once" here: the first send has to last until keepGoing ends it,
  // and the second until the idle limit does.
  req.timeout = 0ms;
  req.onData = [](std::string_view) { return true; };
  auto t0 = std::chrono::steady_clock::now();
  // Turns false after 300 ms although no byte has come, so the transport must ask it while waiting
  // and not only when data arrives.
  req.keepGoing = [&] { return std::chrono::steady_clock::now() - t0 < 300ms; };
  auto r = client().send(req);
  EXPECT_TRUE(r.ok()) << "leaving is not a failure: " << r.err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  // Cleared before the second send. With t0 set anew it would end the wait after 300 ms as a
  // success, well before the 1 s idle limit could be seen.
  req.keepGoing = nullptr;
  req.idleLimit = 1s;
  t0 = std::chrono::steady_clock::now();
  r = client().send(req);
  EXPECT_FALSE(r.ok()) << "no byte within the idle limit";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_P(Transports, TransportFailuresAreErrors) {
  LoopServer srv;
  srv.on("/stall", [&](const Seen&) {
    srv.stallUntilStopped();
    return std::string();
  });
  // Announces 100 bytes, sends 10 and closes.
  srv.on("/cut", [](const Seen&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b");
  });

  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  auto r = client().send(request("GET", refused));
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 makes this a prefix test: the message must begin with the
  // method and URL, followed by the transport's reason.
  EXPECT_EQ(r.err.message().rfind("GET " + refused + ": ", 0), 0u) << r.err.message();

  HttpRequest slow = request("GET", srv.url("/stall"));
  slow.timeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  r = client().send(slow);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  std::string part;
  HttpRequest cut = request("GET", srv.url("/cut"));
  cut.onData = [&](std::string_view p) {
    part.append(p);
    return true;
  };
  r = client().send(cut);
  EXPECT_FALSE(r.ok()) << "a body shorter than announced";
  // A failed result still carries what came before the break: the reader got all 10 bytes, and the
  // status is filled in.
  EXPECT_EQ(part, "only ten b");
  EXPECT_EQ(r.value.status, 200);
}

TEST_P(Transports, ReadsChunkedAndInterimAnswers) {
  LoopServer srv;
  srv.on("/chunked", [](const Seen&) {
    // Chunks of 5, 1 and 6 bytes make the 12 characters "hello, world". The middle one has an
    // extension after its size, which must not reach the body, and a trailer follows the last.
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\nConnection: close\r\n\r\n"
                       "5\r\nhello\r\n1;ext=1\r\n,\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  srv.on("/interim", [](const Seen&) {
    return "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + answer("200 OK", "X-B: 2\r\n", "after");
  });
  // With neither a length nor chunks, the close of the connection marks the end of the body, so
  // here it is not an error.
  srv.on("/untilclose", [](const Seen&) { return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it"); });
  auto r = client().send(request("GET", srv.url("/chunked")));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.body, "hello, world");
  EXPECT_EQ(r.value.headers["x-a"], "1");
  r = client().send(request("GET", srv.url("/interim")));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.body, "after");
  EXPECT_EQ(r.value.headers.count("link"), 0u) << "only the final answer's headers";
  r = client().send(request("GET", srv.url("/untilclose")));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.body, "all of it");
}

// What a service receives does not depend on the transport.
TEST(HttpClient, LoopbackRequestsGoOutAsCurlSendsThem) {
  LoopServer srv;
  srv.on("/echo", [](const Seen& s) { return answer("200 OK", "", s.body); });
  // Covers the places where two transports could drift apart: a fragment, an empty path, a query
  // without a path, a body on DELETE, an empty PUT, an overridden Accept, a header with an empty
  // value, and HEAD.
  std::vector<HttpRequest> reqs = {
      request("GET", srv.url("/echo?q=1#part")),
      request("GET", srv.url("")),
      request("GET", srv.url("?only=query")),
      request("POST", srv.url("/echo"), "{\"a\":1}", false, {{"Content-Type", "application/json"}, {"X-Token", "t"}}),
      request("DELETE", srv.url("/echo"), "name=x"),
      request("PUT", srv.url("/echo"), "", false, {{"Accept", "application/json"}, {"X-Gone", ""}}),
      request("HEAD", srv.url("/echo")),
  };
  for (auto& q : reqs) {
    SCOPED_TRACE(q.method + " " + q.url);
    // Each request goes through curl first and then through httpClient(), one after the other, so
    // the server's record holds them as neighbouring pairs.
    auto a = curlClient().send(q);
    auto b = httpClient().send(q);
    ASSERT_TRUE(a.ok() && b.ok()) << a.err.message() << b.err.message();
    EXPECT_EQ(a.value.body, b.value.body);
    EXPECT_EQ(a.value.effectiveUrl, b.value.effectiveUrl);
  }
  auto seen = srv.seen();
  // Seven requests sent twice make 14. Any extra or repeated request would shift the pairs
  // compared below.
  ASSERT_EQ(seen.size(), 2 * reqs.size());
  for (size_t i = 0; i < seen.size(); i += 2) {
    SCOPED_TRACE(seen[i].method + " " + seen[i].target);
    EXPECT_EQ(seen[i].method, seen[i + 1].method);
    EXPECT_EQ(seen[i].target, seen[i + 1].target);
    // The whole map is compared, so a header that only one transport adds fails too. Names were
    // lower-cased by the server, so their case and order do not count.
    EXPECT_EQ(seen[i].headers, seen[i + 1].headers);
    EXPECT_EQ(seen[i].body, seen[i + 1].body);
  }
}

TEST(HttpClient, LoopbackRequestsLeaveLibcurlUnloaded) {
  // The check looks at the whole process, so it means something only while nothing has loaded the
  // library yet.
  if (curlLoaded()) GTEST_SKIP() << "an earlier test in this process loaded libcurl";
  Routes rt;
  auto r = httpGet(rt.srv.url("/hello"), 10s);
  ASSERT_TRUE(r.ok()) << r.err.message();
  r = httpDo(request("POST", rt.srv.url("/echo"), "x"));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_FALSE(curlLoaded());
  // a request this transport does not serve itself loads it
  r = httpDo(request("GET", rt.srv.url("/from"), "", true));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.body, "final");
  // Also proves that curlLoaded() can see the library; without this the earlier negative check
  // could pass for the wrong reason.
  EXPECT_TRUE(curlLoaded());
}

// [::1] is loopback too; a machine without IPv6 on its loopback has nothing to test here.
TEST_P(Transports, ReachesAServiceOnIpv6Loopback) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  // The socket is listening before the client starts, so a connection waits in the queue even if
  // the server thread has not reached its accept yet.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string head;
  std::thread srv([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;  // a client that never came does not hold the test
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string out = answer("200 OK", "", "six");
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  std::string url = "http://[::1]:" + std::to_string(ntohs(a.sin6_port)) + "/v6";
  auto r = client().send(request("GET", url));
  // The join comes before head is read and fd is closed, because the server thread writes the one
  // and uses the other. It also comes before the ASSERT, which would leave the test with a
  // joinable thread.
  srv.join();
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.body, "six");
  EXPECT_EQ(r.value.effectiveUrl, url);
  // The brackets must stay in the Host header; without them the address's own colons could not be
  // told from the one before the port.
  EXPECT_NE(head.find("Host: [::1]:"), std::string::npos) << head;
}
