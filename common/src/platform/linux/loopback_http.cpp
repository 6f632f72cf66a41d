// Plain HTTP/1.1 to a service on this machine over a socket of our own, so that the
// health checks and API calls of an idle launcher never load libcurl. It answers
// as the libcurl client does: the same headers sent (Host, Accept, the form type
// for a body without one), the same header rules, and curl's texts for failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "../../http_lines.hpp"
#include "tavro/http.hpp"
#include "tavro/strings.hpp"

namespace tavro::httpdetail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Target {
  bool v6 = false;
  int port = 80;
  std::string hostPort;  // as the url gave it, for Host and the effective url
  std::string path;      // with the query
  std::string fragment;  // never sent, kept in the effective url as curl keeps it
};

// Only what this client can answer exactly as curl would: anything else (a name,
// user info, odd bytes) goes to curl.
std::optional<Target> loopbackTarget(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() <= scheme.size()) return std::nullopt;
  if (!equalsNoCase(std::string_view(url).substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  Target t;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    t.fragment = rest.substr(hash);
    rest.resize(hash);
  }
  size_t end = rest.find_first_of("/?");
  t.hostPort = rest.substr(0, end);
  t.path = end == std::string::npos ? "/" : rest.substr(end);
  if (t.path[0] == '?') t.path = "/" + t.path;
  for (unsigned char c : t.path + t.fragment)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  std::string host = t.hostPort, port;
  if (host.rfind("[::1]", 0) == 0) {
    t.v6 = true;
    port = host.substr(5);
    host = "[::1]";
  } else if (host.rfind("127.0.0.1", 0) == 0) {
    port = host.substr(9);
    host = "127.0.0.1";
  } else {
    return std::nullopt;
  }
  if (!port.empty()) {
    if (port[0] != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
    if (!std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    t.port = std::stoi(port.substr(1));
    if (t.port < 1 || t.port > 65535) return std::nullopt;
  }
  return t;
}

bool sameName(std::string_view a, std::string_view b) { return equalsNoCase(a, b); }

// curl's own headers, each replaced by a caller's header of that name; a
// caller's header without a value only removes one of curl's.
std::string requestHead(const HttpRequest& req, const Target& t, bool withBody) {
  std::vector<std::pair<std::string, std::string>> own = {{"Host", t.hostPort}, {"Accept", "*/*"}};
  if (withBody) own.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::string head = req.method + " " + t.path + " HTTP/1.1\r\n";
  for (auto& [name, value] : own) {
    bool given = std::any_of(req.headers.begin(), req.headers.end(), [&](auto& h) { return sameName(h.first, name); });
    if (!given) head += name + ": " + value + "\r\n";
  }
  for (auto& [name, value] : req.headers)
    if (!value.empty()) head += name + ": " + value + "\r\n";
  if (withBody) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  return head + "\r\n";
}

// curl's texts (curl_easy_strerror) for the failures this client can meet
constexpr const char* kConnect = "Couldn't connect to server";
constexpr const char* kTimeout = "Timeout was reached";
constexpr const char* kPartial = "Transferred a partial file";
constexpr const char* kNothing = "Server returned nothing (no headers, no data)";
constexpr const char* kRecv = "Failure when receiving data from the peer";
constexpr const char* kSend = "Failed sending data to the peer";
constexpr const char* kWeird = "Weird server reply";
constexpr size_t kMaxHead = 256 * 1024;

class Exchange {
 public:
  Exchange(const HttpRequest& req) : req_(req), start_(Clock::now()), lastByte_(start_) {}
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result<HttpResponse> run(const Target& t);

 private:
  enum class Wait { Ready, Stopped, Failed };

  Result<HttpResponse> fail(const char* why) {
    Error e = Error::make(req_.method + " " + req_.url + ": " + why);
    return {std::move(resp_), why == kTimeout ? withKind(e, errTimedOut()) : e};
  }

  // Waits until the socket is ready for events, asking keepGoing before each wait
  // and at least once a second, as curl's progress callback is.
  Wait wait(short events, const char*& why) {
    for (;;) {
      if (req_.keepGoing && !req_.keepGoing()) return Wait::Stopped;
      auto now = Clock::now();
      auto slice = std::chrono::milliseconds(1000);
      if (req_.timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start_ + req_.timeout - now);
        if (left <= 0ms) return why = kTimeout, Wait::Failed;
        slice = std::min(slice, left);
      }
      if (req_.idleLimit.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastByte_ + req_.idleLimit - now);
        if (left <= 0ms) return why = kTimeout, Wait::Failed;
        slice = std::min(slice, left);
      }
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(slice.count(), 1)));
      if (n < 0 && errno != EINTR) return why = kRecv, Wait::Failed;
      if (n > 0) return Wait::Ready;
    }
  }

  // Reads more of the answer into in_; 0 at the end of the stream.
  Wait readMore(size_t& got, const char*& why) {
    for (;;) {
      Wait w = wait(POLLIN, why);
      if (w != Wait::Ready) return w;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return why = kRecv, Wait::Failed;
      got = static_cast<size_t>(n);
      in_.append(buf, got);
      if (n > 0) lastByte_ = Clock::now();
      return Wait::Ready;
    }
  }

  // Hands a piece of the body on; false when onData asked to stop or the kept body passed its limit.
  bool deliver(std::string_view piece) {
    if (piece.empty()) return true;
    if (req_.onData) return req_.onData(piece);
    if (resp_.body.size() + piece.size() > req_.maxBody) {
      tooLarge_ = req_.maxBody;
      return false;
    }
    resp_.body.append(piece);
    return true;
  }

  // A head, a chunk's size line or a trailer is a few bytes: past kMaxHead unended, it is no answer.
  bool unendedPastLimit() {
    if (in_.size() <= kMaxHead) return false;
    tooLarge_ = kMaxHead;
    return true;
  }

  const HttpRequest& req_;
  Clock::time_point start_, lastByte_;
  int fd_ = -1;
  std::string in_;  // read and not yet taken
  HttpResponse resp_;
  size_t tooLarge_ = 0;  // the limit an answer passed, else 0
};

