#pragma once
// The machine's processes by program path, and ending or waiting for one by a
// process descriptor (pidfd), so a reused process id is never signalled or waited for.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::platform {

// Ids of the running processes (the numeric names below procRoot).
std::vector<int> processes(const std::filesystem::path& procRoot = "/proc");
// The full path of the process's program, "" when it cannot be read (another user's, gone).
std::string processExe(int pid, const std::filesystem::path& procRoot = "/proc");

// A process held by its descriptor; the id cannot be reused while it is open.
class ProcessHandle {
 public:
  // Fails (valid() false) when the process is gone or cannot be reached.
  explicit ProcessHandle(int pid);
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();
  bool valid() const { return fd_ >= 0; }
  // SIGKILL; false when not allowed.
  bool kill() const;
  // Waits until it ends; true when it did within the time.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
};

}  // namespace tavro::platform
