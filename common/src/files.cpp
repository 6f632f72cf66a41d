#include "tavro/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tavro/fmt.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/platform/host.hpp"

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

Error swapInto(const fs::path& from, const fs::path& to) { return platform::swapEntries(from, to); }

bool pathExists(const fs::path& p) {
  auto e = platform::entryAt(p);
  return e.ok() && e.value.type != platform::EntryType::None;
}

InFile::InFile(const fs::path& p) : std::istream(nullptr) {
  buf_ = platform::openReadBuffer(p);
  if (!buf_) {
    int e = errno;
    setstate(std::ios::failbit);
    errno = e;
    return;
  }
  rdbuf(buf_.get());
}

InFile::~InFile() = default;

using platform::File;

Result<int64_t> appendFile(const fs::path& p, std::string_view data, unsigned mode) {
  auto f = File::open(p, File::Write | File::Create | File::Append, mode);
  if (f.err) return {0, f.err};
  if (Error e = f.value.write(data)) return {0, e};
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
    if (n.value == 0) break;
    out.append(buf, n.value);
  }
  return {std::move(out), {}};
}

Error writeFile(const fs::path& p, std::string_view data, unsigned mode) {
  auto f = File::open(p, File::Write | File::Create | File::Truncate | File::NoFollow, mode);
  if (f.err) return f.err;
  Error err = f.value.write(data);
  if (Error c = f.value.close(); c && !err) err = c;
  return err;
}

static std::atomic<void (*)(const fs::path&)> beforeRename{nullptr};
void setBeforeRenameHook(void (*hook)(const fs::path&)) { beforeRename.store(hook); }

Error writeViaTemp(const fs::path& p, const fs::path& tmp, std::string_view data, unsigned mode) {
  (void)platform::removeEntry(tmp);
  auto f = File::open(tmp, File::Write | File::Create | File::Exclusive | File::NoFollow, mode);
  if (f.err) return f.err;
  Error err = f.value.write(data);
  if (!err) err = f.value.sync();
  if (Error c = f.value.close(); c && !err) err = c;
  if (err) {
    (void)platform::removeEntry(tmp);
    return err;
  }
  if (auto hook = beforeRename.load()) hook(tmp);
  return platform::renameEntry(tmp, p);
}

Error writeAtomic(const fs::path& p, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> seq{0};
  fs::path tmp = p;
  tmp += format(".tmp.%d.%d", platform::processId(), seq.fetch_add(1));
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
