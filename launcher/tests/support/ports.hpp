#pragma once
// The test kit's free ports, without GoogleTest, so that helper programs started by
// other test suites (the panel probe) take their ports the same way.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "tavro/platform/listeners.hpp"

namespace fakes {

// A run of n (at most 16) ports that are free now, away from the shipped ones, and
// kept for this process alone, or 0 when none could be had: tests run side by side in
// processes of their own, and two of them picking overlapping ports would take each
// other's services for a foreign program. Ports come in aligned blocks of 16, each
// claimed by a lock file that the process holds until it ends, and that keeps when it
// was claimed, so a block rests a minute before it is used again. The blocks lie below
// the kernel's ephemeral range (32768 and up), so no outgoing connection takes one meanwhile;
// one full run of the suites claims about 250 of the 1298.
inline int claimPorts(int n) {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
  if (n < 1 || n > 16) return 0;
  for (int tries = 0; tries < 4000; ++tries) {
    int base = 12000 + 16 * static_cast<int>(rng() % 1298);  // 12000-32767: above Ollama's 11434
    std::string lock = "/tmp/tavro-test-ports-" + std::to_string(base) + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // a block given up lately may still have connections in TIME_WAIT: let it rest
    char when[32] = {0};
    ssize_t got = ::pread(fd, when, sizeof when - 1, 0);
    long long last = got > 0 ? std::atoll(when) : 0, now = static_cast<long long>(time(nullptr));
    if (now - last < 65) {  // TIME_WAIT lasts 60 s on Linux
      ::close(fd);
      continue;
    }
    std::string stamp = std::to_string(now) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, stamp.data(), stamp.size(), 0) < 0) {
      ::close(fd);
      continue;
    }
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) ok = tavro::platform::canListen("127.0.0.1", base + i);
    if (ok) return base;  // fd stays open: the block is ours until the process ends
    ::close(fd);
  }
  return 0;
}

// A socket listening on 127.0.0.1:port, or -1 when the port cannot be had.
inline int listenLoopback(int port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace fakes
