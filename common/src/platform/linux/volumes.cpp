/*
 * Reads the mount table and answers questions about volumes: which mount holds a path, whether a
 * folder is a mount point, free space and ids. parseMounts turns table text into Volume entries,
 * which mounts fills from the running process's own table and mountPointOf searches. The numeric
 * queries return 0 when the system call fails, so a caller cannot tell that from a real zero.
 */
#include "tavro/platform/volumes.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>

#include "tavro/files.hpp"
#include "tavro/safepath.hpp"

namespace tavro::platform {

namespace fs = std::filesystem;

// The table writes space, tab, newline and backslash in names as three octal digits after "\\".
static std::string unescapeMount(const std::string& s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs a backslash and three octal digits, else the character is copied as it stands. For
    // \040 the sum is 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) &&
        oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<Volume> parseMounts(const std::string& text) {
  std::vector<Volume> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string dev, mp, type, opts;
    // A line with fewer than four fields is skipped; fields after the options are ignored.
    if (!(l >> dev >> mp >> type >> opts)) continue;
    Volume v{unescapeMount(dev), unescapeMount(mp), type, false};
    std::istringstream o(opts);
    // Options are compared whole, so errors=remount-ro does not mark a volume read-only.
    for (std::string opt; std::getline(o, opt, ',');)
      if (opt == "ro") v.readOnly = true;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Volume> mounts() {
  auto r = readFile("/proc/self/mounts");
  return r.err ? std::vector<Volume>{} : parseMounts(r.value);
}

bool isLocalDiskType(const std::string& t) {
  static const std::set<std::string> local = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs",
                                              "zfs", "bcachefs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus"};
  return local.count(t) > 0;
}

uint64_t availableBytes(const fs::path& path) {
  struct statvfs s;
  if (::statvfs(path.c_str(), &s) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes that unprivileged users may take: 1000 blocks of 4096
  // give 4096000. Widening first keeps the product in 64 bits.
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

// The longest mount point containing the path wins: with / and /home mounted, /home/a gives /home.
// The result is empty when no entry matches.
std::string mountPointOf(const std::vector<Volume>& table, const fs::path& path) {
  std::string p = path.lexically_normal().string();
  std::string best;
  for (const auto& v : table) {
    const std::string& m = v.mountPoint;
    bool prefix = m == "/" || isWithin(p, m);
    if (prefix && m.size() >= best.size()) best = m;
  }
  return best;
}

bool isMountPoint(const fs::path& path) {
  std::string p = cleanFolderName(path);
  if (p == "/") return true;
  struct stat self, parent;
  if (::lstat(p.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((p + "/..").c_str(), &parent) != 0) return false;
  // A different device means a mount starts here; the same inode as the parent means a root, whose
  // parent is itself.
  if (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino) return true;
  // a bind mount keeps the device of the file system it shows: only the table tells
  std::error_code ec;
  std::string real = fs::canonical(p, ec).string();
  for (const auto& v : mounts())
    if (v.mountPoint == p || (!ec && v.mountPoint == real)) return true;
  return false;
}

uint64_t deviceId(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

uint64_t fileSystemId(const fs::path& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return 0;
  int v[2];
  static_assert(sizeof v == sizeof st.f_fsid);
  std::memcpy(v, &st.f_fsid, sizeof v);
  // The first word fills the low 32 bits, the second the high 32. Going through uint32_t stops a
  // negative word from spreading its sign into the other half.
  return static_cast<uint64_t>(static_cast<uint32_t>(v[0])) | static_cast<uint64_t>(static_cast<uint32_t>(v[1])) << 32;
}

bool writableDir(const fs::path& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

}  // namespace tavro::platform
