/*
 * Reads, writes, copies and links files on top of the platform layer, returning failures as Error
 * values. Two shared sentinels mark a missing file and a full disk, and callers test for them with
 * is(). Copies from a path or a held file meet in copyInto, while atomic writes fill a temporary
 * file and rename it over the destination. Writers report a close failure unless an earlier error
 * is already being returned.
 */
#include "tavro/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tavro/fmt.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

const Error& errNotExist() {
  // Built once and kept for the whole run, because is() compares node addresses and a second
  // sentinel with the same text would not match.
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
  // An exhausted quota and a file over the size limit count as no space too, so callers need only
  // one test.
  if (errnum == ENOSPC || errnum == EDQUOT || errnum == EFBIG) return Error::wrapped(msg, errNoSpace());
  return Error::make(msg);
}

Error swapInto(const fs::path& from, const fs::path& to) { return platform::swapEntries(from, to); }

bool pathExists(const fs::path& p) {
  auto e = platform::entryAt(p);
  return e.ok() && e.value.type != platform::EntryType::None;
}

bool pathReached(const fs::path& p) { return platform::factsAt(p).type != platform::EntryType::None; }

InFile::InFile(const fs::path& p) : std::istream(nullptr) {
  buf_ = platform::openReadBuffer(p);
  if (!buf_) {
    // Setting the fail bit may disturb errno, so the open's value is put back for the caller to
    // read.
    int e = errno;
    setstate(std::ios::failbit);
    errno = e;
    return;
  }
  // The stream began with a null buffer and is therefore bad; attaching a real one also clears
  // that state.
  rdbuf(buf_.get());
}

InFile::~InFile() = default;

using platform::entryAt;
using platform::EntryType;
using platform::File;
using platform::makeHardLink;
using platform::removeEntry;

Result<int64_t> appendFile(const fs::path& p, std::string_view data, unsigned mode) {
  auto f = File::open(p, File::Write | File::Create | File::Append, mode);
  if (f.err) return {0, f.err};
  if (Error e = f.value.write(data)) return {0, e};
  // Taken after the write, so the result is the file's whole size, including what was there before
  // the append.
  int64_t size = f.value.size();
  if (size < 0) return {0, Error::make("write " + p.string())};
  return {size, {}};
}

Result<std::string> readFile(const fs::path& p) {
  auto f = File::open(p, File::Read);
  if (f.err) return {{}, f.err};
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f.value.read(buf, sizeof buf);
    if (n.err) return {{}, n.err};
    // A short read is not the end; only zero bytes ends the loop, and an empty file gives an empty
    // string.
    if (n.value == 0) break;
    out.append(buf, n.value);
  }
  return {std::move(out), {}};
}

// Copies everything in from (read at increasing offsets) to a new file at to with mode;
// a link at to is replaced, never written through. The file is made afresh (exclusively), so one
// another user slips in after the removal, in a shared folder like /tmp, fails the copy instead
// of receiving it.
static Error copyInto(const File& from, const fs::path& to, unsigned mode) {
  if (Error e = removeEntry(to); e && !e.is(errNotExist())) return e;
  auto out = File::open(to, File::Write | File::Create | File::Exclusive | File::NoFollow, mode);
  if (out.err) return out.err;
  Error err;
  std::vector<char> buf(1 << 16);
  // Offsets start at zero on each call and are passed explicitly, so one open source can be copied
  // several times.
  for (int64_t at = 0; !err;) {
    auto n = from.readAt(buf.data(), buf.size(), at);
    if (n.err) err = n.err;
    if (err || n.value == 0) break;
    err = out.value.write(std::string_view(buf.data(), n.value));
    at += static_cast<int64_t>(n.value);
  }
  // Delayed write errors can surface at close, so its result counts, but the first error is kept.
  if (Error c = out.value.close(); c && !err) err = c;
  std::error_code ec;
  if (!err) fs::permissions(to, fs::perms(mode), ec);  // the umask does not take the executable bits away
  return err;
}

// 0644 with the source's executable bits.
static unsigned copyMode(const fs::path& from) {
  std::error_code ec;
  auto perms = static_cast<unsigned>(fs::status(from, ec).permissions());
  // A source of 0700 gives 0644 | 0100 = 0744, and an unreadable status gives plain 0644.
  return 0644 | (ec ? 0u : perms & 0111u);
}

Error copyFile(const fs::path& from, const fs::path& to) {
  auto in = File::open(from, File::Read);
  if (in.err) return in.err;
  return copyInto(in.value, to, copyMode(from));
}

