/*
 * Tests host strings by letting Winsock's inet_pton parse them, discarding the address.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "NotifAddress.h"

namespace qem::notif {

bool IsIpv4Literal(const std::string& host) {
  in_addr addr{};
  // Malformed text gives 0 and errors -1, so compare with 1.
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool IsIpv6Literal(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

}  // namespace qem::notif
