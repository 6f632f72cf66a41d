/*
 * Wraps Linux file calls in two groups: methods on an open descriptor, and functions that work on
 * paths. File::open yields a File that keeps its path beside the descriptor, so that later
 * failures can name it. Most failures come back as an osError built from errno, while the size and
 * facts queries answer with -1 or default facts instead. The one piece of shared state is the
 * after-sync hook, which both sync methods run once the kernel reports success.
 */
#include "tavro/platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>

#include "tavro/files.hpp"

namespace tavro::platform {

// The field is set to -1 before the call, so a second close returns 0 and cannot hit a number the
// kernel has since reused. Linux frees the descriptor even when close fails, hence no retry on
// EINTR.
int Descriptor::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<File> File::open(const fs::path& p, unsigned flags, unsigned mode) {
  int f = O_CLOEXEC;
  if ((flags & Read) && (flags & Write)) f |= O_RDWR;
  else if (flags & Write) f |= O_WRONLY;
  else f |= O_RDONLY;
  if (flags & Create) f |= O_CREAT;
  if (flags & Truncate) f |= O_TRUNC;
  if (flags & Append) f |= O_APPEND;
  if (flags & Exclusive) f |= O_EXCL;
  if (flags & NoFollow) f |= O_NOFOLLOW;
  File out;
  // The mode matters only when the call creates the file, and the umask still narrows it.
  out.fd_ = Descriptor(::open(p.c_str(), f, mode));
  if (!out.fd_.valid()) return {{}, osError("open", p, errno)};
  out.path_ = p;
  return {std::move(out), {}};
}

// A negative offset writes at the file position; any other leaves that position alone. Short
// writes are continued: if 4 of 10 bytes land at offset 100, the next round writes 6 at 104. After
// an error, the part already written stays.
Error File::write(std::string_view data, int64_t offset) const {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = offset < 0 ? ::write(fd_.get(), p, n) : ::pwrite(fd_.get(), p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return osError("write", path_, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (offset >= 0) offset += w;
  }
  return {};
}

// May return fewer bytes than asked; 0 for a nonzero n means end of file.
Result<size_t> File::read(char* buf, size_t n) const {
  for (;;) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) return {static_cast<size_t>(r), {}};
    if (errno != EINTR) return {0, osError("read", path_, errno)};
  }
}

Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    ssize_t r = ::pread(fd_.get(), buf, n, offset);
    if (r >= 0) return {static_cast<size_t>(r), {}};
    if (errno != EINTR) return {0, osError("read", path_, errno)};
  }
}

// Atomic, so the hook can be set while other threads sync; it runs on the syncing thread.
static std::atomic<void (*)(const fs::path&)> afterSync{nullptr};
void setAfterSyncHook(void (*hook)(const fs::path&)) { afterSync.store(hook); }

Error File::sync() const {
  if (::fsync(fd_.get()) != 0) return osError("sync", path_, errno);
  if (auto hook = afterSync.load()) hook(path_);
  return {};
}

// Leaves out metadata that reading the data back does not need, such as timestamps; a changed size
// is still flushed.
Error File::syncData() const {
  if (::fdatasync(fd_.get()) != 0) return osError("sync", path_, errno);
  if (auto hook = afterSync.load()) hook(path_);
  return {};
}

Error File::resize(int64_t size) const {
  return ::ftruncate(fd_.get(), size) == 0 ? Error{} : osError("truncate", path_, errno);
}

