/*
 * Sends one request to a Unix socket and returns the first piece of the answer, with an empty
 * string for any failure.
 */
#include "tavro/platform/local_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tavro::platform {

bool localSocketPathFits(const std::filesystem::path& path) {
  sockaddr_un a;
  // Strictly less leaves room for the terminator: Linux has 108 bytes, so 107 fit.
  return !path.empty() && path.string().size() < sizeof a.sun_path;
}

std::string askLocalSocket(const std::filesystem::path& path, const std::string& request,
                           std::chrono::milliseconds timeout) {
  if (!localSocketPathFits(path)) return "";
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The terminator comes from the memset above.
  std::memcpy(a.sun_path, path.c_str(), path.string().size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd q{s, POLLIN, 0};
    char buf[256];
    // One read of at most 256 bytes; the timeout covers only this wait.
    ssize_t n = ::poll(&q, 1, static_cast<int>(timeout.count())) > 0 ? ::read(s, buf, sizeof buf) : 0;
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

}  // namespace tavro::platform
