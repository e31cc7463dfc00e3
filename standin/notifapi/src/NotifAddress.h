// Whether a host is an IP address, as the system's own parser reads one: one source file per
// system (NotifAddressPosix.cpp, NotifAddressWindows.cpp).
#pragma once

#include <string>

namespace qem::notif {

bool IsIpv4Literal(const std::string& host);
bool IsIpv6Literal(const std::string& host);

}  // namespace qem::notif