Result<HttpResponse> Exchange::run(const Target& t) {
  resp_.effectiveUrl = "http://" + t.hostPort + t.path + t.fragment;
  const char* why = nullptr;
  auto stopped = [&] {
    if (tooLarge_) {
      resp_.body.clear();
      return Result<HttpResponse>{std::move(resp_), answerTooLarge(req_, tooLarge_)};
    }
    return Result<HttpResponse>{std::move(resp_), {}};
  };

  fd_ = ::socket(t.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return fail(kConnect);
  int rc;
  if (t.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(t.port));
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(t.port));
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 && errno != EINPROGRESS) return fail(kConnect);
  if (rc != 0) {
    Wait w = wait(POLLOUT, why);
    if (w == Wait::Stopped) return stopped();
    if (w == Wait::Failed) return fail(why == kTimeout ? kTimeout : kConnect);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return fail(kConnect);
  }

  bool withBody = req_.method != "GET" && req_.method != "HEAD";
  std::string out = requestHead(req_, t, withBody);
  if (withBody) out += req_.body;
  for (size_t sent = 0; sent < out.size();) {
    Wait w = wait(POLLOUT, why);
    if (w == Wait::Stopped) return stopped();
    if (w == Wait::Failed) return fail(why == kTimeout ? kTimeout : kSend);
    ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return fail(kSend);
    if (n > 0) sent += static_cast<size_t>(n);
  }

  // the head of the final answer: interim 1xx answers are read past
  bool anything = false;
  for (;;) {
    size_t end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = in_.substr(0, end + 2);
      in_.erase(0, end + 4);
      if (head.rfind("HTTP/", 0) != 0) return fail(kWeird);
      size_t sp = head.find(' ');
      if (sp == std::string::npos || sp + 4 > head.size() || !std::isdigit(static_cast<unsigned char>(head[sp + 1])))
        return fail(kWeird);
      resp_.status = std::stol(head.substr(sp + 1, 3));
      std::string last;
      for (size_t at = 0; at < head.size();) {
        size_t eol = head.find("\r\n", at);
        httpdetail::takeHeaderLine(resp_.headers, last, std::string_view(head).substr(at, eol - at));
        at = eol + 2;
      }
      if (resp_.status >= 200 || resp_.status < 100) break;
      continue;
    }
    // a head that never ends is cut where curl would give up on it
    if (unendedPastLimit()) return stopped();
    size_t got = 0;
    Wait w = readMore(got, why);
    if (w == Wait::Stopped) return stopped();
    if (w == Wait::Failed) return fail(why);
    if (got == 0) return fail(anything ? kRecv : kNothing);
    anything = true;
  }

  // the body: none for HEAD, 204 and 304; chunked; by length; or up to the end
  if (req_.method == "HEAD" || resp_.status == 204 || resp_.status == 304) return stopped();
  auto te = resp_.headers.find("transfer-encoding");
  bool chunked = te != resp_.headers.end() && te->second.find("chunked") != std::string::npos;
  auto cl = resp_.headers.find("content-length");
  long long want = -1;
  if (!chunked && cl != resp_.headers.end()) {
    // a length of any number of digits must not throw: past what a 64-bit count holds it is no answer
    int64_t length = sizeHeader(cl->second);
    if (length < 0) return fail(kWeird);
    want = length;
  }
  long long chunkLeft = 0;  // of the chunk being read
  bool inChunk = false;
  for (;;) {
    if (chunked) {
      for (;;) {
        if (inChunk) {
          size_t take = static_cast<size_t>(std::min<long long>(chunkLeft, static_cast<long long>(in_.size())));
          if (!deliver(std::string_view(in_).substr(0, take))) return stopped();
          in_.erase(0, take);
          chunkLeft -= static_cast<long long>(take);
          if (chunkLeft > 0) break;
          if (in_.size() < 2) break;
          if (in_.compare(0, 2, "\r\n") != 0) return fail(kWeird);
          in_.erase(0, 2);
          inChunk = false;
        }
        size_t eol = in_.find("\r\n");
        if (eol == std::string::npos) {
          if (unendedPastLimit()) return stopped();
          break;
        }
        std::string line = in_.substr(0, eol);
        char* tail = nullptr;
        errno = 0;
        long long size = std::strtoll(line.c_str(), &tail, 16);
        if (tail == line.c_str() || errno != 0 || size < 0) return fail(kWeird);
        if (size == 0) {
          if (in_.find("\r\n\r\n", eol) != std::string::npos) return stopped();  // after the trailer
          if (unendedPastLimit()) return stopped();
          break;
        }
        in_.erase(0, eol + 2);
        chunkLeft = size;
        inChunk = true;
      }
    } else {
      size_t take = want < 0 ? in_.size()
                             : static_cast<size_t>(std::min<long long>(want, static_cast<long long>(in_.size())));
      if (!deliver(std::string_view(in_).substr(0, take))) return stopped();
      in_.erase(0, take);
      if (want >= 0) {
        want -= static_cast<long long>(take);
        if (want == 0) return stopped();
      }
    }
    size_t got = 0;
    Wait w = readMore(got, why);
    if (w == Wait::Stopped) return stopped();
    if (w == Wait::Failed) return fail(why);
    if (got == 0) return want < 0 && !chunked ? stopped() : fail(kPartial);
  }
}

}  // namespace

std::optional<Result<HttpResponse>> loopbackSend(const HttpRequest& req) {
  if (req.followRedirects) return std::nullopt;
  auto t = loopbackTarget(req.url);
  if (!t) return std::nullopt;
  Exchange x(req);
  return x.run(*t);
}

}  // namespace tavro::httpdetail
