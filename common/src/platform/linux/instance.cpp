#include "tavro/platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

namespace {

// The root in its one form: every spelling of the folder names the same lock.
fs::path canonicalRoot(const fs::path& root) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(fs::absolute(root, ec), ec);
  std::string s = (ec ? root : canon).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string rootKey(const fs::path& root) {
  std::string s = canonicalRoot(root).string();
  // FNV-1a is enough to name the lock; the lock itself holds the full path
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

fs::path runtimeDir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (x && *x && fs::is_directory(x)) return fs::path(x) / "tavro-studio";
  return fs::temp_directory_path() / ("tavro-studio-" + std::to_string(::getuid()));
}

bool fillAddr(const fs::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (p.string().size() >= sizeof a.sun_path) return false;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  return true;
}

// The lock file inside the installation: every start finds it, whatever its session, and no
// session cleanup removes it.
fs::path lockInRoot(const fs::path& root) { return canonicalRoot(root) / "runtime" / "launcher.lock"; }

// The socket beside it when its path fits a socket address, else in the user's own folder.
fs::path socketFor(const fs::path& root) {
  fs::path in = canonicalRoot(root) / "runtime" / "launcher.sock";
  sockaddr_un a;
  if (in.string().size() < sizeof a.sun_path) return in;
  return InstanceLock::baseFor(root).string() + ".sock";
}

// An exclusive lock on the file at path, made when missing; -1 with errno set when it cannot.
int lockFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

fs::path InstanceLock::baseFor(const fs::path& root) { return runtimeDir() / ("TavroStudio-" + rootKey(root)); }

InstanceLock::~InstanceLock() {
  stop();
  if (sockFd_ >= 0) {
    ::close(sockFd_);
    ::unlink(sockPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const fs::path& root, Outcome& out) {
  fs::path inRoot = lockInRoot(root);
  ::mkdir(inRoot.parent_path().c_str(), 0755);
  int fd = lockFile(inRoot);
  bool held = fd < 0 && errno == EWOULDBLOCK;
  fs::path sock = socketFor(root);
  if (held) {
    out = Outcome::Secondary;
    return nullptr;
  }
  if (fd < 0) {
    // an installation that cannot hold the file (read-only): the user's own folder holds it
    fs::path dir = runtimeDir();
    ::mkdir(dir.c_str(), 0700);
    struct stat st;
    // a folder that is not ours (or a link) must not hold our lock
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      out = Outcome::Unprotected;
      return nullptr;
    }
    fd = lockFile(baseFor(root).string() + ".lock");
    if (fd < 0) {
      out = errno == EWOULDBLOCK ? Outcome::Secondary : Outcome::Unprotected;
      return nullptr;
    }
    sock = baseFor(root).string() + ".sock";
  }
  std::unique_ptr<InstanceLock> l(new InstanceLock());
  l->lockFd_ = fd;
  l->sockPath_ = sock;
  ::unlink(l->sockPath_.c_str());  // a stale socket of a crashed run; we hold the lock
  sockaddr_un a;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && fillAddr(l->sockPath_, a) && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(s, 8) == 0) {
    l->sockFd_ = s;
  } else if (s >= 0) {
    ::close(s);
  }
  out = Outcome::Primary;
  return l;
}

namespace {

// Connects to the running launcher of root: at its socket in the installation, else at the
// one in the user's own folder (an installation that could not hold the lock); -1 for none.
int connectTo(const fs::path& root) {
  for (const fs::path& p : {socketFor(root), fs::path(InstanceLock::baseFor(root).string() + ".sock")}) {
    sockaddr_un a;
    if (!fillAddr(p, a)) continue;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
  }
  return -1;
}

}  // namespace

bool InstanceLock::sendOpen(const fs::path& root) {
  int s = connectTo(root);
  if (s < 0) return false;
  bool ok = ::write(s, "open\n", 5) == 5;
  ::close(s);
  return ok;
}

bool InstanceLock::ping(const fs::path& root, std::chrono::milliseconds timeout) {
  int s = connectTo(root);
  if (s < 0) return false;
  char buf[8] = {0};
  pollfd q{s, POLLIN, 0};
  bool ok = ::write(s, "ping\n", 5) == 5 && ::poll(&q, 1, static_cast<int>(timeout.count())) > 0 &&
            ::read(s, buf, sizeof buf - 1) >= 4 && std::strncmp(buf, "pong", 4) == 0;
  ::close(s);
  return ok;
}

void InstanceLock::serve(std::function<void()> onOpen) {
  if (sockFd_ < 0 || th_.joinable()) return;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return;
  th_ = guardedThread([this, onOpen = std::move(onOpen)] {
    nameThread("instance");
    while (!stop_.load()) {
      pollfd p[2] = {{sockFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r <= 0 || !(p[0].revents & POLLIN)) continue;
      int c = ::accept4(sockFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // only the same user may talk to us
      ucred cred{};
      socklen_t len = sizeof cred;
      bool same = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
      char buf[16] = {0};
      pollfd q{c, POLLIN, 0};
      ssize_t n = (same && ::poll(&q, 1, 1000) > 0) ? ::read(c, buf, sizeof buf - 1) : 0;
      if (n >= 4 && std::strncmp(buf, "ping", 4) == 0) (void)!::send(c, "pong\n", 5, MSG_NOSIGNAL);
      ::close(c);
      if (n >= 4 && std::strncmp(buf, "open", 4) == 0) onOpen();
    }
  });
}

void InstanceLock::stop() {
  stop_.store(true);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (th_.joinable()) th_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

}  // namespace tavro::platform
