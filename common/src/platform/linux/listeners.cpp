/*
 * Finds which process listens on which TCP port by reading /proc, and tests whether a port can be
 * taken. tcpListeners joins two sources by socket inode: the kernel's socket tables give port and
 * inode, and the descriptor links of each readable process give inode and pid. Processes may end
 * or be closed to us during a scan, so entries that cannot be read are skipped and the results are
 * snapshots.
 */
#include "tavro/platform/listeners.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tavro/files.hpp"

namespace tavro::platform {

namespace {

std::string slurp(const std::string& path) {
  InFile f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<int> pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only a name that is a number to its end is a process: "self" stops at its first letter and
    // is dropped.
    if (end && !*end && pid > 0) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  // The ascending order decides which process socketOwners names for a shared socket.
  std::sort(out.begin(), out.end());
  return out;
}

// socket inode -> owning process, from the descriptors of every process we may look into
std::map<unsigned long, int> socketOwners() {
  std::map<unsigned long, int> owners;
  for (int pid : pids()) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[64];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = 0;
      unsigned long inode = 0;
      // A link reads like "socket:[48213]". emplace keeps the first entry, so a socket shared
      // after a fork goes to the lowest pid.
      if (std::sscanf(buf, "socket:[%lu]", &inode) == 1) owners.emplace(inode, pid);
    }
    ::closedir(d);
  }
  return owners;
}

}  // namespace

std::vector<std::pair<int, unsigned long>> parseListenRows(std::string_view table) {
  std::vector<std::pair<int, unsigned long>> rows;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, txrx, tr, retr, uid, timeout, inode;
    // The inode is the tenth field; the queue pair and the timer pair count as one field each,
    // being joined by colons.
    if (!(f >> sl >> local >> remote >> st >> txrx >> tr >> retr >> uid >> timeout >> inode)) continue;
    if (st != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    // The port is hexadecimal: "0100007F:1F90" gives 8080.
    long port = std::strtol(local.c_str() + colon + 1, &end, 16);
    if (*end || port <= 0 || port > 65535) continue;
    rows.emplace_back(static_cast<int>(port), std::strtoul(inode.c_str(), nullptr, 10));
  }
  return rows;
}

std::map<int, int> tcpListeners() {
  std::vector<std::pair<int, unsigned long>> rows;
  for (const char* t : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto r = parseListenRows(slurp(t));
    rows.insert(rows.end(), r.begin(), r.end());
  }
  std::map<int, int> out;
  // Without listeners the costly walk through every process's descriptors is spared.
  if (rows.empty()) return out;
  auto owners = socketOwners();
  for (auto& [port, inode] : rows) {
    auto it = owners.find(inode);
    // Pid 0 marks a port whose owner could not be found, such as another user's process.
    out[port] = it == owners.end() ? 0 : it->second;
  }
  return out;
}

std::string processExe(int pid) {
  if (pid <= 0) return {};
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  // Also taken for kernel threads, which have no executable, and for processes we may not inspect.
  if (n <= 0) return {};
  std::string s(buf, static_cast<size_t>(n));
  // a program replaced on disk while it runs
  const std::string gone = " (deleted)";
  if (s.size() > gone.size() && s.compare(s.size() - gone.size(), gone.size(), gone) == 0) s.resize(s.size() - gone.size());
  return s;
}

std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  for (int pid : pids()) {
    std::string exe = processExe(pid);
    if (!exe.empty()) out.push_back({pid, exe});
  }
  return out;
}

// Finds out by really binding and listening, then closes again, so the answer holds only for that
// moment. The host must be a numeric address, since inet_pton resolves no names; "[::1]" loses its
// brackets first.
bool canListen(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return false;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  if (h.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1) return false;
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1) return false;
    a->sin_family = family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // as the services bind: a connection of an earlier run in TIME_WAIT does not hold the port
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // listen is part of the test: with SO_REUSEADDR, Linux can let two sockets bind one port while
  // neither listens.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tavro::platform
