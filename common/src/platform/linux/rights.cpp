#include "tavro/platform/rights.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tavro/files.hpp"

namespace tavro::platform {

Result<Dir> Dir::of(int fd, const std::filesystem::path& path, int err) {
  if (fd < 0) return {{}, osError("open", path, err)};
  Dir d;
  d.fd_ = Descriptor(fd);
  d.path_ = path;
  return {std::move(d), {}};
}

Result<Dir> Dir::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = errno;
  return of(fd, path, err);
}

Result<Dir> Dir::sub(const std::string& name) const {
  int fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  return of(fd, path_ / name, err);
}

Result<Dir> Dir::openAsOwner(const std::filesystem::path& path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  int err = errno;
  // the path itself may be the link the user chose, so it is followed here as by open; a
  // folder whose mode cannot be changed keeps open's reason
  if (fd < 0 && err == EACCES && ::chmod(path.c_str(), 0700) == 0) {
    fd = ::open(path.c_str(), flags);
    err = errno;
  }
  return of(fd, path, err);
}

Result<Dir> Dir::subAsOwner(const std::string& name) const {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(fd_.get(), name.c_str(), flags);
  int err = errno;
  // by name, never through a link: the kernel refuses to change a link's mode
  if (fd < 0 && err == EACCES && ::fchmodat(fd_.get(), name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) {
    fd = ::openat(fd_.get(), name.c_str(), flags);
    err = errno;
  }
  return of(fd, path_ / name, err);
}

Result<Dir> Dir::subMade(const std::string& name, unsigned mode) const {
  if (::mkdirat(fd_.get(), name.c_str(), mode) != 0 && errno != EEXIST) return {{}, osError("mkdir", path_ / name, errno)};
  return sub(name);
}

Error Dir::ownerOnly() const {
  if (::fchmod(fd_.get(), 0700) != 0) return osError("chmod", path_, errno);
  return {};
}

bool Dir::takeOwnership() const { return ::fchown(fd_.get(), ::geteuid(), static_cast<gid_t>(-1)) == 0; }

namespace {

// The mount an entry is on: a bind mount shares its disk's device number, never its mount id.
// The device stands in where the kernel names no mount (before 5.8); the top bit keeps the two
// apart.
uint64_t mountAt(int dirFd, const char* name) {
  struct statx sx {};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH), STATX_MNT_ID, &sx) != 0)
    return 0;
  if (sx.stx_mask & STATX_MNT_ID) return sx.stx_mnt_id;
  return (uint64_t{1} << 63) | makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

}  // namespace

uint64_t Dir::mount() const { return mountAt(fd_.get(), ""); }

uint64_t Dir::mountOf(const std::string& name) const { return mountAt(fd_.get(), name.c_str()); }

Result<std::vector<std::string>> Dir::subdirs() const {
  int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, osError("open", path_, errno)};
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return {{}, osError("open", path_, e)};
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // lstat form: a link to a folder is not a folder here
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) names.push_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr) return {{}, osError("read", path_, readErr)};
  std::sort(names.begin(), names.end());
  return {std::move(names), {}};
}

}  // namespace tavro::platform