// Replaces whatever entry is at p, syncs the data before closing, then looks the entry up again to
// confirm that it is a regular file of the expected size.
Error writeDurable(const fs::path& p, std::string_view data, unsigned mode) {
  if (Error e = removeEntry(p); e && !e.is(errNotExist())) return e;
  auto f = File::open(p, File::Write | File::Create | File::Truncate | File::NoFollow, mode);
  if (f.err) return f.err;
  Error err = f.value.write(data);
  if (!err) err = f.value.sync();
  if (Error c = f.value.close(); c && !err) err = c;
  std::error_code ec;
  if (!err) fs::permissions(p, fs::perms(mode), ec);
  if (err) return err;
  auto at = entryAt(p);
  if (at.err) return at.err;
  if (at.value.type != EntryType::File || static_cast<uint64_t>(at.value.size) != data.size())
    return Error::make(p.string() + ": " + std::to_string(at.value.size) + " bytes written of " +
                       std::to_string(data.size()));
  return {};
}

// A hard link shares its contents with from, so a later in-place write through one name shows in
// the other; the fallback copy is independent.
Error linkOrCopy(const fs::path& from, const fs::path& to) {
  Error e = makeHardLink(from, to);
  if (!e) return {};
  // a missing source or a name already taken is not cured by copying
  if (e.is(errNotExist()) || entryAt(to).value.type != EntryType::None) return e;
  return copyFile(from, to);
}

// The mode is captured when the file is opened, so copying needs no second look at the path.
struct HeldFile::Held {
  File file;
  unsigned mode;
};

HeldFile::HeldFile(const fs::path& p) {
  // A failed open leaves held_ empty, and copyTo then reports the error.
  if (auto f = File::open(p, File::Read); !f.err) held_.reset(new Held{std::move(f.value), copyMode(p)});
}

HeldFile::~HeldFile() = default;

Error HeldFile::copyTo(const fs::path& to) const {
  if (!held_) return Error::make("no file held");
  return copyInto(held_->file, to, held_->mode);
}

// Writes in place, so a failure midway can leave p truncated or partly written; writeAtomic avoids
// exposing that state.
Error writeFile(const fs::path& p, std::string_view data, unsigned mode) {
  auto f = File::open(p, File::Write | File::Create | File::Truncate | File::NoFollow, mode);
  if (f.err) return f.err;
  Error err = f.value.write(data);
  if (Error c = f.value.close(); c && !err) err = c;
  return err;
}

// Called with the temporary path once that file is complete and closed, just before the rename;
// null means no hook.
static std::atomic<void (*)(const fs::path&)> beforeRename{nullptr};
void setBeforeRenameHook(void (*hook)(const fs::path&)) { beforeRename.store(hook); }

// Follows links one hop at a time, so a dangling link yields its missing target. The limit of 40
// hops ends a loop of links, returning a path that is still a link.
fs::path linkedTarget(const fs::path& p) {
  fs::path at = p;
  std::error_code ec;
  for (int i = 0; i < 40 && fs::is_symlink(at, ec); ++i) {
    fs::path to = fs::read_symlink(at, ec);
    if (ec) break;
    // A relative target is resolved from the link's own folder: /a/l pointing to ../b/f becomes
    // /a/../b/f, which is not normalised.
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at;
}

Error writeViaTemp(const fs::path& p, const fs::path& tmp, std::string_view data, unsigned mode, Flush flush) {
  (void)platform::removeEntry(tmp);
  auto f = File::open(tmp, File::Write | File::Create | File::Exclusive | File::NoFollow, mode);
  if (f.err) return f.err;
  Error err = f.value.write(data);
  if (!err && flush == Flush::ToDisk) err = f.value.sync();
  if (Error c = f.value.close(); c && !err) err = c;
  if (err) {
    (void)platform::removeEntry(tmp);
    return err;
  }
  if (auto hook = beforeRename.load()) hook(tmp);
  return platform::renameEntry(tmp, p);
}

Error writeAtomic(const fs::path& p, std::string_view data, unsigned mode, Flush flush) {
  static std::atomic<unsigned> seq{0};
  fs::path tmp = p;
  // The process id separates processes and the counter separates calls and threads within one:
  // conf in process 812 uses conf.tmp.812.0, then conf.tmp.812.1. Appending to p keeps the
  // temporary file in the same folder for the rename.
  tmp += format(".tmp.%d.%d", platform::processId(), seq.fetch_add(1));
  return writeViaTemp(p, tmp, data, mode, flush);
}

FileStamp fileStamp(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  auto n = fs::file_size(p, ec);
  // Failure of either query gives the default stamp, never a time without its size.
  return ec ? FileStamp{} : FileStamp{t, n};
}

}  // namespace tavro
