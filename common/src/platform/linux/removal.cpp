/*
 * Deletes entries through open folder descriptors rather than whole paths. removeBelow walks from
 * dir to the parent of the last name, one openat per component, and hands that descriptor to
 * removeAt, which recurses depth first. Links met below dir are not followed; a link as the last
 * name is itself unlinked. An entry that is already gone counts as removed.
 */
#include "tavro/platform/removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tavro/files.hpp"

namespace tavro::platform {

namespace {

// Removes name inside the open folder fd, and everything below it when it is a real folder;
// 0 or the first errno.
int removeAt(int fd, const std::string& name) {
  struct stat st;
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return errno;
  DIR* d = ::fdopendir(sub);
  if (!d) {
    int e = errno;
    ::close(sub);
    return e;
  }
  // Names are gathered before anything is deleted, since changing a folder while readdir walks it
  // leaves open which entries it still returns.
  std::vector<std::string> kids;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") kids.push_back(n);
  }
  int first = 0;
  // One failure does not stop the siblings, but this folder is then kept and the first errno
  // returned.
  for (const auto& k : kids)
    if (int e = removeAt(::dirfd(d), k); e && !first) first = e;
  ::closedir(d);
  if (first) return first;
  return ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

Error removeBelow(const std::filesystem::path& dir, const std::filesystem::path& rel) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error{} : osError("open", dir, errno);
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  std::filesystem::path at = dir;
  // For a/b/c this opens a, then b, and leaves c to removeAt.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) return e == ENOENT || e == ENOTDIR || e == ELOOP ? Error{} : osError("open", at, e);
    fd = next;
  }
  int rc = parts.empty() ? 0 : removeAt(fd, parts.back());
  ::close(fd);
  return rc ? osError("remove", dir / rel, rc) : Error{};
}

Error removeEmptyFolder(const std::filesystem::path& p) {
  return ::rmdir(p.c_str()) == 0 ? Error{} : osError("rmdir", p, errno);
}

}  // namespace tavro::platform
