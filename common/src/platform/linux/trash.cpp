#include "tavro/platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "tavro/files.hpp"
#include "tavro/platform/host.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

namespace {

std::string percentPath(const std::string& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

dev_t deviceOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

// The top folder of the volume that holds p.
fs::path topDir(const fs::path& p) {
  dev_t d = deviceOf(p);
  fs::path cur = p.parent_path();
  while (cur.has_parent_path() && cur.parent_path() != cur && deviceOf(cur.parent_path()) == d) cur = cur.parent_path();
  return cur;
}

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr size_t kExtKept = 16;  // bytes of an extension kept whole when a long name is shortened

// s cut to at most n bytes, never inside a UTF-8 letter.
std::string wholeLettersPrefix(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t j = n;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  return s.substr(0, j);
}

// The n-th name tried for base in the trash. With ".trashinfo" added it fits limit bytes; a long name
// is shortened (its extension kept) since the original lives whole in the info file's Path.
std::string entryName(const std::string& base, int n, size_t limit) {
  std::string stem = fs::path(base).stem().string(), ext = fs::path(base).extension().string();
  if (ext.size() > kExtKept) stem = base, ext.clear();
  std::string tag = n == 1 ? "" : "." + std::to_string(n);
  if (n == 1 && base.size() + kInfoSuffix.size() <= limit) return base;
  size_t fixed = kInfoSuffix.size() + tag.size() + ext.size();
  size_t room = limit > fixed ? limit - fixed : 0;
  return wholeLettersPrefix(stem, room) + tag + ext;
}

size_t nameMax(const fs::path& a, const fs::path& b) {
  size_t out = 255;
  for (const auto* p : {&a, &b}) {
    long m = ::pathconf(p->c_str(), _PC_NAME_MAX);
    if (m > 0) out = std::min(out, static_cast<size_t>(m));
  }
  return out;
}

// Moves file into trash (files/ + info/), claiming a free name through the info file.
Error trashInto(const fs::path& file, const fs::path& trash, const fs::path& recordedPath) {
  std::error_code ec;
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  if (ec) return osError("mkdir", trash, ec.value());
  ::chmod(trash.c_str(), 0700);
  std::string base = file.filename().string();
  size_t limit = nameMax(trash / "files", trash / "info");
  std::string body = "[Trash Info]\nPath=" + percentPath(recordedPath.string()) + "\nDeletionDate=" +
                     localTimeText(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S") + "\n";
  for (int n = 1; n < 10000; ++n) {
    std::string name = entryName(base, n, limit);
    fs::path info = trash / "info" / (name + std::string(kInfoSuffix));
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return osError("open", info, errno);
    }
    bool wrote = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!wrote) {
      ::unlink(info.c_str());
      return osError("write", info, EIO);
    }
    fs::path dest = trash / "files" / name;
    if (pathExists(dest)) {
      ::unlink(info.c_str());
      continue;
    }
    if (::rename(file.c_str(), dest.c_str()) != 0) {
      int e = errno;
      ::unlink(info.c_str());
      return osError("rename", file, e);
    }
    return {};
  }
  return Error::make("trash: no free name for " + base);
}

}  // namespace

fs::path homeTrash() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "Trash";
  const char* h = std::getenv("HOME");
  return fs::path(h && *h ? h : "/tmp") / ".local/share/Trash";
}

Error moveToTrash(const fs::path& file, const fs::path& trashHome) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) return osError("stat", file, ec.value());
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return osError("stat", abs, errno);
  fs::path home = trashHome.empty() ? homeTrash() : trashHome;
  fs::path homeVol = home;
  while (!pathExists(homeVol) && homeVol.has_parent_path() && homeVol.parent_path() != homeVol)
    homeVol = homeVol.parent_path();
  if (deviceOf(homeVol) == st.st_dev) return trashInto(abs, home, abs);
  // another volume: its own trash folder, paths recorded relative to its top
  fs::path top = topDir(abs);
  fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
  return trashInto(abs, trash, abs.lexically_relative(top));
}

}  // namespace tavro::platform
