#pragma once
// File systems of the machine: the mount table and the free space on each.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavro::platform {

struct Volume {
  std::string device, mountPoint, fsType;
  bool readOnly = false;
};

// Entries of a mount table in /proc/self/mounts form (octal escapes undone), in file order.
std::vector<Volume> parseMounts(const std::string& text);
// The machine's mount table (/proc/self/mounts).
std::vector<Volume> mounts();
// Whether a file system type keeps files on a local disk (not a network, memory or kernel one).
bool isLocalDiskType(const std::string& fsType);

// Bytes free for the calling user on the volume holding path; 0 when it cannot be asked.
uint64_t availableBytes(const std::filesystem::path& path);
// The mount point holding path, from the table (the longest mount point that is a prefix).
std::string mountPointOf(const std::vector<Volume>& table, const std::filesystem::path& path);
// Whether path is itself the root of a file system: "/", another device than its parent's,
// or a mount point in the table (a bind mount keeps its device).
bool isMountPoint(const std::filesystem::path& path);
// The id of the file system holding path (st_dev); 0 when it cannot be learnt. Two mounts
// of one file system (a bind mount, a second mount of a device) share it.
uint64_t deviceId(const std::filesystem::path& path);
// The file system's own id (statfs f_fsid); 0 when it has none or it cannot be learnt. Most disk
// file systems derive it from their UUID, so it stays when the disk returns under another device
// number, and another disk that gets the freed number has its own.
uint64_t fileSystemId(const std::filesystem::path& path);
// Whether the calling user may write into the folder.
bool writableDir(const std::filesystem::path& path);

}  // namespace tavro::platform
