#include "tavro/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::platform {

FileLock::~FileLock() { ::close(fd_); }

std::unique_ptr<FileLock> FileLock::tryTake(const std::filesystem::path& p, bool create, Outcome& out) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(p.c_str(), flags, 0600);
  if (fd < 0) {
    out = errno == ENOENT ? Outcome::Missing : Outcome::Failed;
    return nullptr;
  }
  // flock, not fcntl locks: those belong to the process, so a second take in it would not see the first
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    out = errno == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    ::close(fd);
    return nullptr;
  }
  out = Outcome::Taken;
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

}  // namespace tavro::platform
