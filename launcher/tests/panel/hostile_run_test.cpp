// A seeded, bounded run of hostile requests against the panel with the fake chat server behind it,
// from this machine and from a device on the network: whatever they are, the panel goes on answering.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <random>
#include <thread>

#include "support/panelrig.hpp"

using namespace paneltest;
using namespace tavro;

namespace {

constexpr std::uint64_t kSeed = 0x7a7e0069;
constexpr int kThreads = 12, kPerThread = 250;  // 3000 requests

// One request's bytes over a fresh connection from `from`, the sending side then closed, and what
// came back within `wait` (at most 64 KiB of it).
std::string exchange(int port, const char* from, const std::string& bytes, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(static_cast<unsigned short>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);  // every body is cut short where the bytes end
    auto end = std::chrono::steady_clock::now() + wait;
    while (got.size() < (64u << 10)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[8192];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

class Hostile {
 public:
  Hostile(std::uint64_t seed, int port) : rng_(seed), port_(port) {}

  // Each part of a request is hostile now and then and plain otherwise, so most of them get past
  // the parser and reach the gates, the routes, the sign-in hold and the chat server.
  std::string request() {
    bool signIn = chance(0.2);
    std::string method = signIn ? "POST" : chance(0.7) ? pick(kMethods) : pick(kOddMethods);
    std::string h = method + " " + (signIn ? "/api/v1/auths/signin" : target()) + " HTTP/1." +
                    (chance(0.1) ? "0" : "1") + "\r\n";
    if (chance(0.9)) h += "Host: " + (chance(0.85) ? hosts()[0] : pick(hosts())) + "\r\n";
    if (chance(0.03)) h += "Host: evil.example\r\n";
    for (int n = num(0, 3); n > 0; --n) h += "Cookie: " + cookie() + "\r\n";
    if (chance(0.6)) h += "Authorization: " + pick(kSchemes) + pick(tokens()) + "\r\n";
    if (chance(0.3)) h += "Expect: 100-continue\r\n";
    if (chance(0.15)) h += "Origin: " + pick(std::vector<std::string>{"http://evil.example", "null", base()}) + "\r\n";
    if (chance(0.1)) h += "Connection: " + pick(kConnection) + "\r\n";
    if (chance(0.5)) h += "Content-Type: application/json\r\n";
    std::string body = signIn || chance(0.5) ? signInBody() : std::string(num(0, 40), 'x');
    if (chance(0.2)) {
      // a chunked body whose size line says more (or less) than any body could be, cut short
      h += "Transfer-Encoding: chunked\r\n";
      if (chance(0.1)) h += "Content-Length: " + pick(kLengths) + "\r\n";
      return h + "\r\n" + pick(kChunkSizes) + "\r\n" + body;
    }
    if (chance(0.8))
      h += "Content-Length: " + (chance(0.3) ? std::to_string(body.size()) : chance(0.7) ? pick(kLengths) : pick(kOddLengths)) + "\r\n";
    if (chance(0.03)) h += "Content-Length: " + pick(kLengths) + "\r\n";
    return h + "\r\n" + body;
  }

 private:
  inline static const std::vector<std::string> kMethods{"GET", "GET", "HEAD", "POST", "POST", "POST", "PUT", "DELETE",
                                                        "OPTIONS", "PATCH"};
  inline static const std::vector<std::string> kOddMethods{"TRACE", "CONNECT", "PROPFIND", "BREW", "get", "G\x01T"};
  inline static const std::vector<std::string> kPaths{
      "/_tavro/api/state", "/_tavro/api/action", "/_tavro/api/settings", "/_tavro/api/queue", "/_tavro/api/models",
      "/_tavro/api/prompt", "/_tavro/api/printers", "/_tavro/", "/_tavro/login", "/api/v1/auths/signin",
      "/api/v1/auths/signin", "/api/v1/auths/signout", "/api/v1/auths/", "/api/config", "/api/ping", "/",
      "/api/v1/chats/new", "/ws/socket.io/?EIO=4&transport=polling"};
  inline static const std::vector<std::string> kLengths{
      "0", "1", "30", "65536", "65537", "1048577", "2147483648", "4294967296", "68719476736",
      "4611686018427387904", "9223372036854775807", "9223372036854775808", "18446744073709551615"};
  inline static const std::vector<std::string> kOddLengths{"18446744073709551616", "-1", "+30", "30, 30", "0x10",
                                                           "1e9", ""};
  inline static const std::vector<std::string> kChunkSizes{
      "ffffffffffffffff", "FFFFFFFFFFFFFFFFFFFF", "7fffffffffffffff", "10000000000000000", "-1", "-ffff", "4000000000",
      "fffffffff", "0", "5", "5;ext=\"x\"", "", "zz"};
  inline static const std::vector<std::string> kSchemes{"Bearer ", "bearer ", "Basic ", "Digest ", "Negotiate ",
                                                        "Token ", "", "Bearer  ", "Bearer\t"};
  inline static const std::vector<std::string> kConnection{"close", "keep-alive", "Upgrade", "x, y, cookie",
                                                           "authorization, host, content-length"};

  std::vector<std::string> hosts() const {
    return {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_), "",
            "127.0.0.1:" + std::to_string(port_) + ", evil.example", "[::1]:" + std::to_string(port_), "evil.example"};
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> tokens() {
    return {"", "fake-admin-token", "fake-user-token", "fake-failing-token", "\"fake-admin-token\"", "token\\",
            "a%00b", std::string(7000, 'T'), "e30.e30.", "eyJhbGciOiJIUzI1NiJ9.eyJpZCI6InUifQ.c2ln", "\xff\xfe",
            "tok,en", "tok;en=1", randomToken()};
  }
  std::string randomToken() {
    std::string t;
    for (int n = num(1, 80); n > 0; --n) t += static_cast<char>(num(0x21, 0x7e));
    return t;
  }
  std::string target() {
    std::string p = pick(kPaths);
    switch (num(0, 19)) {
      case 0: return "*";
      case 1: return base() + p;
      case 2: return "http://evil.example" + p;
      case 3: return p + "#frag";
      case 4: return p + "%00";
      case 5: return p + "/" + std::string(7 * 1024, 'a');
      case 6: return "/" + p;
      case 7: return "/." + p;
      case 8: return "/%2e%2e" + p;
      case 9: return p + "?" + std::string(7 * 1024, '%');
      default: return p;
    }
  }
  std::string cookie() {
    switch (num(0, 10)) {
      case 0: return "token=\"fake-admin-token\"";
      case 1: return "token=\"\\146\\141\\153\\145\"";  // octal escapes
      case 2: return "token=fake-user-token\\";         // a backslash last
      case 3: return std::string("token=a\0b", 9);
      case 4: return std::string(static_cast<size_t>(num(1000, 20000)), ';');
      case 5: {
        std::string many;  // the rebuilt header would grow past what a field may hold
        for (int i = 0; i < 22000; ++i) many += "a;";
        return many;
      }
      case 6: return "token=a; token=b";
      case 7: return "tavro_key=x; token=fake-user-token";
      case 8: return "=; ==; \"; a=\"";
      case 9: return "token=" + randomToken();
      default: return "theme=dark";
    }
  }
  std::string signInBody() {
    switch (num(0, 4)) {
      case 0: return R"({"email":"admin@localhost","password":"wrong"})";
      case 1: return R"({"email":"u)" + std::to_string(num(0, 99)) + R"(@x.y","password":"p"})";
      case 2: return R"({"email":1})";
      case 3: return "[[[[[[[[[[";
      default: return R"({"email":"a@b.c")";  // cut short
    }
  }
  std::string pick(const std::vector<std::string>& v) { return v[static_cast<size_t>(num(0, int(v.size()) - 1))]; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int num(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937_64 rng_;
  int port_;
};

bool statusLine(const std::string& answer) {
  return answer.size() >= 12 && answer.rfind("HTTP/1.", 0) == 0 && std::isdigit(static_cast<unsigned char>(answer[9]));
}

}  // namespace

// Every method, every form of target, declared lengths up to 2^64-1, chunk sizes no body has, hostile
// cookies and credentials, 100-continue; half from this machine, half from a device on the network
// (127.0.0.2, through the panel's seam), sign-ins going the whole way to the chat server. Whatever
// arrives, what comes back is an HTTP answer or nothing, and afterwards both callers are answered.
TEST(PanelServer, ARunOfHostileRequestsLeavesThePanelAnswering) {
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [](PanelEnv& e) {
    e.localPeer = [](const std::string& remote) { return isLoopback(remote) && remote.rfind("127.0.0.2:", 0) != 0; };
    e.headerTimeout = 1s;
    e.bodyStall = 1s;
  });
  ASSERT_TRUE(rig.listening);
  rig.app->chatSealed = true;  // the built-in administrator password opens nothing: sign-ins go to the chat
  std::atomic<int> answered{0}, nonHttp{0};
  std::mutex mu;
  std::string firstOdd;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Hostile gen(kSeed + static_cast<std::uint64_t>(t), rig.port);
      for (int i = 0; i < kPerThread; ++i) {
        std::string req = gen.request();
        std::string got = exchange(rig.port, (t + i) % 2 ? "127.0.0.2" : "127.0.0.1", req, 3s);
        if (got.empty()) continue;
        if (statusLine(got)) {
          ++answered;
        } else if (++nonHttp == 1) {
          std::lock_guard l(mu);
          firstOdd = req.substr(0, 300) + "\n-> " + got.substr(0, 200);
        }
      }
    });
  for (auto& th : threads) th.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(nonHttp.load(), 0) << firstOdd;
  // most of them are whole requests, each of which has an answer: a run that reached nothing proves nothing
  EXPECT_GT(answered.load(), kThreads * kPerThread / 2) << "seed " << kSeed;
  EXPECT_LT(took, 60s);
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state").status, 200);
  const std::string plain = "GET /_tavro/api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) + "\r\n\r\n";
  // the device's places come back as the panel ends what its connections left (a drain, a time-out)
  std::string far;
  EXPECT_TRUE(testutil::waitFor([&] { return (far = exchange(rig.port, "127.0.0.2", plain, 5s)).rfind("HTTP/1.1 200", 0) == 0; }, 10s))
      << "the device is not answered: " << far;
}
