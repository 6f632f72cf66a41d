#pragma once
// The machine's network interfaces and host name, for the panel's LAN address
// and its check of the Host header.
#include <string>
#include <vector>

namespace tavro::platform {

struct NetInterface {
  std::string name;
  bool up = false, loopback = false;
  // Numeric addresses in the system's order: IPv4 dotted, IPv6 without a zone.
  std::vector<std::string> addrs;
};

// Interfaces in the order the system lists them; empty when they cannot be read.
std::vector<NetInterface> netInterfaces();
// The computer's name, "" when it cannot be read.
std::string hostName();

}  // namespace tavro::platform
