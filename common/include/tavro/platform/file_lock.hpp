#pragma once
// An exclusive lock on a file between processes: held while the object lives, and let go by
// the system when the process ends, however it ends (a killed holder leaves no stale lock).
#include <filesystem>
#include <memory>

namespace tavro::platform {

class FileLock {
 public:
  enum class Outcome { Taken, Held, Missing, Failed };
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // One try, without waiting. Held: another holder has it (another process, or another take in
  // this one). create: the file is made (0600) when missing; without it a missing file is Missing.
  // A link at p is never followed (Failed).
  static std::unique_ptr<FileLock> tryTake(const std::filesystem::path& p, bool create, Outcome& out);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tavro::platform
