/*
 * Lists process ids from a proc folder, resolves a process's executable link, and ends or awaits
 * one process through a pidfd. The descriptor stays tied to the process it was opened on, so a
 * signal cannot reach a later process that reuses the number. Without a descriptor, kill reports
 * false and wait reports true at once.
 */
#include "tavro/platform/processes.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::platform {

namespace fs = std::filesystem;

std::vector<int> processes(const fs::path& procRoot) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // At most nine digits pass, so the largest value, 999999999, fits an int and stoi cannot
    // throw.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 9) continue;
    out.push_back(std::stoi(n));
  }
  return out;
}

std::string processExe(int pid, const fs::path& procRoot) {
  std::error_code ec;
  fs::path p = fs::read_symlink(procRoot / std::to_string(pid) / "exe", ec);
  return ec ? std::string() : p.string();
}

ProcessHandle::ProcessHandle(int pid) {
  if (pid > 0) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::kill() const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
}

bool ProcessHandle::wait(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Recomputed after each EINTR; the clamp matters because a negative timeout would make poll
    // wait forever.
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r > 0) return true;  // readable once the process has ended
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace tavro::platform
