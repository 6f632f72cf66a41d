/*
 * Finds out whether a display server accepts connections, from the Wayland and X11 names in the
 * environment. displayAnswers tries Wayland first, then X11; each name is turned into socket
 * addresses that end up in connects, which opens a connection and sends nothing. One deadline is
 * handed down through all of it, host lookup included, so the attempts share the time instead of
 * each having its own.
 */
#include "tavro/platform/display.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto checkWait = std::chrono::milliseconds(1000);

// Never negative, because poll takes a negative timeout as waiting without limit.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connection to addr is taken before the deadline; the socket is closed at once.
bool connects(int family, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, addr, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    // Readiness only says that the attempt has finished; SO_ERROR tells whether it succeeded or
    // was refused.
    ok = ::poll(&p, 1, msLeft(deadline)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

// abstract: the name in Linux's abstract namespace (a leading zero byte) rather than on disk.
bool unixAnswers(const std::string& path, Clock::time_point deadline, bool abstract = false) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t at = abstract ? 1 : 0;
  // sun_path holds 108 bytes on Linux, so a path on disk may have 107 and still keep its
  // terminating zero.
  if (path.empty() || at + path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path + at, path.data(), path.size());
  // In the abstract namespace the length decides the name, so a trailing zero must not be counted;
  // a path on disk includes its own.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  return connects(AF_UNIX, reinterpret_cast<sockaddr*>(&a), len, deadline);
}

// The lookup runs on a thread of its own, so a resolver that does not answer costs no more than
// the time left; the thread ends on its own later, owning all it uses.
std::optional<std::vector<SocketAddress>> lookupBefore(const HostLookup& lookup, const std::string& host, int port,
                                                       Clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<std::vector<SocketAddress>> found;
  };
  auto shared = std::make_shared<Shared>();
  try {
    guardedThread([shared, lookup, host, port] {
      auto found = lookup(host, port);
      std::lock_guard l(shared->mu);
      shared->found = std::move(found);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot be started counts as a lookup without an answer.
    return std::nullopt;
  }
  std::unique_lock l(shared->mu);
  // The predicate catches a result that came before the wait began and ignores spurious wake-ups.
  // After a timeout found is still empty, which differs from a lookup that finished with no
  // addresses.
  shared->done.wait_until(l, deadline, [&] { return shared->found.has_value(); });
  return std::move(shared->found);
}

bool tcpAnswers(const std::string& host, int port, const HostLookup& lookup, Clock::time_point deadline) {
  auto found = lookupBefore(lookup, host, port, deadline);
  if (!found) return false;
  for (const SocketAddress& a : *found)
    if (connects(a.addr.ss_family, reinterpret_cast<const sockaddr*>(&a.addr), a.len, deadline)) return true;
  return false;
}

bool waylandAnswers(const std::string& name, const std::string& runtimeDir, Clock::time_point deadline) {
  if (name.empty()) return false;
  // An absolute name is the socket's path; any other name is looked for in the runtime directory.
  if (name[0] == '/') return unixAnswers(name, deadline);
  return !runtimeDir.empty() && unixAnswers(runtimeDir + "/" + name, deadline);
}

// "[protocol/][host]:display[.screen]", as X clients read it.
bool x11Answers(std::string name, const HostLookup& lookup, Clock::time_point deadline) {
  // A slash ends a protocol only when it comes before the first colon: "tcp/host:0" becomes
  // "host:0".
  if (size_t slash = name.find('/'); slash != std::string::npos && name.find(':') > slash) name.erase(0, slash + 1);
  // The last colon separates the display, so a host that contains colons stays whole.
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = name.substr(0, colon), rest = name.substr(colon + 1);
  std::string number = rest.substr(0, rest.find('.'));
  int64_t n = 0;
  // The limit keeps the port in range, as 6000 + 59535 = 65535. Signs are refused because the
  // number's text also goes into the socket's path.
  if (!parseInt(number, n) || n < 0 || n > 59535 || number[0] == '+' || number[0] == '-') return false;
  if (host.empty() || host == "unix") {
    // ":1.0" asks for /tmp/.X11-unix/X1, first as an abstract name and then on disk, while
    // "host:1" goes to TCP port 6001.
    std::string socket = "/tmp/.X11-unix/X" + number;
    return unixAnswers(socket, deadline, true) || unixAnswers(socket, deadline);
  }
  return tcpAnswers(host, 6000 + static_cast<int>(n), lookup, deadline);
}

}  // namespace

DisplayNames displayNames() { return {getEnv("WAYLAND_DISPLAY"), getEnv("DISPLAY"), getEnv("XDG_RUNTIME_DIR")}; }

std::string describeDisplay(const DisplayNames& names) {
  std::string out;
  if (!names.wayland.empty()) out = "WAYLAND_DISPLAY=" + names.wayland;
  if (!names.x11.empty()) out += (out.empty() ? "" : " ") + std::string("DISPLAY=") + names.x11;
  return out;
}

std::vector<SocketAddress> systemLookup(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::vector<SocketAddress> out;
  // A failed lookup gives an empty list, which tcpAnswers treats as no display.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_addrlen <= sizeof(sockaddr_storage)) {
      SocketAddress a;
      // Copied out, because freeaddrinfo releases the list before the caller sees the result.
      std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
  ::freeaddrinfo(res);
  return out;
}

bool displayAnswers(const DisplayNames& names, const HostLookup& lookup) {
  // one deadline for everything asked: a stale display must not hold up the start for long
  auto deadline = Clock::now() + checkWait;
  return waylandAnswers(names.wayland, names.runtimeDir, deadline) ||
         (!names.x11.empty() && x11Answers(names.x11, lookup, deadline));
}

}  // namespace tavro::platform
