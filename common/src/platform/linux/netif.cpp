/*
 * Lists network interfaces with their flags and textual addresses, and gives the host name.
 * getifaddrs can report an interface several times, once per address, so entries sharing a name
 * are merged. Failure yields an empty result.
 */
#include "tavro/platform/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

namespace tavro::platform {

std::vector<NetInterface> netInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface* it = nullptr;
    for (auto& n : out)
      if (n.name == a->ifa_name) it = &n;
    if (!it) {
      out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      // Good for this round only: a later push_back may move the elements.
      it = &out.back();
    }
    // An interface without an address stays listed, with empty addrs.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) it->addrs.push_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) it->addrs.push_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // The last byte stays zero, so the name ends properly even if cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace tavro::platform
