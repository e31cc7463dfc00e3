// The development observer of connection events (notifapi/QEMOmniNotifApiObserver.h), as the
// session reports to it.
#pragma once

#include <string>

#include "notifapi/QEMOmniNotifApiObserver.h"

namespace qem::notif {

// Hands the event to the observer, when one is installed.
void Observe(QEMOmniNotifApiEvent event, const std::string& detail);

}  // namespace qem::notif
