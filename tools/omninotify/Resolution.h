// What the module will resolve from this process's environment and command line: the
// deployment mode, the notification server URL, the CAS URL, the user and the platform
// identifier.
//
// The module keeps these inside its notifier, so a host cannot ask it for them. This derives
// them again with the module's own rules (endpoint/EndpointResolution.h), through the same
// platform services the module reads, and says where each value came from.
#pragma once

#include <string>

namespace omninotify {

struct Resolution {
  bool cloud = false;           // the "Cloud" variable is exactly "1"
  std::string mode;             // "Cloud" or "OnPremise"
  std::string modeSource;       // why that mode
  std::string serverURL;        // empty when none resolves
  std::string serverURLSource;  // where it came from, or what was missing
  std::string casURL;
  std::string casURLSource;
  std::string user;
  std::string userSource;
  std::string platformID;
  std::string platformIDSource;

  // The subscription endpoint: the server URL followed by "/api/notify", as the module sends it.
  std::string RequestURL() const { return serverURL + "/api/notify"; }
};

// Reads the sources now; every call looks again, as a new notifier would.
Resolution ResolveEndpoints();

}  // namespace omninotify
