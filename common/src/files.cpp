#include "tavro/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tavro/fmt.hpp"

namespace tavro {

const Error& errNotExist() {
  static const Error e = Error::sentinel("file does not exist");
  return e;
}

const Error& errNoSpace() {
  static const Error e = Error::sentinel("no space left");
  return e;
}

Error osError(const std::string& op, const fs::path& p, int errnum) {
  std::string msg = op + " " + p.string() + ": " + std::strerror(errnum);
  if (errnum == ENOENT) return Error::wrapped(msg, errNotExist());
  if (errnum == ENOSPC || errnum == EDQUOT || errnum == EFBIG) return Error::wrapped(msg, errNoSpace());
  return Error::make(msg);
}

Error swapInto(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  int err = errno;
  if (err == ENOENT && pathExists(from) && !pathExists(to)) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return osError("rename", from, errno);
  }
  if (err != EINVAL && err != ENOSYS) return osError("rename", from, err);
  // a file system without exchange: the old entry steps aside for the moment between two renames
  fs::path aside = from;
  aside += ".old";
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (::rename(to.c_str(), aside.c_str()) != 0) return osError("rename", to, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    (void)::rename(aside.c_str(), to.c_str());
    return osError("rename", from, e);
  }
  if (::rename(aside.c_str(), from.c_str()) != 0) return osError("rename", aside, errno);
  return {};
}

bool pathExists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

InFile::InFile(const fs::path& p) : std::istream(nullptr) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    setstate(std::ios::failbit);
    errno = e;
    return;
  }
  buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary, 1 << 16);  // owns fd
  rdbuf(buf_.get());
}

InFile::~InFile() = default;

Result<int64_t> appendFile(const fs::path& p, std::string_view data, unsigned mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return {0, osError("open", p, errno)};
  bool whole = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  int e = errno;
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  if (!whole) return {0, osError("write", p, e)};
  if (size < 0) return {0, Error::make("write " + p.string())};
  return {static_cast<int64_t>(size), {}};
}

Result<std::string> readFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, osError("open", p, errno)};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, osError("read", p, e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

static Error writeAll(int fd, std::string_view data, const fs::path& p) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", p, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Error copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return osError("open", from, errno);
  struct stat st {};
  ::fstat(in, &st);
  unsigned mode = 0644 | (static_cast<unsigned>(st.st_mode) & 0111);
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    ::close(in);
    return osError("unlink", to, e);
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return osError("open", to, e);
  }
  ::fchmod(out, mode);  // the umask does not take the executable bits away
  Error err;
  char buf[1 << 16];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = osError("read", from, errno);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n && !err;) {
      ssize_t w = ::write(out, buf + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = osError("write", to, errno);
      else at += w;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = osError("close", to, errno);
  return err;
}

Error writeDurable(const fs::path& p, std::string_view data, unsigned mode) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return osError("unlink", p, errno);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", p, errno);
  ::fchmod(fd, mode);
  Error err;
  for (size_t at = 0; at < data.size() && !err;) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = osError("write", p, errno);
    else at += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = osError("fsync", p, errno);
  if (::close(fd) != 0 && !err) err = osError("close", p, errno);
  struct stat st {};
  if (!err && (::lstat(p.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != data.size()))
    err = Error::make(p.string() + ": " + std::to_string(st.st_size) + " bytes written of " + std::to_string(data.size()));
  return err;
}

Error linkOrCopy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  if (errno == EEXIST || errno == ENOENT) return osError("link", to, errno);
  return copyFile(from, to);
}

HeldFile::HeldFile(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error HeldFile::copyTo(const fs::path& to) const {
  if (fd_ < 0) return Error::make("no file held");
  return copyFile("/proc/self/fd/" + std::to_string(fd_), to);
}

Error writeFile(const fs::path& p, std::string_view data, unsigned mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return osError("open", p, errno);
  Error err = writeAll(fd, data, p);
  if (::close(fd) != 0 && !err) err = osError("close", p, errno);
  return err;
}

static std::atomic<void (*)(const fs::path&)> beforeRename{nullptr};
void setBeforeRenameHook(void (*hook)(const fs::path&)) { beforeRename.store(hook); }

Error writeViaTemp(const fs::path& p, const fs::path& tmp, std::string_view data, unsigned mode) {
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return osError("open", tmp, errno);
  Error err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = osError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = osError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (auto hook = beforeRename.load()) hook(tmp);
  if (::rename(tmp.c_str(), p.c_str()) != 0) return osError("rename", tmp, errno);
  return {};
}

Error writeAtomic(const fs::path& p, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> seq{0};
  fs::path tmp = p;
  tmp += format(".tmp.%d.%d", static_cast<int>(::getpid()), seq.fetch_add(1));
  return writeViaTemp(p, tmp, data, mode);
}

FileStamp fileStamp(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  auto n = fs::file_size(p, ec);
  return ec ? FileStamp{} : FileStamp{t, n};
}

}  // namespace tavro