int64_t File::size() const {
  struct stat st{};
  return ::fstat(fd_.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Only starts the write-out and makes nothing durable, so its result can be dropped; a length of 0
// reaches to the end of the file.
void File::startWriteBack(int64_t from, int64_t length) const {
  (void)::sync_file_range(fd_.get(), from, length, SYNC_FILE_RANGE_WRITE);
}

Error File::close() {
  int e = fd_.close();
  return e == 0 ? Error{} : osError("close", path_, e);
}

Result<EntryInfo> entryAt(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    // A missing entry is not an error: it comes back as a default EntryInfo.
    if (errno == ENOENT) return {};
    return {{}, osError("lstat", p, errno)};
  }
  EntryInfo e;
  e.type = S_ISREG(st.st_mode) ? EntryType::File
           : S_ISDIR(st.st_mode) ? EntryType::Folder
           : S_ISLNK(st.st_mode) ? EntryType::Link
                                 : EntryType::Other;
  e.size = static_cast<int64_t>(st.st_size);
  e.ownerExecutes = (st.st_mode & S_IXUSR) != 0;
  e.owner = static_cast<unsigned>(st.st_uid);
  return {e, {}};
}

namespace {

EntryType typeOf(mode_t m) {
  return S_ISREG(m) ? EntryType::File : S_ISDIR(m) ? EntryType::Folder : S_ISLNK(m) ? EntryType::Link : EntryType::Other;
}

EntryFacts factsOf(const struct stat& st) {
  EntryFacts f;
  f.type = typeOf(st.st_mode);
  f.dev = static_cast<uint64_t>(st.st_dev);
  f.ino = static_cast<uint64_t>(st.st_ino);
  f.size = static_cast<int64_t>(st.st_size);
  f.changedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  f.statusNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return f;
}

}  // namespace

// Follows links, unlike entryAt, so a link yields its target's facts.
EntryFacts factsAt(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return factsOf(st);
}

Result<std::vector<FolderEntry>> listFolder(const fs::path& dir,
                                            const std::function<bool(const std::string&, EntryType)>& wantFacts) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, osError("opendir", dir, errno)};
  std::vector<FolderEntry> out;
  // Belongs to the DIR and is closed by closedir. Lookups relative to it stay in the opened folder
  // even if its path is renamed meanwhile.
  int fd = ::dirfd(d);
  for (;;) {
    errno = 0;  // readdir tells its end from a failed read only through errno
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        // Saved first because closedir may overwrite errno.
        int err = errno;
        ::closedir(d);
        return {{}, osError("readdir", dir, err)};  // a part of a folder is no listing of it
      }
      break;
    }
    FolderEntry f;
    f.name = e->d_name;
    if (f.name == "." || f.name == "..") continue;
    struct stat st {};
    switch (e->d_type) {
      case DT_REG: f.type = EntryType::File; break;
      case DT_DIR: f.type = EntryType::Folder; break;
      case DT_LNK: f.type = EntryType::Link; break;
      // Some file systems leave d_type unfilled, so the entry itself is asked.
      case DT_UNKNOWN:
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) f.type = typeOf(st.st_mode);
        break;
      default: break;
    }
    // Flags of 0 follow links: a link keeps type Link while its facts describe the target, and a
    // dangling one gets none.
    if (wantFacts && wantFacts(f.name, f.type) && ::fstatat(fd, e->d_name, &st, 0) == 0) {
      f.hasFacts = true;
      f.facts = factsOf(st);
    }
    out.push_back(std::move(f));
  }
  ::closedir(d);
  return {std::move(out), {}};
}

int64_t fileSize(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::unique_ptr<std::streambuf> openReadBuffer(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary, 1 << 16);  // owns fd
}

Error renameEntry(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? Error{} : osError("rename", from, errno);
}

// Exchanges two entries atomically where the file system can. If only the first exists, a plain
// rename does. Otherwise three renames go through a spare name: with "a" and "b", b becomes a.old,
// a becomes b, a.old becomes a. Between the first two, "b" does not exist.
Error swapEntries(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  int err = errno;
  if (err == ENOENT && pathExists(from) && !pathExists(to)) return renameEntry(from, to);
  if (err != EINVAL && err != ENOSYS) return osError("rename", from, err);
  // a file system without exchange
  fs::path aside = from;
  aside += ".old";
  std::error_code ec;
  // A leftover folder with content would make the next rename fail.
  fs::remove_all(aside, ec);
  if (Error e = renameEntry(to, aside)) return e;
  if (Error e = renameEntry(from, to)) {
    (void)renameEntry(aside, to);
    return e;
  }
  return renameEntry(aside, from);
}

Error removeEntry(const fs::path& p) { return ::unlink(p.c_str()) == 0 ? Error{} : osError("unlink", p, errno); }

Error makeFolder(const fs::path& p, unsigned mode) {
  // An existing entry counts as success, so the call can be repeated; missing parents are not
  // created.
  return ::mkdir(p.c_str(), mode) == 0 || errno == EEXIST ? Error{} : osError("mkdir", p, errno);
}

Error makeHardLink(const fs::path& existing, const fs::path& at) {
  return ::link(existing.c_str(), at.c_str()) == 0 ? Error{} : osError("link", at, errno);
}

// The target is stored as given, unchecked; a relative one resolves from the folder holding the
// link.
Error makeSymlink(const std::string& target, const fs::path& at) {
  return ::symlink(target.c_str(), at.c_str()) == 0 ? Error{} : osError("symlink", at, errno);
}

Error resizeFile(const fs::path& p, int64_t size) {
  return ::truncate(p.c_str(), size) == 0 ? Error{} : osError("truncate", p, errno);
}

void writeStderr(std::string_view text) {
  ssize_t n = ::write(2, text.data(), text.size());
  (void)n;
}

// Switches the calling thread alone, so the object must be destroyed on the same thread, nested
// ones in reverse order. Without the locale, nothing changes.
Utf8Names::Utf8Names() {
  locale_t own = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!own) return;
  own_ = own;
  prev_ = uselocale(own);
}

Utf8Names::~Utf8Names() {
  if (!own_) return;
  // The previous locale goes back first, since freeing one still in use is undefined.
  uselocale(static_cast<locale_t>(prev_));
  freelocale(static_cast<locale_t>(own_));
}

}  // namespace tavro::platform
