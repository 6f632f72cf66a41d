#include "tavro/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/safepath.hpp"

namespace tavro {

namespace {

enum class Kind { Zip, Tar };

Error pathError(const std::string& fullName) {
  return Error::make(format(T("недопустимый путь в архиве: %s"), fullName));
}

Error linkError(const std::string& fullName) {
  return Error::make(format(T("в архиве Python ссылка, её нельзя распаковать: %s"), fullName));
}

Error readerError(struct archive* a, const fs::path& archivePath) {
  const char* why = archive_error_string(a);
  return Error::make(format("%s: %s", archivePath.string(), why ? why : "read error"));
}

std::string stripTopFolder(const std::string& name) {
  size_t slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

// libarchive converts names to the thread's locale, and under the C locale the
// program starts with a zip's UTF-8 names convert to nothing; so this thread
// reads names as UTF-8 while it extracts.
class Utf8Names {
 public:
  Utf8Names() : own_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (own_) prev_ = uselocale(own_);
  }
  ~Utf8Names() {
    if (!own_) return;
    uselocale(prev_);
    freelocale(own_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t own_;
  locale_t prev_ = static_cast<locale_t>(0);
};

std::string nameOf(const char* local, const char* utf8) {
  if (local) return local;
  return utf8 ? utf8 : "";
}

bool within(const fs::path& p, const fs::path& root) {
  const std::string& s = p.native();
  const std::string& r = root.native();
  if (s == r) return true;
  if (s.size() <= r.size() || s.compare(0, r.size(), r) != 0) return false;
  return r.back() == '/' || s[r.size()] == '/';
}

// Every extraction step shares the destination, both as given (cleaned) and as
// the file system resolves it, plus the links made so far.
struct Extraction {
  fs::path dest;       // cleaned
  fs::path realDest;   // links resolved, for containment checks
  struct Made {
    fs::path at;
    std::string name;
  };
  std::vector<Made> links;

  // Walks from the destination down to dir, creating missing folders (0755)
  // when asked to. A link met on the way must resolve to a folder inside the
  // destination, so nothing is ever reached through a link leading out.
  Error ensureDir(const fs::path& dir, const std::string& fullName, bool create = true) const {
    fs::path cur = dest;
    for (const auto& part : dir.lexically_relative(dest)) {
      if (part.empty() || part == ".") continue;
      cur /= part;
      struct stat st;
      if (::lstat(cur.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return osError("lstat", cur, errno);
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", cur, errno);
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISLNK(st.st_mode)) return osError("mkdir", cur, ENOTDIR);
      std::error_code ec;
      fs::path real = fs::canonical(cur, ec);
      if (ec || !within(real, realDest) || !fs::is_directory(real, ec)) return pathError(fullName);
    }
    return {};
  }

  // A link target relative to the link's folder must not climb above the
  // destination; absolute targets never stay inside once the folder moves.
  bool targetStaysInside(const fs::path& linkAt, const std::string& target) const {
    if (target.empty() || target[0] == '/') return false;
    int depth = 0;
    for (const auto& part : linkAt.parent_path().lexically_relative(dest))
      if (!part.empty() && part != ".") ++depth;
    size_t start = 0;
    while (start <= target.size()) {
      size_t end = target.find('/', start);
      if (end == std::string::npos) end = target.size();
      std::string_view part(target.data() + start, end - start);
      if (part == "..") {
        if (--depth < 0) return false;
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      start = end + 1;
    }
    return true;
  }

  // The lexical test above cannot see links that lead to a shallower folder
  // (a/up -> .. makes a/up/../x leave), and a later link can change where an
  // earlier one leads; so once all entries are made, each link is resolved
  // through the file system, and one that leaves is removed.
  Error checkLinks() const {
    for (const auto& l : links) {
      struct stat st;
      if (::lstat(l.at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // replaced by a later entry
      std::error_code ec;
      fs::path target = fs::read_symlink(l.at, ec);
      fs::path real;
      if (!ec) real = fs::weakly_canonical(l.at.parent_path() / target, ec);
      if (ec || !within(real, realDest)) {
        fs::remove(l.at, ec);
        return linkError(l.name);
      }
    }
    return {};
  }
};

// Removes what is at p unless it is a folder, so a new entry never writes
// through an old link and always gets the archive's mode.
Error clearTarget(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Error{} : osError("lstat", p, errno);
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return osError("unlink", p, errno);
  return {};
}

Error writeAll(int fd, const char* p, size_t n, const fs::path& target) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return osError("write", target, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error writeEntry(struct archive* a, struct archive_entry* e, const fs::path& target, unsigned baseMode) {
  if (Error err = clearTarget(target)) return err;
  unsigned mode = baseMode | (static_cast<unsigned>(archive_entry_perm(e)) & 0111);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", target, errno);
  Error err;
  if (archive_entry_filetype(e) == AE_IFLNK) {
    // the zip path never makes links: the file holds the link's text
    std::string s = nameOf(archive_entry_symlink(e), archive_entry_symlink_utf8(e));
    err = writeAll(fd, s.data(), s.size(), target);
  } else {
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.get(), 1 << 16);
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a);
        err = Error::make(format("%s: %s", target.string(), why ? why : "read error"));
        break;
      }
      if ((err = writeAll(fd, buf.get(), static_cast<size_t>(n), target))) break;
    }
  }
  ::close(fd);
  return err;
}

// The entry name below the destination, or empty when the entry is skipped.
Result<std::string> entryName(Kind kind, const std::string& full, bool stripTop) {
  std::string name = full;
  if (kind == Kind::Tar) {
    if (name.size() > 1 && name.compare(0, 2, "./") == 0) name.erase(0, 2);
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (stripTop) {
      if (name.find('/') == std::string::npos) return {};
      name = stripTopFolder(name);
    }
    if (name == ".") return {};
    if (name.find("..") != std::string::npos) return {{}, pathError(full)};
  } else if (stripTop) {
    name = stripTopFolder(name);
  }
  return {name, {}};
}

Error makeLink(Extraction& x, struct archive_entry* e, const fs::path& at, const std::string& full, bool stripTop) {
  if (archive_entry_hardlink(e) || archive_entry_hardlink_utf8(e)) {
    // a hard link names an earlier entry of the same archive
    auto to = entryName(Kind::Tar, nameOf(archive_entry_hardlink(e), archive_entry_hardlink_utf8(e)), stripTop);
    if (!to.ok() || to.value.empty()) return linkError(full);
    auto src = safeJoin(x.dest, to.value);
    struct stat st;
    if (!src.ok() || x.ensureDir(src.value.parent_path(), full, false) ||
        ::lstat(src.value.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return linkError(full);
    if (Error err = x.ensureDir(at.parent_path(), full)) return err;
    if (Error err = clearTarget(at)) return err;
    if (::link(src.value.c_str(), at.c_str()) != 0) return osError("link", at, errno);
    return {};
  }
  std::string to = nameOf(archive_entry_symlink(e), archive_entry_symlink_utf8(e));
  if (!x.targetStaysInside(at, to)) return linkError(full);
  if (Error err = x.ensureDir(at.parent_path(), full)) return err;
  if (Error err = clearTarget(at)) return err;
  if (::symlink(to.c_str(), at.c_str()) != 0) return osError("symlink", at, errno);
  x.links.push_back({at, full});
  return {};
}

Error extractEntries(Extraction& x, struct archive* a, Kind kind, const fs::path& archivePath, bool stripTop) {
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return readerError(a, archivePath);
    if (!archive_entry_pathname(e) && !archive_entry_pathname_utf8(e)) return readerError(a, archivePath);
    std::string full = nameOf(archive_entry_pathname(e), archive_entry_pathname_utf8(e));
    auto name = entryName(kind, full, stripTop);
    if (!name.ok()) return name.err;
    if (name.value.empty()) continue;
    auto joined = safeJoin(x.dest, name.value);
    if (!joined.ok()) return pathError(full);
    const fs::path& target = joined.value;
    // zip entries must land below the destination, tar folders may name it
    if (kind == Kind::Zip && target == x.dest) return pathError(full);

    auto type = archive_entry_filetype(e);
    Error err;
    bool hard = archive_entry_hardlink(e) || archive_entry_hardlink_utf8(e);
    if (kind == Kind::Tar && (hard || type == AE_IFLNK)) {
      err = makeLink(x, e, target, full, stripTop);
    } else if (type == AE_IFDIR) {
      err = x.ensureDir(target, full);
    } else if (kind == Kind::Zip || type == AE_IFREG) {
      err = x.ensureDir(target.parent_path(), full);
      if (!err) err = writeEntry(a, e, target, kind == Kind::Zip ? 0666 : 0644);
    }  // devices, fifos and the like are skipped
    if (err) return err;
  }
}

Error extract(Kind kind, const fs::path& archivePath, const fs::path& dest, bool stripTop) {
  Utf8Names utf8;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return Error::make("archive: out of memory");
  if (kind == Kind::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_filter_xz(a.get());
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    return readerError(a.get(), archivePath);

  Extraction x;
  x.dest = dest.lexically_normal();
  if (!x.dest.has_filename() && x.dest.has_relative_path()) x.dest = x.dest.parent_path();
  std::error_code ec;
  fs::create_directories(x.dest, ec);
  if (ec) return osError("mkdir", x.dest, ec.value());
  x.realDest = fs::canonical(x.dest, ec);
  if (ec) return osError("stat", x.dest, ec.value());

  Error err = extractEntries(x, a.get(), kind, archivePath, stripTop);
  Error linkErr = x.checkLinks();
  return err ? err : linkErr;
}

}  // namespace

Result<std::vector<ZipEntry>> readZip(const fs::path& archivePath, int64_t maxBytes) {
  Utf8Names utf8;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return {{}, Error::make("archive: out of memory")};
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    return {{}, readerError(a.get(), archivePath)};
  std::vector<ZipEntry> out;
  int64_t total = 0;
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {std::move(out), {}};
    if (r != ARCHIVE_OK) return {{}, readerError(a.get(), archivePath)};
    ZipEntry z;
    z.name = nameOf(archive_entry_pathname(e), archive_entry_pathname_utf8(e));
    z.dir = archive_entry_filetype(e) == AE_IFDIR;
    z.mode = static_cast<unsigned>(archive_entry_perm(e));
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.get(), 1 << 16);
      if (n == 0) break;
      // a bad CRC is a warning to libarchive; here it is as bad as a cut archive
      if (n < 0) return {{}, Error::make(format("%s: %s: %s", archivePath.string(), z.name, archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"))};
      total += n;
      if (total > maxBytes) return {{}, Error::make(format("%s: more than %d bytes unpacked", archivePath.string(), maxBytes))};
      z.data.append(buf.get(), static_cast<size_t>(n));
    }
    out.push_back(std::move(z));
  }
}

Error extractFile(struct archive* reader, struct archive_entry* entry, const fs::path& target) {
  return writeEntry(reader, entry, target, 0666);
}

Error unzip(const fs::path& archivePath, const fs::path& dest, bool stripTop) {
  return extract(Kind::Zip, archivePath, dest, stripTop);
}

Error untarGz(const fs::path& archivePath, const fs::path& dest, bool stripTop) {
  return extract(Kind::Tar, archivePath, dest, stripTop);
}

}  // namespace tavro
