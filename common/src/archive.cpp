#include "tavro/archive.hpp"

#include <functional>
#include <optional>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/safepath.hpp"
#include "platform/linux/lazylib.hpp"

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

using platform::EntryType;
using platform::File;

std::string nameOf(const char* local, const char* utf8) {
  if (local) return local;
  return utf8 ? utf8 : "";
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
      auto at = platform::entryAt(cur);
      if (at.err) return at.err;
      if (at.value.type == EntryType::None) {
        if (!create) return osError("lstat", cur, ENOENT);
        if (Error err = platform::makeFolder(cur, 0755)) return err;
        continue;
      }
      if (at.value.type == EntryType::Folder) continue;
      if (at.value.type != EntryType::Link) return osError("mkdir", cur, ENOTDIR);
      std::error_code ec;
      fs::path real = fs::canonical(cur, ec);
      if (ec || !isWithin(real.native(), realDest.native()) || !fs::is_directory(real, ec)) return pathError(fullName);
    }
    return {};
  }

  // A link target relative to the link's folder must not climb above the
  // destination; absolute targets never stay inside once the folder moves.
  // linkAt lies below root: the destination as written or as it really is.
  bool targetStaysInside(const fs::path& linkAt, const std::string& target, const fs::path& root) const {
    if (target.empty() || target[0] == '/') return false;
    int depth = 0;
    for (const auto& part : linkAt.parent_path().lexically_relative(root))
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
  // through the file system, and every one that leaves is removed. Removing one
  // can change where another leads, so the links are looked at again until none leaves.
  Error checkLinks() const {
    Error first;
    for (bool removed = true; removed;) {
      removed = false;
      for (const auto& l : links) {
        if (platform::entryAt(l.at).value.type != EntryType::Link) continue;  // replaced or removed
        std::error_code ec;
        fs::path target = fs::read_symlink(l.at, ec);
        fs::path real;
        if (!ec) real = fs::weakly_canonical(l.at.parent_path() / target, ec);
        if (!ec && isWithin(real.native(), realDest.native())) continue;
        if (Error err = platform::removeEntry(l.at); err && !err.is(errNotExist())) return err;
        removed = true;
        if (!first) first = linkError(l.name);
      }
    }
    return first;
  }
};

// Removes what is at p unless it is a folder, so a new entry never writes
// through an old link and always gets the archive's mode.
Error clearTarget(const fs::path& p) {
  auto at = platform::entryAt(p);
  if (at.err) return at.err;
  if (at.value.type == EntryType::None || at.value.type == EntryType::Folder) return {};
  if (Error err = platform::removeEntry(p); err && !err.is(errNotExist())) return err;
  return {};
}

Error writeEntry(struct archive* a, struct archive_entry* e, const fs::path& target, unsigned baseMode) {
  if (Error err = clearTarget(target)) return err;
  unsigned mode = baseMode | (static_cast<unsigned>(archive_entry_perm(e)) & 0111);
  auto f = File::open(target, File::Write | File::Create | File::Truncate | File::NoFollow, mode);
  if (f.err) return f.err;
  Error err;
  if (archive_entry_filetype(e) == AE_IFLNK) {
    // the zip path never makes links: the file holds the link's text
    std::string s = nameOf(archive_entry_symlink(e), archive_entry_symlink_utf8(e));
    err = f.value.write(s);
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
      if ((err = f.value.write(std::string_view(buf.get(), static_cast<size_t>(n))))) break;
    }
  }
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
    if (!src.ok() || x.ensureDir(src.value.parent_path(), full, false) ||
        platform::entryAt(src.value).value.type != EntryType::File)
      return linkError(full);
    if (Error err = x.ensureDir(at.parent_path(), full)) return err;
    if (Error err = clearTarget(at)) return err;
    return platform::makeHardLink(src.value, at);
  }
  std::string to = nameOf(archive_entry_symlink(e), archive_entry_symlink_utf8(e));
  if (!x.targetStaysInside(at, to, x.dest)) return linkError(full);
  if (Error err = x.ensureDir(at.parent_path(), full)) return err;
  // judged and recorded where it really is: a folder reached through a link is where that link
  // leads, and a later entry re-pointing the link must not hide this one from the final check
  std::error_code ec;
  fs::path realAt = fs::canonical(at.parent_path(), ec) / at.filename();
  if (ec || !isWithin(realAt.parent_path().native(), x.realDest.native()) || !x.targetStaysInside(realAt, to, x.realDest))
    return linkError(full);
  if (Error err = clearTarget(realAt)) return err;
  if (Error err = platform::makeSymlink(to, realAt)) return err;
  x.links.push_back({realAt, full});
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
  platform::Utf8Names utf8;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) {
    std::string why = platform::archiveLibrary().why();
    return Error::make("archive: " + (why.empty() ? std::string("out of memory") : why));
  }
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

namespace {
// The entries that wanted takes, read whole; the others are passed over unread.
Result<std::vector<ZipEntry>> readZipWhere(const fs::path& archivePath, int64_t maxBytes,
                                           const std::function<bool(const std::string&)>& wanted) {
  platform::Utf8Names utf8;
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
    z.link = archive_entry_filetype(e) == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
    z.mode = static_cast<unsigned>(archive_entry_perm(e));
    bool keep = !wanted || wanted(z.name);  // another entry is read through all the same: its CRC is checked
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.get(), 1 << 16);
      if (n == 0) break;
      // a bad CRC is a warning to libarchive; here it is as bad as a cut archive
      if (n < 0) return {{}, Error::make(format("%s: %s: %s", archivePath.string(), z.name, archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"))};
      if (!keep) continue;  // not held: the bound is on what is read into memory
      total += n;
      if (total > maxBytes) return {{}, Error::make(format("%s: more than %d bytes unpacked", archivePath.string(), maxBytes))};
      z.data.append(buf.get(), static_cast<size_t>(n));
    }
    if (keep) out.push_back(std::move(z));
  }
}
}  // namespace

Result<std::vector<ZipEntry>> readZip(const fs::path& archivePath, int64_t maxBytes) {
  return readZipWhere(archivePath, maxBytes, nullptr);
}

Result<std::optional<std::string>> readZipEntry(const fs::path& archivePath, const std::string& name, int64_t maxBytes) {
  auto got = readZipWhere(archivePath, maxBytes, [&name](const std::string& n) { return n == name; });
  if (got.err) return {std::nullopt, got.err};
  for (auto& e : got.value)
    if (!e.dir && !e.link) return {std::move(e.data), {}};
  return {std::nullopt, {}};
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
