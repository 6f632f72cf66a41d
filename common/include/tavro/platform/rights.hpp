#pragma once
// Owner-only rights on folders, reached without following links.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/platform/descriptor.hpp"

namespace tavro::platform {

// An open folder; links are never followed below the first one opened.
class Dir {
 public:
  // The folder at path (the path itself may be a link the user chose).
  static Result<Dir> open(const std::filesystem::path& path);
  // The folder name inside this one; fails on a link or anything not a folder.
  Result<Dir> sub(const std::string& name) const;
  // The same, the folder made with mode first when nothing has that name.
  Result<Dir> subMade(const std::string& name, unsigned mode) const;
  // The folders above (open) and name inside this one (sub), given owner-only rights by path
  // first when the owner may not read them (mode 0300), as a folder is opened only for reading.
  static Result<Dir> openAsOwner(const std::filesystem::path& path);
  Result<Dir> subAsOwner(const std::string& name) const;
  Dir() = default;

  const std::filesystem::path& path() const { return path_; }
  // Read, write and enter for the owner only (0700).
  Error ownerOnly() const;
  // Makes the current user the owner; false when not allowed.
  bool takeOwnership() const;
  // The mount the folder is on, and that of the entry name inside it (a link not followed); 0
  // when it cannot be learnt. A folder bound elsewhere, or a disk mounted there, is another.
  uint64_t mount() const;
  uint64_t mountOf(const std::string& name) const;
  // The names of the real folders inside (links left out), in byte order.
  Result<std::vector<std::string>> subdirs() const;

 private:
  // The folder of a descriptor, or the error err of opening path when fd is -1.
  static Result<Dir> of(int fd, const std::filesystem::path& path, int err);
  Descriptor fd_;
  std::filesystem::path path_;
};

}  // namespace tavro::platform
