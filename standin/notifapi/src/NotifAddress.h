// Whether a host is an IP address, as the system's own parser (inet_pton) reads one.
#pragma once

#include <string>

namespace qem::notif {

bool IsIpv4Literal(const std::string& host);
bool IsIpv6Literal(const std::string& host);

}  // namespace qem::notif
