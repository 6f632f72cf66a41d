#pragma once
// Who listens where, and which programs run: the TCP listener table with its
// owning processes, and the program file of each process.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

// Local port -> id of the process listening on it (0 when the owner cannot
// be seen), IPv4 rows first, then IPv6; a later row for a port wins.
std::map<int, int> tcpListeners();

// The listening rows of one /proc/net/tcp{,6} text: (local port, socket inode), in order.
std::vector<std::pair<int, unsigned long>> parseListenRows(std::string_view table);

struct ProcInfo {
  int pid = 0;
  std::string exe;  // full path of the program file
};
// Every process whose program file can be read, in process id order.
std::vector<ProcInfo> processes();
// The full path of a process's program file, empty when it cannot be read.
std::string processExe(int pid);

// Whether a TCP listener can be opened on host (an IP address text, IPv6
// with or without brackets) and port right now.
bool canListen(const std::string& host, int port);

}  // namespace tavro::platform
