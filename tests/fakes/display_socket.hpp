#pragma once
// A display's socket for tests of the display check: it listens (so the display answers) and
// closes every connection it takes (so no desktop opens on it, as an X server that refuses every
// client). A Unix socket at a path, an X server's local socket in the abstract namespace at a
// number no server of this machine has (X11Path: its socket file in /tmp/.X11-unix instead), or a
// loopback TCP port. Ends with the test.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class DisplaySocket {
 public:
  enum Kind { Path, X11, X11Path, Tcp };
  // path: the socket file for Path; unused otherwise
  explicit DisplaySocket(Kind kind, const std::string& path = "") : kind_(kind) {
    if (kind == Path) listening_ = listenUnix(path, false);
    // an X server makes the shared socket folder when it is the first; so does the fake
    if (kind == X11Path && ::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    if (kind == X11 || kind == X11Path)
      for (int n = 4000 + static_cast<int>(::getpid() % 1000); !listening_ && n < 59000; ++n)
        if (!xNumberTaken(n) && (listening_ = listenUnix(xFile(n), kind == X11))) number_ = n;
    if (kind == Tcp) listening_ = listenTcp();
    if (listening_) closer_ = std::thread([this] { closeEach(); });
  }
  ~DisplaySocket() {
    stop_ = true;
    if (closer_.joinable()) closer_.join();
    if (fd_ >= 0) ::close(fd_);
    if (kind_ == X11Path && listening_) ::unlink(xFile(number_).c_str());
  }
  DisplaySocket(const DisplaySocket&) = delete;
  DisplaySocket& operator=(const DisplaySocket&) = delete;

  bool listening() const { return listening_; }
  // DISPLAY for X11 (":N") and Tcp ("127.0.0.1:N", N = port - 6000)
  std::string display() const { return port_ ? "127.0.0.1:" + std::to_string(port_ - 6000) : ":" + std::to_string(number_); }
  int number() const { return number_; }
  int port() const { return port_; }

 private:
  static std::string xFile(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
  // a number with a socket file or an abstract name of another server (or another test's)
  static bool xNumberTaken(int n) {
    if (::access(xFile(n).c_str(), F_OK) == 0) return true;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = xFile(n);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bool taken = fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0;
    if (fd >= 0) ::close(fd);
    return taken;
  }
  bool listenUnix(const std::string& name, bool abstract) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t at = abstract ? 1 : 0;
    if (fd_ < 0 || at + name.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path + at, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size() + (abstract ? 0 : 1));
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 8) == 0;
  }
  bool listenTcp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) return false;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return port_ > 6000;
  }
  void closeEach() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1)
        if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
    }
  }
  Kind kind_;
  int fd_ = -1, number_ = -1, port_ = 0;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread closer_;
};

// A loopback TCP port whose listener never accepts and whose queue is full, so a new connection
// is neither taken nor refused: its handshake is dropped, as a host behind a firewall does.
class StuckListener {
 public:
  StuckListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // fill the queue; each filler's handshake completes before the next is begun
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      pollfd p{c, POLLOUT, 0};
      ::poll(&p, 1, 200);
      fillers_.push_back(c);
    }
  }
  ~StuckListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace fakes
